// The reader layer over pcscplug against pcscd, the vpcd readers and the
// card simulator.
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <boost/make_shared.hpp>

#include "ReaderTestSupport.h"
#include "ifd/IFDException.h"
#include "reader/TerminalImpl.h"

namespace
{

using namespace std::chrono_literals;
using ifd::IFDContext;
using readertest::Recorder;

// Runs the reader layer end to end: shell scripts start or stop the service and move cards, while
// the tests watch the resulting terminals and events through IFDContext. The configuration is
// written once for the suite, before the fixture first asks for the context. Tests look a terminal
// up by friendly name and read what a Recorder heard, for example "Virtual PCD 00 00#1=0" when the
// card leaves slot 1 of the first reader.
const qvtest::Environment &g_environment = qvtest::environment();

const std::string kReader0 = "Virtual PCD 00 00";
const std::string kReader1 = "Virtual PCD 00 01";
const std::string kAtr0 = "3B8A0151562D49534F37383136FC";

// The command opens a single quote before the script folder and the caller closes it after the
// script name, so "rig-pcscd.sh' start" becomes '<folder>/rig-pcscd.sh' start. Leaving that quote
// out of the argument breaks the shell command.
int rig(const std::string &arguments)
{
    return std::system(("'" RIG_SCRIPTS "/" + arguments + " >/dev/null").c_str());
}

class RigTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        readertest::writeConfig("IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n"
                                "  ProviderMonitoringInterval 1\n}\n");
    }
    // A failed ASSERT here makes gtest skip the test body, so the bodies can use context_ without
    // checking it.
    void SetUp() override
    {
        // Every test starts with both cards in.
        ASSERT_EQ(rig("rig-pcscd.sh' start"), 0);
        ASSERT_EQ(rig("rig-card.sh' --reader 0 insert"), 0);
        ASSERT_EQ(rig("rig-card.sh' --reader 1 insert iso7816-t0"), 0);
        context_ = IFDContext::getInstance();
    }
    void TearDown() override
    {
        // The fixture lets go of its own reference first, so it does not keep the context in use
        // while the instance is released.
        context_.reset();
        IFDContext::releaseInstance();
    }
    // Gives a null pointer when no reader has that name, so callers assert the result before using
    // it.
    boost::shared_ptr<ifd::ITerminal> terminal(const std::string &name)
    {
        for (const auto &t : context_->getTerminals())
            if (t->getProperty("friendly.name") == name)
                return t;
        return nullptr;
    }

    boost::shared_ptr<IFDContext> context_;
};

TEST_F(RigTest, BothReadersAreThereAtStartAndPollable)
{
    auto zero = terminal(kReader0);
    auto one = terminal(kReader1);
    ASSERT_TRUE(zero);
    ASSERT_TRUE(one);
    EXPECT_EQ(zero->getName(), "localhost\\" + kReader0);
    EXPECT_EQ(zero->getProperty("plugin.type"), "PC/SC");
    EXPECT_EQ(zero->getSlotCount(), 1u);
    EXPECT_TRUE(zero->isCardPresent(1));
    // The PC/SC terminal waits for changes itself: no pacing pause.
    EXPECT_TRUE(boost::dynamic_pointer_cast<ifd::detail::TerminalImpl>(zero)->isPollable());
    EXPECT_TRUE(boost::dynamic_pointer_cast<ifd::detail::TerminalImpl>(one)->isPollable());
}

TEST_F(RigTest, InsertionAndRemovalGiveSlotEvents)
{
    auto zero = terminal(kReader0);
    ASSERT_TRUE(zero);
    auto told = boost::make_shared<Recorder>();
    auto quiet = boost::make_shared<Recorder>();
    ASSERT_TRUE(zero->addTerminalEventListener(told, true));
    ASSERT_TRUE(zero->addTerminalEventListener(quiet, false));
    // Time for an unwanted event to show up: the quiet listener must still have nothing after it.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(told->lines(), (std::vector<std::string>{kReader0 + "#1=1"}));
    EXPECT_TRUE(quiet->lines().empty());

    ASSERT_EQ(rig("rig-card.sh' --reader 0 remove"), 0);
    ASSERT_TRUE(quiet->waitFor(kReader0 + "#1=0"));
    ASSERT_EQ(rig("rig-card.sh' --reader 0 insert"), 0);
    ASSERT_TRUE(quiet->waitFor(kReader0 + "#1=1"));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(quiet->lines(), (std::vector<std::string>{kReader0 + "#1=0", kReader0 + "#1=1"}));
    // Two insertions: one told at registration for the card already in, one for the card put back.
    EXPECT_EQ(told->countOf(kReader0 + "#1=1"), 2u);
}

TEST_F(RigTest, StoppedServiceDropsEveryReaderAndARestartBringsThemBack)
{
    auto recorder = boost::make_shared<Recorder>();
    ASSERT_TRUE(context_->addTerminalRegistryListener(recorder, false));
    ASSERT_EQ(rig("rig-pcscd.sh' stop"), 0);
    ASSERT_TRUE(recorder->waitFor("-" + kReader0, 1, 10s));
    ASSERT_TRUE(recorder->waitFor("-" + kReader1, 1, 10s));
    EXPECT_TRUE(context_->getTerminals().empty());
    ASSERT_EQ(rig("rig-pcscd.sh' start"), 0);
    ASSERT_TRUE(recorder->waitFor("+" + kReader0, 1, 20s));
    ASSERT_TRUE(recorder->waitFor("+" + kReader1, 1, 20s));
    EXPECT_EQ(context_->getTerminals().size(), 2u);
}

TEST_F(RigTest, ChannelNestsTransactionsAndTransmits)
{
    auto zero = terminal(kReader0);
    ASSERT_TRUE(zero);
    auto channel = zero->connect(1, false, false);
    EXPECT_EQ(channel->getATR().toString(), kAtr0);
    channel->beginTransaction();
    channel->beginTransaction();
    // GET CHALLENGE for 8 bytes. The answer is random, so only its length is checked: 8 data bytes
    // and 2 status bytes make 20 hex digits.
    const unsigned char getChallenge[] = {0x00, 0x84, 0x00, 0x00, 0x08};
    auto response = channel->transmit(qv::CommandAPDU(sizeof getChallenge, getChallenge), false);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->toHex().size(), 20u) << response->toHex();
    channel->endTransaction();
    channel->endTransaction();
    // Two begins were matched by two ends, so a third end has no level left to give back and must
    // throw.
    EXPECT_THROW(channel->endTransaction(), ifd::IFDException);
}

} // namespace
