// The Gemalto, Oberthur and unknown Java cards against pcscd, the vpcd
// readers and the card simulator's Java card profiles.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <unistd.h>

#include "ConnectionChannel.h"
#include "card/CardException.h"
#include "card/T0T1Channel.h"
#include "card/gemalto/GemaltoCardService.h"
#include "card/gemalto/TOPDMGX4Card.h"
#include "card/oberthur/GalacticCard.h"
#include "card/oberthur/OberthurCardService.h"
#include "card/unknown/UnknownJavaCard.h"
#include "ifd/IFDContext.h"
#include "qvtest/Rig.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using card::ICard;
using card::IChannel;
using card::testing::ConnectionChannel;

const qvtest::Environment &g_environment = qvtest::environment();

// The simulator's CPLC: IC fabricator 4790, IC serial number 00001234, IC
// batch identifier 0042, ICC manufacturer 0000.
const std::string kSerial = "4790004200001234";

using qvtest::rig;
using qvtest::rigCommandCount;

using Factory = std::function<boost::shared_ptr<ICard>(IChannel &, const qv::Buffer &, const qv::Buffer &)>;

template <class Card, class Service> Factory make()
{
    return [](IChannel &channel, const qv::Buffer &atr, const qv::Buffer &cplc) {
        return boost::shared_ptr<ICard>(boost::make_shared<Service>(std::make_unique<Card>(channel, atr, cplc)));
    };
}

struct Family {
    const char *model;
    const char *defaultManufacturer;
    Factory create;
};

const std::vector<Family> families = {
    {"TOPDMGX4", "Gemalto", make<card::gemalto::TOPDMGX4Card, card::gemalto::GemaltoCardService>()},
    {"Galactic", "unknown", make<card::oberthur::GalacticCard, card::oberthur::OberthurCardService>()},
};

class JavaCardRig : public qvtest::RigCardTest<ConnectionChannel>
{
protected:
    static void TearDownTestSuite()
    {
        // The other rig tests expect the fixture's card.
        rig("rig-card.sh' --reader 0 remove");
        rig("rig-card.sh' --reader 0 insert iso7816");
    }

    boost::shared_ptr<ConnectionChannel> insert(const std::string &profile) { return RigCardTest::insert(0, profile); }

    static qv::Buffer atrOf(ConnectionChannel &channel) { return channel.connection().getATR().getBytes(); }
};

TEST_F(JavaCardRig, FamiliesReadTheirDescription)
{
    struct Case {
        const char *profile;
        unsigned apdus; // while building the card
        bool described;
    };
    for (const Family &family : families) {
        for (const Case &c :
             {Case{"javacard", 2, true}, Case{"javacard-cm-empty", 3, true}, Case{"javacard-nocplc", 2, false}}) {
            SCOPED_TRACE(std::string(family.model) + " on " + c.profile);
            const auto plain = insert(c.profile);
            ASSERT_TRUE(plain);
            card::T0T1Channel channel(*plain);
            unsigned before = rigCommandCount(0);
            const boost::shared_ptr<ICard> card = family.create(channel, atrOf(*plain), qv::Buffer());
            EXPECT_EQ(rigCommandCount(0) - before, c.apdus);
            EXPECT_EQ(card->getName(), family.model);
            EXPECT_EQ(card->getSerialNumber(), c.described ? kSerial : "unknown");
            EXPECT_EQ(card->getManufacturer(), c.described ? "0000" : family.defaultManufacturer);
            EXPECT_EQ(card->getProtocol(), plain->getProtocol());

            before = rigCommandCount(0);
            const auto basic = card->openChannel(plain, ICard::BASIC_CHANNEL);
            card->getExtraInfo(*basic);
            EXPECT_EQ(rigCommandCount(0) - before, 0u);
            // An applet of the simulator's Java cards.
            card->selectApplication(*basic, std::string("\xA0\x00\x00\x00\x01\x51\x56\x50\x4B\x49", 10));
            EXPECT_EQ(rigCommandCount(0) - before, 1u);
        }
    }
}

TEST_F(JavaCardRig, CplcGivenCostsNothing)
{
    const auto plain = insert("javacard");
    ASSERT_TRUE(plain);
    const qv::Buffer cplc =
        qv::Buffer::fromHex("479051674791123456781111000012340042000000000000000000000000000000000000000000000000");
    const unsigned before = rigCommandCount(0);
    for (const Family &family : families)
        EXPECT_EQ(family.create(*plain, atrOf(*plain), cplc)->getSerialNumber(), kSerial);
    const auto unknown = boost::make_shared<card::unknown::UnknownJavaCard>(*plain, atrOf(*plain), cplc);
    EXPECT_EQ(unknown->getSerialNumber(), kSerial);
    EXPECT_EQ(rigCommandCount(0) - before, 0u);
}

TEST_F(JavaCardRig, UnknownJavaCardReadsCplcWithOneCommand)
{
    const auto plain = insert("javacard");
    ASSERT_TRUE(plain);
    card::T0T1Channel channel(*plain);
    // Recognition chose the card because its card manager answered.
    card::unknown::UnknownJavaCard(channel, atrOf(*plain), qv::Buffer("\x01", 1)).selectCardManager(channel);
    const unsigned before = rigCommandCount(0);
    const auto card = boost::make_shared<card::unknown::UnknownJavaCard>(channel, atrOf(*plain), qv::Buffer());
    EXPECT_EQ(rigCommandCount(0) - before, 1u);
    EXPECT_EQ(card->getSerialNumber(), kSerial);
    EXPECT_EQ(card->getName(), "Unknown JavaCard");
}

TEST_F(JavaCardRig, CardRemovedWhileReadingCplc)
{
    // 1: at the SELECT of the card manager; 2: at the GET DATA.
    for (const Family &family : families) {
        for (const int removeAt : {1, 2}) {
            SCOPED_TRACE(std::string(family.model) + " removed at " + std::to_string(removeAt));
            const auto plain = insert("javacard");
            ASSERT_TRUE(plain);
            ASSERT_EQ(rig("rig-card.sh' --reader 0 remove-after " + std::to_string(removeAt)), 0);
            boost::shared_ptr<ICard> card;
            {
                card::T0T1Channel channel(*plain);
                ASSERT_NO_THROW(card = family.create(channel, atrOf(*plain), qv::Buffer()));
            }
            EXPECT_EQ(card->getSerialNumber(), "unknown");
            EXPECT_EQ(card->getManufacturer(), family.defaultManufacturer);
            auto basic = card->openChannel(plain, ICard::BASIC_CHANNEL);
            EXPECT_NO_THROW(basic->close());
            EXPECT_NO_THROW(basic.reset());
            channels.clear();
        }
    }
    {
        SCOPED_TRACE("Unknown JavaCard");
        const auto plain = insert("javacard");
        ASSERT_TRUE(plain);
        ASSERT_EQ(rig("rig-card.sh' --reader 0 remove-after 1"), 0);
        boost::shared_ptr<card::unknown::UnknownJavaCard> card;
        ASSERT_NO_THROW(card = boost::make_shared<card::unknown::UnknownJavaCard>(*plain, atrOf(*plain), qv::Buffer()));
        EXPECT_EQ(card->getSerialNumber(), "unknown");
        EXPECT_NO_THROW(card->openChannel(plain, ICard::BASIC_CHANNEL).reset());
    }
}

} // namespace
