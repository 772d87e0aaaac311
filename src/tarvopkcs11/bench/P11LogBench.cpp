// Cost of the call log of one PKCS#11 entry function: entry line, five
// parameter lines, a mechanism, the return value and the exit line, with the
// log switch off and on; beside it the bare traced scope of the logging
// library (two parameters and a return value) with the switch off, which the
// switched-off pattern should stay within twice of.
//
// Run in a Release tree with repetitions and compare the medians:
//   tarvopkcs11_log_bench --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <boost/filesystem/operations.hpp>
#include <boost/interprocess/shared_memory_object.hpp>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "P11Log.h"
#include "qv/Log.h"
#include "qv/QVConfiguration.h"

namespace
{

CK_BYTE g_parameter[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
CK_ATTRIBUTE g_template[2] = {{CKA_CLASS, nullptr, 0}, {CKA_VALUE, nullptr, 0}};
CK_BYTE g_data[32] = {};

class Widget
{
public:
    virtual ~Widget() = default;

    __attribute__((noinline)) int traced(const std::string &name, bool flag)
    {
        qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
        log.addParamIn("name", name);
        log.addParamIn("flag", flag);
        benchmark::DoNotOptimize(name.data());
        int result = flag ? 1 : 0;
        log.addReturnValue(result);
        return result;
    }
};

__attribute__((noinline)) CK_RV entryFunction(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                                              CK_OBJECT_HANDLE hKey, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                                              CK_ULONG_PTR pulSignatureLen)
{
    pkcs11::P11Log log(pkcs11::P11Log::moduleName, "C_SignInit");
    log.addUlongIn("hSession", hSession);
    log.addUlongIn("hKey", hKey);
    log.addPointerIn("pulSignatureLen", pulSignatureLen);
    log.addHiddenIn("pData", pData, ulDataLen);
    log.addTemplateIn("pTemplate", g_template, 2);
    log.addMechanismIn("pMechanism", pMechanism);
    benchmark::DoNotOptimize(pData);
    const CK_RV rv = CKR_OK;
    log.addReturnValue(rv);
    return rv;
}

void entryPattern(benchmark::State &state)
{
    CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, g_parameter, sizeof g_parameter};
    CK_ULONG length = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(entryFunction(5, &mechanism, 7, g_data, sizeof g_data, &length));
}

void P11LogPatternSwitchOff(benchmark::State &state)
{
    qv::QVConfiguration::setLogStatus(false);
    entryPattern(state);
}
BENCHMARK(P11LogPatternSwitchOff);

void BareTracedScopeSwitchOff(benchmark::State &state)
{
    qv::QVConfiguration::setLogStatus(false);
    Widget widget;
    const std::string name = "Virtual PCD 00 00";
    for (auto _ : state)
        benchmark::DoNotOptimize(widget.traced(name, true));
}
BENCHMARK(BareTracedScopeSwitchOff);

void P11LogPatternSwitchOn(benchmark::State &state)
{
    qv::QVConfiguration::setLogStatus(true);
    entryPattern(state);
    qv::QVConfiguration::setLogStatus(false);
    // Entry, six parameters, return value and exit: nine lines a call.
    state.counters["lines_per_second"] =
        benchmark::Counter(static_cast<double>(state.iterations() * 9), benchmark::Counter::kIsRate);
}
BENCHMARK(P11LogPatternSwitchOn)->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    // A switch and a log folder of the benchmark's own, never the user's.
    char folder[] = "/tmp/tarvopkcs11-bench-XXXXXX";
    if (!mkdtemp(folder))
        return 1;
    std::string segment = "tarvopkcs11_bench_" + std::to_string(getpid());
    setenv("APPDATA", folder, 1);
    setenv("TEMP", folder, 1);
    setenv("TARVO_QUORVANE_LOG_SEGMENT", segment.c_str(), 1);

    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();

    boost::interprocess::shared_memory_object::remove((segment + "_" + std::to_string(geteuid())).c_str());
    boost::system::error_code ec;
    boost::filesystem::remove_all(folder, ec);
    return 0;
}
