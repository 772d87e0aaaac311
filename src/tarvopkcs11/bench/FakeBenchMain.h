#ifndef TARVOPKCS11_BENCH_FAKEBENCHMAIN_H
#define TARVOPKCS11_BENCH_FAKEBENCHMAIN_H

// The start and end of a benchmark program that drives the module through
// its function table over the fake card service.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "Configuration.h"
#include "OrganizerTestSupport.h"
#include "qv/QVConfiguration.h"
#include "tarvopkcs11.h"

namespace p11bench
{

// The test environment with its own log switch off (the figures are the
// module's, not the trace file's), a fresh fake and the module's
// configuration; false when the log would not switch off.
inline bool quietFake()
{
    qvtest::environment();
    if (!qv::QVConfiguration::setLogStatus(false))
        return false;
    p11test::fakehub::reset();
    p11test::writeOrganizerConfiguration();
    return true;
}

// Runs the benchmarks asked for once `start` has brought the module up,
// then finalises it; 1 when it did not start.
inline int runBenchmarks(int argc, char **argv, bool (*start)())
{
    benchmark::Initialize(&argc, argv);
    if (!start()) {
        std::fprintf(stderr, "the module did not start over the fake\n");
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    C_Finalize(nullptr);
    pkcs11::Configuration::destroyInstance();
    return 0;
}

} // namespace p11bench

#endif
