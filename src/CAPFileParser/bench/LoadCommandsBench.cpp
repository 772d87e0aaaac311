// The LOAD commands of a package with about 65,000 bytes of components,
// against a bare minizip unpack of the same archive.
#include <benchmark/benchmark.h>

#include <list>
#include <minizip/unzip.h>
#include <vector>

#include "capfile/CapFileDataAccess.h"

namespace
{

const char *const archive = CAPFILE_BENCH_ARCHIVE;

void BM_LoadCommands(benchmark::State &state)
{
    // Built outside the timed loop, so only the calls below are measured; each of them reads the
    // archive anew and pays for the unpacking again.
    card::util::capfile::CapFileDataAccess access(archive);
    std::list<qv::Buffer> apdus;
    for (auto _ : state) {
        access.getLoadDataApdus(247, apdus);
        benchmark::DoNotOptimize(apdus.size());
    }
    state.counters["commands"] = static_cast<double>(apdus.size());
}
BENCHMARK(BM_LoadCommands)->Unit(benchmark::kMicrosecond);

void BM_BareUnpack(benchmark::State &state)
{
    // 131,072 bytes, more than all the components together, so the buffer size never splits a
    // component over several reads.
    std::vector<unsigned char> buffer(1 << 17);
    std::size_t total = 0;
    for (auto _ : state) {
        // Cleared per pass, so the counter reports the bytes of one pass, not a sum that grows
        // with the iterations.
        total = 0;
        unzFile zip = unzOpen(archive);
        if (!zip) {
            state.SkipWithError("unzOpen failed");
            return;
        }
        for (int more = unzGoToFirstFile(zip); more == UNZ_OK; more = unzGoToNextFile(zip)) {
            if (unzOpenCurrentFile(zip) != UNZ_OK)
                break;
            int got = 0;
            // 0 ends the entry and a negative result is an error; got is signed so that both stop
            // the loop before anything is added.
            while ((got = unzReadCurrentFile(zip, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0)
                total += static_cast<std::size_t>(got);
            unzCloseCurrentFile(zip);
        }
        unzClose(zip);
        benchmark::DoNotOptimize(total);
    }
    state.counters["bytes"] = static_cast<double>(total);
}
BENCHMARK(BM_BareUnpack)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
