// What the card channel stack (channel number, secure-messaging hooks, T=0
// handling) adds to an exchange with the card rig: the same SELECT through a
// card channel and through the bare channel on the reader connection.
// Expects the rig running with a "javacard" card in reader 0.
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include "../ChannelTestSupport.h"
#include "ConnectionChannel.h"
#include "ifd/IFDContext.h"

namespace
{

const qv::Buffer selectCardManager = qv::Buffer::fromHex("00A4040007A000000003000000");

struct Rig {
    Rig()
    {
        const char *temp = std::getenv("TEMP");
        const std::string base = std::string(temp && *temp ? temp : "/tmp") + "/cardplugin-bench";
        const std::string conf = base + "/apps/Tarvo/Veldmark/conf";
        boost::filesystem::create_directories(conf);
        setenv("APPDATA", (base + "/apps").c_str(), 1);
        std::ofstream(conf + "/Quorvane.conf", std::ios::trunc)
            << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n}\n";
        context = ifd::IFDContext::getInstance();
        for (const auto &terminal : context->getTerminals())
            if (terminal->getProperty("friendly.name") == "Virtual PCD 00 00")
                plain = boost::make_shared<card::testing::ConnectionChannel>(terminal->connect(1, false, false));
        if (!plain)
            throw std::runtime_error("no card in Virtual PCD 00 00 (is the rig running?)");
        cardChannel = boost::make_shared<card::testing::TestCardChannel>(0, plain);
    }

    boost::shared_ptr<ifd::IFDContext> context;
    boost::shared_ptr<card::testing::ConnectionChannel> plain;
    boost::shared_ptr<card::testing::TestCardChannel> cardChannel;
};

Rig &rig()
{
    static Rig instance;
    return instance;
}

void send(benchmark::State &state, const card::IChannel &channel)
{
    const card::Apdu command(selectCardManager);
    for (auto _ : state) {
        const card::Response response = channel << command;
        if (response.getSW() != 0x9000)
            state.SkipWithError("SELECT refused");
        benchmark::DoNotOptimize(response);
    }
}

void BM_BareChannel(benchmark::State &state)
{
    send(state, *rig().plain);
}

void BM_CardChannel(benchmark::State &state)
{
    send(state, *rig().cardChannel);
}

// Alternated, so that drift of the machine hits both alike.
BENCHMARK(BM_BareChannel)->Iterations(1000)->Repetitions(3)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CardChannel)->Iterations(1000)->Repetitions(3)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
