// The slot node and its records over the reader layer, pcscplug, pcscd, vpcd
// and the card simulator.
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "card/CardException.h"
#include "ifd/IFDContext.h"
#include "ifd/ITerminal.h"
#include "iso24727/PathCapabilities.h"
#include "iso24727/management/node/SlotNode.h"
#include "qvtest/Rig.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using namespace std::chrono_literals;
using iso24727::management::node::SlotNode;

const qvtest::Environment &g_environment = qvtest::environment();

// The rig scripts' error output is not the tests' business.
int rig(const std::string &arguments)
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

} // namespace
