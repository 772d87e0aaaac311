// What applet discovery costs at every insertion: getApplets on the
// simulator's initialised applet (SELECT and three GET INFO), against one
// SELECT round trip in the same run, over the slot's APDU channel. Expects
// the rig running with a "qvapplet" card in reader 0.
#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "RigBenchSupport.h"
#include "tarvo/applet/TarvoAppletPlugin.h"

namespace
{

using benchsupport::SelectingCard;

const bool readersConfigured = benchsupport::configureRigReaders("tarvoappletplugin-bench");

boost::shared_ptr<iso24727::management::APDUChannel> rigChannel(boost::shared_ptr<ifd::IFDContext> &context)
{
    benchmark::DoNotOptimize(readersConfigured);
    return benchsupport::channelToReader0(context);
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
    benchsupport::selectRoundTrips(state, rigChannel);
}
BENCHMARK(selectRoundTripOverTheRig)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
