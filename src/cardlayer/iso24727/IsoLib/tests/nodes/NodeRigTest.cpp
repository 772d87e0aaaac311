// The slot node and its records over the reader layer, pcscplug, pcscd, vpcd
// and the card simulator.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "card/CardException.h"
#include "card/ICardPlugin.h"
#include "ifd/IFDContext.h"
#include "ifd/ITerminal.h"
#include "iso24727/PathCapabilities.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/SlotNode.h"
#include "iso24727/management/plugin/PluginRepository.h"
#include "qv/QVConfiguration.h"
#include "qvtest/Rig.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using namespace std::chrono_literals;
using iso24727::management::node::CardNode;
using iso24727::management::node::SlotNode;

const qvtest::Environment &g_environment = qvtest::environment();

// The rig scripts' error output is not the tests' business.
qvtest::RigResult rig(const std::string &arguments)
{
    return qvtest::rig(arguments, true);
}

std::string text(const unsigned char *record, std::size_t offset)
{
    std::string field(reinterpret_cast<const char *>(record) + offset, 256);
    return field.substr(0, field.find('\0'));
}

std::uint32_t flagsOf(SlotNode &slot)
{
    PathCapabilities *record = nullptr;
    slot.getObjectCapabilities(nullptr)->translate(record);
    std::uint32_t flags;
    std::memcpy(&flags, reinterpret_cast<unsigned char *>(record) + 2064, 4);
    std::free(record);
    return flags;
}

class NodeRigTest : public qvtest::RigTerminalTest
{
protected:
    void SetUp() override
    {
        RigTerminalTest::SetUp();
        if (HasFatalFailure())
            return;
        for (int i = 0; i < 100 && !terminal_->isCardPresent(1); ++i)
            std::this_thread::sleep_for(50ms);
    }
    void TearDown() override
    {
        rig("rig-card.sh' --reader 0 insert");
        RigTerminalTest::TearDown();
    }
};

TEST_F(NodeRigTest, PathAndSharedChannel)
{
    auto slot = boost::make_shared<SlotNode>(terminal_, 1);
    EXPECT_EQ(slot->getPath(), "\\\\localhost\\Virtual PCD 00 00\\1");
    auto first = slot->getAPDUChannel(true);
    EXPECT_EQ(slot->getAPDUChannel(true), first);
    auto own = slot->getAPDUChannel(false);
    EXPECT_NE(own, first);
    EXPECT_NE(slot->getAPDUChannel(false), own);
    slot->releaseAPDUChannel();
    EXPECT_NE(slot->getAPDUChannel(true), first);
}

TEST_F(NodeRigTest, SlotRecord)
{
    auto slot = boost::make_shared<SlotNode>(terminal_, 1);
    PathCapabilities *record = nullptr;
    slot->getObjectCapabilities(nullptr)->translate(record);
    ASSERT_NE(record, nullptr);
    const auto *bytes = reinterpret_cast<const unsigned char *>(record);
    EXPECT_EQ(record->type, 0);
    EXPECT_EQ(record->size, 2068);
    EXPECT_EQ(text(bytes, 8), "localhost\\Virtual PCD 00 00");
    EXPECT_EQ(text(bytes, 264), "PC/SC");
    EXPECT_EQ(text(bytes, 520), "PC/SC");
    EXPECT_EQ(text(bytes, 1808), "1");
    std::free(record);
    EXPECT_EQ(flagsOf(*slot) & 0x4, 0x4u);

    ASSERT_EQ(rig("rig-card.sh' --reader 0 remove"), 0);
    for (int i = 0; i < 100 && terminal_->isCardPresent(1); ++i)
        std::this_thread::sleep_for(50ms);
    EXPECT_EQ(flagsOf(*slot) & 0x4, 0u);
}

TEST_F(NodeRigTest, ConnectingWithoutCardCachesNothing)
{
    auto slot = boost::make_shared<SlotNode>(terminal_, 1);
    ASSERT_EQ(rig("rig-card.sh' --reader 0 remove"), 0);
    for (int i = 0; i < 100 && terminal_->isCardPresent(1); ++i)
        std::this_thread::sleep_for(50ms);
    try {
        slot->getAPDUChannel(true);
        FAIL() << "connected without a card";
    } catch (const card::ChannelException &e) {
        const std::string *cause = boost::get_error_info<card::tag_cause>(e);
        ASSERT_NE(cause, nullptr);
        // The reader error's diagnostic text names its type.
        EXPECT_NE(cause->find("IFDException"), std::string::npos) << *cause;
    }
    ASSERT_EQ(rig("rig-card.sh' --reader 0 insert"), 0);
    boost::shared_ptr<iso24727::management::APDUChannel> channel;
    for (int i = 0; i < 100 && !channel; ++i) {
        try {
            channel = slot->getAPDUChannel(true);
        } catch (const card::ChannelException &) {
            std::this_thread::sleep_for(50ms);
        }
    }
    ASSERT_TRUE(channel);
    EXPECT_EQ(slot->getAPDUChannel(true), channel);
}

