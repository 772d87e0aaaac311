#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <gtest/gtest.h>

#include "JavaCardTestSupport.h"
#include "ScriptedChannel.h"
#include "card/CardException.h"
#include "card/gemalto/CryptoflexCard.h"
#include "card/gemalto/CyberflexAccess64KCard.h"
#include "card/gemalto/GemCombiXpressoR4Card.h"
#include "card/gemalto/GemXpressoPro64KCard.h"
#include "card/gemalto/GemaltoCardService.h"
#include "card/gemalto/TOPDMGX4Card.h"
#include "card/oberthur/CosmopolIC64KCard.h"
#include "card/oberthur/GalacticCard.h"
#include "card/oberthur/IDOneCosmoCard.h"
#include "card/oberthur/OberthurCardService.h"
#include "card/service/IAppletManagementService.h"
#include "card/unknown/UnknownPIVCard.h"

namespace
{

using namespace javacard_test;
using card::ICard;
using card::IChannel;
using card::testing::ScriptedChannel;

using Factory = std::function<boost::shared_ptr<ICard>(IChannel &, const qv::Buffer &, const qv::Buffer &)>;

// Builds card and service together, as the card registry does.
template <class Card, class Service> Factory make()
{
    return [](IChannel &channel, const qv::Buffer &atr, const qv::Buffer &cplc) {
        return boost::shared_ptr<ICard>(boost::make_shared<Service>(std::make_unique<Card>(channel, atr, cplc)));
    };
}

struct Model {
    const char *name;
    bool gemalto;
    Factory create;
};

const std::vector<Model> &models()
{
    using namespace card::gemalto;
    using namespace card::oberthur;
    static const std::vector<Model> all = {
        {"Cryptoflex", true, make<CryptoflexCard, GemaltoCardService>()},
        {"CyberflexAccess64K", true, make<CyberflexAccess64KCard, GemaltoCardService>()},
        {"GemCombiXpressoR4", true, make<GemCombiXpressoR4Card, GemaltoCardService>()},
        {"GemXpressoPro64K", true, make<GemXpressoPro64KCard, GemaltoCardService>()},
        {"TOPDMGX4", true, make<TOPDMGX4Card, GemaltoCardService>()},
        {"CosmopolIC64K", false, make<CosmopolIC64KCard, OberthurCardService>()},
        {"Galactic", false, make<GalacticCard, OberthurCardService>()},
        {"IDOneCosmo", false, make<IDOneCosmoCard, OberthurCardService>()},
        {"UnknownPIVCard", false, make<card::unknown::UnknownPIVCard, OberthurCardService>()},
    };
    return all;
}

struct Step {
    std::string command;
    std::string response; // empty: the channel fails
};

struct DescriptionCase {
    const char *name;
    std::string cplc; // given by recognition, hex
    std::vector<Step> script;
    bool described; // the description comes from cplcHex
};

const std::vector<DescriptionCase> descriptionCases = {
    {"CPLC given", cplcHex, {}, true},
    {"CPLC given with bytes beyond the 42nd", cplcHex + "0102030405", {}, true},
    {"CPLC given of 41 bytes", cplcHex.substr(0, 82), {}, false},
    {"CPLC read", "", {{selectCardManager, "6F009000"}, {getCplc, cplcAnswer}}, true},
    {"CPLC read after the empty SELECT by name",
     "",
     {{selectCardManager, "6A82"}, {selectByEmptyName, "6F009000"}, {getCplc, cplcAnswer}},
     true},
    {"CPLC read behind other objects",
     "",
     {{selectCardManager, "9000"}, {getCplc, "5A0201029F7F2A" + cplcHex + "9000"}},
     true},
    {"no CPLC object in the answer", "", {{selectCardManager, "9000"}, {getCplc, "5A0201029000"}}, false},
    {"CPLC object of 41 bytes",
     "",
     {{selectCardManager, "9000"}, {getCplc, "9F7F29" + cplcHex.substr(0, 82) + "9000"}},
     false},
    {"CPLC object longer than the answer",
     "",
     {{selectCardManager, "9000"}, {getCplc, "9F7F2B" + cplcHex + "9000"}},
     false},
    {"GET DATA refused", "", {{selectCardManager, "9000"}, {getCplc, "6A88"}}, false},
    {"no card manager", "", {{selectCardManager, "6A82"}, {selectByEmptyName, "6A82"}}, false},
    {"card gone at the SELECT", "", {{selectCardManager, ""}}, false},
    {"card gone at the GET DATA", "", {{selectCardManager, "9000"}, {getCplc, ""}}, false},
};

TEST(JavaCardFamilies, DescriptionOfEveryModel)
{
    for (const Model &model : models()) {
        for (const DescriptionCase &c : descriptionCases) {
            SCOPED_TRACE(std::string(model.name) + ": " + c.name);
            ScriptedChannel channel;
            for (const Step &step : c.script) {
                if (step.response.empty())
                    channel.expectFailure(step.command);
                else
                    channel.expect(step.command, step.response);
            }
            const boost::shared_ptr<ICard> card = model.create(channel, hex(atrHex), hex(c.cplc));
            EXPECT_TRUE(channel.finished());
            EXPECT_EQ(channel.sent().size(), c.script.size());

            EXPECT_EQ(card->getName(), model.name);
            EXPECT_EQ(card->getOperatingSystem(), model.name);
            EXPECT_EQ(card->getProtocol(), "T=1");
            EXPECT_EQ(card->getATR().toHex(), atrHex);
            EXPECT_EQ(card->getLifeCycle(), "unknown");
            EXPECT_FALSE(card->getCardFlag1());
            EXPECT_FALSE(card->getCardFlag2());
            EXPECT_TRUE(card->getAlgorithms().empty());
            EXPECT_TRUE(card->isJavaCard());
            EXPECT_EQ(card->getPinLengthRange().minLength, 1);
            EXPECT_EQ(card->getPinLengthRange().maxLength, 127);
            if (c.described) {
                EXPECT_EQ(card->getSerialNumber(), cplcSerial);
                EXPECT_EQ(card->getManufacturer(), "1981");
                EXPECT_EQ(card->getChipFabricator(), "4790");
                EXPECT_EQ(card->getChipBatchId(), "0102");
            } else {
                EXPECT_EQ(card->getSerialNumber(), "unknown");
                EXPECT_EQ(card->getManufacturer(), model.gemalto ? "Gemalto" : "unknown");
                EXPECT_EQ(card->getChipFabricator(), "");
                EXPECT_EQ(card->getChipBatchId(), "");
            }
        }
    }
}

TEST(JavaCardFamilies, ServiceOperationsOfEveryModel)
{
    for (const Model &model : models()) {
        SCOPED_TRACE(model.name);
        const auto channel = boost::make_shared<ScriptedChannel>();
        const boost::shared_ptr<ICard> card = model.create(*channel, hex(atrHex), hex(cplcHex));

        // The basic channel: opening, closing and destroying send nothing.
        {
            boost::shared_ptr<card::ICardChannel> basic = card->openChannel(channel, ICard::BASIC_CHANNEL);
            ASSERT_TRUE(basic);
            EXPECT_EQ(basic->getLogicalChannel(), 0);
            basic->close();
        }
        card->openChannel(channel, ICard::BASIC_CHANNEL).reset();
        EXPECT_TRUE(channel->sent().empty());

        // Commands pass the basic channel unchanged.
        {
            boost::shared_ptr<card::ICardChannel> basic = card->openChannel(channel, ICard::BASIC_CHANNEL);
            channel->expect("00A4040007A0000000031010"
                            "00",
                            "9000");
            card->selectApplication(*basic, std::string("\xA0\x00\x00\x00\x03\x10\x10", 7));
            EXPECT_TRUE(channel->finished());
        }

        const auto refused = cardError([&] { card->openChannel(channel, ICard::LOGICAL_CHANNEL); });
        EXPECT_EQ(refused.first, 0x6881);
        EXPECT_EQ(refused.second, "ManageChannel");

        channel->expect("00A4040007A000000003101000", "6F009000");
        card->selectApplication(*channel, std::string("\xA0\x00\x00\x00\x03\x10\x10", 7));
        channel->expect("00A4040005A00000000100", "6A82");
        const auto notFound = cardError([&] { card->selectApplication(*channel, std::string("\xA0\0\0\0\x01", 5)); });
        EXPECT_EQ(notFound.first, 0x6A82);
        EXPECT_EQ(notFound.second, "Select");
        EXPECT_TRUE(channel->finished());

        const std::size_t sentBefore = channel->sent().size();
        const ICard::ExtraInfo &info = card->getExtraInfo(*channel);
        EXPECT_EQ(info.info1, -1);
        EXPECT_EQ(info.info2, -1);

        EXPECT_TRUE(card->hasInterface("Card"));
        EXPECT_TRUE(card->hasInterface("AppletManagementService"));
        EXPECT_FALSE(card->hasInterface("CryptographyService"));
        EXPECT_EQ(card->getInterfaceNames(), (std::vector<std::string>{"Card", "AppletManagementService"}));
        EXPECT_EQ(boost::dynamic_pointer_cast<ICard>(card->getInterface("Card")), card);
        EXPECT_THROW(card->getInterface("CryptographyService"), card::UnsupportedInterfaceException);
        const auto applets = boost::dynamic_pointer_cast<card::service::IAppletManagementService>(
            card->getInterface("AppletManagementService"));
        ASSERT_TRUE(applets);

        const qv::Buffer aid = hex("A000000003101001");
        const std::vector<std::pair<const char *, std::function<void()>>> refusals = {
            {"loadPackage", [&] { applets->loadPackage(*channel, hex("2F746D70"), aid); }},
            {"deletePackage", [&] { applets->deletePackage(*channel, aid); }},
            {"installApplet", [&] { applets->installApplet(*channel, hex("2F746D70"), aid, aid, qv::Buffer(), true); }},
            {"deleteApplet", [&] { applets->deleteApplet(*channel, aid); }},
        };
        for (const auto &refusal : refusals) {
            try {
                refusal.second();
                ADD_FAILURE() << refusal.first << " did not refuse";
            } catch (const card::OperationNotSupportedException &e) {
                const char *const *text = boost::get_error_info<card::tag_error_text>(e);
                ASSERT_NE(text, nullptr);
                EXPECT_STREQ(*text, refusal.first);
            }
        }
        applets->selectCardManager(*channel);
        EXPECT_EQ(channel->sent().size(), sentBefore);
    }
}

} // namespace
