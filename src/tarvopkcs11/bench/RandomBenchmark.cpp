// C_GenerateRandom through the function table over the fake card service:
// - 256 bytes from the card (one GetRandom) and 1 MiB in pieces of 65,535
//   bytes, with the remote calls per request;
// - from the host generator, which stands in when the card refuses (one
//   refused GetRandom first, as on the management application), and the
//   host generator alone;
// - 1, 4 and 8 threads, each drawing in its own session on one token.
// The host path should scale: 8 threads at least the throughput of one.
// Tracing is off.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "Configuration.h"
#include "FakeBenchMain.h"
#include "FakeHub.h"
#include "OrganizerTestSupport.h"
#include "P11Organizer.h"
#include "RandomMechanism.h"
#include "tarvopkcs11.h"

namespace
{

namespace fake = p11test::fakehub;
using namespace p11test;

CK_FUNCTION_LIST_PTR g_module = nullptr;
CK_SLOT_ID g_slot = 0;

bool start()
{
    if (!p11bench::quietFake())
        return false;
    addReader(0);
    addCard(0, {APP_1});
    fake::setEnumeration({{1, readerPath(0)}, {3, cardPath(0)}, {5, appPath(0, MANAGEMENT)}, {5, appPath(0, APP_1)}});
    if (C_GetFunctionList(&g_module) != CKR_OK || g_module->C_Initialize(nullptr) != CKR_OK)
        return false;
    CK_ULONG count = 1;
    return g_module->C_GetSlotList(CK_TRUE, &g_slot, &count) == CKR_OK && count == 1;
}

// The card answers, or refuses every request as the management application
// does.
void cardRefuses(bool refuses)
{
    fake::RandomBehaviour behaviour;
    behaviour.refusal = refuses ? 6 : 0;
    fake::setRandomBehaviour(appPath(0, APP_1), behaviour);
}

// Requests of state.range(0) bytes, each thread in its own session; the
// remote calls per request when one thread runs.
void draw(benchmark::State &state, bool refuses)
{
    if (state.thread_index() == 0) {
        cardRefuses(refuses);
        fake::clearJournal();
    }
    const auto length = static_cast<CK_ULONG>(state.range(0));
    std::vector<CK_BYTE> buffer(length);
    CK_SESSION_HANDLE session = 0;
    if (g_module->C_OpenSession(g_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
        state.SkipWithError("C_OpenSession failed");
        return;
    }
    for (auto _ : state) {
        if (g_module->C_GenerateRandom(session, buffer.data(), length) != CKR_OK) {
            state.SkipWithError("C_GenerateRandom failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    g_module->C_CloseSession(session);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
    if (state.thread_index() == 0 && state.threads() == 1 && state.iterations() > 0)
        state.counters["remote_calls"] =
            static_cast<double>(fake::callCount("GetRandom")) / static_cast<double>(state.iterations());
}

void BM_GenerateRandomFromTheCard(benchmark::State &state)
{
    draw(state, false);
}
BENCHMARK(BM_GenerateRandomFromTheCard)->Arg(256)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_GenerateRandomFromTheCard)->Arg(1 << 20)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_GenerateRandomFromTheHost(benchmark::State &state)
{
    draw(state, true);
}
BENCHMARK(BM_GenerateRandomFromTheHost)->Arg(256)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();
BENCHMARK(BM_GenerateRandomFromTheHost)->Arg(1 << 20)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The host generator alone, without the entry function, its session and
// slot look-up or the refused card call.
void BM_HostGenerator(benchmark::State &state)
{
    pkcs11::mechanism::RandomMechanism &random = pkcs11::P11Organizer::instance(false)->getRandomMechanism();
    const auto length = static_cast<CK_ULONG>(state.range(0));
    std::vector<CK_BYTE> buffer(length);
    for (auto _ : state) {
        random.generateRandom(buffer.data(), length, nullptr);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_HostGenerator)->Arg(256)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    return p11bench::runBenchmarks(argc, argv, start);
}
