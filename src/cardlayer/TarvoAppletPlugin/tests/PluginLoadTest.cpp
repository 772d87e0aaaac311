// The built plug-in as the service's plug-in repository loads it from the
// library directory, together with the card plug-in that makes the card.
#include <string>

#include <gtest/gtest.h>

#include "PluginLoadSupport.h"
#include "ScriptedChannel.h"
#include "card/IAppletPlugin.h"
#include "card/ICardPlugin.h"
#include "iso24727/management/plugin/PluginRepository.h"
#include "plugin/Info.h"
#include "qv/QVConfiguration.h"
#include "qvtest/TestEnvironment.h"

namespace
{

const qvtest::Environment &environment = qvtest::environment();

TEST(PluginLoad, RepositoryLoadsTheAppletPluginAndItFindsTheApplet)
{
    const std::string libraryDirectory = qv::QVConfiguration::getLibraryLocationPath();
    ASSERT_EQ(libraryDirectory, LIBRARY_DIR);
    iso24727::management::plugin::PluginRepository repository(libraryDirectory);
    const auto appletPlugins = repository.getPlugins("applet");
    ASSERT_EQ(appletPlugins.size(), 1u);
    auto *applets = dynamic_cast<card::IAppletPlugin *>(appletPlugins[0].get());
    ASSERT_NE(applets, nullptr);

    // The card object comes from the card plug-in, as in the service: the
    // simulator's Gemalto card by its ATR.
    const auto cardPlugins = repository.getPlugins("card");
    ASSERT_EQ(cardPlugins.size(), 1u);
    auto *cards = dynamic_cast<card::ICardPlugin *>(cardPlugins[0].get());
    ASSERT_NE(cards, nullptr);
    card::testing::ScriptedChannel channel;
    const boost::shared_ptr<card::ICard> gemalto = card::testing::makeGemalto(*cards, channel);
    ASSERT_TRUE(gemalto);

    channel.expect("00A404000CA000000063504B43532D313500", "9000")
        .expect("80CA0A0300", "019000")
        .expect("80CA0A0200", "313030359000")
        .expect("80CA0A0600", "C0DE9000");
    const auto found = applets->getApplets(channel, gemalto);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0]->getName(), "TarvoQVApplet");
    EXPECT_EQ(found[0]->getInfoData().toHex(), "C0DE");
    EXPECT_TRUE(found[0]->hasInterface("PinManagementService"));
    EXPECT_TRUE(channel.finished());

    // Without the applet: the one refused SELECT, no applet, no error.
    channel.expect("00A404000CA000000063504B43532D313500", "6A82");
    EXPECT_TRUE(applets->getApplets(channel, gemalto).empty());
    EXPECT_TRUE(channel.finished());
}

TEST(PluginLoad, EntryFunctionFillsTheRecordAndExportsNothingElse)
{
    void *library = nullptr;
    plugin::Info info{7, 7, nullptr, nullptr};
    ASSERT_NO_FATAL_FAILURE(card::testing::queryPluginEntry(APPLET_PLUGIN_PATH, library, info));
    plugin::IPlugin *object = info.create();
    EXPECT_NE(dynamic_cast<card::IAppletPlugin *>(object), nullptr);
    EXPECT_EQ(dynamic_cast<card::ICardPlugin *>(object), nullptr);
    info.destroy(object);
    ::dlclose(library);

    card::testing::expectOnlyEntryExported(APPLET_PLUGIN_PATH);
}

} // namespace
