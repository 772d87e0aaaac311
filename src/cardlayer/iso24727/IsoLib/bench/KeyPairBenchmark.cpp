// describe's host work for a 4096-bit key pair whose key objects are already
// read (building and encoding the crypto marker), against one APDU round
// trip to the rig's card (a SELECT through the reader layer). The round trip
// needs the running rig (scripts/rig-start.sh) and is skipped without it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <unistd.h>

#include "DescribeShapes.h"
#include "ifd/IFDContext.h"
#include "ifd/ITerminal.h"
#include "isotest/NullChannel.h"
#include "qv/QVConfiguration.h"

namespace
{

const char kReader[] = "Virtual PCD 00 00";
const unsigned char kSelect[] = {0x00, 0xA4, 0x04, 0x0C, 0x0A, 0xA0, 0x00, 0x00,
                                 0x00, 0x01, 0x51, 0x56, 0x49, 0x53, 0x4F};

// Configuration and log of this run's own, under $TEMP; tracing off.
void setUp()
{
    static bool done = false;
    if (done)
        return;
    done = true;
    const char *temp = std::getenv("TEMP");
    const std::string base = temp && *temp ? temp : "/tmp";
    setenv("APPDATA", (base + "/apps").c_str(), 1);
    setenv("TARVO_QUORVANE_LOG_SEGMENT", ("qv_keypair_bench_" + std::to_string(getpid())).c_str(), 1);
    const std::string conf = base + "/apps/Tarvo/Veldmark/conf";
    boost::filesystem::create_directories(conf);
    std::ofstream(conf + "/Quorvane.conf")
        << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n  ProviderMonitoringInterval 1\n}\n";
    qv::QVConfiguration::setLogStatus(false);
}

void describe4096(benchmark::State &state)
{
    setUp();
    keypairtest::Shape shape = keypairtest::makeShape("pair", 512);
    isotest::NullChannel channel;
    std::string protocol, protocol2;
    qv::Buffer marker, second;
    // The first describe reads the key objects.
    shape.did->describe(channel, protocol, marker, protocol2, second);
    for (auto _ : state) {
        shape.did->describe(channel, protocol, marker, protocol2, second);
        benchmark::DoNotOptimize(marker.data());
    }
    state.counters["marker_bytes"] = static_cast<double>(marker.size());
}

void selectRoundTrip(benchmark::State &state)
{
    setUp();
    static boost::shared_ptr<ifd::IFDContext> context = ifd::IFDContext::getInstance();
    boost::shared_ptr<ifd::IConnectionChannel> connection;
    for (int i = 0; i < 100 && !connection; ++i) {
        for (const auto &terminal : context->getTerminals())
            if (terminal->getProperty("friendly.name") == kReader)
                connection = terminal->connect(1, false, false);
        if (!connection)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!connection) {
        state.SkipWithError("rig not running");
        return;
    }
    const qv::CommandAPDU select(sizeof kSelect, kSelect);
    for (auto _ : state) {
        auto response = connection->transmit(select, false);
        benchmark::DoNotOptimize(response->data());
    }
}

} // namespace

BENCHMARK(describe4096)->Unit(benchmark::kMicrosecond);
BENCHMARK(selectRoundTrip)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

BENCHMARK_MAIN();
