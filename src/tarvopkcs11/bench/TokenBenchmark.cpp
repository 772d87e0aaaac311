// The token over the fake card service: the remote calls that building a
// token makes (the same calls as on the real stack, counted in the fake's
// journal) and its time; getTokenInfo without refresh, which makes none;
// and 10,000 session open/close cycles on one token, which make none, with
// the time per cycle of the first and the last 1,000 (handles go back to
// the generator, so the table stays small).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "FakeHub.h"
#include "P11Session.h"
#include "TestTokens.h"

namespace
{

namespace fake = p11test::fakehub;

void BM_BuildToken(benchmark::State &state)
{
    fake::reset();
    auto leaf = p11test::testApplicationLeaf();
    fake::clearJournal();
    std::size_t tokens = 0;
    for (auto _ : state) {
        pkcs11::P11Token token(leaf);
        benchmark::DoNotOptimize(token.getAppHandle());
        ++tokens;
    }
    // Construction and destruction together.
    state.counters["remote_calls_per_token"] =
        static_cast<double>(fake::callCount()) / static_cast<double>(tokens ? tokens : 1);
}
BENCHMARK(BM_BuildToken);

void BM_GetTokenInfo(benchmark::State &state)
{
    fake::reset();
    auto token = p11test::makeToken();
    fake::clearJournal();
    CK_TOKEN_INFO info;
    for (auto _ : state) {
        token->getTokenInfo(&info, false);
        benchmark::DoNotOptimize(info.flags);
    }
    state.counters["remote_calls"] = static_cast<double>(fake::callCount());
}
BENCHMARK(BM_GetTokenInfo);

// One run of 10,000 cycles; the counters give the mean time of a cycle in
// the first and the last 1,000 and their ratio.
void BM_SessionCycles(benchmark::State &state)
{
    fake::reset();
    auto token = p11test::makeToken();
    using Clock = std::chrono::steady_clock;
    constexpr int cycles = 10000;
    double first = 0, last = 0;
    std::size_t calls = 0;
    for (auto _ : state) {
        fake::clearJournal();
        Clock::time_point mark = Clock::now();
        for (int i = 0; i < cycles; ++i) {
            const CK_SESSION_HANDLE handle = token->openSession(CKF_SERIAL_SESSION | CKF_RW_SESSION);
            token->closeSession(token->getSession(handle));
            if (i == 999) {
                first = std::chrono::duration<double, std::micro>(Clock::now() - mark).count() / 1000;
            } else if (i == cycles - 1001) {
                mark = Clock::now();
            }
        }
        last = std::chrono::duration<double, std::micro>(Clock::now() - mark).count() / 1000;
        calls = fake::callCount();
    }
    state.counters["first_1000_us_per_cycle"] = first;
    state.counters["last_1000_us_per_cycle"] = last;
    state.counters["last_over_first"] = first > 0 ? last / first : 0;
    state.counters["remote_calls"] = static_cast<double>(calls);
    state.counters["sessions_left"] = static_cast<double>(token->getSessionCount());
}
BENCHMARK(BM_SessionCycles)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
