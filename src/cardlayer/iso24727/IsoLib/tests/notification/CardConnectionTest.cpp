/*
 * Builds connections to card applications on fake node trees and checks the handles, channels and
 * detaching that CardApplicationConnectionManager gives them. Framework joins that manager and the
 * notification manager to one handle pool and one event bus. A test connects a client to an
 * application node, looks the connection up by client and handle, and raises node events on the
 * bus to see which connections lose their node. Failures are compared as framework codes, which
 * frameworkCode takes from the thrown exception.
 */
#include <climits>

#include <gtest/gtest.h>

#include "Trees.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/event/EventBus.h"
#include "iso24727/management/connection/CardApplicationChannel.h"
#include "iso24727/management/connection/CardApplicationConnection.h"
#include "iso24727/management/connection/CardApplicationConnectionManager.h"
#include "iso24727/management/connection/NotificationConnectionManager.h"

using namespace iso24727::management::connection;
using namespace iso24727::management::node;
using iso24727::ConnectionShareability;
using iso24727::event::EventBus;
using notifytest::CardTree;
using notifytest::nodeEvent;

namespace
{

// createConnection takes an observer. The tests judge the managers by handles, channels and codes,
// so the callbacks have nothing to do.
class QuietObserver : public iso24727::management::ICardStateObserver
{
public:
    void cardContentChanged(card::IChannel &, const boost::shared_ptr<INode> &) override {}
    void nodeRemoved(card::IChannel &, const boost::shared_ptr<INode> &) override {}
    void applicationChanged(card::IChannel &, const boost::shared_ptr<INode> &) override {}
    void cardEmptied(card::IChannel &, const boost::shared_ptr<INode> &) override {}
    void applicationsAdded(card::IChannel &, const boost::shared_ptr<INode> &) override {}
};

// Counts the draws, so a test sees whether a handle was issued.
struct CountingSource {
    // The increment comes first, so the draws run 1, 2, 3 and zero is not offered at the start.
    // The counter sits behind a shared pointer because the source is copied into the framework: a
    // copy kept by the test still sees the draws made there.
    std::uint32_t operator()() { return ++*draws; }
    std::shared_ptr<std::uint32_t> draws = std::make_shared<std::uint32_t>(0);
};

// Both managers draw from the same pool and listen on the same bus, so a test can raise an event
// with bus->notify and then ask either manager for its state.
struct Framework {
    explicit Framework(HandlePool::DrawSource source = CountingSource())
        : pool(boost::make_shared<HandlePool>(std::move(source)))
    {
        bus->addObserver(notifications);
        bus->addObserver(connections);
    }

    unsigned long connect(unsigned long client, const boost::shared_ptr<ApplicationNode> &node,
                          ConnectionShareability shareability = iso24727::ownChannel)
    {
        return connections->createConnection(client, observer, node, shareability);
    }

    // Gives null for a detached connection, whose handle is still known. A handle the manager does
    // not know for this client makes getConnection throw instead.
    boost::shared_ptr<CardApplicationConnection> connection(unsigned long client, unsigned long handle) const
    {
        return boost::dynamic_pointer_cast<CardApplicationConnection>(connections->getConnection(client, handle));
    }

    // The handle must stand for a live connection, as the result of the lookup is dereferenced at
    // once.
    boost::shared_ptr<CardApplicationChannel> channel(unsigned long client, unsigned long handle) const
    {
        return boost::dynamic_pointer_cast<CardApplicationChannel>(connection(client, handle)->getChannel());
    }

