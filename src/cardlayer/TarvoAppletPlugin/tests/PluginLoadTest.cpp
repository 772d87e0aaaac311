// The built plug-in as the service's plug-in repository loads it from the
// library directory, together with the card plug-in that makes the card.
#include <cstdio>
#include <string>

#include <dlfcn.h>
#include <gtest/gtest.h>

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
    channel.expect("00A4040007A000000003000000", "9000").expect("80CA9F7F00", "6A88");
    const boost::shared_ptr<card::ICard> gemalto =
        cards->createCard(channel, qv::Buffer::fromHex("3B8E0151562D5245432D47454D414C544F85"));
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
    void *library = ::dlopen(APPLET_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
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
    EXPECT_NE(dynamic_cast<card::IAppletPlugin *>(object), nullptr);
    EXPECT_EQ(dynamic_cast<card::ICardPlugin *>(object), nullptr);
    info.destroy(object);
    ::dlclose(library);

    // Code symbols: QueryPlugin alone. Type information is exported on
    // purpose, so that casts and catches work across the boundary.
    std::FILE *pipe = ::popen("nm -D --defined-only '" APPLET_PLUGIN_PATH "'", "r");
    ASSERT_NE(pipe, nullptr);
    std::string others;
    char line[1024];
    bool query_found = false;
    while (std::fgets(line, sizeof line, pipe)) {
        const std::string entry(line);
        const std::string name = entry.substr(entry.rfind(' ') + 1, entry.size() - entry.rfind(' ') - 2);
        const char kind = entry.size() > 17 ? entry[17] : '?';
        if (name == "QueryPlugin")
            query_found = true;
        else if (kind == 'T' || kind == 'W' || kind == 'i' ||
                 (name.rfind("_ZTI", 0) != 0 && name.rfind("_ZTS", 0) != 0))
            others += name + " ";
    }
    ::pclose(pipe);
    EXPECT_TRUE(query_found);
    EXPECT_EQ(others, "");
}

} // namespace
