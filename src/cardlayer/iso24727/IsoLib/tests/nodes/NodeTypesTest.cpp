#include <thread>

#include <boost/exception/get_error_info.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "Fakes.h"
#include "card/CardException.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/application/UninitializedApplication.h"
#include "iso24727/management/node/AppletNode.h"
#include "iso24727/management/node/ApplicationNode.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/FindAncestorNode.h"
#include "iso24727/management/node/SlotNode.h"

using namespace iso24727::management::node;
using namespace nodestest;

namespace
{

int frameworkCode(const std::function<void()> &call)
{
    try {
        call();
    } catch (const iso24727::FrameworkException &e) {
        return e.code;
    }
    return -1;
}

} // namespace

TEST(NodeTypes, Paths)
{
    Tree tree;
    auto onCard =
        boost::make_shared<ApplicationNode>(tree.cardNode, boost::make_shared<FakeCardApplication>(), nullptr);
    auto onApplet = boost::make_shared<ApplicationNode>(
        tree.appletNode, boost::make_shared<FakeCardApplication>(std::string("\x01\xab", 2)), nullptr);
    auto second = boost::make_shared<SlotNode>(tree.terminal, 2);

    const std::vector<std::pair<boost::shared_ptr<INode>, std::string>> table{
        {tree.slot, "\\\\localhost\\Reader A\\1"},
        {tree.cardNode, "\\\\localhost\\Reader A\\1\\3B00"},
        {tree.appletNode, "\\\\localhost\\Reader A\\1\\3B00"},
        {onCard, "\\\\localhost\\Reader A\\1\\3B00\\A0010F"},
        {onApplet, "\\\\localhost\\Reader A\\1\\3B00\\01AB"},
        {second, "\\\\localhost\\Reader A\\2"},
    };
    for (const auto &row : table)
        EXPECT_EQ(row.first->getPath(), row.second);
    EXPECT_EQ(tree.slot->getKind(), 1);
    EXPECT_EQ(tree.cardNode->getKind(), 0);
    EXPECT_EQ(tree.appletNode->getKind(), 0);
    EXPECT_EQ(onCard->getKind(), 0);
}

TEST(NodeTypes, PathAfterTheParentIsGone)
{
    auto terminal = boost::make_shared<NodeTerminal>();
    auto slot = boost::make_shared<SlotNode>(terminal, 1);
    auto readBefore = boost::make_shared<CardNode>(slot, boost::make_shared<FakeCard>(), nullptr);
    auto readAfter = boost::make_shared<CardNode>(slot, boost::make_shared<FakeCard>(), nullptr);
    auto applet = boost::make_shared<AppletNode>(readAfter, boost::make_shared<FakeApplet>(), nullptr);
    auto application =
        boost::make_shared<ApplicationNode>(readAfter, boost::make_shared<FakeCardApplication>(), nullptr);
    EXPECT_EQ(readBefore->getPath(), "\\\\localhost\\Reader A\\1\\3B00");
    slot.reset();
    EXPECT_EQ(readBefore->getPath(), "\\\\localhost\\Reader A\\1\\3B00");
    EXPECT_EQ(readAfter->getPath(), "invalid path");
    readAfter.reset();
    EXPECT_EQ(applet->getPath(), "invalid path");
    EXPECT_EQ(application->getPath(), "invalid path");
}

TEST(NodeTypes, SearchPredicatesCompareTerminalsByIdentity)
{
    Tree tree;
    auto sameName = boost::make_shared<NodeTerminal>();
    auto slot2 = boost::make_shared<SlotNode>(tree.terminal, 2);
    auto otherSlot2 = boost::make_shared<SlotNode>(sameName, 2);
    const std::vector<boost::shared_ptr<INode>> nodes{tree.slot, slot2, otherSlot2, tree.cardNode, tree.appletNode};

    struct Row {
        std::shared_ptr<NodeSpecification> specification;
        std::vector<bool> expected;
    };
    const std::vector<Row> table{
        {std::make_shared<FindSlotNode>(tree.terminal, 2), {false, true, false, false, false}},
        {std::make_shared<FindSlotNode>(tree.terminal, 1), {true, false, false, false, false}},
        {std::make_shared<FindSlotNode>(sameName, 2), {false, false, true, false, false}},
        {std::make_shared<FindSlotNode>(sameName, 1), {false, false, false, false, false}},
        {std::make_shared<FindTerminalNodes>(nullptr), {true, true, true, false, false}},
        {std::make_shared<FindTerminalNodes>(tree.terminal), {true, true, false, false, false}},
        {std::make_shared<FindTerminalNodes>(sameName), {false, false, true, false, false}},
    };
    for (std::size_t row = 0; row < table.size(); ++row)
        for (std::size_t n = 0; n < nodes.size(); ++n)
            EXPECT_EQ(table[row].specification->matches(nodes[n]), table[row].expected[n]) << row << "/" << n;
    EXPECT_FALSE(FindTerminalNodes(nullptr).matches(nullptr));
}

