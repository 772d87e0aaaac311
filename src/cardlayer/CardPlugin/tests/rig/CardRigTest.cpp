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
#include "qvtest/TestEnvironment.h"

namespace
{

using card::testing::ConnectionChannel;
using card::testing::TestCardChannel;

const qvtest::Environment &g_environment = qvtest::environment();

const std::string kReader0 = "Virtual PCD 00 00";
const std::string kReader1 = "Virtual PCD 00 01";
const std::string kCplc = "9F7F2A"
                          "479051674791123456781111000012340042000000000000000000000000000000000000000000000000";

int rig(const std::string &arguments)
{
    return std::system(("'" RIG_SCRIPTS "/" + arguments + " >/dev/null").c_str());
}

// Command APDUs the simulator of a reader has received so far.
unsigned commandCount(int reader)
{
    const std::string command = "'" RIG_SCRIPTS "/rig-card.sh' --reader " + std::to_string(reader) + " count";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return 0;
    char line[64] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    unsigned count = 0;
    return read && std::sscanf(line, "ok %u", &count) == 1 ? count : 0;
}

// The commands of the reader's APDU log, oldest first.
std::vector<std::string> loggedCommands(int reader)
{
    const char *dir = std::getenv("QV_RIG_DIR");
    const char *tmp = std::getenv("TMPDIR");
    const std::string base =
        dir && *dir ? dir : std::string(tmp && *tmp ? tmp : "/tmp") + "/qv-rig-" + std::to_string(getuid());
    std::ifstream in(base + "/apdu-" + std::to_string(reader) + ".log");
    std::vector<std::string> commands;
    for (std::string line; std::getline(in, line);)
        if (line.rfind("> ", 0) == 0)
            commands.push_back(line.substr(2));
    return commands;
}

class GpCard final : public card::javacard::gp::AbstractGlobalPlatformCard
{
public:
    explicit GpCard(const qv::Buffer &atrBytes) : AbstractGlobalPlatformCard(atrBytes) {}
};

class CardRig : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        std::ofstream(g_environment.userConfigDir() + "/Quorvane.conf", std::ios::trunc)
            << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n}\n";
    }
    static void TearDownTestSuite()
    {
        // The other rig tests expect the fixture's cards.
        rig("rig-card.sh' --reader 0 insert iso7816");
        rig("rig-card.sh' --reader 1 insert iso7816-t0");
    }
    void TearDown() override
    {
        channels.clear();
        if (context) {
            context.reset();
            ifd::IFDContext::releaseInstance();
        }
    }

    // A channel to the card of that profile, freshly inserted.
    boost::shared_ptr<ConnectionChannel> insert(int reader, const std::string &profile)
    {
        EXPECT_EQ(rig("rig-pcscd.sh' start"), 0);
        // Out first, so that pcscd has seen the old card go before the new
        // one counts as present.
        const std::string card = "rig-card.sh' --reader " + std::to_string(reader);
        rig(card + " remove");
        EXPECT_EQ(rig(card + " insert " + profile), 0);
        if (!context)
            context = ifd::IFDContext::getInstance();
        const std::string name = reader == 0 ? kReader0 : kReader1;
        for (const auto &terminal : context->getTerminals()) {
            if (terminal->getProperty("friendly.name") != name)
                continue;
            try {
                auto channel = boost::make_shared<ConnectionChannel>(terminal->connect(1, false, false));
                channels.push_back(channel);
                return channel;
            } catch (const boost::exception &e) {
                ADD_FAILURE() << boost::diagnostic_information(e);
                return {};
            }
        }
        ADD_FAILURE() << "no reader " << name;
        return {};
    }

    static GpCard cardOn(ConnectionChannel &channel)
    {
        const qv::ATR &atr = channel.connection().getATR();
        return GpCard(atr.getBytes());
    }

    boost::shared_ptr<ifd::IFDContext> context;
    std::vector<boost::shared_ptr<ConnectionChannel>> channels;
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
        const unsigned before = commandCount(0);
        ASSERT_NO_THROW(card.selectCardManager(channel));
        EXPECT_EQ(commandCount(0) - before, c.selects);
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
    const std::vector<std::string> log = loggedCommands(0);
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
    unsigned before = commandCount(1);
    card.selectCardManager(*channel);
    EXPECT_EQ(commandCount(1) - before, 1u);
    before = commandCount(1);
    // 6C2D, one repeat; 9F1D, one GET RESPONSE; 610D, one more.
    EXPECT_EQ(card.getData(*channel, 0x9F7F).toHex(), kCplc);
    EXPECT_EQ(commandCount(1) - before, 4u);
    const std::vector<std::string> log = loggedCommands(1);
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
    const unsigned before = commandCount(1);
    try {
        card.getData(channel, 0x9F7F);
        ADD_FAILURE() << "chain ended";
    } catch (const card::CardException &e) {
        ASSERT_NE(boost::get_error_info<card::tag_command>(e), nullptr);
        EXPECT_STREQ(*boost::get_error_info<card::tag_command>(e), "GetResponse");
        EXPECT_EQ(*boost::get_error_info<card::tag_status_code>(e), 0x6101);
    }
    EXPECT_EQ(commandCount(1) - before, 1u + card::T0T1Channel::maxGetResponses);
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