// The card record adds no command of its own: it costs what the card object
// sends for its extra information and nothing more. Each side gets a card
// object of its own, since a card may keep what it read.
TEST_F(NodeRigTest, CardRecordCostsOnlyTheExtraInformation)
{
    iso24727::management::plugin::PluginRepository repository(qv::QVConfiguration::getLibraryLocationPath());
    const auto plugins = repository.getPlugins("card");
    ASSERT_EQ(plugins.size(), 1u);
    const auto plugin = boost::dynamic_pointer_cast<card::ICardPlugin>(plugins[0]);
    ASSERT_TRUE(plugin);

    struct Case {
        const char *profile;
        unsigned extraInfo; // commands of getExtraInfo on a fresh card object
    };
    // A Brellin card reads its extra information with a GET DATA; a card
    // without any sends nothing.
    const Case cases[] = {{"brellin", 1}, {"rec-gemalto", 0}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.profile);
        rig("rig-card.sh' --reader 0 remove");
        for (int i = 0; i < 100 && terminal_->isCardPresent(1); ++i)
            std::this_thread::sleep_for(50ms);
        ASSERT_EQ(rig(std::string("rig-card.sh' --reader 0 insert ") + c.profile), 0);
        for (int i = 0; i < 100 && !terminal_->isCardPresent(1); ++i)
            std::this_thread::sleep_for(50ms);

        auto slot = boost::make_shared<SlotNode>(terminal_, 1);
        const auto channel = slot->getAPDUChannel(true);
        const qv::Buffer atr = channel->getATR();

        const boost::shared_ptr<card::ICard> alone = plugin->createCard(*channel, atr);
        ASSERT_TRUE(alone);
        unsigned before = qvtest::rigCommandCount(0);
        alone->getExtraInfo(*channel);
        const unsigned extraInfo = qvtest::rigCommandCount(0) - before;
        EXPECT_EQ(extraInfo, c.extraInfo);

        const boost::shared_ptr<card::ICard> recorded = plugin->createCard(*channel, atr);
        ASSERT_TRUE(recorded);
        auto cardNode = boost::make_shared<CardNode>(slot, recorded, plugin);
        before = qvtest::rigCommandCount(0);
        auto capabilities = cardNode->getObjectCapabilities(channel.get());
        ASSERT_TRUE(capabilities);
        EXPECT_EQ(qvtest::rigCommandCount(0) - before, extraInfo);

        // Copying the record out talks to no card.
        before = qvtest::rigCommandCount(0);
        PathCapabilities *record = nullptr;
        capabilities->translate(record);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(record->size, 1304);
        std::free(record);
        EXPECT_EQ(qvtest::rigCommandCount(0), before);
    }
    rig("rig-card.sh' --reader 0 remove");
    ASSERT_EQ(rig("rig-card.sh' --reader 0 insert iso7816"), 0);
}

// Eight threads make the first shared request of a real slot at once: they all
// get the one channel, and it talks to the card. A removal of the card node
// racing a shared request leaves nothing behind but a working slot.
TEST_F(NodeRigTest, ThreadsShareOneRealChannel)
{
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto slot = boost::make_shared<SlotNode>(terminal_, 1);
        std::vector<boost::shared_ptr<iso24727::management::APDUChannel>> seen(8);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] { seen[i] = slot->getAPDUChannel(true); });
        for (auto &thread : threads)
            thread.join();
        ASSERT_TRUE(seen[0]);
        for (const auto &channel : seen)
            EXPECT_EQ(channel, seen[0]);
        const unsigned before = qvtest::rigCommandCount(0);
        EXPECT_NO_THROW(*seen[0] << card::Apdu(qv::Buffer::fromHex("00A4040000")));
        EXPECT_EQ(qvtest::rigCommandCount(0) - before, 1u);
    }
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto slot = boost::make_shared<SlotNode>(terminal_, 1);
        auto cardNode = boost::make_shared<CardNode>(slot, nullptr, nullptr);
        slot->addChild(cardNode);
        std::thread request([&] { slot->getAPDUChannel(true); });
        std::thread removal([&] { slot->removeChild(cardNode); });
        request.join();
        removal.join();
        EXPECT_NO_THROW(*slot->getAPDUChannel(true) << card::Apdu(qv::Buffer::fromHex("00A4040000")));
    }
}

} // namespace
