// Card recognition against pcscd, the vpcd readers and the card simulator:
// the plug-in as the service's plug-in repository loads it, over the slot's
// APDU channel, with the recognition file installed beside it.
#include <atomic>
#include <cctype>
#include <chrono>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "card/Apdu.h"
#include "card/CardException.h"
#include "card/ICardPlugin.h"
#include "card/Response.h"
#include "card/crypto/spec/SymMutualAuthenticationSpec.h"
#include "card/service/ICardManagementService.h"
#include "card/service/ICryptographyService.h"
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

// The built-in CardManagement records of both generations (the simulator's
// key records hold the same keys).
card::crypto::spec::SymMutualAuthenticationSpec halcyteRecord(bool pair, const std::string &serial)
{
    card::service::KeyRef ref;
    ref.keyNumber = 1;
    ref.global = 1;
    const std::string terminal = "QVTERM01";
    if (pair)
        return card::crypto::spec::SymMutualAuthenticationSpec(qv::Buffer::fromHex("2B7E151628AED2A6ABF7158809CF4F3C"),
                                                               qv::Buffer::fromHex("6BC1BEE22E409F96E93D7E117393172A"),
                                                               ref, terminal, serial);
    return card::crypto::spec::SymMutualAuthenticationSpec(qv::Buffer::fromHex("AE2D8A571E03AC9C9EB76FAC45AF8E51"), ref,
                                                           terminal, serial);
}

TEST_F(RecognitionRig, HalcyteSecureMessagingEndToEnd)
{
    struct Case {
        const char *profile;
        card::ICard::ChannelType type;
        bool pair;
    };
    // From the MF: EF 2F02 read to its end, then VERIFY of the user PIN in DF 4000.
    const std::vector<std::string> commands = {"00A4000C023F00", "00A4000C022F02", "00B0000000", "00A4000C024000",
                                               "0020008503343937"};
    const auto outcome = [](const card::Response &r) { return r.getData().toHex() + "/" + std::to_string(r.getSW()); };
    for (const Case &c :
         {Case{"halcyte32", card::ICard::BASIC_CHANNEL, true}, Case{"halcyte32", card::ICard::LOGICAL_CHANNEL, true},
          Case{"halcyte30", card::ICard::BASIC_CHANNEL, false}}) {
        SCOPED_TRACE(std::string(c.profile) + (c.type == card::ICard::BASIC_CHANNEL ? " basic" : " logical"));
        const auto channel = insert(0, c.profile);
        ASSERT_TRUE(channel);
        const boost::shared_ptr<card::ICard> made = plugin->createCard(*channel, channel->getATR());
        ASSERT_TRUE(made);
        std::vector<std::string> plain;
        {
            const auto basic = made->openChannel(channel, card::ICard::BASIC_CHANNEL);
            for (const std::string &command : commands)
                plain.push_back(outcome(*basic << card::Apdu(qv::Buffer::fromHex(command))));
        }
        const auto crypto = boost::dynamic_pointer_cast<card::service::ICryptographyService>(made);
        ASSERT_TRUE(crypto);
        const auto protectedChannel = made->openChannel(channel, c.type);
        ASSERT_TRUE(protectedChannel);
        const auto engine = crypto->getAuthentication("HALCYTE SM");
        engine->init(halcyteRecord(c.pair, made->getSerialNumber()));
        protectedChannel->startSM(engine);
        const std::uint8_t cla = static_cast<std::uint8_t>(0x0C | protectedChannel->getLogicalChannel());
        for (std::size_t i = 0; i < commands.size(); ++i) {
            SCOPED_TRACE(commands[i]);
            const std::size_t before = qvtest::rigLoggedCommands(0).size();
            const card::Response answer = *protectedChannel << card::Apdu(qv::Buffer::fromHex(commands[i]));
            const std::vector<std::string> log = qvtest::rigLoggedCommands(0);
            ASSERT_EQ(log.size(), before + 1); // one APDU, its MAC included
            EXPECT_EQ(qv::Buffer::fromHex(log.back()).get(0), cla);
            EXPECT_EQ(outcome(answer), plain[i]);
        }
    }
    // Tracing is on: neither the settings' keys nor the PIN reached it.
    const std::string trace = qvtest::Environment::log();
    ASSERT_FALSE(trace.empty());
    for (const std::string secret : {"2B7E151628AED2A6ABF7158809CF4F3C", "6BC1BEE22E409F96E93D7E117393172A",
                                     "AE2D8A571E03AC9C9EB76FAC45AF8E51", "03343937"}) {
        const qv::Buffer bytes = qv::Buffer::fromHex(secret);
        for (const std::string separator : {"", " ", ":"}) {
            std::string upper = bytes.toHex(separator), lower = upper;
            for (char &c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            upper.erase(upper.size() - separator.size());
            lower.erase(lower.size() - separator.size());
            EXPECT_EQ(trace.find(upper), std::string::npos) << upper;
            EXPECT_EQ(trace.find(lower), std::string::npos) << lower;
        }
    }
}

TEST_F(RecognitionRig, HalcyteProtectedReadBesideThePlainOneAndRemoval)
{
    const auto channel = insert(0, "halcyte32");
    ASSERT_TRUE(channel);
    const boost::shared_ptr<card::ICard> made = plugin->createCard(*channel, channel->getATR());
    ASSERT_TRUE(made);
    const auto plainChannel = made->openChannel(channel, card::ICard::BASIC_CHANNEL);
    const auto protectedChannel = made->openChannel(channel, card::ICard::LOGICAL_CHANNEL);
    const auto engine =
        boost::dynamic_pointer_cast<card::service::ICryptographyService>(made)->getAuthentication("HALCYTE SM");
    engine->init(halcyteRecord(true, made->getSerialNumber()));
    protectedChannel->startSM(engine);
    const card::Apdu select(qv::Buffer::fromHex("00A4000C022F02")), read(qv::Buffer::fromHex("00B0000000"));
    ASSERT_EQ((*plainChannel << select).getSW(), 0x9000);
    ASSERT_EQ((*protectedChannel << select).getSW(), 0x9000);
    const auto timed = [&](const card::ICardChannel &on) {
        constexpr int rounds = 20;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < rounds; ++i)
            EXPECT_EQ((on << read).getSW(), 0x6282);
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() / rounds;
    };
    const double plainTime = timed(*plainChannel), protectedTime = timed(*protectedChannel);
    std::cout << "READ BINARY round trip: plain " << plainTime << " us, protected " << protectedTime << " us\n";
    RecordProperty("plain_read_us", std::to_string(plainTime));
    RecordProperty("protected_read_us", std::to_string(protectedTime));

    // The card goes during a protected command.
    ASSERT_EQ(rig("rig-card.sh' --reader 0 remove-after 1"), 0);
    EXPECT_THROW(*protectedChannel << read, card::ChannelException);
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
