// Discovery: both forms of getApplications over the fake card or applet and
// the scripted channel that answers the EF.CardStatus selection.
#include <algorithm>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "FakeCard.h"
#include "ScriptedChannel.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/P15ApplicationPlugin.h"
#include "plugin/IContext.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using app::pkcs15::P15Application;
using app::pkcs15::P15ApplicationPlugin;
using p15test::FakeApplet;
using p15test::FakeCard;

const qvtest::Environment &environment = qvtest::environment();

const char SELECT_CARD_STATUS[] = "00A4020C029999";

struct Context : plugin::IContext {
    std::map<std::string, std::string> values;
    mutable std::vector<std::string> asked;
    boost::optional<std::string> getValue(const std::string &key) const override
    {
        asked.push_back(key);
        const auto found = values.find(key);
        return found == values.end() ? boost::none : boost::optional<std::string>(found->second);
    }
};

using Applications = std::vector<boost::shared_ptr<app::IApplication>>;

// One form of the call over fresh fakes.
struct Form {
    const char *name;
    bool applet;
};
const Form FORMS[] = {{"card form", false}, {"applet form", true}};

class DiscoveryTest : public ::testing::TestWithParam<Form>
{
protected:
    Applications discover()
    {
        if (GetParam().applet)
            return plugin.getApplications(unrelatedCard, appletObject, channel);
        return plugin.getApplications(cardObject, channel);
    }
    p15test::FakeServiceSet &fake()
    {
        return GetParam().applet ? static_cast<p15test::FakeServiceSet &>(*appletObject) : *cardObject;
    }
    std::size_t selections() const
    {
        std::size_t count = 0;
        for (const auto *calls : {&cardObject->state().calls, &appletObject->state().calls})
            for (const std::string &call : *calls)
                count += call.rfind("select", 0) == 0;
        return count;
    }
    void expectNoObjectLeft() const
    {
        EXPECT_EQ(cardObject.use_count(), 1);
        EXPECT_EQ(appletObject.use_count(), 1);
    }

    P15ApplicationPlugin plugin;
    boost::shared_ptr<FakeCard> cardObject = FakeCard::make();
    boost::shared_ptr<FakeApplet> appletObject = FakeApplet::make();
    // Not used by the applet form: every look-up of it fails.
    boost::shared_ptr<FakeCard> unrelatedCard = FakeCard::make({});
    card::testing::ScriptedChannel channel;
};

INSTANTIATE_TEST_SUITE_P(Forms, DiscoveryTest, ::testing::ValuesIn(FORMS),
                         [](const ::testing::TestParamInfo<Form> &param) {
                             return param.param.applet ? "Applet" : "Card";
                         });

TEST_P(DiscoveryTest, StatusWordsOfTheCardStatusSelection)
{
    struct Row {
        const char *sw;
        bool found;
    };
    const Row rows[] = {{"9000", true},  {"6100", true},  {"61FF", true},  {"9F10", true},
                        {"9F00", true},  {"6A82", false}, {"6982", false}, {"9001", false},
                        {"6281", false}, {"6FFF", false}, {"6200", false}, {"9E00", false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.sw);
        cardObject = FakeCard::make();
        appletObject = FakeApplet::make();
        channel.expect(SELECT_CARD_STATUS, row.sw);
        const Applications found = discover();
        EXPECT_TRUE(channel.finished());
        EXPECT_EQ(channel.getMode(), 0);
        EXPECT_EQ(selections(), 1u);
        if (!row.found) {
            EXPECT_TRUE(found.empty());
            expectNoObjectLeft();
            continue;
        }
        ASSERT_EQ(found.size(), 1u);
        auto *application = dynamic_cast<P15Application *>(found[0].get());
        ASSERT_NE(application, nullptr);
        EXPECT_EQ(application->isAppletMode(), GetParam().applet);
        // The shared-from-this link is set: it shares ownership with the result.
        EXPECT_EQ(application->shared_from_this(), found[0]);
    }
}