TEST(NodeTypes, SharedChannelIsCachedUntilTheLastChildGoes)
{
    Tree tree;
    auto first = tree.slot->getAPDUChannel(true);
    auto second = tree.slot->getAPDUChannel(true);
    EXPECT_EQ(first, second);
    EXPECT_EQ(tree.terminal->connects, 1);
    EXPECT_EQ(tree.terminal->lastArguments.slot, 1u);
    EXPECT_FALSE(tree.terminal->lastArguments.exclusive);
    EXPECT_FALSE(tree.terminal->lastArguments.direct);

    auto own = tree.slot->getAPDUChannel(false);
    auto ownAgain = tree.slot->getAPDUChannel(false);
    EXPECT_NE(own, first);
    EXPECT_NE(own, ownAgain);
    EXPECT_EQ(tree.terminal->connects, 3);
    EXPECT_EQ(tree.slot->getAPDUChannel(true), first);

    // A stranger's removal leaves the card node, so the channel stays.
    tree.slot->removeChild(boost::make_shared<SlotNode>(tree.terminal, 9));
    EXPECT_EQ(tree.slot->getAPDUChannel(true), first);

    tree.slot->removeChild(tree.cardNode);
    auto third = tree.slot->getAPDUChannel(true);
    EXPECT_NE(third, first);
    EXPECT_EQ(tree.terminal->connects, 4);

    tree.slot->releaseAPDUChannel();
    EXPECT_NE(tree.slot->getAPDUChannel(true), third);
    EXPECT_EQ(tree.terminal->connects, 5);
}

TEST(NodeTypes, ConnectingWithoutCardIsChannelErrorAndNothingIsCached)
{
    Tree tree;
    tree.terminal->cardPresent = false;
    for (bool shared : {true, false}) {
        try {
            tree.slot->getAPDUChannel(shared);
            FAIL() << "connected without a card";
        } catch (const card::ChannelException &e) {
            const std::string *cause = boost::get_error_info<card::tag_cause>(e);
            ASSERT_NE(cause, nullptr);
            EXPECT_NE(cause->find("no card in the slot"), std::string::npos) << *cause;
        }
    }
    tree.terminal->cardPresent = true;
    auto channel = tree.slot->getAPDUChannel(true);
    EXPECT_EQ(tree.slot->getAPDUChannel(true), channel);
    EXPECT_EQ(tree.terminal->connects, 3);
}

TEST(NodeTypes, ManyFirstSharedRequestsOpenOneConnection)
{
    for (int round = 0; round < 20; ++round) {
        Tree tree;
        std::vector<boost::shared_ptr<iso24727::management::APDUChannel>> seen(8);
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i)
            threads.emplace_back([&, i] { seen[i] = tree.slot->getAPDUChannel(true); });
        for (auto &thread : threads)
            thread.join();
        EXPECT_EQ(tree.terminal->connects, 1);
        for (const auto &channel : seen)
            EXPECT_EQ(channel, seen[0]);
    }
}

TEST(NodeTypes, RemovalRacingASharedRequestLeaksNoConnection)
{
    auto terminal = boost::make_shared<NodeTerminal>();
    for (int round = 0; round < 50; ++round) {
        auto slot = boost::make_shared<SlotNode>(terminal, 1);
        auto cardNode = boost::make_shared<CardNode>(slot, boost::make_shared<FakeCard>(), nullptr);
        slot->addChild(cardNode);
        std::thread request([&] { slot->getAPDUChannel(true); });
        std::thread removal([&] { slot->removeChild(cardNode); });
        request.join();
        removal.join();
        slot.reset();
    }
    EXPECT_EQ(terminal->open, 0);
}

TEST(NodeTypes, ChannelOutlivesItsSlotNode)
{
    Tree tree;
    auto channel = tree.slot->getAPDUChannel(true);
    tree.slot.reset();
    tree.cardNode.reset();
    tree.appletNode.reset();
    EXPECT_EQ(tree.terminal->open, 1);
    EXPECT_NO_THROW(*channel << card::Apdu(bytes("00A4040000")));
    channel.reset();
    EXPECT_EQ(tree.terminal->open, 0);
}

TEST(NodeTypes, AppletWithAnAttachedAidIsLeftOut)
{
    Tree tree;
    const std::vector<std::pair<std::string, bool>> table{
        {"A000000001", false},  // same bytes and length
        {"A00000000100", true}, // longer
        {"A0000000", true},     // shorter prefix
        {"A000000002", true},   // other last byte
    };
    std::size_t expected = 1;
    for (const auto &row : table) {
        auto node = boost::make_shared<AppletNode>(tree.cardNode, boost::make_shared<FakeApplet>(row.first), nullptr);
        tree.cardNode->addAppletNode(node);
        if (row.second)
            ++expected;
        EXPECT_EQ(tree.cardNode->getChildren().size(), expected) << row.first;
        EXPECT_EQ(tree.cardNode->getChildren().back() == node, row.second) << row.first;
    }
    // Application nodes under the card do not count as applets.
    tree.cardNode->addChild(boost::make_shared<ApplicationNode>(
        tree.cardNode, boost::make_shared<FakeCardApplication>(std::string("\xA0\x00\x00\x00\x09", 5)), nullptr));
    auto node = boost::make_shared<AppletNode>(tree.cardNode, boost::make_shared<FakeApplet>("A000000009"), nullptr);
    tree.cardNode->addAppletNode(node);
    EXPECT_EQ(tree.cardNode->getChildren().back(), node);
}

