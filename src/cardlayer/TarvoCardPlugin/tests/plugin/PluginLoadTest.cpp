// The built plug-in as the service's plug-in repository loads it from the
// library directory.
#include <string>

#include <gtest/gtest.h>

#include "ScriptedChannel.h"
#include "card/ICardPlugin.h"
#include "iso24727/management/plugin/PluginRepository.h"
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
    channel.expect("00A4040007A000000003000000", "9000").expect("80CA9F7F00", "6A88");
    const boost::shared_ptr<card::ICard> gemalto =
        cards->createCard(channel, qv::Buffer::fromHex("3B8E0151562D5245432D47454D414C544F85"));
    ASSERT_TRUE(gemalto);
    EXPECT_EQ(gemalto->getName(), "GemXpressoPro64K");
    EXPECT_TRUE(channel.finished());
}

} // namespace
