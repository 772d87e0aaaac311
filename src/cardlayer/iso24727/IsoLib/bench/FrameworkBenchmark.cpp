// Costs of the framework's plumbing:
// - HandlePool::next on an empty table and after 1,000,000 issued handles
//   (the table is hashed: the second should stay within 1.5x of the first);
// - one event through an observable to two typed observers, against two
//   direct virtual calls;
// - one hand-off through a blocking queue between two threads (a round trip
//   through two queues, so one hand-off is half the time shown).
//
//   isolib_framework_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <memory>
#include <thread>

#include "iso24727/event/FrameworkEvents.h"
#include "iso24727/management/connection/HandlePool.h"
#include "qv-boost/BlockingQueue"
#include "qv-boost/Observer"

namespace
{

using iso24727::management::connection::HandlePool;
using namespace iso24727::event;

void BM_HandlePoolNextEmptyTable(benchmark::State &state)
{
    auto pool = std::make_unique<HandlePool>();
    long issued = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pool->next());
        // Keep the table small: a fresh pool every 1,000 handles.
        if (++issued % 1000 == 0) {
            state.PauseTiming();
            pool = std::make_unique<HandlePool>();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_HandlePoolNextEmptyTable);

void BM_HandlePoolNextAfterMillion(benchmark::State &state)
{
    HandlePool pool;
    for (int i = 0; i < 1000000; ++i)
        pool.release(pool.next());
    for (auto _ : state)
        benchmark::DoNotOptimize(pool.next());
}
BENCHMARK(BM_HandlePoolNextAfterMillion);

class Listener : public boost::observer::Observer<Listener, FrameworkEvents>
{
public:
    using boost::observer::Observer<Listener, FrameworkEvents>::handle;
    virtual void handle(const ApplicationObjectModificationEvent &event) { m_sum += event.modification; }
    virtual void handle(const NodeManagerEvent &event) { m_sum += event.kind; }
    virtual void handle(const ClientApplicationTerminationEvent &event) { m_sum += event.client; }
    long m_sum = 0;
};

class Source : public boost::observer::Observable<FrameworkEvents>
{
};

void BM_EventToTwoTypedObservers(benchmark::State &state)
{
    Source source;
    auto first = boost::make_shared<Listener>();
    auto second = boost::make_shared<Listener>();
    source.addObserver(first);
    source.addObserver(second);
    const ClientApplicationTerminationEvent event(7);
    for (auto _ : state)
        source.notify(event);
    benchmark::DoNotOptimize(first->m_sum + second->m_sum);
}
BENCHMARK(BM_EventToTwoTypedObservers);

void BM_TwoDirectVirtualCalls(benchmark::State &state)
{
    auto first = boost::make_shared<Listener>();
    auto second = boost::make_shared<Listener>();
    Listener *targets[2] = {first.get(), second.get()};
    benchmark::DoNotOptimize(targets);
    const ClientApplicationTerminationEvent event(7);
    for (auto _ : state) {
        targets[0]->handle(event);
        targets[1]->handle(event);
        benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(first->m_sum + second->m_sum);
}
BENCHMARK(BM_TwoDirectVirtualCalls);

void BM_QueueRoundTripBetweenTwoThreads(benchmark::State &state)
{
    qv::q::BlockingQueue<unsigned long> there;
    qv::q::BlockingQueue<unsigned long> back;
    std::thread echo([&] {
        for (;;) {
            const unsigned long value = there.take();
            if (value == 0)
                return;
            back.offer(value);
        }
    });
    unsigned long value = 1;
    for (auto _ : state) {
        there.offer(value);
        value = back.take() + 1;
    }
    there.offer(0);
    echo.join();
    state.counters["hand-offs"] = benchmark::Counter(2.0 * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_QueueRoundTripBetweenTwoThreads)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
