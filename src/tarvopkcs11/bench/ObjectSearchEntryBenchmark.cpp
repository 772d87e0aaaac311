// C_FindObjects through the function table, 100 handles per call, over
// 100, 1,000 and 10,000 session objects on the fake card service: the time
// per returned handle should stay flat as the objects grow. And the reading
// of 100 and 1,000 token data objects by the first search: its remote calls
// (linear in the objects), and none for a second search, C_GetAttributeValue
// and C_GetObjectSize.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "Configuration.h"
#include "OrganizerTestSupport.h"
#include "P11Organizer.h"
#include "P11Slot.h"
#include "P11Token.h"
#include "tarvopkcs11.h"

namespace
{

namespace fake = p11test::fakehub;
using namespace p11test;

struct Module {
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE session = 0;
    CK_SLOT_ID slot = 0;

    explicit Module(long objects, bool token = false)
    {
        fake::reset();
        writeOrganizerConfiguration();
        addReader(0);
        addCard(0, {APP_1});
        fake::setEnumeration(
            {{1, readerPath(0)}, {3, cardPath(0)}, {5, appPath(0, MANAGEMENT)}, {5, appPath(0, APP_1)}});
        fake::addDataSets(appPath(0, APP_1));
        if (C_GetFunctionList(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK)
            std::abort();
        CK_ULONG count = 1;
        if (f->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1 ||
            f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
            std::abort();
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL onToken = token ? CK_TRUE : CK_FALSE;
        char value[] = "value";
        for (long i = 0; i < objects; ++i) {
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                {CKA_TOKEN, &onToken, sizeof onToken},
                                {CKA_VALUE, value, sizeof value - 1}};
            CK_OBJECT_HANDLE h = 0;
            const CK_RV rv = f->C_CreateObject(session, t, 3, &h);
            if (rv != CKR_OK) {
                std::fprintf(stderr, "C_CreateObject %ld: 0x%lX\n", i, rv);
                for (const auto &call : fake::journal())
                    std::fprintf(stderr, "  %s %d\n", call.function.c_str(), call.result);
                std::abort();
            }
        }
    }
    ~Module()
    {
        f->C_Finalize(nullptr);
        pkcs11::Configuration::destroyInstance();
        fake::reset();
    }
};

void FindObjects(benchmark::State &state)
{
    Module module(state.range(0));
    std::vector<CK_OBJECT_HANDLE> page(100);
    long returned = 0;
    for (auto _ : state) {
        if (module.f->C_FindObjectsInit(module.session, nullptr, 0) != CKR_OK)
            std::abort();
        CK_ULONG count = 0;
        do {
            if (module.f->C_FindObjects(module.session, page.data(), page.size(), &count) != CKR_OK)
                std::abort();
            returned += static_cast<long>(count);
        } while (count == page.size());
        module.f->C_FindObjectsFinal(module.session);
    }
    state.SetItemsProcessed(returned);
    state.counters["time_per_handle"] =
        benchmark::Counter(static_cast<double>(returned), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(FindObjects)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// All handles of one search.
std::vector<CK_OBJECT_HANDLE> searchAll(Module &module)
{
    std::vector<CK_OBJECT_HANDLE> all;
    std::vector<CK_OBJECT_HANDLE> page(100);
    CK_ULONG count = 0;
    if (module.f->C_FindObjectsInit(module.session, nullptr, 0) != CKR_OK)
        std::abort();
    do {
        if (module.f->C_FindObjects(module.session, page.data(), page.size(), &count) != CKR_OK)
            std::abort();
        all.insert(all.end(), page.begin(), page.begin() + count);
    } while (count == page.size());
    module.f->C_FindObjectsFinal(module.session);
    return all;
}

void FirstSearchReadsTokenObjects(benchmark::State &state)
{
    Module module(state.range(0), true);
    auto token = pkcs11::P11Organizer::instance(false)->getSlot(module.slot)->getToken();
    double firstCalls = 0;
    double laterCalls = 0;
    for (auto _ : state) {
        token->markObjectsStale();
        fake::clearJournal();
        const auto all = searchAll(module);
        firstCalls = static_cast<double>(fake::callCount());
        state.PauseTiming();
        fake::clearJournal();
        searchAll(module);
        char label[64];
        CK_ATTRIBUTE entry{CKA_VALUE, label, sizeof label};
        CK_ULONG size = 0;
        for (const CK_OBJECT_HANDLE h : all) {
            entry.ulValueLen = sizeof label;
            module.f->C_GetAttributeValue(module.session, h, &entry, 1);
            module.f->C_GetObjectSize(module.session, h, &size);
        }
        laterCalls = static_cast<double>(fake::callCount());
        state.ResumeTiming();
    }
    state.counters["first_search_remote_calls"] = firstCalls;
    state.counters["remote_calls_per_object"] = firstCalls / static_cast<double>(state.range(0));
    state.counters["later_remote_calls"] = laterCalls;
}
BENCHMARK(FirstSearchReadsTokenObjects)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
