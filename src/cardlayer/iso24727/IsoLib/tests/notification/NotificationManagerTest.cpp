/*
 * Runs a NotificationConnectionManager behind an EventBus and checks which entries reach each
 * client's connection. A test builds a Framework, registers connections with createConnection,
 * raises events on the bus or on a fake application that the bus observes, and empties the
 * connections with drain to compare (code, path) pairs in order. A connection is found by client
 * and handle together, so the tests keep both. The later tests cover the end of a connection, by
 * closing or by the end of its client, and events that carry no node.
 */
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "Trees.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/event/EventBus.h"
#include "iso24727/management/connection/NotificationConnectionManager.h"

using namespace iso24727::management::connection;
using namespace iso24727::management::node;
using iso24727::NotificationEntry;
using iso24727::event::EventBus;
using notifytest::CardTree;
using notifytest::nodeEvent;
using notifytest::raiseObjectModification;

namespace
{

// The constructor body runs after the member initialisers below, so bus and manager both exist
// when the manager is added as an observer.
struct Framework {
    Framework() { bus->addObserver(manager); }

    // Must stay above the manager: members are initialised in declaration order, and the manager
    // is built from this pool.
    boost::shared_ptr<HandlePool> pool = boost::make_shared<HandlePool>();
    boost::shared_ptr<NotificationConnectionManager> manager = boost::make_shared<NotificationConnectionManager>(pool);
    boost::shared_ptr<EventBus> bus = boost::make_shared<EventBus>();