    // Declared before the managers because members are initialized in declaration order and both
    // default initializers below pass the pool on.
    boost::shared_ptr<HandlePool> pool;
    boost::shared_ptr<NotificationConnectionManager> notifications =
        boost::make_shared<NotificationConnectionManager>(pool);
    boost::shared_ptr<CardApplicationConnectionManager> connections =
        boost::make_shared<CardApplicationConnectionManager>(pool);
    boost::shared_ptr<EventBus> bus = boost::make_shared<EventBus>();
    boost::shared_ptr<QuietObserver> observer = boost::make_shared<QuietObserver>();
};

// Turns a thrown framework code into a value to compare; -1 means the call returned normally.
// Exceptions of other types pass through and fail the test.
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

TEST(CardConnection, ConnectionStandsOnTheCardAndSlotAboveItsApplication)
{
    // The third argument gives the tree an applet with an application on it. The card and slot are
    // then further up than the direct parent, and the connection has to climb past the applet to
    // find them.
    CardTree tree("localhost\\Reader A", 1, true);
    Framework framework;
    const unsigned long handle = framework.connect(3, tree.onAppletNode);
    const auto connection = framework.connection(3, handle);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->getApplication(), tree.onApplet);
    const auto channel = framework.channel(3, handle);
    ASSERT_TRUE(channel);
    EXPECT_EQ(channel->getCard(), tree.card);
    // The slot's shared APDU channel: commands reach the card through it.
    EXPECT_EQ(channel->getAPDUChannel(), tree.slot->getAPDUChannel(true));
    // Sends a SELECT by name through the channel and expects the ISO 7816 success status, which
    // shows that the channel is usable and not merely set.
    EXPECT_EQ((*channel->getAPDUChannel() << card::Apdu(0x00, 0xA4, 0x04, 0x00, qv::Buffer::fromHex("A000"))).getSW(),
              0x9000);
}

TEST(CardConnection, ChannelsByShareability)
{
    CardTree tree;
    CardTree other("localhost\\Reader B");
    Framework framework;
    const auto s0 = iso24727::ownChannel;
    const auto s1 = iso24727::sharedChannel;

    // The second connection joins the first one's channel when the client is the same, both ask
    // for the shared mode and both applications are on the same card. The table breaks one of
    // these conditions at a time.
    struct Row {
        const char *name;
        unsigned long firstClient;
        ConnectionShareability firstMode;
        unsigned long secondClient;
        ConnectionShareability secondMode;
        bool otherCard;
        bool shared;
    };
    // Each row uses client numbers of its own. The connections stay open through the loop, so a
    // repeated client could pick up a shared channel left by an earlier row.
    const std::vector<Row> table{
        {"own, own", 1, s0, 1, s0, false, false},
        {"shared, shared", 2, s1, 2, s1, false, true},
        {"shared, own", 3, s1, 3, s0, false, false},
        {"own, shared", 4, s0, 4, s1, false, false},
        {"two clients, shared", 5, s1, 6, s1, false, false},
        {"shared on another card", 7, s1, 7, s1, true, false},
    };
    for (const auto &row : table) {
        const unsigned long a = framework.connect(row.firstClient, tree.firstNode, row.firstMode);
        // Without otherCard the second connection goes to a different application of the same
        // card, so sharing is shown to depend on the card and not on the application node.
        const unsigned long b =
            framework.connect(row.secondClient, row.otherCard ? other.firstNode : tree.secondNode, row.secondMode);
        const auto first = framework.channel(row.firstClient, a);
        const auto second = framework.channel(row.secondClient, b);
        // Compares the pointers: shared means the very same channel object, not an equal one.
        EXPECT_EQ(first == second, row.shared) << row.name;
        EXPECT_EQ(second->getCard(), row.otherCard ? other.card : tree.card) << row.name;
    }
    // The live shared channel of client 7 stays its shared one.
    const unsigned long again = framework.connect(7, tree.secondNode, s1);
    // Client 7 now has shared channels on two cards. The request must find the one for the card of
    // the named node, not simply the latest.
    EXPECT_EQ(framework.channel(7, again)->getCard(), tree.card);
    // Handles are drawn in ascending order here: the first is the one on tree.
    const auto held = framework.connections->getConnections(7);
    // The connections on tree and on other from the last row, and the one just made. The last row
    // drew 11 and 12 and this one 13, which puts the connection on tree at index 0.
    ASSERT_EQ(held.size(), 3u);
    EXPECT_EQ(boost::dynamic_pointer_cast<CardApplicationConnection>(held[0])->getChannel(),
              framework.connection(7, again)->getChannel());
}

