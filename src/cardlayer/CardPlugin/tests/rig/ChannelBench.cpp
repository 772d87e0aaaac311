// What the card channel stack (channel number, secure-messaging hooks, T=0
// handling) adds to an exchange with the card rig: the same SELECT through a
// card channel and through the bare channel on the reader connection.
// Expects the rig running with a "javacard" card in reader 0.
#include <cstdlib>
#include <fstream>
#include <map>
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

// The same exchange without the card: what the stack itself costs.
class FixedAnswer final : public card::IChannel
{
public:
    IChannel &setMode(int value) override
    {
        mode = value;
        return *this;
    }
    card::Response operator<<(const card::Apdu &) const override { return card::Response(answer); }
    std::uint16_t getMaxResponseLength(std::uint16_t wanted) const override { return wanted; }
    std::uint16_t getMaxCommandLength(std::uint16_t wanted) const override { return wanted; }
    std::string getProtocol() const override { return "T=1"; }
    std::uint8_t getLogicalChannel() const override { return 0; }
    int getMode() const override { return mode; }
    const std::string getProperty(const std::string &) const override { return {}; }
    const std::map<std::string, std::string> &getProperties() const override { return properties; }

private:
    qv::Buffer answer = qv::Buffer::fromHex("6F108408A000000003000000A5049F6501FF9000");
    std::map<std::string, std::string> properties;
    int mode = 0;
};

void BM_BareMemory(benchmark::State &state)
{
    FixedAnswer channel;
    send(state, channel);
}

void BM_CardMemory(benchmark::State &state)
{
    card::testing::TestCardChannel channel(0, boost::make_shared<FixedAnswer>());
    send(state, channel);
}

void BM_BareChannel(benchmark::State &state)
{
    send(state, *rig().plain);
}

void BM_CardChannel(benchmark::State &state)
{
    send(state, *rig().cardChannel);
}

} // namespace

// Alternated rounds of 1,000 SELECTs each, so that drift of a shared machine
// hits both alike; compare the medians.
int main(int argc, char **argv)
{
    benchmark::RegisterBenchmark("BareMemory", BM_BareMemory);
    benchmark::RegisterBenchmark("CardMemory", BM_CardMemory);
    for (int round = 0; round < 5; ++round) {
        benchmark::RegisterBenchmark("BareChannel", BM_BareChannel)->Iterations(1000)->Unit(benchmark::kMicrosecond);
        benchmark::RegisterBenchmark("CardChannel", BM_CardChannel)->Iterations(1000)->Unit(benchmark::kMicrosecond);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
