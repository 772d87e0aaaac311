// C_FindObjects through the function table, 100 handles per call, over
// 100, 1,000 and 10,000 session objects on the fake card service: the time
// per returned handle should stay flat as the objects grow.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "Configuration.h"
#include "OrganizerTestSupport.h"
#include "tarvopkcs11.h"

namespace
{

namespace fake = p11test::fakehub;
using namespace p11test;

struct Module {
    CK_FUNCTION_LIST_PTR f = nullptr;
    CK_SESSION_HANDLE session = 0;

    explicit Module(long objects)
    {
        fake::reset();
        writeOrganizerConfiguration();
        addReader(0);
        addCard(0, {APP_1});
        fake::setEnumeration(
            {{1, readerPath(0)}, {3, cardPath(0)}, {5, appPath(0, MANAGEMENT)}, {5, appPath(0, APP_1)}});
        if (C_GetFunctionList(&f) != CKR_OK || f->C_Initialize(nullptr) != CKR_OK)
            std::abort();
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        if (f->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count != 1 ||
            f->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
            std::abort();
        CK_OBJECT_CLASS dataClass = CKO_DATA;
        CK_BBOOL no = CK_FALSE;
        char value[] = "value";
        for (long i = 0; i < objects; ++i) {
            CK_ATTRIBUTE t[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                {CKA_TOKEN, &no, sizeof no},
                                {CKA_VALUE, value, sizeof value - 1}};
            CK_OBJECT_HANDLE h = 0;
            if (f->C_CreateObject(session, t, 3, &h) != CKR_OK)
                std::abort();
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

} // namespace

BENCHMARK_MAIN();