TEST(CardConnection, SharedChannelLivesWhileAConnectionHoldsIt)
{
    CardTree tree;
    Framework framework;
    const unsigned long a = framework.connect(1, tree.firstNode, iso24727::sharedChannel);
    const unsigned long b = framework.connect(1, tree.secondNode, iso24727::sharedChannel);
    // A weak pointer, so that the test does not itself keep the channel alive. The strong pointers
    // returned by channel() and lock() in these checks are temporaries that end with their
    // statement.
    boost::weak_ptr<CardApplicationChannel> before = framework.channel(1, a);
    EXPECT_EQ(before.lock(), framework.channel(1, b));
    framework.connections->closeConnection(1, a);
    // Connection b still holds the channel, so closing a must not end it for both.
    EXPECT_FALSE(before.expired());
    framework.connections->closeConnection(1, b);
    EXPECT_TRUE(before.expired());
    // The expired entry is replaced by a new channel.
    const unsigned long c = framework.connect(1, tree.firstNode, iso24727::sharedChannel);
    const unsigned long d = framework.connect(1, tree.secondNode, iso24727::sharedChannel);
    // Rules out null first, since two null channels would also pass the equality check that
    // follows.
    EXPECT_TRUE(framework.channel(1, c));
    EXPECT_EQ(framework.channel(1, c), framework.channel(1, d));
}

TEST(CardConnection, UnknownShareabilityIsRefusedWithoutAHandle)
{
    // Kept outside the framework so that the shared counter can be read after a copy has been
    // handed over.
    CountingSource source;
    CardTree tree;
    Framework framework(source);
    // Values that name neither mode, on both sides of the valid ones and at the limits of int.
    for (int value : {2, -1, 1000, INT_MIN, INT_MAX}) {
        EXPECT_EQ(
            frameworkCode([&] { framework.connect(4, tree.firstNode, static_cast<ConnectionShareability>(value)); }),
            API_NOT_IMPLEMENTED)
            << value;
    }
    // No draw at all shows that the mode is checked before a handle is taken from the pool, so a
    // refused call leaves nothing to give back.
    EXPECT_EQ(*source.draws, 0u);
    // The refused calls leave no record of client 4 either: asking for its connections throws
    // rather than giving an empty list.
    EXPECT_EQ(frameworkCode([&] { framework.connections->getConnections(4); }), API_INVALID_HANDLE);
}

TEST(CardConnection, HandlesComeFromThePoolSharedWithNotifications)
{
    // The source offers 5 twice: the second manager is given the next value.
    std::vector<std::uint32_t> draws{5, 5, 7};
    // The lambda below refers to draws and next, so both are declared before the framework that
    // calls it. The use of at() makes a draw beyond the third throw.
    std::size_t next = 0;
    CardTree tree;
    Framework framework([&] { return draws.at(next++); });
    EXPECT_EQ(framework.notifications->createConnection(1, "", {}), 5u);
    // The second draw is 5 again, which the notification connection still holds, so the pool draws
    // once more and gets 7.
    EXPECT_EQ(framework.connect(1, tree.firstNode), 7u);
    // Each manager knows only its own handles.
    EXPECT_EQ(frameworkCode([&] { framework.connections->getConnection(1, 5); }), API_INVALID_HANDLE);
    EXPECT_EQ(frameworkCode([&] { framework.notifications->getConnection(1, 7); }), API_INVALID_HANDLE);
}

TEST(CardConnection, RemovalDetachesEveryConnectionBelowTheRemovedNode)
{
    struct Row {
        const char *name;
        bool removeSlot;
    };
    // Trees and framework are built anew for each row, because the removal and the closing below
    // use them up.
    for (const Row row : {Row{"card removed", false}, Row{"slot removed", true}}) {
        CardTree tree("localhost\\Reader A", 1, true);
        CardTree untouched("localhost\\Reader B");
        Framework framework;
        struct Held {
            unsigned long client;
            unsigned long handle;
            bool detached;
        };
        // Mixes clients and both modes, so detaching is seen to go by node alone. The application
        // on the applet is the one whose outcome differs: it goes with the slot but outlasts the
        // removal of the card node. The one on Reader B stays in both rows.
        std::vector<Held> held{
            {1, framework.connect(1, tree.firstNode), true},
            {1, framework.connect(1, tree.secondNode, iso24727::sharedChannel), true},
            {2, framework.connect(2, tree.secondNode), true},
            {2, framework.connect(2, tree.onAppletNode, iso24727::sharedChannel), row.removeSlot},
            {2, framework.connect(2, untouched.firstNode), false},
        };
        if (row.removeSlot) {
            // Kind 1 reports a removal and kind 0 an addition. Naming only the slot must reach the
            // applications under the card and those under its applet.
            framework.bus->notify(nodeEvent(1, tree.slot));
        } else {
            // The card node's children: the two applications, the applet
            // stays.
            tree.cardNode->removeChild(tree.appletNode);
            framework.bus->notify(nodeEvent(1, tree.cardNode));
            // Put back only after notify, which walks the children as they are at that moment.
            tree.cardNode->addAppletNode(tree.appletNode);
        }
        // A detached connection reads as null without an exception, so the client can tell a lost
        // card from a handle it never had.
        for (const auto &h : held)
            EXPECT_EQ(!framework.connections->getConnection(h.client, h.handle), h.detached)
                << row.name << " " << h.client << "/" << h.handle;
        // A detached handle closes normally, and only once.
        for (const auto &h : held) {
            // Covers detached and live handles alike: detaching leaves the handle registered until
            // the client closes it. The second close then fails with a different code from the one
            // a lookup of an unknown handle gives.
            EXPECT_NO_THROW(framework.connections->closeConnection(h.client, h.handle)) << row.name;
            EXPECT_EQ(frameworkCode([&] { framework.connections->closeConnection(h.client, h.handle); }),
                      API_INCORRECT_PARAMETER);
        }
    }
}

