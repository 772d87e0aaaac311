// What reading the recognition file at every insertion costs: createCard
// with a recognition file of 1,000 lines that names no card (so nothing is
// sent), against one SELECT round trip with the card rig over the slot's
// APDU channel. Expects the rig running with a "javacard" card in reader 0.
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <sys/stat.h>

#include "card/plugin/TarvoCardPlugin.h"
#include "ifd/IFDContext.h"
#include "iso24727/management/APDUChannel.h"
#include "plugin/IContext.h"

namespace
{

class Context final : public plugin::IContext
{
public:
    explicit Context(std::string path) : path_(std::move(path)) {}
    boost::optional<std::string> getValue(const std::string &key) const override
    {
        return key == "plugin.conf" ? boost::optional<std::string>(path_) : boost::none;
    }

private:
    std::string path_;
};

// Sends nothing anywhere: recognition must not need it.
class NoCard final : public card::IChannel
{
public:
    IChannel &setMode(int) override { return *this; }
    card::Response operator<<(const card::Apdu &) const override { throw std::logic_error("command sent"); }
    std::uint16_t getMaxResponseLength(std::uint16_t wanted) const override { return wanted; }
    std::uint16_t getMaxCommandLength(std::uint16_t wanted) const override { return wanted; }
    std::string getProtocol() const override { return "T=1"; }
    std::uint8_t getLogicalChannel() const override { return 0; }
    int getMode() const override { return 0; }
    const std::string getProperty(const std::string &) const override { return {}; }
    const std::map<std::string, std::string> &getProperties() const override { return properties; }

private:
    std::map<std::string, std::string> properties;
};

std::string benchFolder()
{
    const char *temp = std::getenv("TEMP");
    return std::string(temp && *temp ? temp : "/tmp") + "/tarvocardplugin-bench";
}

// The reader configuration must be in place before the first log line fixes
// the configuration folders.
const bool readersConfigured = [] {
    const std::string conf = benchFolder() + "/apps/Tarvo/Veldmark/conf";
    boost::filesystem::create_directories(conf);
    setenv("APPDATA", (benchFolder() + "/apps").c_str(), 1);
    std::ofstream(conf + "/Quorvane.conf", std::ios::trunc) << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n}\n";
    return true;
}();

void createCardWithLongFile(benchmark::State &state)
{
    const std::string dir = benchFolder();
    boost::filesystem::create_directories(dir);
    const std::string path = dir + "/recognition.conf";
    {
        std::ofstream file(path, std::ios::trunc);
        file << "[ATR]\n";
        for (int i = 0; i < 998; ++i)
            file << "3B 8F 80 01 80 4F 0C A0 00 00 03 06 03 00 01 00 00 " << std::hex << (i >> 8) << ' ' << (i & 0xFF)
                 << " 6A = Galactic\n";
        file << "[Commands]\n";
    }
    ::chmod(path.c_str(), 0644);
    card::TarvoCardPlugin plugin;
    Context context(path);
    plugin.initialize(context);
    NoCard channel;
    const qv::Buffer atr = qv::Buffer::fromHex("3B8F8001804F0CA000000306030001000000FFFF6A");
    for (auto _ : state) {
        const auto made = plugin.createCard(channel, atr);
        if (made)
            state.SkipWithError("a card was named");
        benchmark::DoNotOptimize(made);
    }
}
BENCHMARK(createCardWithLongFile)->Unit(benchmark::kMicrosecond);

void selectRoundTripOverTheRig(benchmark::State &state)
{
    benchmark::DoNotOptimize(readersConfigured);
    boost::shared_ptr<ifd::IFDContext> context;
    boost::shared_ptr<iso24727::management::APDUChannel> channel;
    try {
        context = ifd::IFDContext::getInstance();
        for (const auto &terminal : context->getTerminals())
            if (terminal->getProperty("friendly.name") == "Virtual PCD 00 00")
                channel = boost::make_shared<iso24727::management::APDUChannel>(terminal->connect(1, false, false));
    } catch (const std::exception &) {
    }
    if (!channel) {
        state.SkipWithError("no card in Virtual PCD 00 00 (is the rig running?)");
        return;
    }
    const card::Apdu select(qv::Buffer::fromHex("00A4040007A0000000030000"));
    for (auto _ : state) {
        const card::Response response = channel->setMode(0) << select;
        if (response.getSW() != 0x9000)
            state.SkipWithError("SELECT refused");
        benchmark::DoNotOptimize(response);
    }
}
BENCHMARK(selectRoundTripOverTheRig)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
