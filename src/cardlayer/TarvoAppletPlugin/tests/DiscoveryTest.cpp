// The plug-in object: the AID registry and applet discovery through a card
// object and a scripted channel.
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "AppletTestSupport.h"
#include "SelectingCard.h"
#include "TestCardService.h"
#include "plugin/IContext.h"
#include "qvtest/TestEnvironment.h"
#include "tarvo/applet/TarvoAppletPlugin.h"

namespace
{

using applettest::Error;
using namespace std::string_literals;

const qvtest::Environment &environment = qvtest::environment();

using applettest::SelectingCard;

const std::string selectAid = "00A404000C"s + applettest::aidHex + "00";

struct Discovery {
    using Script = std::vector<std::pair<std::string, std::string>>;
    Discovery(std::string rowName, Script rowScript, std::size_t rowApplets, std::string rowInfo,
              Error rowError = Error::none)
        : name(std::move(rowName)), script(std::move(rowScript)), applets(rowApplets), infoData(std::move(rowInfo)),
          error(rowError)
    {
    }

    std::string name;
    Script script; // empty answer: channel failure
    std::size_t applets;
    std::string infoData;
    Error error = Error::none;
};

class Discover : public ::testing::TestWithParam<Discovery>
{
};

TEST_P(Discover, FindsTheAppletOrNot)
{
    const Discovery &row = GetParam();
    card::testing::ScriptedChannel channel;
    for (const auto &[command, answer] : row.script) {
        if (answer.empty())
            channel.expectFailure(command);
        else
            channel.expect(command, answer);
    }
    const boost::shared_ptr<card::ICard> cardObject = boost::make_shared<SelectingCard>();
    tarvo::TarvoAppletPlugin plugin;
    qvtest::Environment::clearLog();
    try {
        const auto applets = plugin.getApplets(channel, cardObject);
        EXPECT_EQ(row.error, Error::none);
        ASSERT_EQ(applets.size(), row.applets);
        if (!applets.empty()) {
            EXPECT_EQ(applets[0]->getInfoData().toHex(), row.infoData);
        }
    } catch (const std::exception &error) {
        EXPECT_EQ(applettest::kindOf(error), row.error) << error.what();
    }
    EXPECT_TRUE(channel.finished());
    // The scope's entry and exit lines, nothing about a skipped applet.
    const std::string log = qvtest::Environment::logMessages();
    EXPECT_EQ(log.find("Exception"), std::string::npos) << log;
    EXPECT_EQ(log.find("6A82"), std::string::npos) << log;
}

const std::pair<std::string, std::string> state{"80CA0A0300", "019000"};
const std::pair<std::string, std::string> version{"80CA0A0200", "313030359000"};

INSTANTIATE_TEST_SUITE_P(
    Applet, Discover,
    ::testing::Values(
        Discovery{"selectedAndDescribed", {{selectAid, "6F009000"}, state, version, {"80CA0A0600", "AA9000"}}, 1, "AA"},
        Discovery{"selectRefused", {{selectAid, "6A82"}}, 0, ""},
        Discovery{"stateRefused", {{selectAid, "9000"}, {"80CA0A0300", "6D00"}}, 0, ""},
        Discovery{"versionRefused", {{selectAid, "9000"}, state, {"80CA0A0200", "6A82"}}, 0, ""},
        Discovery{"infoRefused", {{selectAid, "9000"}, state, version, {"80CA0A0600", "6A88"}}, 1, ""},
        Discovery{"channelFailsOnSelect", {{selectAid, ""}}, 0, "", Error::channel},
        Discovery{"channelFailsOnState", {{selectAid, "9000"}, {"80CA0A0300", ""}}, 0, "", Error::channel},
        Discovery{"channelFailsOnVersion", {{selectAid, "9000"}, state, {"80CA0A0200", ""}}, 0, "", Error::channel},
        // A transport failure of the info data is swallowed like a refusal.
        Discovery{"channelFailsOnInfo", {{selectAid, "9000"}, state, version, {"80CA0A0600", ""}}, 1, ""}),
    [](const ::testing::TestParamInfo<Discovery> &param) { return param.param.name; });

TEST(Registry, OneEntryWithTheTwelveByteAid)
{
    const tarvo::AppletRegistry &registry = tarvo::appletRegistry();
    ASSERT_EQ(registry.size(), 1u);
    const std::string &aid = registry.begin()->first;
    ASSERT_EQ(aid.size(), 12u);
    EXPECT_EQ(qv::Buffer(aid.data(), aid.size()).toHex(), applettest::aidHex);
}

TEST(Registry, FactoryIsBoundToTheAid)
{
    card::testing::ScriptedChannel channel;
    channel.expect("80CA0A0300", "009000").expect("80CA0A0200", "313030359000").expect("80CA0A0600", "9000");
    const auto applet = tarvo::appletRegistry().begin()->second(channel);
    ASSERT_TRUE(applet);
    EXPECT_EQ(applet->getAID().toHex(), applettest::aidHex);
    EXPECT_EQ(applet->getName(), "Uninitialized Applet");
}

// A context that holds a configuration file and counts the look-ups.
class CountingContext : public plugin::IContext
{
public:
    boost::optional<std::string> getValue(const std::string &key) const override
    {
        ++reads;
        if (key == "plugin.conf")
            return std::string("/nonexistent/tarvoappletplugin.conf");
        return std::string("/nonexistent/tarvoappletplugin.so");
    }
    mutable int reads = 0;
};

TEST(Plugin, InitializeReadsNothingAndDiscoveryWorksTheSame)
{
    tarvo::TarvoAppletPlugin plugin;
    CountingContext context;
    plugin.initialize(context);
    EXPECT_EQ(context.reads, 0);
    card::testing::ScriptedChannel channel;
    channel.expect(selectAid, "9000")
        .expect("80CA0A0300", "019000")
        .expect("80CA0A0200", "313030359000")
        .expect("80CA0A0600", "9000");
    const boost::shared_ptr<card::ICard> cardObject = boost::make_shared<SelectingCard>();
    const auto applets = plugin.getApplets(channel, cardObject);
    ASSERT_EQ(applets.size(), 1u);
    EXPECT_TRUE(applets[0]->isInitialized());
    EXPECT_EQ(applets[0]->getName(), "TarvoQVApplet");
}

} // namespace
