// The built plug-in as the service's plug-in repository loads it from the
// library directory.
#include <string>

#include <dlfcn.h>
#include <gtest/gtest.h>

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
    channel.expect("00A4040007A000000003000000", "9000").expect("80CA9F7F00", "6A88");
    const boost::shared_ptr<card::ICard> gemalto =
        cards->createCard(channel, qv::Buffer::fromHex("3B8E0151562D5245432D47454D414C544F85"));
    ASSERT_TRUE(gemalto);
    EXPECT_EQ(gemalto->getName(), "GemXpressoPro64K");
    EXPECT_TRUE(channel.finished());
}

TEST(PluginLoad, EntryFunctionFillsTheRecord)
{
    void *library = ::dlopen((std::string(LIBRARY_DIR) + "/tarvocardplugin.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(library, nullptr) << ::dlerror();
    auto query = reinterpret_cast<QueryPluginFunction>(::dlsym(library, "QueryPlugin"));
    ASSERT_NE(query, nullptr);
    plugin::Info info{7, 7, nullptr, nullptr};
    query(&info);
    EXPECT_EQ(info.major, 0u);
    EXPECT_EQ(info.minor, 0u);
    ASSERT_NE(info.create, nullptr);
    ASSERT_NE(info.destroy, nullptr);
    info.destroy(nullptr);
    plugin::IPlugin *object = info.create();
    auto *cards = dynamic_cast<card::ICardPlugin *>(object);
    ASSERT_NE(cards, nullptr);
    // Without "plugin.conf" no card is made and nothing is sent.
    card::testing::ScriptedChannel channel;
    EXPECT_FALSE(cards->createCard(channel, qv::Buffer::fromHex("3B8E0151562D5245432D47454D414C544F85")));
    info.destroy(object);
    ::dlclose(library);
}

} // namespace
