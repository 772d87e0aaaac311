// The client's wait for a reply from a real cardhub that stops answering
// (SIGSTOP): every call ends within the bound of its kind, except a
// notification wait without a time-out, which waits for ever as asked.
#include <signal.h>

#include <functional>
#include <future>
#include <iostream>
#include <vector>

#include "ServiceFixture.h"
#include "qvtest/Process.h"

namespace
{

class ReplyWait : public ServiceStart
{
};

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point began)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
}

// Each call on a thread of its own whose connection is keyed and whose
// thread is registered before the service stops, so that only the reply is
// waited for; bounds in milliseconds (0: none).
TEST_F(ReplyWait, EachCallWaitsForItsReplyWithinTheBoundOfItsKind)
{
    onNewThread([] { ASSERT_EQ(ClientStub::current().Initialize(), API_OK); });
    const long serviceMs = 1500, replyMs = 3000, notifyMs = 1000;
    // The service's answers from its own books wait at least 5 s.
    const long bookMs = 5000;
    ExtraConfig config("ISO24727C\n{\n  WaitTimeForServer " + std::to_string(serviceMs) + "\n  WaitTimeForReply " +
                       std::to_string(replyMs) + "\n}\n");
    unsigned long timed = 0, endless = 0, withdrawn = 0;
    onNewThread([&] {
        ClientStub &stub = ClientStub::current();
        EXPECT_EQ(stub.Initialize(), API_ALREADY_INITIALIZED);
        EXPECT_EQ(stub.CardApplicationNotifyRegister("", timed), API_OK);
        EXPECT_EQ(stub.CardApplicationNotifyRegister("", endless), API_OK);
        EXPECT_EQ(stub.CardApplicationNotifyRegister("", withdrawn), API_OK);
        // The registrations' own notifications (the fake provider's
        // readers) are taken, so that the waits below find none.
        for (const unsigned long handle : {timed, endless}) {
            std::string path;
            NotifyEvent event = NOTIFY_TIME_OUT;
            for (int i = 0; i < 20; ++i) {
                if (stub.CardApplicationNotify(handle, 200, path, event) != API_MORE_EVENTS && event == NOTIFY_TIME_OUT)
                    break;
            }
        }
    });
    struct Row {
        const char *call;
        long bound;
        std::function<iso24727ReturnCode(ClientStub &)> run;
    };
    const std::vector<Row> rows = {
        {"Terminate", bookMs, [](ClientStub &s) { return s.Terminate(); }},
        {"CardApplicationNotifyUnregister", bookMs,
         [&](ClientStub &s) { return s.CardApplicationNotifyUnregister(withdrawn); }},
        {"CardApplicationNotify with a time-out", notifyMs + serviceMs,
         [&](ClientStub &s) {
             std::string path;
             NotifyEvent event = NOTIFY_TIME_OUT;
             return s.CardApplicationNotify(timed, notifyMs, path, event);
         }},
        {"CardApplicationPath", replyMs,
         [](ClientStub &s) {
             StringList paths;
             return s.CardApplicationPath({}, paths);
         }},
        {"CardApplicationEndSession", replyMs, [](ClientStub &s) { return s.CardApplicationEndSession(1); }},
        {"CardApplicationNotify without a time-out", 0,
         [&](ClientStub &s) {
             std::string path;
             NotifyEvent event = NOTIFY_TIME_OUT;
             return s.CardApplicationNotify(endless, 0, path, event);
         }},
    };

    const long pid = servicePid();
    ASSERT_GT(pid, 0);
    std::vector<iso24727ReturnCode> codes(rows.size(), API_OK);
    std::vector<long> spent(rows.size(), -1);
    std::vector<std::promise<void>> answered(rows.size());
    std::vector<std::future<void>> answers;
    for (auto &promise : answered)
        answers.push_back(promise.get_future());
    streamtest::Latch keyed(static_cast<int>(rows.size())), stopped(1);
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < rows.size(); ++i)
        callers.emplace_back([&, i] {
            ClientStub &stub = ClientStub::current();
            EXPECT_EQ(stub.Initialize(), API_ALREADY_INITIALIZED) << rows[i].call;
            keyed.arrive();
            stopped.wait();
            const auto began = Clock::now();
            codes[i] = rows[i].run(stub);
            spent[i] = msSince(began);
            answered[i].set_value();
        });
    keyed.wait();
    // Every thread of the service has stopped before the calls begin.
    const bool stoppedAll = qvtest::stopProcess(pid);
    stopped.arrive();
    // A client without a bound would wait for ever: the service runs on
    // after a while, so that the test fails instead of hanging.
    const auto deadline = Clock::now() + std::chrono::milliseconds(replyMs + 5000);
    std::vector<bool> ended(rows.size(), false);
    for (std::size_t i = 0; i < rows.size(); ++i)
        ended[i] = answers[i].wait_until(deadline) == std::future_status::ready;
    kill(static_cast<pid_t>(pid), SIGCONT);
    EXPECT_TRUE(stoppedAll);
    // The endless wait ends once the service, running again, has served the
    // Terminate above (the process's registrations go with it), or with its
    // own withdrawal.
    if (answers.back().wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        onNewThread([&] {
            ClientStub &stub = ClientStub::current();
            stub.Initialize();
            stub.CardApplicationNotifyUnregister(endless);
        });
    for (auto &caller : callers)
        caller.join();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].call);
        std::cout << "[ figure ] " << rows[i].call << ": " << codes[i] << " after " << spent[i] << " ms\n";
        if (rows[i].bound == 0) {
            EXPECT_FALSE(ended[i]) << "a wait without a time-out ended while the service was stopped";
            continue;
        }
        EXPECT_TRUE(ended[i]) << "no bound";
        EXPECT_EQ(codes[i], API_COMMUNICATION_FAILURE);
        EXPECT_GE(spent[i], rows[i].bound * 8 / 10);
        EXPECT_LT(spent[i], rows[i].bound + 1500);
    }
}

