// Every failure path of the entry points' frame, row by row, with a leak
// check after each row, so that a leak names its entry point and its cause.
// The check needs LeakSanitizer: other builds skip the test.
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/thread/exceptions.hpp>
#include <gtest/gtest.h>

#include "FakeFramework.h"
#include "qvtest/TestEnvironment.h"
#include "service/EntryPoints.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__. The __has_feature call below sits in its own #if because a
// preprocessor without that feature could not parse it within the same condition.
#define ENTRY_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ENTRY_LEAK_CHECK 1
#endif
#endif
#ifndef ENTRY_LEAK_CHECK
// The macro ends up as 0 or 1 in every build, so it works both in #if and in the plain if at the
// start of the test.
#define ENTRY_LEAK_CHECK 0
#endif

#if ENTRY_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

using namespace entrytest;
using qv::marshal::StringList;
using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

namespace
{

const qvtest::Environment &g_environment = qvtest::environment();

// This has to outlive entries(): the wrapper c refers to it, and the lambdas run after entries()
// has returned.
const ClientData kClient{4242, 77};

using Entry = std::function<iso24727ReturnCode()>;

// The fourteen entry points of the frame, each with in-values that reach
// the framework and out-values of its own.
std::vector<std::pair<const char *, Entry>> entries()
{
    // The lambdas capture the wrappers by value, but what the wrappers refer to must still exist
    // when they run, hence static storage. It also means that whatever an entry point leaves in an
    // out-value stays reachable from a static and is not reported as a leak. The out-values are
    // shared: list, for one, serves three entry points and keeps its content from call to call.
    static StringList list;
    static unsigned long handle;
    static std::string path;
    static NotifyEvent event;
    static qv::Buffer bytes;
    const in<const ClientData &> c(kClient);
    static const std::string app = "app";
    const in<const std::string &> text(app);
    const in<unsigned long> five(5);
    static const StringList requests{"r1"};
    static const qv::Buffer name(3), pin = qv::Buffer::fromHex("31323334");
    return {
        {"Initialize", [=] { return P_Initialize(c); }},
        {"Terminate", [=] { return P_Terminate(c); }},
        {"CardApplicationPath",
         [=] { return P_CardApplicationPath(c, in<const StringList &>(requests), out<StringList &>(list)); }},
        {"CardApplicationNotifyRegister",
         [=] { return P_CardApplicationNotifyRegister(c, text, out<unsigned long &>(handle)); }},
        {"CardApplicationNotifyUnregister", [=] { return P_CardApplicationNotifyUnregister(c, five); }},
        {"CardApplicationNotify",
         [=] {
             return P_CardApplicationNotify(c, five, in<unsigned int>(10), out<std::string &>(path),
                                            out<NotifyEvent &>(event));
         }},
        {"CardApplicationInit",
         [=] {
             return P_CardApplicationInit(c, five, in<const qv::Buffer &>(name), in<const qv::Buffer &>(pin), text);
         }},
        {"CardApplicationClear", [=] { return P_CardApplicationClear(c, five, in<const qv::Buffer &>(name)); }},
        {"CardApplicationConnect",
         [=] { return P_CardApplicationConnect(c, text, in<bool>(true), out<unsigned long &>(handle)); }},
        {"CardApplicationConnectEx",
         [=] {
             return P_CardApplicationConnectEx(c, text, in<bool>(false),
                                               in<PinCachePolicy>(static_cast<PinCachePolicy>(1)),
                                               out<unsigned long &>(handle));
         }},
        {"CardApplicationDisconnect", [=] { return P_CardApplicationDisconnect(c, five); }},
        {"CardApplicationList", [=] { return P_CardApplicationList(c, five, out<StringList &>(list)); }},
        {"CardApplicationAlgorithms", [=] { return P_CardApplicationAlgorithms(c, text, out<StringList &>(list)); }},
        {"PathObjectCapabilities", [=] { return P_PathObjectCapabilities(c, text, out<qv::Buffer &>(bytes)); }},
    };
}

// What a failure raises; each type takes its own catch clause, the
// exceptions with text allocate theirs.
struct Failure {
    const char *name;
    std::function<void()> raise;
};
// Returned by reference to a static vector because failingFramework keeps a reference to one
// element inside its mock actions. A vector built for each call would leave those references
// dangling.
const std::vector<Failure> &failures()
{
    // The 300-character texts are too long for a string's internal buffer, so they live on the
    // heap and a lost exception object shows up in the leak check.
    static const std::vector<Failure> all = {
        {"framework code with cause",
         [] { ISO24727_RAISE(FrameworkException(4) << tag_cause(std::string(300, 'c'))); }},
        {"framework code outside the table", [] { ISO24727_RAISE(FrameworkException(40)); }},
        {"qv exception", [] { throw qv::Exception(__FILE__, __func__, __LINE__, std::string(300, 'q')); }},
        {"bad_alloc", [] { throw std::bad_alloc(); }},
        {"thread_resource_error", [] { throw boost::thread_resource_error(); }},
        {"runtime_error", [] { throw std::runtime_error(std::string(300, 'r')); }},
        {"not an exception", [] { throw 17; }},
    };
    return all;
}

// Where the failure comes from: the framework itself, or the connection
// the framework hands out (for the entry points that use one).
enum class Source { Framework, Connection };

// Arms every mocked framework method to raise first, then lets source decide about the two
// look-ups. With Source::Connection they succeed and hand out mocks whose own operations raise.
// The other framework methods raise in both cases, so an entry point that uses no connection fails
// the same way in both passes.
std::shared_ptr<IEntryFramework> failingFramework(const Failure &failure, Source source)
{
    auto framework = std::make_shared<NiceMock<MockFramework>>();
    // The parameter pack accepts any signature, so this one lambda serves directly as the action
    // of every void method. It holds failure by reference, which must therefore outlive the mock.
    auto raise = [&failure](auto &&...) { failure.raise(); };
    ON_CALL(*framework, allocateRessources(_, _)).WillByDefault(raise);
    ON_CALL(*framework, releaseRessources(_)).WillByDefault(raise);
    // A method with a result needs a wrapper whose return statement gives the lambda its type. The
    // statement is not reached, because each failure throws.
    ON_CALL(*framework, getCardApplicationPaths(_, _)).WillByDefault([raise](auto &&...) {
        raise();
        return std::vector<std::string>();
    });
    ON_CALL(*framework, openNotificationConnection(_, _)).WillByDefault([raise](auto &&...) {
        raise();
        return 0ul;
    });
    ON_CALL(*framework, closeNotificationConnection(_, _)).WillByDefault(raise);
    ON_CALL(*framework, openApplicationConnection(_, _, _, _)).WillByDefault([raise](auto &&...) {
        raise();
        return 0ul;
    });
    ON_CALL(*framework, closeApplicationConnection(_, _)).WillByDefault(raise);
    ON_CALL(*framework, getSupportedAlgorithms(_, _)).WillByDefault([raise](auto &&...) {
        raise();
        return std::vector<std::string>();
    });
    ON_CALL(*framework, getObjectCapabilities(_, _)).WillByDefault([raise](auto &&...) {
        raise();
        return std::unique_ptr<IObjectCapabilities>();
    });
    if (source == Source::Framework) {
        ON_CALL(*framework, getNotificationConnection(_, _)).WillByDefault([raise](auto &&...) {
            raise();
            return std::shared_ptr<INotificationConnection>();
        });
        ON_CALL(*framework, getApplicationConnection(_, _)).WillByDefault([raise](auto &&...) {
            raise();
            return std::shared_ptr<IEntryApplicationConnection>();
        });
        return framework;
    }
    auto notifications = std::make_shared<NiceMock<MockNotificationConnection>>();
    ON_CALL(*notifications, getNextEvent(_, _)).WillByDefault([raise](auto &&...) {
        raise();
        return false;
    });
    auto connection = std::make_shared<NiceMock<MockApplicationConnection>>();
    ON_CALL(*connection, getApplicationList()).WillByDefault([raise] {
        raise();
        return std::vector<std::string>();
    });
    ON_CALL(*connection, initApplication(_, _, _)).WillByDefault(raise);
    ON_CALL(*connection, clearApplication(_)).WillByDefault(raise);
    // The action stores a copy of the shared_ptr, so the framework mock keeps the connection mock
    // alive and both go together when the swap ends.
    ON_CALL(*framework, getNotificationConnection(_, _)).WillByDefault(Return(notifications));
    ON_CALL(*framework, getApplicationConnection(_, _)).WillByDefault(Return(connection));
    return framework;
}

// The recoverable check returns non-zero when it finds leaks and lets the process go on, which the
// check after each row depends on. The result is a yes or no, not a number of leaks.
int leaksFound()
{
#if ENTRY_LEAK_CHECK
    return __lsan_do_recoverable_leak_check();
#else
    return 0;
#endif
}

} // namespace

