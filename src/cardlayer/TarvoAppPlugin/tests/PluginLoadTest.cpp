// The built plug-in as the service's plug-in repository loads it from the
// library directory, and the types that cross its boundary.
#include <cstdio>
#include <fstream>
#include <string>

#include <sys/stat.h>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "FakeCard.h"
#include "PluginLoadSupport.h"
#include "ScriptedChannel.h"
#include "app/ApplicationException.h"
#include "app/IApplicationPlugin.h"
#include "card/ICardPlugin.h"
#include "iso24727/management/plugin/PluginRepository.h"
#include "plugin/Info.h"
#include "qv/QVConfiguration.h"
#include "qvtest/CopyFile.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using iso24727::management::plugin::PluginRepository;
using p15test::FakeApplet;
using p15test::FakeCard;

const qvtest::Environment &environment = qvtest::environment();

const char SELECT_CARD_STATUS[] = "00A4020C029999";
const char AID_HEX[] = "A000000063504B43532D3135";

std::size_t selections(const p15test::FakeServiceSet &fake)
{
    std::size_t count = 0;
    for (const std::string &call : fake.state().calls)
        count += call.rfind("select", 0) == 0;
    return count;
}

app::IApplicationPlugin *applicationPlugin(const std::vector<boost::shared_ptr<plugin::IPlugin>> &plugins)
{
    return plugins.size() == 1 ? dynamic_cast<app::IApplicationPlugin *>(plugins[0].get()) : nullptr;
}

TEST(PluginLoad, RepositoryLoadsTheApplicationPlugin)
{
    const std::string libraryDirectory = qv::QVConfiguration::getLibraryLocationPath();
    ASSERT_EQ(libraryDirectory, LIBRARY_DIR);
    PluginRepository repository(libraryDirectory);
    const auto plugins = repository.getPlugins("application");
    app::IApplicationPlugin *applications = applicationPlugin(plugins);
    ASSERT_NE(applications, nullptr);

    const auto card = FakeCard::make();
    card::testing::ScriptedChannel channel;
    channel.expect(SELECT_CARD_STATUS, "9000");
    const auto found = applications->getApplications(card, channel);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(channel.finished());
    const std::string &aid = found[0]->getAID();
    EXPECT_EQ(qv::Buffer(aid.data(), aid.size()).toHex(), AID_HEX);
    // The shipped INI file leaves the interval at 0: every call selects.
    found[0]->select(channel);
    EXPECT_EQ(selections(*card), 2u);

    // An application exception raised in the plug-in is caught by type here.
    EXPECT_THROW(found[0]->getMessageDigest("1.3.14.3.2.26"), app::OperationNotSupportedException);
    // A card exception raised here is caught by type in the plug-in.
    const auto refusing = FakeCard::make();
    refusing->failAt("selectApplication", 1, p15test::cardFailure(0x6A82));
    EXPECT_TRUE(applications->getApplications(refusing, channel).empty());
    EXPECT_TRUE(channel.sent().size() == 1u);
}

// The plug-in in a library directory of the test's own, with the INI file
// the descriptor names, or without any.
TEST(PluginLoad, InitializeTakesTheResolvedConfigurationFile)
{
    for (const bool withConfig : {true, false}) {
        SCOPED_TRACE(withConfig ? "config_file" : "none");
        qvtest::TempDir dir;
        qvtest::copyFile(std::string(LIBRARY_DIR) + "/tarvoappplugin.so", dir.path() + "/tarvoappplugin.so");
        std::ofstream(dir.path() + "/tarvoappplugin.plugin")
            << "<qvplugin type=\"application\" file_name=\"tarvoappplugin\" entry_point=\"QueryPlugin\""
            << (withConfig ? " config_file=\"p15loadtest.conf\"" : "") << "/>\n";
        const std::string conf = environment.userConfigDir() + "/p15loadtest.conf";
        std::ofstream(conf) << "[WaitingTime]\nReselect = 60000\n[Objects]\nwipeForce = true\n";
        ::chmod(conf.c_str(), 0644);

        PluginRepository repository(dir.path());
        const auto plugins = repository.getPlugins("application");
        app::IApplicationPlugin *applications = applicationPlugin(plugins);
        ASSERT_NE(applications, nullptr);
        const auto applet = FakeApplet::make();
        card::testing::ScriptedChannel channel;
        channel.expect(SELECT_CARD_STATUS, "9000");
        const auto found = applications->getApplications(nullptr, applet, channel);
        ASSERT_EQ(found.size(), 1u);
        // The service's first selection follows the discovery's; with the
        // 60-second interval the one after it waits.
        found[0]->select(channel);
        found[0]->select(channel);
        EXPECT_EQ(selections(*applet), withConfig ? 2u : 3u);
        std::remove(conf.c_str());
    }
}

// The card plug-in's card objects and an applet without the services carry
// no PKCS#15 application: no command, no exception.
TEST(PluginLoad, NoApplicationWithoutTheServices)
{
    PluginRepository repository(LIBRARY_DIR);
    const auto applicationPlugins = repository.getPlugins("application");
    app::IApplicationPlugin *applications = applicationPlugin(applicationPlugins);
    ASSERT_NE(applications, nullptr);
    const auto cardPlugins = repository.getPlugins("card");
    ASSERT_EQ(cardPlugins.size(), 1u);
    auto *cards = dynamic_cast<card::ICardPlugin *>(cardPlugins[0].get());
    ASSERT_NE(cards, nullptr);

    card::testing::ScriptedChannel channel;
    const boost::shared_ptr<card::ICard> gemalto = card::testing::makeGemalto(*cards, channel);
    ASSERT_TRUE(gemalto);
    ASSERT_TRUE(channel.finished());
    const std::size_t sent = channel.sent().size();
    EXPECT_TRUE(applications->getApplications(gemalto, channel).empty());
    const auto partial = FakeApplet::make({"PinManagementService", "FileAccessService"});
    EXPECT_TRUE(applications->getApplications(gemalto, partial, channel).empty());
    EXPECT_EQ(channel.sent().size(), sent);
    EXPECT_EQ(selections(*partial), 0u);
}

TEST(PluginLoad, EntryFunctionFillsTheRecordAndExportsNothingElse)
{
    void *library = nullptr;
    plugin::Info info{};
    ASSERT_NO_FATAL_FAILURE(card::testing::queryPluginEntry(APP_PLUGIN_PATH, library, info));
    plugin::IPlugin *object = info.create();
    EXPECT_NE(dynamic_cast<app::IApplicationPlugin *>(object), nullptr);
    EXPECT_EQ(dynamic_cast<card::ICardPlugin *>(object), nullptr);
    object->start();
    object->stop();
    object->finalize();
    info.destroy(object);
    ::dlclose(library);

    card::testing::expectOnlyEntryExported(APP_PLUGIN_PATH);
}

} // namespace
