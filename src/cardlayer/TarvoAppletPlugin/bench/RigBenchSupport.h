// What the applet benchmarks over the rig share: the reader configuration,
// the channel to reader 0, the card object and the SELECT round trip they
// measure against.
#ifndef TARVOAPPLETPLUGIN_BENCH_RIGBENCHSUPPORT_H
#define TARVOAPPLETPLUGIN_BENCH_RIGBENCHSUPPORT_H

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

namespace benchsupport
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

// Points APPDATA at <TEMP>/<folder>/apps and writes a Quorvane.conf there
// that reads the PC/SC readers. It must run before the first log line fixes
// the configuration folders: call it in a namespace-scope initialiser.
inline bool configureRigReaders(const std::string &folder)
{
    const char *temp = std::getenv("TEMP");
    const std::string apps = std::string(temp && *temp ? temp : "/tmp") + "/" + folder + "/apps";
    const std::string conf = apps + "/Tarvo/Veldmark/conf";
    boost::filesystem::create_directories(conf);
    setenv("APPDATA", apps.c_str(), 1);
    std::ofstream(conf + "/Quorvane.conf", std::ios::trunc) << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n}\n";
    return true;
}

// A channel to the card in reader 0, with the reader context made on first
// use; null when there is no card or no reader.
inline boost::shared_ptr<iso24727::management::APDUChannel>
channelToReader0(boost::shared_ptr<ifd::IFDContext> &context)
{
    try {
        if (!context)
            context = ifd::IFDContext::getInstance();
        for (const auto &terminal : context->getTerminals())
            if (terminal->getProperty("friendly.name") == "Virtual PCD 00 00")
                return boost::make_shared<iso24727::management::APDUChannel>(terminal->connect(1, false, false));
    } catch (const std::exception &) {
    }
    return {};
}

// SELECT of the PKCS#15 application, one round trip an iteration.
inline void selectRoundTrips(benchmark::State &state, iso24727::management::APDUChannel &channel)
{
    const card::Apdu select(qv::Buffer::fromHex("00A4040C0CA000000063504B43532D3135"));
    for (auto _ : state) {
        const card::Response response = channel.setMode(0) << select;
        if (response.getSW() != 0x9000)
            state.SkipWithError("SELECT refused");
        benchmark::DoNotOptimize(response);
    }
}

} // namespace benchsupport

#endif
