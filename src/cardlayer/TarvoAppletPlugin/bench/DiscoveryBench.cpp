// What applet discovery costs at every insertion: getApplets on the
// simulator's initialised applet (SELECT and three GET INFO), against one
// SELECT round trip in the same run, over the slot's APDU channel. Expects
// the rig running with a "qvapplet" card in reader 0.
#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include "TestCardService.h"
#include "card/iso7816/command/SelectCommand.h"
#include "ifd/IFDContext.h"
#include "iso24727/management/APDUChannel.h"
#include "tarvo/applet/TarvoAppletPlugin.h"

namespace
{

// Selects applications as the Java cards do: SELECT by DF name with the FCI.
class SelectingCard : public card::testing::TestCardService
{
public:
    void selectApplication(card::IChannel &channel, const std::string &aid) const override
    {
        const qv::Buffer reference(aid.data(), aid.size());
        card::iso7816::command::SelectCommand()(channel, card::iso7816::SELECT_BY_DF_NAME,
                                                card::iso7816::OCCURRENCE_FIRST, card::iso7816::INFO_FCI, reference);
    }
};

std::string benchFolder()
{
    const char *temp = std::getenv("TEMP");
    return std::string(temp && *temp ? temp : "/tmp") + "/tarvoappletplugin-bench";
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

boost::shared_ptr<iso24727::management::APDUChannel> rigChannel(boost::shared_ptr<ifd::IFDContext> &context)
{
    benchmark::DoNotOptimize(readersConfigured);
    try {
        context = ifd::IFDContext::getInstance();
        for (const auto &terminal : context->getTerminals())
            if (terminal->getProperty("friendly.name") == "Virtual PCD 00 00")
                return boost::make_shared<iso24727::management::APDUChannel>(terminal->connect(1, false, false));
    } catch (const std::exception &) {
    }
    return {};
}

void getAppletsOverTheRig(benchmark::State &state)
{
    boost::shared_ptr<ifd::IFDContext> context;
    const auto channel = rigChannel(context);
    if (!channel) {
        state.SkipWithError("no card in Virtual PCD 00 00 (is the rig running?)");
        return;
    }
    const boost::shared_ptr<card::ICard> cardObject = boost::make_shared<SelectingCard>();
    const tarvo::TarvoAppletPlugin plugin;
    for (auto _ : state) {
        const auto applets = plugin.getApplets(*channel, cardObject);
        if (applets.size() != 1)
            state.SkipWithError("no applet found");
        benchmark::DoNotOptimize(applets);
    }
}
BENCHMARK(getAppletsOverTheRig)->Unit(benchmark::kMicrosecond);

void selectRoundTripOverTheRig(benchmark::State &state)
{
    boost::shared_ptr<ifd::IFDContext> context;
    const auto channel = rigChannel(context);
    if (!channel) {
        state.SkipWithError("no card in Virtual PCD 00 00 (is the rig running?)");
        return;
    }
    const card::Apdu select(qv::Buffer::fromHex("00A4040C0CA000000063504B43532D3135"));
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
