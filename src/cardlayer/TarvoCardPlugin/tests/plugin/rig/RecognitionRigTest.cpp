// Card recognition against pcscd, the vpcd readers and the card simulator:
// the plug-in as the service's plug-in repository loads it, over the slot's
// APDU channel, with the recognition file installed beside it.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "card/service/ICardManagementService.h"

#include "card/ICardPlugin.h"
#include "iso24727/management/APDUChannel.h"
#include "iso24727/management/plugin/PluginRepository.h"
#include "qv/QVConfiguration.h"
#include "qvtest/Rig.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using iso24727::management::APDUChannel;
using qvtest::rig;
using qvtest::rigCommandCount;

const qvtest::Environment &environment = qvtest::environment();

class RecognitionRig : public qvtest::RigCardTest<APDUChannel>
{
protected:
    static void TearDownTestSuite()
    {
        // The other rig tests expect the fixture's cards.
        for (int reader : {0, 1}) {
            const std::string card = "rig-card.sh' --reader " + std::to_string(reader);
            rig(card + " remove");
            rig(card + " insert iso7816");
        }
    }

    void SetUp() override
    {
        repository = std::make_unique<iso24727::management::plugin::PluginRepository>(
            qv::QVConfiguration::getLibraryLocationPath());
        const auto plugins = repository->getPlugins("card");
        ASSERT_EQ(plugins.size(), 1u);
        plugin = boost::dynamic_pointer_cast<card::ICardPlugin>(plugins[0]);
        ASSERT_TRUE(plugin);
    }

    void TearDown() override
    {
        plugin.reset();
        repository.reset();
        RigCardTest::TearDown();
    }

    std::unique_ptr<iso24727::management::plugin::PluginRepository> repository;
    boost::shared_ptr<card::ICardPlugin> plugin;
};

TEST_F(RecognitionRig, EveryProfileWithItsCommandCount)
{
    struct Case {
        const char *profile;
        const char *name;     // "" for no card
        unsigned recognition; // commands until the name is known
        unsigned card;        // commands of the card class
    };
    const Case cases[] = {
        {"rec-gemalto", "GemXpressoPro64K", 0, 2},
        {"rec-oberthur", "CosmopolIC64K", 0, 2},
        {"rec-brellin64k", "BrellinExpert64K", 0, 2},
        {"brellin", "BrellinExpert60", 0, 2},
        {"rec-brellin-cplc", "BrellinExpert40", 2, 0},
        {"rec-unknown-java", "Unknown JavaCard", 3, 0}, // the DF20 probe too
        {"rec-cm-640b", "", 1, 0},
        {"iso7816", "", 4, 0},
        {"halcyte30", "Halcyte30", 0, 4}, // GET DATA 00 refused, A0, EF 2F02
        {"halcyte31", "Halcyte31", 0, 3},
        {"halcyte32", "Halcyte32", 0, 3},
        {"halcyte33", "Halcyte33", 4, 2}, // the DF20 answer spares its GET DATA
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.profile);
        const auto channel = insert(0, c.profile);
        ASSERT_TRUE(channel);
        const unsigned before = rigCommandCount(0);
        const boost::shared_ptr<card::ICard> made = plugin->createCard(*channel, channel->getATR());
        EXPECT_EQ(rigCommandCount(0) - before, c.recognition + c.card);
        if (!*c.name) {
            EXPECT_FALSE(made);
            continue;
        }
        ASSERT_TRUE(made);
        EXPECT_EQ(made->getName(), c.name);
        EXPECT_EQ(made->getATR(), channel->getATR());
        if (std::string(c.name).rfind("Halcyte", 0) == 0) {
            // The simulator's serial numbers: 48 43 3n ... 3n.
            EXPECT_EQ(made->getSerialNumber().substr(0, 6), "48433" + std::string(c.name).substr(8, 1));
            EXPECT_TRUE(boost::dynamic_pointer_cast<card::service::ICardManagementService>(made));
            continue;
        }
        EXPECT_TRUE(made->getSerialNumber().find("4790") == 0) << made->getSerialNumber();
        if (std::string(c.profile) == "rec-brellin64k") {
            EXPECT_EQ(made->getLifeCycle(), "Config4");
            EXPECT_TRUE(made->getCardFlag1());
        }
    }
}

TEST_F(RecognitionRig, CardRemovedDuringTheProbes)
{
    // The card goes at the GET DATA probe: its card manager had answered.
    auto channel = insert(0, "rec-brellin-cplc");
    ASSERT_TRUE(channel);
    ASSERT_EQ(rig("rig-card.sh' --reader 0 remove-after 2"), 0);
    boost::shared_ptr<card::ICard> made = plugin->createCard(*channel, channel->getATR());
    ASSERT_TRUE(made);
    EXPECT_EQ(made->getName(), "Unknown JavaCard");
    EXPECT_EQ(made->getSerialNumber(), "unknown");

    // The card goes at the card manager SELECT: no card.
    channel = insert(0, "rec-brellin-cplc");
    ASSERT_TRUE(channel);
    ASSERT_EQ(rig("rig-card.sh' --reader 0 remove-after 1"), 0);
    EXPECT_FALSE(plugin->createCard(*channel, channel->getATR()));
}

// createCard keeps its state in the call: both readers' cards are recognised
// at the same time, over and over.
TEST_F(RecognitionRig, TwoSlotsAtOnce)
{
    const auto first = insert(0, "rec-brellin-cplc");
    const auto second = insert(1, "rec-gemalto");
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    std::atomic<int> wrong{0};
    auto recognise = [&](APDUChannel &channel, const std::string &name) {
        const qv::Buffer atr = channel.getATR();
        for (int i = 0; i < 40; ++i) {
            const boost::shared_ptr<card::ICard> made = plugin->createCard(channel, atr);
            if (!made || made->getName() != name)
                ++wrong;
        }
    };
    std::thread one(recognise, std::ref(*first), "BrellinExpert40");
    std::thread two(recognise, std::ref(*second), "GemXpressoPro64K");
    one.join();
    two.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace
