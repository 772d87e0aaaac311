// 1000 SELECT commands to the rig's card through an unknown card's
// pass-through channel and directly through the slot's APDU channel under
// it, in the same run, with tracing off: the pass-through's share of a
// transmission. Needs the running rig (scripts/rig-start.sh).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include "card/Apdu.h"
#include "ifd/IFDContext.h"
#include "ifd/ITerminal.h"
#include "iso24727/cards/UnknownCard.h"
#include "iso24727/management/APDUChannel.h"
#include "qv/QVConfiguration.h"

namespace
{

const char kReader[] = "Virtual PCD 00 00";
const unsigned char kSelect[] = {0x00, 0xA4, 0x04, 0x0C, 0x0A, 0xA0, 0x00, 0x00,
                                 0x00, 0x01, 0x51, 0x56, 0x49, 0x53, 0x4F};
constexpr int kCommands = 1000;

// Configuration, log file and log switch of this run's own, under $TEMP.
struct Setting {
    Setting()
    {
        const char *temp = std::getenv("TEMP");
        std::string base = temp && *temp ? temp : "/tmp";
        setenv("APPDATA", (base + "/apps").c_str(), 1);
        setenv("TARVO_QUORVANE_LOG_SEGMENT", ("qv_bench_" + std::to_string(getpid())).c_str(), 1);
        const std::string conf = base + "/apps/Tarvo/Veldmark/conf";
        boost::filesystem::create_directories(conf);
        std::ofstream(conf + "/Quorvane.conf")
            << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n  ProviderMonitoringInterval 1\n}\n";
    }
};

// The slot's APDU channel, one for the whole run.
boost::shared_ptr<iso24727::management::APDUChannel> apduChannel()
{
    static Setting setting;
    static boost::shared_ptr<ifd::IFDContext> context = ifd::IFDContext::getInstance();
    static boost::shared_ptr<iso24727::management::APDUChannel> channel;
    for (int i = 0; i < 100 && !channel; ++i) {
        for (const auto &terminal : context->getTerminals())
            if (terminal->getProperty("friendly.name") == kReader)
                channel = boost::make_shared<iso24727::management::APDUChannel>(terminal->connect(1, false, false));
        if (!channel)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    qv::QVConfiguration::setLogStatus(false);
    return channel;
}

void send(benchmark::State &state, const card::IChannel &channel)
{
    const card::Apdu select(qv::Buffer(kSelect, sizeof kSelect));
    for (auto _ : state) {
        for (int i = 0; i < kCommands; ++i) {
            card::Response response = channel << select;
            benchmark::DoNotOptimize(response.getSW());
        }
    }
}

void selectThroughApduChannel(benchmark::State &state)
{
    const auto channel = apduChannel();
    if (!channel) {
        state.SkipWithError("rig not running");
        return;
    }
    send(state, *channel);
}

void selectThroughUnknownCard(benchmark::State &state)
{
    const auto channel = apduChannel();
    if (!channel) {
        state.SkipWithError("rig not running");
        return;
    }
    auto card = boost::make_shared<iso24727::cards::UnknownCard>(channel->getATR());
    const auto passThrough = card->openChannel(channel, card::ICard::BASIC_CHANNEL);
    send(state, *passThrough);
}

} // namespace

// Alternating, so that a change of load on the machine hits both alike.
BENCHMARK(selectThroughApduChannel)->Unit(benchmark::kMillisecond)->Repetitions(5);
BENCHMARK(selectThroughUnknownCard)->Unit(benchmark::kMillisecond)->Repetitions(5);

BENCHMARK_MAIN();