    // The manager hands out a general connection pointer; the cast yields null if the handle
    // stands for another kind of connection or an empty one, and the callers dereference the
    // result without a check.
    boost::shared_ptr<NotificationConnection> connection(unsigned long client, unsigned long handle) const
    {
        return boost::dynamic_pointer_cast<NotificationConnection>(manager->getConnection(client, handle));
    }
};

// Everything the connection holds now, as (code, path) pairs.
std::vector<std::pair<int, std::string>> drain(NotificationConnection &connection)
{
    std::vector<std::pair<int, std::string>> entries;
    NotificationEntry entry;
    for (;;) {
        // A time-out of 1 keeps the drain short once the queue is empty; 0 would wait without
        // limit.
        const bool more = connection.getNextEvent(1, entry);
        // The time-out marks an empty queue and is not recorded, so a connection with nothing to
        // report drains to an empty list.
        if (entry.code == NOTIFY_TIME_OUT)
            break;
        entries.emplace_back(entry.code, entry.path);
        // A closed connection reports its interruption again on later calls, so the loop has to
        // end here. The interruption has been recorded by then, which is why a drain after a close
        // ends with code 7 and an empty path.
        if (!more && entry.code == NOTIFY_INTERRUPTED)
            break;
    }
    return entries;
}

using Entries = std::vector<std::pair<int, std::string>>;

// Returns the code of a FrameworkException, or -1 if the call came back normally. An exception of
// another type passes through to the test.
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

TEST(NotificationManager, NewConnectionFirstReportsTheGivenNodesInOrder)
{
    Framework framework;
    CardTree reader1("localhost\\Reader 1");
    // A slot without a card has no children, so it adds just its own entry, with code 1.
    auto emptySlot = boost::make_shared<SlotNode>(boost::make_shared<nodestest::NodeTerminal>("other\\Reader"), 2);
    // Given in this order, whatever the registered path; each expanded to
    // its subtree when read.
    const unsigned long handle =
        framework.manager->createConnection(7, "\\\\nowhere", {emptySlot, reader1.secondNode, reader1.cardNode});
    // The card node expands to itself (3) and its two applications (5), so the second application
    // comes twice: once as given and once from the card's subtree. Duplicates are kept.
    EXPECT_EQ(drain(*framework.connection(7, handle)), (Entries{{1, emptySlot->getPath()},
                                                                {5, reader1.secondNode->getPath()},
                                                                {3, reader1.cardNode->getPath()},
                                                                {5, reader1.firstNode->getPath()},
                                                                {5, reader1.secondNode->getPath()}}));
    // Nothing more arrives for a path that names no node.
    framework.bus->notify(nodeEvent(1, reader1.slot));
    EXPECT_EQ(drain(*framework.connection(7, handle)), Entries{});
}

TEST(NotificationManager, RoutingIsAPlainPrefixTest)
{
    Framework framework;
    CardTree reader1("localhost\\Reader 1");
    CardTree reader10("localhost\\Reader 10");
    CardTree readerB("localhost\\Reader B");
    const std::string slot1 = reader1.slot->getPath();

    struct Row {
        const char *name;
        std::string path;
        Entries expected;
    };
    // An event reaches a row if the row's path is a prefix of the event's path. The application
    // row therefore misses the card removals, whose paths are shorter than its own. The last row
    // needs its explicit length of 12: built from the plain literal, the string would end at the
    // NUL and leave a prefix that matches every reader here.
    const std::vector<Row> table{
        {"everything",
         "",
         {{4, reader1.cardNode->getPath()},
          {4, reader10.cardNode->getPath()},
          {4, readerB.cardNode->getPath()},
          {9, reader1.firstNode->getPath()}}},
        {"slot path", slot1, {{4, reader1.cardNode->getPath()}, {9, reader1.firstNode->getPath()}}},
        {"reader name, and the reader whose name extends it",
         "\\\\localhost\\Reader 1",
         {{4, reader1.cardNode->getPath()}, {4, reader10.cardNode->getPath()}, {9, reader1.firstNode->getPath()}}},
        {"prefix ending inside an element",
         "\\\\localhost\\Rea",
         {{4, reader1.cardNode->getPath()},
          {4, reader10.cardNode->getPath()},
          {4, readerB.cardNode->getPath()},
          {9, reader1.firstNode->getPath()}}},
        {"application path: its own changes only", reader1.firstNode->getPath(), {{9, reader1.firstNode->getPath()}}},
        {"case matters", "\\\\LOCALHOST", {}},
        {"longer than any path", slot1 + std::string(65536, 'x'), {}},
        {"embedded NUL", slot1 + std::string(1, '\0'), {}},
        {"a path with a NUL inside", std::string("\\\\local\0host", 12), {}},
    };
    // Row i belongs to client 100 + i and to handles[i]; the check at the end relies on the same
    // numbering.
    std::vector<unsigned long> handles;
    for (std::size_t i = 0; i < table.size(); ++i)
        handles.push_back(framework.manager->createConnection(100 + i, table[i].path, {}));

    // Only the card nodes, so each removal gives one entry.
    for (CardTree *tree : {&reader1, &reader10, &readerB}) {
        // The nodes are only unlinked from the card and still give the paths that the table was
        // filled with.
        tree->cardNode->removeChild(tree->firstNode);
        tree->cardNode->removeChild(tree->secondNode);
        framework.bus->notify(nodeEvent(1, tree->cardNode));
    }
    // Raised before the bus observes the application: reaches nobody.
    raiseObjectModification(*reader1.first, 0, 0, reader1.firstNode->getPath(), "PIN");
    // Just the second raise passes through the bus, so a matching row holds a single 9; two would
    // mean that the first one had arrived as well.
    reader1.first->addObserver(framework.bus);
    raiseObjectModification(*reader1.first, 0, 0, reader1.firstNode->getPath(), "PIN");

    for (std::size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(drain(*framework.connection(100 + i, handles[i])), table[i].expected) << table[i].name;
}

TEST(NotificationManager, ObjectModificationsTravelFromTheApplicationsObservable)
{
    Framework framework;
    CardTree tree;
    // Object events go from the application to the bus and on to the manager, so each application
    // needs the bus as its observer.
    tree.first->addObserver(framework.bus);
    tree.second->addObserver(framework.bus);
    const std::string first = tree.firstNode->getPath();
    const std::string second = tree.secondNode->getPath();
    const unsigned long all = framework.manager->createConnection(1, "", {});
    const unsigned long one = framework.manager->createConnection(2, first, {});

    raiseObjectModification(*tree.first, 0, 0, first, "PIN");     // createDID
    raiseObjectModification(*tree.second, 2, 2, second, "EF\\A"); // writeDSIContents
    raiseObjectModification(*tree.first, 3, 3, first);            // clearApplication
    raiseObjectModification(*tree.first, 2, 0, first, "PIN");     // failed authenticate

    // The code follows the object type, not the modification: type 0 gives 9, type 2 gives 10 and
    // type 3 gives 8. The pairs (0, 0) and (2, 0) therefore both come out as 9.
    EXPECT_EQ(drain(*framework.connection(1, all)), (Entries{{9, first}, {10, second}, {8, first}, {9, first}}));
    EXPECT_EQ(drain(*framework.connection(2, one)), (Entries{{9, first}, {8, first}, {9, first}}));
}

TEST(NotificationManager, OneSharedEventObjectForEveryReceiver)
{
    Framework framework;
    CardTree tree;
    const unsigned long a = framework.manager->createConnection(1, tree.slot->getPath(), {});
    const unsigned long b = framework.manager->createConnection(2, tree.slot->getPath(), {});
    const unsigned long c = framework.manager->createConnection(3, "", {});
    // Taken after the tree is built, so that the references held inside the tree are already
    // counted.
    const long before = tree.cardNode.use_count();
    framework.bus->notify(nodeEvent(0, tree.cardNode));
    // Three receivers, one queued object holding the node.
    EXPECT_EQ(tree.cardNode.use_count(), before + 1);
    // The queued card node is expanded on reading into the card and its two applications, hence
    // three entries for each client.
    for (auto [client, handle] : {std::pair<unsigned long, unsigned long>{1, a}, {2, b}, {3, c}})
        EXPECT_EQ(drain(*framework.connection(client, handle)).size(), 3u) << client;
    // Once the last receiver has read the event, the queued object and its reference to the node
    // are gone.
    EXPECT_EQ(tree.cardNode.use_count(), before);
}

TEST(NotificationManager, ClosingInterruptsTheWaiterAndAClosedConnectionMayStillBeFed)
{
    Framework framework;
    CardTree tree;
    const unsigned long handle = framework.manager->createConnection(5, "", {});
    const boost::shared_ptr<NotificationConnection> held = framework.connection(5, handle);
    // The lambda keeps its own shared pointer, so the connection outlives its removal from the
    // manager while the thread still waits on it.
    auto waiter = std::async(std::launch::async, [held] {
        NotificationEntry entry;
        held->getNextEvent(0, entry);
        return entry;
    });
    // No nodes were given and no event was raised, so a wait with time-out 0 must still be
    // pending.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    framework.manager->closeConnection(5, handle);
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    const NotificationEntry entry = waiter.get();
    EXPECT_EQ(entry.code, NOTIFY_INTERRUPTED);
    EXPECT_EQ(entry.path, "");
    // The two calls refuse the dead handle with different codes: looking it up gives
    // API_INVALID_HANDLE, closing it again gives API_INCORRECT_PARAMETER.
    EXPECT_EQ(frameworkCode([&] { framework.manager->getConnection(5, handle); }), API_INVALID_HANDLE);
    EXPECT_EQ(frameworkCode([&] { framework.manager->closeConnection(5, handle); }), API_INCORRECT_PARAMETER);

    // Fed after the close, as a delivery that copied the map before it may
    // do: harmless, and the holder still sees the interruption afterwards.
    held->pushEvent(boost::make_shared<NotificationConnectionEvent<iso24727::event::NodeManagerEvent>>(
        iso24727::event::NodeManagerEvent(1, tree.firstNode)));
    // Queued entries come out before the interruption: first the removed application with code 6,
    // then the 7 on which drain stops.
    EXPECT_EQ(drain(*held), (Entries{{6, tree.firstNode->getPath()}, {7, ""}}));
}

TEST(NotificationManager, EndOfAClientInterruptsItsWaiters)
{
    Framework framework;
    const unsigned long handle = framework.manager->createConnection(9, "", {});
    const boost::shared_ptr<NotificationConnection> held = framework.connection(9, handle);
    // The number must be that of the client that registered above.
    framework.bus->notify(iso24727::event::FrameworkEvent(iso24727::event::ClientApplicationTerminationEvent(9)));
    NotificationEntry entry;
    // Returns at once although 0 means no limit, since the connection is already interrupted.
    EXPECT_FALSE(held->getNextEvent(0, entry));
    EXPECT_EQ(entry.code, NOTIFY_INTERRUPTED);
    EXPECT_EQ(frameworkCode([&] { framework.manager->getConnection(9, handle); }), API_INVALID_HANDLE);
}

TEST(NotificationManager, EventsWithoutANodeAreIgnored)
{
    Framework framework;
    const unsigned long handle = framework.manager->createConnection(1, "", {});
    // Both kinds are raised on a connection that matches every path, so an empty drain can only
    // come from the missing node.
    framework.bus->notify(nodeEvent(0, nullptr));
    framework.bus->notify(nodeEvent(1, nullptr));
    EXPECT_EQ(drain(*framework.connection(1, handle)), Entries{});
}