TEST(NodeTypes, SupportedAlgorithms)
{
    Tree tree;
    auto application =
        boost::make_shared<ApplicationNode>(tree.cardNode, boost::make_shared<FakeCardApplication>(), nullptr);
    EXPECT_EQ(frameworkCode([&] { tree.slot->getSupportedAlgorithms(); }), 2);
    EXPECT_EQ(frameworkCode([&] { tree.appletNode->getSupportedAlgorithms(); }), 2);
    EXPECT_EQ(tree.cardNode->getSupportedAlgorithms(), std::vector<std::string>{"card-algorithm"});
    EXPECT_EQ(application->getSupportedAlgorithms(), std::vector<std::string>{"application-algorithm"});
}

TEST(NodeTypes, AppletNodeHasNoCapabilitiesAndKeepsItsApplet)
{
    Tree tree;
    auto channel = scriptedChannel();
    EXPECT_EQ(tree.appletNode->getObjectCapabilities(channel.get()), nullptr);
    EXPECT_EQ(tree.appletNode->getApplet(), tree.applet);
    EXPECT_EQ(tree.cardNode->getCard(), tree.card);
    EXPECT_EQ(tree.slot->getTerminal(), tree.terminal);
    EXPECT_EQ(tree.slot->getSlotNumber(), 1u);
}

TEST(NodeTypes, FindAncestorNode)
{
    Tree tree;
    auto application =
        boost::make_shared<ApplicationNode>(tree.appletNode, boost::make_shared<FakeCardApplication>(), nullptr);
    tree.appletNode->addChild(application);
    EXPECT_EQ(findAncestorNode<ApplicationNode>(application), application);
    EXPECT_EQ(findAncestorNode<AppletNode>(application), tree.appletNode);
    EXPECT_EQ(findAncestorNode<CardNode>(application), tree.cardNode);
    EXPECT_EQ(findAncestorNode<SlotNode>(application), tree.slot);
    EXPECT_EQ(findAncestorNode<AppletNode>(tree.cardNode), nullptr);
    EXPECT_EQ(findAncestorNode<SlotNode>(boost::shared_ptr<INode>()), nullptr);
}

// The plug-in outlives the object that its library made.
TEST(NodeTypes, PluginIsReleasedAfterItsObject)
{
    struct Order {
        std::vector<std::string> events;
    };
    auto order = std::make_shared<Order>();
    struct TrackedApplet : FakeApplet {
        std::shared_ptr<Order> order;
        ~TrackedApplet() override { order->events.push_back("applet"); }
    };
    auto applet = boost::make_shared<TrackedApplet>();
    applet->order = order;
    boost::shared_ptr<plugin::IPlugin> plugin(static_cast<plugin::IPlugin *>(nullptr),
                                              [order](plugin::IPlugin *) { order->events.push_back("plugin"); });
    Tree tree;
    {
        auto node = boost::make_shared<AppletNode>(tree.cardNode, applet, plugin);
        applet.reset();
        plugin.reset();
    }
    EXPECT_EQ(order->events, (std::vector<std::string>{"applet", "plugin"}));
}

TEST(NodeTypes, UninitializedApplicationStandIn)
{
    Tree tree;
    auto application = boost::make_shared<iso24727::application::UninitializedApplication>(nullptr, tree.appletNode);
    auto channel = scriptedChannel();
    EXPECT_EQ(application->getName(), std::string("\xA0\x00\x00\x00\x01", 5));
    application->reselect(*channel);
    EXPECT_EQ(tree.applet->selects, 1);
    auto info = application->getInfo(*channel);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->getVersion(), 0);
    EXPECT_FALSE(info->getSerialNumber());
    EXPECT_EQ(info->getManufacturer(), std::string("Applet Maker"));
    EXPECT_FALSE(info->getFlags());
    EXPECT_FALSE(info->getAlgorithms());
    EXPECT_FALSE(info->getIssuerId());
    EXPECT_FALSE(info->getHolderId());
    EXPECT_FALSE(info->getPreferredLanguage());
    EXPECT_EQ(info->getName(), std::string("Uninitialized Applet"));
    EXPECT_EQ(info->getLabel(), std::string("UninitializedApplet"));
    tree.cardNode->removeChild(tree.appletNode);
    tree.appletNode.reset();
    // The name was taken when the application was made.
    EXPECT_EQ(application->getName(), std::string("\xA0\x00\x00\x00\x01", 5));
    EXPECT_EQ(frameworkCode([&] { application->getInfo(*channel); }), 20);
}
