// CardApplicationNotify wake-up: one node event raised through the node
// manager's notify (its Observable's; raised here on an Observable of the
// same type, so that no reader layer is needed), over the event bus and the
// notification manager, until a getNextEvent waiting on another thread
// returns; against a bare blocking queue hand-off between the same two
// threads. Both are round trips: the waiting thread answers through a second
// queue, so the difference between the two is what the notification path
// adds to one hand-off. "max_wake_us" is the longest time from the notify to
// the return of getNextEvent seen in the run (it must stay below 10 ms on an
// idle machine).
//
//   isolib_notify_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <atomic>
#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <chrono>
#include <thread>

#include "../tests/channel/ScriptedConnection.h"
#include "iso24727/event/EventBus.h"
#include "iso24727/management/connection/NotificationConnectionManager.h"
#include "iso24727/management/node/SlotNode.h"
#include "qv-boost/BlockingQueue"
#include "qv-boost/Observer"

namespace
{

using namespace iso24727::management;
using Clock = std::chrono::steady_clock;

long long nanos(Clock::time_point t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

void BM_NodeEventToWaitingNotify(benchmark::State &state)
{
    auto bus = boost::make_shared<iso24727::event::EventBus>();
    boost::observer::Observable<iso24727::event::FrameworkEvents> manager;
    manager.addObserver(bus);
    auto notifications =
        boost::make_shared<connection::NotificationConnectionManager>(boost::make_shared<connection::HandlePool>());
    bus->addObserver(notifications);
    const unsigned long handle = notifications->createConnection(1, "", {});
    auto waiting =
        boost::dynamic_pointer_cast<connection::NotificationConnection>(notifications->getConnection(1, handle));

    auto slot = boost::make_shared<node::SlotNode>(
        boost::make_shared<channeltest::FakeTerminal>(std::map<std::string, std::string>{}), 1);
    const iso24727::event::NodeManagerEvent added(iso24727::event::NodeManagerEvent::added, slot);

    std::atomic<long long> raisedAt{0};
    long long longest = 0;
    qv::q::BlockingQueue<long long> back;
    std::thread client([&] {
        iso24727::NotificationEntry entry;
        for (;;) {
            waiting->getNextEvent(0, entry);
            if (entry.code != NOTIFY_SLOT_ADDED)
                return;
            back.offer(nanos(Clock::now()) - raisedAt.load());
        }
    });
    for (auto _ : state) {
        raisedAt = nanos(Clock::now());
        manager.notify(added);
        const long long wake = back.take();
        if (wake > longest)
            longest = wake;
    }
    notifications->closeConnection(1, handle);
    client.join();
    state.counters["max_wake_us"] = static_cast<double>(longest) / 1000.0;
}
BENCHMARK(BM_NodeEventToWaitingNotify)->UseRealTime();

void BM_BareQueueRoundTrip(benchmark::State &state)
{
    qv::q::BlockingQueue<long long> there;
    qv::q::BlockingQueue<long long> back;
    long long longest = 0;
    std::thread client([&] {
        for (;;) {
            const long long raised = there.take();
            if (raised == 0)
                return;
            back.offer(nanos(Clock::now()) - raised);
        }
    });
    for (auto _ : state) {
        there.offer(nanos(Clock::now()));
        const long long wake = back.take();
        if (wake > longest)
            longest = wake;
    }
    there.offer(0);
    client.join();
    state.counters["max_wake_us"] = static_cast<double>(longest) / 1000.0;
}
BENCHMARK(BM_BareQueueRoundTrip)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
