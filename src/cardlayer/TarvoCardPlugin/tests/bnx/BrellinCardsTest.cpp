/*
 * Checks what the Brellin card classes report about themselves and how the channels opened by
 * their service address, open and close logical channels. The description tests build cards
 * directly on a scripted channel, with CPLC data either given or read from the script, and compare
 * every reported property. The channel tests go through Served, whose script holds only channel
 * traffic. Expected commands are queued in sending order before the call that causes them, and a
 * finished script shows that they were all sent.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "BrellinTestSupport.h"
#include "ScriptedChannel.h"
#include "card/Apdu.h"
#include "card/CardException.h"
#include "card/tarvo/bnx/BrellinExpert64KCard.h"

namespace
{

using namespace brellin_test;
using namespace javacard_test;
using card::ICard;
using card::testing::ScriptedChannel;

// One command and its answer in hex. The answer includes the status word, so even a plain success
// is not empty and an empty text is free to mean a failing channel.
struct Step {
    std::string command;
    std::string response; // empty: the channel fails
};

void play(ScriptedChannel &channel, const std::vector<Step> &script)
{
    for (const Step &step : script) {
        if (step.response.empty())
            channel.expectFailure(step.command);
        else
            channel.expect(step.command, step.response);
    }
}

// The number of script steps is also the exact number of commands that building the card may send.
struct DescriptionCase {
    const char *name;
    std::string cplc; // given by recognition, hex
    std::vector<Step> script;
    bool described; // the description comes from brellinCplcHex
};

// 9F7F is the tag and 2A the length, 42 bytes. It has to be defined before descriptionCases, which
// copies it while being initialised; within one source file that happens in order of definition.
const std::string brellinCplcAnswer = "9F7F2A" + brellinCplcHex + "9000";

// CPLC data counts only with its full 42 bytes. Cutting the hex text to 82 digits leaves 41 bytes,
// 29 in hex, and the description then falls back. Short data that was given is not replaced by
// reading the card, as its empty script shows. A refusal or a lost card during reading does not
// stop construction either.
const std::vector<DescriptionCase> descriptionCases = {
    {"CPLC given", brellinCplcHex, {}, true},
    {"CPLC given of 41 bytes", brellinCplcHex.substr(0, 82), {}, false},
    {"CPLC read", "", {{selectCardManager, "6F009000"}, {getCplc, brellinCplcAnswer}}, true},
    {"CPLC read after the empty SELECT by name",
     "",
     {{selectCardManager, "6A82"}, {selectByEmptyName, "9000"}, {getCplc, brellinCplcAnswer}},
     true},
    {"GET DATA refused", "", {{selectCardManager, "9000"}, {getCplc, "6A88"}}, false},
    {"no CPLC object in the answer", "", {{selectCardManager, "9000"}, {getCplc, "5A0201029000"}}, false},
    {"CPLC object of 41 bytes",
     "",
     {{selectCardManager, "9000"}, {getCplc, "9F7F29" + brellinCplcHex.substr(0, 82) + "9000"}},
     false},
    {"card gone at the GET DATA", "", {{selectCardManager, "9000"}, {getCplc, ""}}, false},
};

TEST(BrellinCards, DescriptionOfEveryModel)
{
    for (const Model &model : models()) {
        for (const DescriptionCase &c : descriptionCases) {
            SCOPED_TRACE(std::string(model.name) + ": " + c.name);
            ScriptedChannel channel;
            play(channel, c.script);
            const boost::shared_ptr<ICard> card = model.create(channel, hex(atrHex), hex(c.cplc));
            EXPECT_TRUE(channel.finished());
            // Data that was given must cause no traffic at all, and a read must stop after the
            // steps listed.
            EXPECT_EQ(channel.sent().size(), c.script.size());

            EXPECT_EQ(card->getName(), model.name);
            EXPECT_EQ(card->getOperatingSystem(), "BrellinExpert");
            EXPECT_EQ(card->getProtocol(), "T=1");
            EXPECT_EQ(card->getATR().toHex(), atrHex);
            EXPECT_EQ(card->getLifeCycle(), "unknown");
            EXPECT_FALSE(card->getCardFlag1());
            EXPECT_TRUE(card->isJavaCard());
            EXPECT_EQ(card->getPinLengthRange().minLength, 1);
            EXPECT_EQ(card->getPinLengthRange().maxLength, 127);
            // The serial number is made of the fabricator 4790, the batch 0A1B and 12345678.
            // Without usable CPLC data the fallbacks differ: the serial number reads unknown, the
            // manufacturer is a fixed name, and fabricator and batch stay empty.
            if (c.described) {
                EXPECT_EQ(card->getSerialNumber(), "47900A1B12345678");
                EXPECT_EQ(card->getChipFabricator(), "4790");
                EXPECT_EQ(card->getChipBatchId(), "0A1B");
                EXPECT_EQ(card->getManufacturer(), "1981");
            } else {
                EXPECT_EQ(card->getSerialNumber(), "unknown");
                EXPECT_EQ(card->getManufacturer(), "Tarvo");
                EXPECT_EQ(card->getChipFabricator(), "");
                EXPECT_EQ(card->getChipBatchId(), "");
            }
        }
    }
}

TEST(BrellinCards, ConfigurationOfTheBrellinExpert64K)
{
    // The twelfth of the 13 historical bytes picks the configuration, for instance 4A for Config1
    // and 4B for Config4. The match covers the length too: 4B without the last zero byte, or with
    // one more, gives unknown and leaves the flag off.
    const struct {
        const char *historical;
        const char *lifeCycle;
        bool flag1;
    } cases[] = {
        {"8073002113574A544861314A00", "Config1", false},   {"8073002113574A544861314700", "Config2", false},
        {"8073002113574A544861314800", "Config3", false},   {"8073002113574A544861314B00", "Config4", true},
        {"8073002113574A544861314C00", "Config5", true},    {"8073002113574A544861314900", "Config8", true},
        {"8073002113574A544861314D00", "unknown", false},   {"8073002113574A544861314B", "unknown", false},
        {"8073002113574A544861314B0000", "unknown", false}, {"", "unknown", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.historical);
        ScriptedChannel channel;
        // The CPLC data is given and nothing is scripted, so the configuration has to come from
        // the ATR alone.
        card::tarvo::bnx::BrellinExpert64KCard card(channel, atrWithHistoricalBytes(c.historical), hex(brellinCplcHex));
        EXPECT_EQ(card.lifeCycle, c.lifeCycle);
        EXPECT_EQ(card.cardFlag1, c.flag1);
        EXPECT_EQ(card.serialNumber, "47900A1B12345678");
    }
}

// A service over a Brellin card built from given CPLC data, so that the
// script holds only what the test does.
struct Served {
    Served() : script(boost::make_shared<ScriptedChannel>())
    {
        service = make<card::tarvo::bnx::BrellinExpert40Card>()(*script, hex(atrHex), hex(brellinCplcHex));
    }
    boost::shared_ptr<ScriptedChannel> script;
    boost::shared_ptr<Service> service;
};

TEST(BNXChannel, ClassBytesOnTheBasicAndALogicalChannel)
{
    // The logical channel adds its number to the class byte, so 84 becomes 85 on channel 1. The
    // basic channel sends the byte unchanged.
    const struct {
        std::uint8_t cla;
        std::uint8_t onChannel1;
    } cases[] = {{0x00, 0x01}, {0x10, 0xA1}, {0x80, 0x81}, {0x84, 0x85}, {0x0C, 0x0D}, {0xA0, 0xA1}};
    Served s;
    // The data byte 01 before the status is the number the card assigns. Opening the basic channel
    // further down needs no command, so none is queued for it.
    s.script->expect("0070000001", "019000");
    auto logical = s.service->openChannel(s.script, ICard::LOGICAL_CHANNEL);
    ASSERT_TRUE(logical);
    EXPECT_EQ(logical->getLogicalChannel(), 1);
    auto basic = s.service->openChannel(s.script, ICard::BASIC_CHANNEL);
    ASSERT_TRUE(basic);
    EXPECT_EQ(basic->getLogicalChannel(), 0);
    for (const auto &c : cases) {
        // Without the cast the byte would be printed as a character.
        SCOPED_TRACE(static_cast<int>(c.cla));
        qv::Buffer plain = hex("00CA00C600");
        plain[0] = c.cla;
        qv::Buffer numbered(plain);
        numbered[0] = c.onChannel1;
        // The script is ordered, so the command for the logical channel must be queued first, just
        // as it is sent first.
        s.script->expect(numbered, hex("9000"));
        s.script->expect(plain, hex("9000"));
        *logical << card::Apdu(plain);
        *basic << card::Apdu(plain);
    }
    EXPECT_TRUE(s.script->finished());
}

TEST(BNXChannel, CloseAndDestruction)
{
    {
        SCOPED_TRACE("basic channel: nothing sent");
        Served s;
        auto basic = s.service->openChannel(s.script, ICard::BASIC_CHANNEL);
        basic->close();
        basic.reset();
        EXPECT_TRUE(s.script->sent().empty());
    }
    {
        SCOPED_TRACE("logical channel closed once, through itself; not again when destroyed");
        Served s;
        // The close carries the channel number twice, in the class byte and in P2, because it is
        // sent on the very channel it closes. The second close() and the destructor must find it
        // closed already and send nothing.
        s.script->expect("0070000001", "029000").expect("02708002", "9000");
        auto logical = s.service->openChannel(s.script, ICard::LOGICAL_CHANNEL);
        logical->close();
        logical->close();
        logical.reset();
        EXPECT_TRUE(s.script->finished());
        EXPECT_EQ(s.script->sent().size(), 2u);
    }
    {
        SCOPED_TRACE("logical channel destroyed open: closed quietly, a gone card swallowed");
        Served s;
        // A destructor must not let an exception out, so the failing transport stays unseen by the
        // caller.
        s.script->expect("0070000001", "039000").expectFailure("03708003");
        auto logical = s.service->openChannel(s.script, ICard::LOGICAL_CHANNEL);
        EXPECT_NO_THROW(logical.reset());
        EXPECT_TRUE(s.script->finished());
    }
    {
        SCOPED_TRACE("a refused close reaches the caller; the destructor tries once more");
        Served s;
        // The close is queued twice: a refusal leaves the channel marked as open, so the
        // destructor sends the same command again and keeps the second refusal to itself.
        s.script->expect("0070000001", "019000").expect("01708001", "6A86").expect("01708001", "6A86");
        auto logical = s.service->openChannel(s.script, ICard::LOGICAL_CHANNEL);
        const auto error = cardError([&] { logical->close(); });
        EXPECT_EQ(error.first, 0x6A86);
        EXPECT_NO_THROW(logical.reset());
        EXPECT_TRUE(s.script->finished());
    }
    {
        SCOPED_TRACE("the close passes through the channel's secure channel");
        Served s;
        s.script->expect("0070000001", "019000").expect("01708001", "9000");
        auto logical = s.service->openChannel(s.script, ICard::LOGICAL_CHANNEL);
        logical->startSM(boost::make_shared<RoomOfAMac>());
        // The 8 bytes taken off 255 show that the secure channel is in place before the close is
        // sent.
        EXPECT_EQ(logical->getMaxCommandLength(255), 247);
        logical->close();
        EXPECT_TRUE(s.script->finished());
    }
}

TEST(BNXChannel, OpeningALogicalChannel)
{
    {
        SCOPED_TRACE("the card opens none");
        Served s;
        s.script->expect("0070000001", "009000");
        // Number 0 is the basic channel, so an answer of 00 means no logical channel was opened.
        // The caller gets a null pointer here, whereas a refused command ends in an exception.
        EXPECT_FALSE(s.service->openChannel(s.script, ICard::LOGICAL_CHANNEL));
    }
    {
        SCOPED_TRACE("MANAGE CHANNEL refused");
        Served s;
        s.script->expect("0070000001", "6A81");
        EXPECT_EQ(cardError([&] { s.service->openChannel(s.script, ICard::LOGICAL_CHANNEL); }).first, 0x6A81);
    }
    // Channel 3 is still accepted in the test above, which makes 4 the first number refused.
    for (const std::uint8_t number : {4, 19, 0xFF}) {
        SCOPED_TRACE(number);
        Served s;
        qv::Buffer answer = hex("009000");
        // Only the data byte is replaced. The status stays 9000, so the error comes from the
        // number and not from a refused command.
        answer[0] = number;
        s.script->expect(hex("0070000001"), answer);
        try {
            s.service->openChannel(s.script, ICard::LOGICAL_CHANNEL);
            ADD_FAILURE() << "no exception";
        } catch (const card::InvalidDataException &e) {
            EXPECT_STREQ(*boost::get_error_info<card::tag_error_text>(e), "Invalid channel number");
            EXPECT_EQ(*boost::get_error_info<card::tag_error_data>(e), number);
        }
        EXPECT_TRUE(s.script->finished());
    }
    {
        SCOPED_TRACE("BrellinExpert64K: no logical channels, nothing sent");
        // This model has no use for the shared Served, which builds another card. Its service
        // returns null without asking the card, so a caller must test the pointer even when no
        // command has failed.
        auto script = boost::make_shared<ScriptedChannel>();
        auto service = make<card::tarvo::bnx::BrellinExpert64KCard>()(*script, hex(atrHex), hex(brellinCplcHex));
        EXPECT_FALSE(service->openChannel(script, ICard::LOGICAL_CHANNEL));
        EXPECT_TRUE(script->sent().empty());
    }
}

} // namespace
