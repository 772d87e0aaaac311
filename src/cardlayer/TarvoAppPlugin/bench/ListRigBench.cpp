// Listing 1, 10 and 60 certificates from EF.CDF on the rig's pkcs15 card
// through the test card plug-in and a reader connection: time per listing
// and the commands each listing sends (counters "apdus" and "reads", the
// READ BINARY among them), from the simulator's log. The certificates are
// made by openssl and their entries by pyasn1 (tests/rig/make_fixtures.py).
// Inserts the cards itself; needs pcscd's rig (scripts/rig-start.sh) and the
// rig lock.
#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/fs/ODF.h"
#include "card/ICardPlugin.h"
#include "card/service/IFileAccessService.h"
#include "plugin/Info.h"
#include "qvtest/Rig.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"
#include "rig/ConnectionChannel.h"

namespace
{

const std::string AID("\xA0\x00\x00\x00\x63PKCS-15", 12);
const qv::Buffer ATR = qv::Buffer::fromHex("3B890151562D504B43533135AD");

plugin::IPlugin *g_plugin = nullptr;

bool run(const std::string &command)
{
    return std::system(command.c_str()) == 0;
}

// 60 entries of about 61 bytes fit the card's EF.CDF of 4,000 bytes.
bool makeCard(const std::string &dir, int count)
{
    return run("/usr/bin/python3 '" CARD_TESTS "/rig/make_fixtures.py' '" + dir + "' " + std::to_string(count) +
               " > /dev/null");
}

void listCertificatesOnTheRig(benchmark::State &state)
{
    const auto count = static_cast<int>(state.range(0));
    const qvtest::TempDir dir;
    if (!makeCard(dir.path(), count)) {
        state.SkipWithError("fixtures not made");
        return;
    }
    if (qvtest::rig("rig-card.sh' --reader 0 insert pkcs15:" + dir.path() + "/settings") != 0) {
        state.SkipWithError("card not inserted");
        return;
    }
    const auto context = ifd::IFDContext::getInstance();
    boost::shared_ptr<card::testing::ConnectionChannel> channel;
    for (const auto &terminal : context->getTerminals())
        if (terminal->getProperty("friendly.name") == qvtest::rigReaderName(0))
            channel = boost::make_shared<card::testing::ConnectionChannel>(terminal->connect(1, false, false));
    if (!channel) {
        state.SkipWithError("no reader");
        return;
    }
    {
        const auto card = dynamic_cast<card::ICardPlugin &>(*g_plugin).createCard(*channel, ATR);
        const auto files = boost::dynamic_pointer_cast<card::service::IFileAccessService>(card);
        card->selectApplication(*channel, AID);
        const auto application = boost::make_shared<app::pkcs15::P15Application>(card, "bench", "");
        application->getODF()->getFileId(*channel, *files, app::pkcs15::fs::P15File::EF_CDF);
        std::size_t before = qvtest::rigLoggedCommands(0).size();
        std::size_t apdus = 0, reads = 0, listings = 0;
        for (auto _ : state) {
            auto list = application->getCertificates(*channel);
            if (static_cast<int>(list.size()) != count)
                state.SkipWithError("wrong count");
            benchmark::DoNotOptimize(list);
            state.PauseTiming();
            const auto logged = qvtest::rigLoggedCommands(0);
            for (std::size_t i = before; i < logged.size(); ++i) {
                ++apdus;
                if (logged[i].compare(2, 2, "B0") == 0)
                    ++reads;
            }
            before = logged.size();
            ++listings;
            state.ResumeTiming();
        }
        if (listings) {
            state.counters["apdus"] = static_cast<double>(apdus) / static_cast<double>(listings);
            state.counters["reads"] = static_cast<double>(reads) / static_cast<double>(listings);
        }
    }
    channel.reset();
    ifd::IFDContext::releaseInstance();
    state.SetComplexityN(count);
}

} // namespace

BENCHMARK(listCertificatesOnTheRig)
    ->Arg(1)
    ->Arg(10)
    ->Arg(60)
    // One card per size: the fixtures are made once, not per estimate.
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

int main(int argc, char **argv)
{
    void *module = dlopen(PLUGIN_DIR "/p15_test_card.so", RTLD_NOW | RTLD_LOCAL);
    if (!module) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto query = reinterpret_cast<QueryPluginFunction>(dlsym(module, "QueryPlugin"));
    if (!query)
        return 1;
    plugin::Info info{};
    query(&info);
    g_plugin = info.create();
    qvtest::useRigReaders();
    if (qvtest::rig("rig-pcscd.sh' start") != 0) {
        std::fprintf(stderr, "rig: pcscd did not start\n");
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    qvtest::rig("rig-card.sh' --reader 0 insert iso7816");
    info.destroy(g_plugin);
    dlclose(module);
    return 0;
}
