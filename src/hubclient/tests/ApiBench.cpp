// One C call (CardApplicationList) against the stub method it runs, over a
// recording service in this process: the difference is the export's own
// cost (trace, checks, conversions and the result block).
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "Exports.h"
#include "FakeService.h"
#include "hubclient/ClientStub.h"
#include "qv/QVConfiguration.h"
#include "qvtest/TestEnvironment.h"

namespace
{

struct RealStubs {
    static qv::iso24727::client::ClientStub &current() { return qv::iso24727::client::ClientStub::current(); }
};

struct Service {
    Service()
    {
        qvtest::environment();
        fakesvc::Answer answer;
        answer.list = {"|ROOT|Virtual PCD 00 00|card|app1", "|ROOT|Virtual PCD 00 00|card|app2"};
        fakesvc::answerWith(answer);
    }
    streamtest::RuntimeDir runtime;
    fakesvc::Server server;
};

Service &service()
{
    static Service s;
    return s;
}

void StubMethod(benchmark::State &state)
{
    service();
    qv::QVConfiguration::setLogStatus(false);
    for (auto _ : state) {
        std::vector<std::string> names;
        if (RealStubs::current().CardApplicationList(1, names) != API_OK)
            state.SkipWithError("call failed");
        benchmark::DoNotOptimize(names);
    }
}

void Export(benchmark::State &state)
{
    service();
    qv::QVConfiguration::setLogStatus(state.range(0) != 0);
    for (auto _ : state) {
        tagOctetString *names = nullptr;
        if (hubclient::exports::CardApplicationList<RealStubs>(1, &names) != API_OK)
            state.SkipWithError("call failed");
        std::free(names);
    }
    qv::QVConfiguration::setLogStatus(false);
}

BENCHMARK(StubMethod);
BENCHMARK(Export)->Arg(0)->Arg(1)->ArgName("tracing");

} // namespace

BENCHMARK_MAIN();
