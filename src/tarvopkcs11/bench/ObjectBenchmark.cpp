// Handle allocation and template matching stay linear: the time per handle
// after 10^6 issued handles, and the time per attribute across template
// sizes, should stay within 1.5x of the small cases.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <memory>
#include <vector>

#include "HandleGenerator.h"
#include "P11Attribute.h"
#include "P11Object.h"

using pkcs11::HandleGenerator;
using pkcs11::P11Object;

namespace
{

// Accepted types, in the order of the accepted list.
std::vector<CK_ATTRIBUTE_TYPE> acceptedTypes()
{
    std::vector<CK_ATTRIBUTE_TYPE> types;
    for (CK_ATTRIBUTE_TYPE t = 0; t < 0x600; ++t)
        if (pkcs11::P11Attribute::isAcceptedType(t))
            types.push_back(t);
    for (CK_ATTRIBUTE_TYPE t : {0x40000211UL, 0x40000212UL, 0x40000600UL, 0x80000000UL, 0x80000008UL})
        types.push_back(t);
    return types;
}

// count entries cycling over the accepted types, each with 8 value bytes.
struct BenchTemplate {
    explicit BenchTemplate(size_t count) : values(count)
    {
        auto types = acceptedTypes();
        for (size_t i = 0; i < count; ++i) {
            values[i] = i * 0x0101010101010101ULL;
            entries.push_back({types[i % types.size()], &values[i], sizeof(values[i])});
        }
    }
    std::vector<unsigned long long> values;
    std::vector<CK_ATTRIBUTE> entries;
};

void BM_NewAndReleaseHandle(benchmark::State &state)
{
    HandleGenerator::destroy();
    HandleGenerator &g = HandleGenerator::instance();
    const auto issued = static_cast<size_t>(state.range(0));
    struct mallinfo2 before = mallinfo2();
    for (size_t i = 0; i < issued; ++i)
        g.releaseHandle(g.newHandle());
    struct mallinfo2 after = mallinfo2();
    for (auto _ : state)
        g.releaseHandle(g.newHandle());
    state.counters["bytes_per_handle"] =
        static_cast<double>(after.uordblks - before.uordblks) / static_cast<double>(issued);
    state.SetItemsProcessed(state.iterations());
    HandleGenerator::destroy();
}
BENCHMARK(BM_NewAndReleaseHandle)->Arg(1000)->Arg(1000000)->Unit(benchmark::kNanosecond);

// The largest template holds every accepted type once: 99 distinct values.
void BM_Matches(benchmark::State &state)
{
    const auto size = static_cast<size_t>(state.range(0));
    BenchTemplate t(size);
    auto object = std::make_shared<P11Object>();
    object->setAttributes(t.entries.data(), static_cast<CK_ULONG>(t.entries.size()), false);
    auto templateObject = std::make_shared<P11Object>(P11Object::WithoutHandle());
    templateObject->setAttributes(t.entries.data(), static_cast<CK_ULONG>(t.entries.size()), false);
    for (auto _ : state)
        benchmark::DoNotOptimize(object->matches(templateObject));
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_Matches)->Arg(1)->Arg(10)->Arg(99);

void BM_SetAttributes(benchmark::State &state)
{
    const auto size = static_cast<size_t>(state.range(0));
    BenchTemplate t(size);
    P11Object object{P11Object::WithoutHandle()};
    for (auto _ : state)
        object.setAttributes(t.entries.data(), static_cast<CK_ULONG>(t.entries.size()), false);
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(size));
}
BENCHMARK(BM_SetAttributes)->Arg(10)->Arg(1000);

} // namespace

BENCHMARK_MAIN();
