// The built plug-in as the service's plug-in repository loads it from the
// library directory.
#include <string>

#include <gtest/gtest.h>

#include "PluginLoadSupport.h"
#include "ScriptedChannel.h"
#include "card/ICardPlugin.h"
#include "iso24727/management/plugin/PluginRepository.h"
#include "plugin/Info.h"
#include "qv/QVConfiguration.h"
#include "qvtest/TestEnvironment.h"

namespace
{

const qvtest::Environment &environment = qvtest::environment();

TEST(PluginLoad, RepositoryLoadsTheCardPluginAndItMakesCards)
{
    const std::string libraryDirectory = qv::QVConfiguration::getLibraryLocationPath();
    ASSERT_EQ(libraryDirectory, LIBRARY_DIR);
    iso24727::management::plugin::PluginRepository repository(libraryDirectory);
    const auto plugins = repository.getPlugins("card");
    ASSERT_EQ(plugins.size(), 1u);
    auto *cards = dynamic_cast<card::ICardPlugin *>(plugins[0].get());
    ASSERT_NE(cards, nullptr);

    // The simulator's Gemalto card by its ATR; the card reads its CPLC.
    card::testing::ScriptedChannel channel;
    const boost::shared_ptr<card::ICard> gemalto = card::testing::makeGemalto(*cards, channel);
    ASSERT_TRUE(gemalto);
    EXPECT_EQ(gemalto->getName(), "GemXpressoPro64K");
    EXPECT_TRUE(channel.finished());
}

TEST(PluginLoad, EntryFunctionFillsTheRecord)
{
    void *library = nullptr;
    plugin::Info info{7, 7, nullptr, nullptr};
    ASSERT_NO_FATAL_FAILURE(
        card::testing::queryPluginEntry(std::string(LIBRARY_DIR) + "/tarvocardplugin.so", library, info));
    plugin::IPlugin *object = info.create();
    auto *cards = dynamic_cast<card::ICardPlugin *>(object);
    ASSERT_NE(cards, nullptr);
    // Without "plugin.conf" no card is made and nothing is sent.
    card::testing::ScriptedChannel channel;
    EXPECT_FALSE(cards->createCard(channel, qv::Buffer::fromHex(card::testing::gemaltoAtr)));
    info.destroy(object);
    ::dlclose(library);
}

} // namespace