TEST(EntryLeak, NoFailurePathOfTheFrameLeaks)
{
    if (!ENTRY_LEAK_CHECK)
        GTEST_SKIP() << "needs LeakSanitizer";
    // With logging on, what an entry point allocates for its trace comes under the leak check too.
    qv::QVConfiguration::setLogStatus(true);
    // The first calls set up what lives as long as the process (logger,
    // mocks' registries): not a row's leak.
    {
        FrameworkSwap warmUp(failingFramework(failures()[0], Source::Connection));
        for (auto &entry : entries())
            entry.second();
    }
    // Stops the test here, since memory lost earlier would otherwise be blamed on the first row.
    ASSERT_EQ(leaksFound(), 0) << "before any row";

    // Without a framework every entry point but Initialize answers 3.
    for (auto &entry : entries()) {
        {
            // The inner block ends the swap before the check. The return code is dropped because
            // only leaks matter in this loop.
            FrameworkSwap none(nullptr);
            entry.second();
        }
        EXPECT_EQ(leaksFound(), 0) << entry.first << ", no framework";
    }
    int rows = 0;
    for (Source source : {Source::Framework, Source::Connection}) {
        for (const Failure &failure : failures()) {
            for (auto &entry : entries()) {
                // Declared outside the block so that it survives the swap, which has to be gone
                // before the leak check: by then the row's mocks are destroyed and do not blur the
                // result.
                iso24727ReturnCode code;
                {
                    FrameworkSwap swap(failingFramework(failure, source));
                    code = entry.second();
                }
                // Any failing code will do here; EntryTableTest.cpp compares exact codes for the
                // entry points it covers.
                EXPECT_NE(code, API_OK) << entry.first << ", " << failure.name;
                EXPECT_EQ(leaksFound(), 0)
                    << entry.first << ", " << failure.name
                    << (source == Source::Framework ? ", from the framework" : ", from the connection");
                ++rows;
            }
        }
    }
    // Two sources, seven failures and fourteen entry points make 196 rows. A new failure or entry
    // point needs its factor changed here, and a lost one is noticed.
    EXPECT_EQ(rows, 2 * 7 * 14);
}
