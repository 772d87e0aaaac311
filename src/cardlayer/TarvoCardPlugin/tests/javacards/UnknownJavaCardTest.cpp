#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <gtest/gtest.h>

#include "JavaCardTestSupport.h"
#include "ScriptedChannel.h"
#include "card/unknown/UnknownJavaCard.h"

namespace
{

using namespace javacard_test;
using card::ICard;
using card::javacard::gp::AbstractGlobalPlatformCard;
using card::testing::ScriptedChannel;
using card::unknown::UnknownJavaCard;

struct Case {
    const char *name;
    std::string cplc;
    std::vector<std::pair<std::string, std::string>> script; // empty answer: the channel fails
    bool described;
};

TEST(UnknownJavaCard, Description)
{
    const std::vector<Case> cases = {
        {"CPLC given", cplcHex, {}, true},
        {"CPLC given of 41 bytes", cplcHex.substr(0, 82), {}, false},
        // The card manager answered recognition's SELECT: GET DATA alone.
        {"CPLC read", "", {{getCplc, cplcAnswer}}, true},
        {"GET DATA refused", "", {{getCplc, "6A88"}}, false},
        {"no CPLC object", "", {{getCplc, "9000"}}, false},
        {"card gone", "", {{getCplc, ""}}, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedChannel channel;
        for (const auto &step : c.script) {
            if (step.second.empty())
                channel.expectFailure(step.first);
            else
                channel.expect(step.first, step.second);
        }
        const auto card = boost::make_shared<UnknownJavaCard>(channel, hex(atrHex), hex(c.cplc));
        EXPECT_TRUE(channel.finished());
        EXPECT_EQ(channel.sent().size(), c.script.size());
        EXPECT_EQ(card->getName(), "Unknown JavaCard");
        EXPECT_EQ(card->getOperatingSystem(), "");
        EXPECT_EQ(card->getProtocol(), "T=1");
        EXPECT_EQ(card->getATR().toHex(), atrHex);
        EXPECT_EQ(card->getLifeCycle(), "unknown");
        EXPECT_TRUE(card->isJavaCard());
        EXPECT_EQ(card->getPinLengthRange().minLength, 1);
        EXPECT_EQ(card->getPinLengthRange().maxLength, 127);
        EXPECT_EQ(card->maxCommandDataLength, 255);
        EXPECT_EQ(card->maxResponseDataLength, 255);
        EXPECT_EQ(card->getSerialNumber(), c.described ? cplcSerial : "unknown");
        EXPECT_EQ(card->getManufacturer(), c.described ? "1981" : "unknown");
        EXPECT_EQ(card->getChipFabricator(), c.described ? "4790" : "");
        EXPECT_EQ(card->getChipBatchId(), c.described ? "0102" : "");
    }
}

TEST(UnknownJavaCard, OwnFace)
{
    const auto channel = boost::make_shared<ScriptedChannel>();
    const auto card = boost::make_shared<UnknownJavaCard>(*channel, hex(atrHex), hex(cplcHex));

    EXPECT_EQ(card->getInterfaceNames(), std::vector<std::string>{"Card"});
    EXPECT_EQ(boost::dynamic_pointer_cast<UnknownJavaCard>(card->getInterface("Card")), card);
    EXPECT_THROW(card->getInterface("AppletManagementService"), card::UnsupportedInterfaceException);

    const ICard::ExtraInfo &info = card->getExtraInfo(*channel);
    EXPECT_EQ(info.info1, -1);
    EXPECT_EQ(info.info2, -1);

    card->openChannel(channel, ICard::BASIC_CHANNEL)->close();
    const auto refused = cardError([&] { card->openChannel(channel, ICard::LOGICAL_CHANNEL); });
    EXPECT_EQ(refused.first, 0x6881);
    EXPECT_EQ(refused.second, "ManageChannel");
    EXPECT_TRUE(channel->sent().empty());

    // No response data asked for: no Le.
    channel->expect("00A4040C07A0000000031010", "9000");
    card->selectApplication(*channel, std::string("\xA0\x00\x00\x00\x03\x10\x10", 7));
    EXPECT_TRUE(channel->finished());
}

TEST(UnknownJavaCard, DeletedThroughItsGlobalPlatformPart)
{
    // The maker's service owns the card as its GlobalPlatform card; deleting
    // it there must destroy the whole object (ASan checks the release).
    ScriptedChannel channel;
    std::unique_ptr<AbstractGlobalPlatformCard> owned =
        std::make_unique<UnknownJavaCard>(channel, hex(atrHex), hex(cplcHex));
    const qv::Buffer &atr = owned->atr;
    EXPECT_EQ(atr.toHex(), atrHex);
    owned.reset();
    EXPECT_TRUE(channel.sent().empty());
}

} // namespace
