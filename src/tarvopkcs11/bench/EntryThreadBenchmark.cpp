// Throughput of the query entry functions through the function table over
// the fake card service with two slots and tokens: 1, 2, 4 and 8 threads
// each calling C_GetSlotList, C_GetSlotInfo and C_GetMechanismInfo on the
// two slots in turn. Each slot's calls hold that slot's lock and the slot
// list the organizer's, so 8 threads should reach at least the throughput
// of one (no global lock convoy). Tracing is off.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "Configuration.h"
#include "FakeBenchMain.h"
#include "OrganizerTestSupport.h"
#include "fuzz/ApiFuzzSupport.h"
#include "tarvopkcs11.h"

namespace
{

namespace fakehub = p11test::fakehub;
using namespace p11test;

CK_FUNCTION_LIST_PTR g_module = nullptr;
std::vector<CK_SLOT_ID> g_slots;

bool start()
{
    if (!p11bench::quietFake())
        return false;
    for (int reader = 0; reader < 2; ++reader) {
        addReader(reader);
        addCard(reader, {APP_1});
    }
    apifuzz::enumerate(2);
    if (C_GetFunctionList(&g_module) != CKR_OK || g_module->C_Initialize(nullptr) != CKR_OK)
        return false;
    CK_ULONG count = 8;
    g_slots.resize(count);
    if (g_module->C_GetSlotList(CK_TRUE, g_slots.data(), &count) != CKR_OK || count != 2)
        return false;
    g_slots.resize(count);
    return true;
}

void BM_Queries(benchmark::State &state)
{
    CK_SLOT_ID ids[4];
    CK_SLOT_INFO slotInfo;
    CK_MECHANISM_INFO mechanismInfo;
    std::size_t turn = static_cast<std::size_t>(state.thread_index());
    for (auto _ : state) {
        CK_ULONG count = 4;
        const CK_SLOT_ID slot = g_slots[turn++ % g_slots.size()];
        if (g_module->C_GetSlotList(CK_FALSE, ids, &count) != CKR_OK ||
            g_module->C_GetSlotInfo(slot, &slotInfo) != CKR_OK ||
            g_module->C_GetMechanismInfo(slot, CKM_SHA256, &mechanismInfo) != CKR_OK) {
            state.SkipWithError("a query failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 3);
}
BENCHMARK(BM_Queries)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

// C_GetInfo takes no slot and no organizer lock: only the look-up of the
// organizer that every call shares.
void BM_GetInfo(benchmark::State &state)
{
    CK_INFO info;
    for (auto _ : state) {
        if (g_module->C_GetInfo(&info) != CKR_OK) {
            state.SkipWithError("C_GetInfo failed");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetInfo)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    return p11bench::runBenchmarks(argc, argv, start);
}