TEST(CardConnection, AddedNodesAndOtherLeavesChangeNothing)
{
    CardTree tree;
    Framework framework;
    const unsigned long handle = framework.connect(1, tree.firstNode);
    // Has no card below it, so its removal names no application and the open connection must stay.
    auto emptySlot = boost::make_shared<SlotNode>(tree.terminal, 2);
    framework.bus->notify(nodeEvent(0, tree.slot));
    framework.bus->notify(nodeEvent(0, tree.firstNode));
    framework.bus->notify(nodeEvent(1, emptySlot));
    // An event may arrive without a node; the manager has to take it without failing and leave the
    // connection as it is.
    framework.bus->notify(nodeEvent(1, nullptr));
    EXPECT_TRUE(framework.connections->getConnection(1, handle));
}

TEST(CardConnection, ConnectionWhoseNodeIsGoneIsDetachedOnTheNextRemoval)
{
    CardTree tree;
    CardTree other("localhost\\Reader B");
    Framework framework;
    // A third application made here, so that the test can drop every owner of the node later on.
    auto third = boost::make_shared<ApplicationNode>(
        tree.cardNode, boost::make_shared<nodestest::FakeCardApplication>(std::string("\x03", 1)), nullptr);
    tree.cardNode->addChild(third);
    const unsigned long orphan = framework.connect(1, third);
    const unsigned long kept = framework.connect(1, other.firstNode);
    const unsigned long named = framework.connect(2, other.secondNode);

    // The parent's child list and the local pointer are both owners, and both must let go before
    // the node is destroyed. The connection does not keep it alive.
    tree.cardNode->removeChild(third);
    third.reset();
    // Until a removal event comes, the connection is still listed, but asking it for its
    // application fails.
    EXPECT_EQ(frameworkCode([&] { framework.connection(1, orphan)->getApplication(); }), API_COMMUNICATION_FAILURE);
    // The walk goes on past the orphan to the connection the event names.
    other.cardNode->removeChild(other.secondNode);
    // The event is about the other reader, yet the orphan is detached along with the named
    // connection. The sibling under the same card, kept, is neither and stays.
    framework.bus->notify(nodeEvent(1, other.secondNode));
    EXPECT_FALSE(framework.connections->getConnection(1, orphan));
    EXPECT_TRUE(framework.connections->getConnection(1, kept));
    EXPECT_FALSE(framework.connections->getConnection(2, named));
}

TEST(CardConnection, ConnectionNeedsACardAndASlotAbove)
{
    CardTree tree;
    Framework framework;
    // An application node without a parent has no card or slot to reach. That is reported as a
    // communication failure, while a null node counts as a wrong parameter.
    auto loose = boost::make_shared<ApplicationNode>(nullptr, tree.first, nullptr);
    EXPECT_EQ(frameworkCode([&] { framework.connect(1, loose); }), API_COMMUNICATION_FAILURE);
    EXPECT_EQ(frameworkCode([&] { framework.connect(1, nullptr); }), API_INCORRECT_PARAMETER);
}
