// What personalising an empty applet and signing with a 2048-bit key cost
// on the rig, against one SELECT round trip in the same run, over the slot's
// APDU channel. Each initialisation gets a fresh "qvapplet-empty" card in
// reader 0 (inserted outside the timing); the signature runs on the last
// card initialised. Expects the rig running.
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "RigBenchSupport.h"
#include "card/InitSpec.h"
#include "card/service/FileCreationParams.h"
#include "card/service/IAsymmetricKeyManagementService.h"
#include "card/service/ICryptographyService.h"
#include "card/service/IFileSystemService.h"
#include "card/service/IPinManagementService.h"
#include "tarvo/applet/TarvoAppletPlugin.h"

namespace
{

using benchsupport::SelectingCard;

const bool readersConfigured = benchsupport::configureRigReaders("tarvoappletplugin-init-bench");

// A fresh empty applet in reader 0 and a channel to it.
boost::shared_ptr<iso24727::management::APDUChannel> freshEmptyApplet(boost::shared_ptr<ifd::IFDContext> &context)
{
    benchmark::DoNotOptimize(readersConfigured);
    const std::string card = "'" RIG_SCRIPTS "/rig-card.sh' --reader 0 ";
    if (std::system((card + "remove >/dev/null 2>&1").c_str()) < 0 ||
        std::system((card + "insert qvapplet-empty >/dev/null").c_str()) != 0)
        return {};
    return benchsupport::channelToReader0(context);
}

const card::InitSpec initSpec(qv::Buffer::fromHex("3837363534333231"), qv::Buffer("Bench", 5), 4, 15, 3, "B1");

void initialiseOverTheRig(benchmark::State &state)
{
    boost::shared_ptr<ifd::IFDContext> context;
    const boost::shared_ptr<card::ICard> cardObject = boost::make_shared<SelectingCard>();
    const tarvo::TarvoAppletPlugin plugin;
    for (auto _ : state) {
        state.PauseTiming();
        const auto channel = freshEmptyApplet(context);
        if (!channel) {
            state.SkipWithError("no empty applet in Virtual PCD 00 00 (is the rig running?)");
            return;
        }
        const auto applets = plugin.getApplets(*channel, cardObject);
        if (applets.size() != 1) {
            state.SkipWithError("no applet found");
            return;
        }
        state.ResumeTiming();
        applets[0]->initialize(*channel, initSpec);
    }
}
BENCHMARK(initialiseOverTheRig)->Unit(benchmark::kMillisecond)->Iterations(5);

void sign2048OverTheRig(benchmark::State &state)
{
    boost::shared_ptr<ifd::IFDContext> context;
    const auto channel = freshEmptyApplet(context);
    if (!channel) {
        state.SkipWithError("no empty applet in Virtual PCD 00 00 (is the rig running?)");
        return;
    }
    const auto applets = tarvo::TarvoAppletPlugin().getApplets(*channel, boost::make_shared<SelectingCard>());
    if (applets.size() != 1) {
        state.SkipWithError("no applet found");
        return;
    }
    const auto applet = applets[0];
    applet->initialize(*channel, initSpec);
    using Rule = card::service::AccessControlRule;
    card::service::KeyRef key;
    key.keyNumber = 0x81;
    key.keySize = 2048;
    const auto files =
        boost::dynamic_pointer_cast<card::service::IFileSystemService>(applet->getInterface("FileSystemService"));
    const auto keys = boost::dynamic_pointer_cast<card::service::IAsymmetricKeyManagementService>(
        applet->getInterface("AsymmetricKeyManagementService"));
    const auto crypto =
        boost::dynamic_pointer_cast<card::service::ICryptographyService>(applet->getInterface("CryptographyService"));
    files->createFile(*channel,
                      card::service::PrivateKeyCreateParams(
                          {{Rule::EXECUTE, boost::make_shared<card::service::AlwaysSecurityCondition>()}}, key),
                      qv::Buffer(), 0);
    keys->generateKeyPair(*channel, key, key);
    const auto engine = crypto->getSignature("1.2.840.113549.1.1.1");
    engine->init(*channel, key, card::crypto::ISignature::SIGN_MODE);
    const qv::Buffer digestInfo = qv::Buffer::fromHex("3031300D060960864801650304020105000420" + std::string(64, 'A'));
    for (auto _ : state) {
        const qv::Buffer signature = engine->sign(*channel, digestInfo);
        if (signature.size() != 256)
            state.SkipWithError("no signature");
        benchmark::DoNotOptimize(signature);
    }
}
BENCHMARK(sign2048OverTheRig)->Unit(benchmark::kMillisecond);

void selectRoundTripOverTheRig(benchmark::State &state)
{
    benchsupport::selectRoundTrips(state, freshEmptyApplet);
}
BENCHMARK(selectRoundTripOverTheRig)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