TEST_P(DiscoveryTest, FailuresOfTheSteps)
{
    enum Outcome { Empty, ThrowsChannel, ThrowsOther };
    struct Row {
        const char *name;
        std::vector<std::string> services; // of the card or applet
        const char *failing;               // its operation that fails first
        p15test::Failure failure;
        bool channelFails; // the EF.CardStatus exchange fails in transport
        Outcome outcome;
        bool cardStatusSent;
    };
    const auto all = p15test::FakeServiceSet::allServices();
    const std::vector<std::string> noFileSystem = {"PinManagementService", "FileAccessService", "CryptographyService",
                                                   "AsymmetricKeyManagementService"};
    const Row rows[] = {
        {"missing service", noFileSystem, "", {}, false, Empty, false},
        {"selection refused", all, "select", p15test::cardFailure(0x6A82), false, Empty, false},
        {"selection transport", all, "select", p15test::channelFailure(), false, ThrowsChannel, false},
        {"selection other", all, "select", p15test::otherFailure(), false, ThrowsOther, false},
        {"look-up other", all, "hasInterface", p15test::otherFailure(), false, ThrowsOther, false},
        {"status transport", all, "", {}, true, ThrowsChannel, true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        cardObject = FakeCard::make(row.services);
        appletObject = FakeApplet::make(row.services);
        std::string failing = row.failing;
        if (failing == "select" && !GetParam().applet)
            failing = "selectApplication";
        if (!failing.empty())
            fake().failAt(failing, 1, row.failure);
        if (row.cardStatusSent) {
            if (row.channelFails)
                channel.expectFailure(SELECT_CARD_STATUS);
            else
                channel.expect(SELECT_CARD_STATUS, "9000");
        }
        switch (row.outcome) {
        case Empty:
            EXPECT_TRUE(discover().empty());
            break;
        case ThrowsChannel:
            EXPECT_THROW(discover(), card::ChannelException);
            break;
        case ThrowsOther:
            EXPECT_THROW(discover(), std::runtime_error);
            break;
        }
        EXPECT_TRUE(channel.finished());
        EXPECT_EQ(channel.sent().size(), row.cardStatusSent ? 1u : 0u);
        expectNoObjectLeft();
    }
}

TEST(P15ApplicationPluginTest, AppletFormIgnoresTheCard)
{
    P15ApplicationPlugin plugin;
    const auto appletObject = FakeApplet::make();
    const auto failingCard = FakeCard::make();
    failingCard->failAt("hasInterface", 1, p15test::otherFailure());
    failingCard->failAt("selectApplication", 1, p15test::otherFailure());
    card::testing::ScriptedChannel channel;
    for (const boost::shared_ptr<const card::ICard> &card :
         {boost::shared_ptr<const card::ICard>(), boost::shared_ptr<const card::ICard>(failingCard)}) {
        channel.expect(SELECT_CARD_STATUS, "9000");
        EXPECT_EQ(plugin.getApplications(card, appletObject, channel).size(), 1u);
        EXPECT_TRUE(channel.finished());
    }
    EXPECT_TRUE(failingCard->state().calls.empty());
}

TEST(P15ApplicationPluginTest, ConfigurationPathFromTheContext)
{
    qvtest::TempDir dir;
    const std::string path = dir.path() + "/tarvoappplugin.conf";
    std::ofstream(path) << "[WaitingTime]\nReselect = 5000\nPinInfo = 7\n[Objects]\nwipeForce = true\n";
    ::chmod(path.c_str(), 0644);
    card::testing::ScriptedChannel channel;

    P15ApplicationPlugin plugin;
    plugin.start();
    Context without;
    plugin.initialize(without);
    EXPECT_EQ(without.asked, (std::vector<std::string>{"plugin.conf"}));
    EXPECT_EQ(plugin.getConfigPath(), "");
    channel.expect(SELECT_CARD_STATUS, "9000");
    Applications found = plugin.getApplications(FakeCard::make(), channel);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(dynamic_cast<P15Application &>(*found[0]).getPinInfoWaitingTime(), 0);

    Context with;
    with.values["plugin.conf"] = path;
    plugin.initialize(with);
    EXPECT_EQ(plugin.getConfigPath(), path);
    channel.expect(SELECT_CARD_STATUS, "9000");
    found = plugin.getApplications(FakeCard::make(), channel);
    ASSERT_EQ(found.size(), 1u);
    auto &application = dynamic_cast<P15Application &>(*found[0]);
    EXPECT_EQ(application.getPinInfoWaitingTime(), 7);
    EXPECT_EQ(application.getReselectInterval(), 5000);
    EXPECT_TRUE(application.isWipeForced());
    // Other plug-ins look at the card after discovery: within the interval
    // the service's first re-selection still reaches the card, the next one
    // does not.
    auto card = FakeCard::make();
    channel.expect(SELECT_CARD_STATUS, "9000");
    found = plugin.getApplications(card, channel);
    ASSERT_EQ(found.size(), 1u);
    found[0]->select(channel);
    found[0]->select(channel);
    const auto &calls = card->state().calls;
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const std::string &call) { return call.rfind("selectApplication", 0) == 0; }),
              2);
    plugin.stop();
    plugin.finalize();
    EXPECT_EQ(plugin.getConfigPath(), path);
}

} // namespace
