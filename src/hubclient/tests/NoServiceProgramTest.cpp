// The client library in a directory without cardhub: a call that may start
// the service connects first, so a service that listens serves it; only
// when nobody listens does the missing program answer 4, named in the log.
#include <thread>

#include <gtest/gtest.h>

#include "HubTestService.h"
#include "StreamTestSupport.h"
#include "hubclient/ClientStub.h"
#include "qv/platform/ProcessStart.h"
#include "qvtest/TestEnvironment.h"

using qv::iso24727::client::ClientStub;

namespace
{

const qvtest::Environment &env = qvtest::environment();

template <class F> void onNewThread(F f)
{
    std::thread t(f);
    t.join();
}

// The calls that may start the service: a thread's Initialize, and its
// next call once the service it talked to has gone.
struct StartingCall {
    const char *name;
    bool afterLoss;
};

class NoServiceProgram : public ::testing::TestWithParam<StartingCall>
{
protected:
    void SetUp() override
    {
        hubtest::behaviour().codeOverride = API_OK;
        env.clearLog();
    }
    void TearDown() override { hubtest::behaviour().codeOverride = hubtest::Behaviour::kNoOverride; }

    // Runs the call on a thread of its own; with afterLoss, the thread's
    // Initialize first reaches a service that then goes.
    static iso24727ReturnCode call(const StartingCall &c, const std::function<void()> &between)
    {
        iso24727ReturnCode code = API_OK;
        onNewThread([&] {
            if (c.afterLoss) {
                {
                    hubtest::Service lost;
                    const iso24727ReturnCode first = ClientStub::current().Initialize();
                    if (first != API_OK) {
                        ADD_FAILURE() << "Initialize with a service listening answered " << first;
                        code = first;
                        return;
                    }
                }
                between();
                code = ClientStub::current().Terminate();
            } else {
                between();
                code = ClientStub::current().Initialize();
            }
        });
        return code;
    }

    streamtest::RuntimeDir runtime;
};

} // namespace

TEST_P(NoServiceProgram, AListeningServiceIsReachedWithoutTheProgram)
{
    std::unique_ptr<hubtest::Service> service;
    const iso24727ReturnCode code = call(GetParam(), [&] { service = std::make_unique<hubtest::Service>(); });
    ASSERT_TRUE(service);
    EXPECT_EQ(code, API_OK) << env.logMessages();
    EXPECT_EQ(service->connections(), 1);
    EXPECT_EQ(env.logMessages().find("cardhub not started"), std::string::npos) << env.logMessages();
}

TEST_P(NoServiceProgram, WithNobodyListeningTheMissingProgramAnswers4AndIsNamed)
{
    const iso24727ReturnCode code = call(GetParam(), [] {});
    EXPECT_EQ(code, API_COMMUNICATION_FAILURE);
    const std::string program =
        qv::platform::realDirectoryOfAddress(reinterpret_cast<const void *>(&ClientStub::releaseCurrent)) + "/cardhub";
    EXPECT_NE(env.logMessages().find("cardhub not started: " + program + ": No such file or directory"),
              std::string::npos)
        << env.logMessages();
}

INSTANTIATE_TEST_SUITE_P(Calls, NoServiceProgram,
                         ::testing::Values(StartingCall{"Initialize", false}, StartingCall{"AfterLoss", true}),
                         [](const ::testing::TestParamInfo<StartingCall> &call) { return call.param.name; });
