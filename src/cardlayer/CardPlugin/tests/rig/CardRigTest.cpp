// The card channel and card bases against pcscd, the vpcd readers and the
// card simulator's Java card profiles.
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "../ChannelTestSupport.h"
#include "ConnectionChannel.h"
#include "card/CardException.h"
#include "card/T0T1Channel.h"
#include "card/javacard/gp/AbstractGlobalPlatformCard.h"
#include "ifd/IFDContext.h"
#include "qvtest/Rig.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using card::testing::ConnectionChannel;
using card::testing::TestCardChannel;

const qvtest::Environment &g_environment = qvtest::environment();

const std::string kCplc = "9F7F2A"
                          "479051674791123456781111000012340042000000000000000000000000000000000000000000000000";

using qvtest::rig;
using qvtest::rigCommandCount;
using qvtest::rigLoggedCommands;

class GpCard final : public card::javacard::gp::AbstractGlobalPlatformCard
{
public:
    explicit GpCard(const qv::Buffer &atrBytes) : AbstractGlobalPlatformCard(atrBytes) {}
};

class CardRig : public qvtest::RigCardTest<ConnectionChannel>
{
protected:
    static void TearDownTestSuite()
    {
        // The other rig tests expect the fixture's cards.
        rig("rig-card.sh' --reader 0 insert iso7816");
        rig("rig-card.sh' --reader 1 insert iso7816-t0");
    }

    static GpCard cardOn(ConnectionChannel &channel)
    {
        const qv::ATR &atr = channel.connection().getATR();
        return GpCard(atr.getBytes());
    }
};

TEST_F(CardRig, CardManagerAndCplc)
{
    struct Case {
        const char *profile;
        unsigned selects; // APDUs of selectCardManager
        bool cplc;
    };
    for (const Case &c :
         {Case{"javacard", 1, true}, Case{"javacard-cm-empty", 2, true}, Case{"javacard-nocplc", 1, false}}) {
        SCOPED_TRACE(c.profile);
        const auto plain = insert(0, c.profile);
        ASSERT_TRUE(plain);
        // As card recognition does: over the slot's channel, not owned.
        card::T0T1Channel channel(*plain);
        const GpCard card = cardOn(*plain);
        const unsigned before = rigCommandCount(0);
        ASSERT_NO_THROW(card.selectCardManager(channel));
        EXPECT_EQ(rigCommandCount(0) - before, c.selects);
        if (c.cplc) {
            EXPECT_EQ(card.getData(channel, 0x9F7F).toHex(), kCplc);
        } else {
            try {
                card.getData(channel, 0x9F7F);
                ADD_FAILURE() << "CPLC answered";
            } catch (const card::CardException &e) {
                ASSERT_NE(boost::get_error_info<card::tag_status_code>(e), nullptr);
                EXPECT_EQ(*boost::get_error_info<card::tag_status_code>(e), 0x6A88);
            }
        }
    }
}

TEST_F(CardRig, CardChannelCommandsCarryTheirChannelNumber)
{
    const auto plain = insert(0, "javacard");
    ASSERT_TRUE(plain);
    const GpCard card = cardOn(*plain);
    const std::uint8_t number = card.manageChannel(*plain, false, 0);
    ASSERT_GE(number, 1);
    {
        TestCardChannel logical(number, plain);
        card.selectCardManager(logical);
        EXPECT_EQ(card.getData(logical, 0x9F7F).toHex(), kCplc);
    }
    card.manageChannel(*plain, true, number);
    const std::vector<std::string> log = rigLoggedCommands(0);
    ASSERT_GE(log.size(), 4u);
    const std::string cla = qv::Buffer(&number, 1).toHex();
    EXPECT_EQ(log[log.size() - 3], cla + "A4040007A000000003000000");
    EXPECT_EQ(log[log.size() - 2], qv::Buffer::fromHex("8" + cla.substr(1)).toHex() + "CA9F7F00");
    EXPECT_EQ(log.back(), "007080" + cla);
}

TEST_F(CardRig, T0RulesOverTheRealTransport)
{
    const auto plain = insert(1, "javacard-t0");
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->getProtocol(), "T=0");
    const auto channel = boost::make_shared<TestCardChannel>(0, plain);
    const GpCard card = cardOn(*plain);
    unsigned before = rigCommandCount(1);
    card.selectCardManager(*channel);
    EXPECT_EQ(rigCommandCount(1) - before, 1u);
    before = rigCommandCount(1);
    // 6C2D, one repeat; 9F1D, one GET RESPONSE; 610D, one more.
    EXPECT_EQ(card.getData(*channel, 0x9F7F).toHex(), kCplc);
    EXPECT_EQ(rigCommandCount(1) - before, 4u);
    const std::vector<std::string> log = rigLoggedCommands(1);
    ASSERT_GE(log.size(), 4u);
    const std::vector<std::string> last(log.end() - 4, log.end());
    EXPECT_EQ(last, (std::vector<std::string>{"80CA9F7F00", "80CA9F7F2D", "00C000001D", "00C000000D"}));
}

TEST_F(CardRig, EndlessChainEndsAtTheBound)
{
    const auto plain = insert(1, "javacard-t0-endless");
    ASSERT_TRUE(plain);
    card::T0T1Channel channel(plain);
    const GpCard card = cardOn(*plain);
    card.selectCardManager(channel);
    const unsigned before = rigCommandCount(1);
    try {
        card.getData(channel, 0x9F7F);
        ADD_FAILURE() << "chain ended";
    } catch (const card::CardException &e) {
        ASSERT_NE(boost::get_error_info<card::tag_command>(e), nullptr);
        EXPECT_STREQ(*boost::get_error_info<card::tag_command>(e), "GetResponse");
        EXPECT_EQ(*boost::get_error_info<card::tag_status_code>(e), 0x6101);
    }
    EXPECT_EQ(rigCommandCount(1) - before, 1u + card::T0T1Channel::maxGetResponses);
}

TEST_F(CardRig, RemovalDuringACommandGivesTheTransportError)
{
    // 2: the repeat after 6C2D; 3: the first GET RESPONSE of the chain.
    for (const int removeAt : {1, 2, 3}) {
        SCOPED_TRACE(removeAt);
        const auto plain = insert(1, "javacard-t0");
        ASSERT_TRUE(plain);
        auto channel = boost::make_shared<TestCardChannel>(0, plain);
        const GpCard card = cardOn(*plain);
        card.selectCardManager(*channel);
        ASSERT_EQ(rig("rig-card.sh' --reader 1 remove-after " + std::to_string(removeAt)), 0);
        EXPECT_THROW(card.getData(*channel, 0x9F7F), card::ChannelException);
        EXPECT_NO_THROW(channel.reset());
        channels.clear();
    }
}

} // namespace