// A late answer is told from a lost service: while a stopped service leaves
// the thread's calls without an answer, each failure is late until those
// calls have waited WaitTimeForReply in all (the first a reply's wait, the
// later ones new connections' key agreements); an answer starts the count
// anew; a connection that the service's end closes is no late answer.
TEST_F(ReplyWait, ALateServiceIsToldFromALostOne)
{
    onNewThread([] { ASSERT_EQ(ClientStub::current().Initialize(), API_OK); });
    const long serviceMs = 1000, replyMs = 6000;
    ExtraConfig config("ISO24727C\n{\n  WaitTimeForServer " + std::to_string(serviceMs) + "\n  WaitTimeForReply " +
                       std::to_string(replyMs) + "\n}\n");
    const long pid = servicePid();
    ASSERT_GT(pid, 0);
    onNewThread([&] {
        ClientStub &stub = ClientStub::current();
        ASSERT_EQ(stub.Initialize(), API_ALREADY_INITIALIZED);
        unsigned long handle = 0;
        ASSERT_EQ(stub.CardApplicationNotifyRegister("", handle), API_OK);
        std::string path;
        NotifyEvent event = NOTIFY_TIME_OUT;
        const auto wait = [&](unsigned int ms) { return stub.CardApplicationNotify(handle, ms, path, event); };
        // The registration's own notifications (the fake provider's readers).
        for (int i = 0; i < 20; ++i) {
            if (wait(200) != API_MORE_EVENTS && event == NOTIFY_TIME_OUT)
                break;
        }
        EXPECT_FALSE(ClientStub::lastCallLate());

        // Stopped for some 4 s (a reply's wait of 1 s and the wait for the
        // service, then key agreements of 1 s), then answering again: every
        // failure is late. Stopped again: the answer has started the count
        // anew, and the failures stay late until the calls of this stop
        // have waited WaitTimeForReply.
        for (const bool toTheEnd : {false, true}) {
            SCOPED_TRACE(toTheEnd ? "the second stop" : "the first stop");
            ASSERT_TRUE(qvtest::stopProcess(pid));
            const auto began = Clock::now();
            std::vector<long> late;
            long lost = -1;
            while (msSince(began) < (toTheEnd ? replyMs + 10000 : 3500)) {
                EXPECT_EQ(wait(1000), API_COMMUNICATION_FAILURE);
                if (!ClientStub::lastCallLate()) {
                    lost = msSince(began);
                    break;
                }
                late.push_back(msSince(began));
            }
            kill(static_cast<pid_t>(pid), SIGCONT);
            for (const long at : late)
                std::cout << "[ figure ] late after " << at << " ms\n";
            std::cout << "[ figure ] lost after " << lost << " ms\n";
            ASSERT_GE(late.size(), 2u);
            EXPECT_GE(late.front(), 2000 * 8 / 10);
            if (toTheEnd) {
                EXPECT_GE(lost, replyMs);
                EXPECT_LT(lost, replyMs + serviceMs + 4000);
            } else {
                EXPECT_EQ(lost, -1);
            }
            // Running again, the service answers the registration's wait.
            iso24727ReturnCode code = API_COMMUNICATION_FAILURE;
            for (int i = 0; i < 20 && code != API_OK; ++i)
                code = wait(200);
            EXPECT_EQ(code, API_OK);
            EXPECT_FALSE(ClientStub::lastCallLate());
        }

        // The service ends during a wait: its connection closes, no late
        // answer.
        std::thread killer([pid] {
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            kill(static_cast<pid_t>(pid), SIGKILL);
        });
        const auto began = Clock::now();
        EXPECT_EQ(wait(5000), API_COMMUNICATION_FAILURE);
        const long ended = msSince(began);
        killer.join();
        EXPECT_FALSE(ClientStub::lastCallLate());
        EXPECT_LT(ended, 5000);
    });
}

} // namespace
