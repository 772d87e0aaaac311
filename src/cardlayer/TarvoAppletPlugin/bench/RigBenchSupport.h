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

#include "../tests/SelectingCard.h"
#include "ifd/IFDContext.h"
#include "iso24727/management/APDUChannel.h"

namespace benchsupport
{

using applettest::SelectingCard;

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

// SELECT of the PKCS#15 application, one round trip an iteration, over the
// channel that open gives (a function of the reader context).
template <typename Open> void selectRoundTrips(benchmark::State &state, Open open)
{
    boost::shared_ptr<ifd::IFDContext> context;
    const boost::shared_ptr<iso24727::management::APDUChannel> channel = open(context);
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

} // namespace benchsupport

#endif
