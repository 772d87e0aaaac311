// updateEncodedAttributes on records of 10, 100 and 1,000 entries of 60
// bytes: replacing the first entry with a longer one (every entry behind it
// moves), replacing the last one with a longer one, and appending one.
#include <benchmark/benchmark.h>

#include "FakeCard.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/fs/P15File.h"

namespace
{

using app::pkcs15::P15Application;
using app::pkcs15::fs::P15File;

struct BenchFile : P15File {
    BenchFile() : P15File(EF_CDF, nullptr) {}
};

qv::Buffer entry(std::size_t length, unsigned char fill)
{
    qv::Buffer bytes(length);
    bytes[0] = 0x30;
    bytes[1] = static_cast<unsigned char>(length - 2);
    for (std::size_t i = 2; i < length; ++i)
        bytes[i] = fill;
    return bytes;
}

qv::Buffer key(unsigned n)
{
    return app::pkcs15::toFileIdBuffer(0x4000 + n);
}

void fill(const P15Application &application, const BenchFile &file, unsigned count)
{
    application.clearContent(&file);
    for (unsigned n = 0; n < count; ++n)
        application.updateEncodedAttributes(&file, key(n), entry(60, 0x11));
}

// Each iteration changes an entry and changes it back, so the record keeps
// its size: two calls per iteration.
void replaceFirst(benchmark::State &state)
{
    const P15Application application(p15test::FakeCard::make(), "bench", "");
    BenchFile file;
    fill(application, file, static_cast<unsigned>(state.range(0)));
    const qv::Buffer longer = entry(64, 0x22), original = entry(60, 0x11);
    for (auto _ : state) {
        benchmark::DoNotOptimize(application.updateEncodedAttributes(&file, key(0), longer));
        benchmark::DoNotOptimize(application.updateEncodedAttributes(&file, key(0), original));
    }
}

void replaceLast(benchmark::State &state)
{
    const P15Application application(p15test::FakeCard::make(), "bench", "");
    BenchFile file;
    const unsigned count = static_cast<unsigned>(state.range(0));
    fill(application, file, count);
    const qv::Buffer longer = entry(64, 0x22), original = entry(60, 0x11);
    for (auto _ : state) {
        benchmark::DoNotOptimize(application.updateEncodedAttributes(&file, key(count - 1), longer));
        benchmark::DoNotOptimize(application.updateEncodedAttributes(&file, key(count - 1), original));
    }
}

// Appends one entry and removes it again.
void append(benchmark::State &state)
{
    const P15Application application(p15test::FakeCard::make(), "bench", "");
    BenchFile file;
    const unsigned count = static_cast<unsigned>(state.range(0));
    fill(application, file, count);
    const qv::Buffer added = entry(60, 0x33);
    for (auto _ : state) {
        benchmark::DoNotOptimize(application.updateEncodedAttributes(&file, key(count), added));
        benchmark::DoNotOptimize(application.updateEncodedAttributes(&file, key(count), qv::Buffer()));
    }
}

BENCHMARK(replaceFirst)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(replaceLast)->Arg(10)->Arg(100)->Arg(1000);
BENCHMARK(append)->Arg(10)->Arg(100)->Arg(1000);

} // namespace

BENCHMARK_MAIN();
