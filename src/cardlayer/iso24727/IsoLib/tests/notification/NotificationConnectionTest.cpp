/*
 * Checks how a NotificationConnection turns queued events into the entries a client reads.
 * pushEvent queues a node or object event; getNextEvent expands it when it is read, hands out one
 * entry per call and returns whether more is waiting. The tests compare these results as Step
 * values and cover the order of entries, time-outs, interruption and concurrent readers. Calls
 * that may block run in a Waiter on another thread, so that the test can push events or interrupt
 * meanwhile.
 */
#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "Trees.h"
#include "iso24727/management/connection/NotificationConnection.h"

using namespace iso24727::management::connection;
using namespace iso24727::management::node;
using iso24727::NotificationEntry;
using iso24727::event::ApplicationObjectModificationEvent;
using iso24727::event::NodeManagerEvent;
using notifytest::CardTree;

namespace
{

using Clock = std::chrono::steady_clock;

// The outcome of one getNextEvent call. In the tables, codes 1 and 2 are a slot added and removed,
// 3 and 4 a card or applet, 5 and 6 an application. more is the return value, true while further
// entries or events are waiting.
struct Step {
    int code;
    std::string path;
    bool more;
};

// Lets EXPECT_EQ compare single steps and whole vectors of them.
bool operator==(const Step &a, const Step &b)
{
    return a.code == b.code && a.path == b.path && a.more == b.more;
}

// GoogleTest prints through this when a comparison fails, so a wrong sequence shows up readably in
// the log.
std::ostream &operator<<(std::ostream &out, const Step &step)
{
    return out << "{" << step.code << ", \"" << step.path << "\", " << step.more << "}";
}

// Meant for events that are already queued. The time-out is 1 ms because 0 would wait without end:
// if an entry is missing, the result holds a step with code 0 and the comparison fails.
std::vector<Step> read(NotificationConnection &connection, std::size_t count)
{
    std::vector<Step> steps;
    for (std::size_t i = 0; i < count; ++i) {
        NotificationEntry entry;
        const bool more = connection.getNextEvent(1, entry);
        steps.push_back({entry.code, entry.path, more});
    }
    return steps;
}

// Kind 0 is an addition and kind 1 a removal. Only the node is passed; its children are looked up
// when the event is read.
void pushNode(NotificationConnection &connection, int kind, const boost::shared_ptr<INode> &node)
{
    connection.pushEvent(
        boost::make_shared<NotificationConnectionEvent<NodeManagerEvent>>(NodeManagerEvent(kind, node)));
}

// The pair of modification and object type decides the entry code, or that there is no entry. The
// path is handed through to the entry.
void pushModification(NotificationConnection &connection, int modification, int objectType, const std::string &path)
{
    connection.pushEvent(boost::make_shared<NotificationConnectionEvent<ApplicationObjectModificationEvent>>(
        ApplicationObjectModificationEvent(modification, objectType, path, "DID")));
}

long long millisSince(Clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Runs getNextEvent on another thread; the test fails rather than hangs
// when it never returns.
struct Waiter {
    // The async policy starts the call on its own thread at once; a deferred one would not run
    // until get(). The connection is captured by reference and has to outlive the call.
    Waiter(NotificationConnection &connection, unsigned int timeout)
        : result(std::async(std::launch::async, [&connection, timeout] {
              NotificationEntry entry;
              const bool more = connection.getNextEvent(timeout, entry);
              return Step{entry.code, entry.path, more};
          }))
    {
    }
    // Does not take the result, so it can be asked repeatedly, first to show that the call is
    // still waiting and later that it has ended. The result itself can be taken with get() only
    // once.
    bool returnsWithin(std::chrono::milliseconds limit) { return result.wait_for(limit) == std::future_status::ready; }
    std::future<Step> result;
};

} // namespace

TEST(NotificationConnection, NodeEventsBecomeEntrySequences)
{
    CardTree plain;
    const std::string slot = plain.slot->getPath();
    const std::string card = plain.cardNode->getPath();
    const std::string first = plain.firstNode->getPath();
    const std::string second = plain.secondNode->getPath();
    // Has the same slot, card and application paths as plain, so the strings taken from plain
    // serve in the rows of both trees.
    CardTree withApplet("localhost\\Reader A", 1, true);
    const std::string onApplet = withApplet.onAppletNode->getPath();

    struct Row {
        const char *name;
        int kind;
        boost::shared_ptr<INode> node;
        std::vector<Step> expected;
    };
    // Additions run from the parent down and removals are the exact reverse, so a client never
    // hears of an application before its card, or loses a card before its applications. An applet
    // has no code of its own: it is reported as a card, with the path of the card it is on. That
    // is why the card path appears twice in the slot rows.
    const std::vector<Row> table{
        {"card added", 0, plain.cardNode, {{3, card, true}, {5, first, true}, {5, second, false}}},
        {"card removed", 1, plain.cardNode, {{6, second, true}, {6, first, true}, {4, card, false}}},
        {"slot with an applet removed",
         1,
         withApplet.slot,
         {{6, onApplet, true},
          {4, card, true},
          {6, second, true},
          {6, first, true},
          {4, card, true},
          {2, slot, false}}},
        {"slot with an applet added",
         0,
         withApplet.slot,
         {{1, slot, true},
          {3, card, true},
          {5, first, true},
          {5, second, true},
          {3, card, true},
          {5, onApplet, false}}},
        {"lone application removed", 1, plain.firstNode, {{6, first, false}}},
    };
    for (const auto &row : table) {
        NotificationConnection connection("");
        pushNode(connection, row.kind, row.node);
        // Reads as many entries as the row expects. The false in the last step shows that the
        // event gives no more than that.
        EXPECT_EQ(read(connection, row.expected.size()), row.expected) << row.name;
    }
}

TEST(NotificationConnection, AppletSlotRemovalGivesSixFourFourTwo)
{
    // A slot whose card holds only an applet with one application.
    auto terminal = boost::make_shared<nodestest::NodeTerminal>();
    // A constructor receives only the parent, so the links downwards have to be added separately
    // below.
    auto slot = boost::make_shared<SlotNode>(terminal, 1);
    auto cardNode = boost::make_shared<CardNode>(slot, boost::make_shared<nodestest::FakeCard>(), nullptr);
    auto appletNode = boost::make_shared<AppletNode>(cardNode, boost::make_shared<nodestest::FakeApplet>(), nullptr);
    auto application =
        boost::make_shared<ApplicationNode>(appletNode, boost::make_shared<nodestest::FakeCardApplication>(), nullptr);
    slot->addChild(cardNode);
    // Applets are attached by a call of their own, apart from the card's applications; the walk
    // has to visit both.
    cardNode->addAppletNode(appletNode);
    appletNode->addChild(application);

    NotificationConnection connection("");
    pushNode(connection, 1, slot);
    // The application goes first, then the applet under the card's path, then the card itself and
    // last the slot. The two equal steps are thus two different nodes.
    EXPECT_EQ(read(connection, 4), (std::vector<Step>{{6, application->getPath(), true},
                                                      {4, cardNode->getPath(), true},
                                                      {4, cardNode->getPath(), true},
                                                      {2, slot->getPath(), false}}));
}

TEST(NotificationConnection, ChildrenAreReadWhenTheEventIsProcessed)
{
    auto terminal = boost::make_shared<nodestest::NodeTerminal>();
    auto slot = boost::make_shared<SlotNode>(terminal, 1);
    NotificationConnection connection("");
    // The slot is still empty here. Expanding the event at this point would give the slot entry
    // alone.
    pushNode(connection, 0, slot);
    // Filled after the event was raised, before the client asks.
    auto cardNode = boost::make_shared<CardNode>(slot, boost::make_shared<nodestest::FakeCard>(), nullptr);
    auto application =
        boost::make_shared<ApplicationNode>(cardNode, boost::make_shared<nodestest::FakeCardApplication>(), nullptr);
    slot->addChild(cardNode);
    cardNode->addChild(application);
    // All three entries come out because the tree is walked at the first read, after the card and
    // its application were attached.
    EXPECT_EQ(read(connection, 3),
              (std::vector<Step>{
                  {1, slot->getPath(), true}, {3, cardNode->getPath(), true}, {5, application->getPath(), false}}));
}

TEST(NotificationConnection, ObjectModificationCodes)
{
    const std::string path = "\\\\localhost\\Reader A\\1\\3B00\\A001";
    struct Row {
        int modification;
        int objectType;
        int code; // -1: no entry
    };
    // Type 0 gives code 9 and types 1 and 2 give code 10 for the modifications listed, whichever
    // it is. Type 3 gives an entry, code 8, only with modification 3. The other pairs give none.
    const std::vector<Row> table{
        {0, 0, 9}, {1, 0, 9},  {2, 0, 9},  {0, 1, 10}, {0, 2, 10}, {1, 2, 10},  {2, 2, 10},
        {3, 3, 8}, {0, 3, -1}, {1, 3, -1}, {2, 3, -1}, {0, 4, -1}, {3, -1, -1},
    };
    for (const auto &row : table) {
        NotificationConnection connection("");
        pushModification(connection, row.modification, row.objectType, path);
        // An event that gives no entry leaves the wait running: the marker
        // behind it is what comes out then.
        pushModification(connection, 0, 0, "marker");
        // For the pair 0 and 3 the first event yields nothing, and the same call goes on to the
        // marker, after which nothing is left: more is false. For a pair with an entry the marker
        // is still queued, so more is true.
        const std::vector<Step> steps = read(connection, 1);
        if (row.code < 0)
            EXPECT_EQ(steps[0], (Step{9, "marker", false})) << row.modification << "/" << row.objectType;
        else
            EXPECT_EQ(steps[0], (Step{row.code, path, true})) << row.modification << "/" << row.objectType;
    }
}

TEST(NotificationConnection, PendingEntriesAreHandedOutAtOnce)
{
    CardTree tree;
    NotificationConnection connection("");
    pushNode(connection, 0, tree.cardNode);
    NotificationEntry entry;
    // The event gives three entries, one for the card and two for its applications. This call
    // takes the first, and each turn of the loop takes one of the others.
    ASSERT_TRUE(connection.getNextEvent(1, entry));
    // The queue is empty now and two entries are pending: neither time-out
    // makes the call wait.
    for (unsigned int timeout : {0u, 60000u}) {
        Waiter waiter(connection, timeout);
        ASSERT_TRUE(waiter.returnsWithin(std::chrono::seconds(5))) << timeout;
        EXPECT_EQ(waiter.result.get().code, NOTIFY_APPLICATION_ADDED);
    }
}

TEST(NotificationConnection, TimeOutGivesCodeZeroAfterTheTimeOut)
{
    NotificationConnection connection("");
    const Clock::time_point start = Clock::now();
    NotificationEntry entry;
    // Filled beforehand to show that a time-out clears the path and does not leave the caller's
    // old value.
    entry.path = "stale";
    EXPECT_FALSE(connection.getNextEvent(1000, entry));
    const long long elapsed = millisSince(start);
    EXPECT_EQ(entry.code, NOTIFY_TIME_OUT);
    EXPECT_EQ(entry.path, "");
    // The lower limit allows 10 ms for rounding in clock and wait; the upper one leaves room for a
    // loaded machine.
    EXPECT_GE(elapsed, 990);
    EXPECT_LT(elapsed, 3000);
}

TEST(NotificationConnection, EventWithoutEntryKeepsTheWaitForTheRestOfTheTimeOut)
{
    NotificationConnection connection("");
    const Clock::time_point start = Clock::now();
    std::thread raiser([&connection] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // A change of type 3 with modification 2 gives no entry. It wakes the wait after about 100
        // ms, and the call must go back to waiting.
        pushModification(connection, 2, 3, "changed application");
    });
    NotificationEntry entry;
    EXPECT_FALSE(connection.getNextEvent(400, entry));
    const long long elapsed = millisSince(start);
    // Joined before the checks and before the connection goes out of scope, since the thread
    // refers to it.
    raiser.join();
    EXPECT_EQ(entry.code, NOTIFY_TIME_OUT);
    // A call that gave up at the event would return after about 100 ms and miss this limit.
    EXPECT_GE(elapsed, 390);
    EXPECT_LT(elapsed, 2000);
}

TEST(NotificationConnection, TimeOutZeroWaitsForAnEvent)
{
    CardTree tree;
    NotificationConnection connection("");
    // Zero stands for no time limit, not for an immediate return.
    Waiter waiter(connection, 0);
    EXPECT_FALSE(waiter.returnsWithin(std::chrono::milliseconds(200)));
    // An event that gives no entry does not end the wait either.
    pushModification(connection, 0, 3, tree.firstNode->getPath());
    EXPECT_FALSE(waiter.returnsWithin(std::chrono::milliseconds(100)));
    pushNode(connection, 1, tree.firstNode);
    ASSERT_TRUE(waiter.returnsWithin(std::chrono::seconds(5)));
    // The code belongs to the removal, the second event pushed; the first was used up without
    // ending the wait.
    EXPECT_EQ(waiter.result.get(), (Step{6, tree.firstNode->getPath(), false}));
}

TEST(NotificationConnection, InterruptEndsTheWaitAndEveryLaterOne)
{
    for (unsigned int timeout : {0u, 60000u}) {
        NotificationConnection connection("");
        Waiter waiter(connection, timeout);
        EXPECT_FALSE(waiter.returnsWithin(std::chrono::milliseconds(100)));
        connection.interrupt();
        ASSERT_TRUE(waiter.returnsWithin(std::chrono::seconds(5))) << timeout;
        EXPECT_EQ(waiter.result.get(), (Step{7, "", false}));
        // The interruption is lasting: it is not used up by the call it ended, so later calls
        // return code 7 at once, even those that would otherwise wait without limit.
        for (unsigned int later : {0u, 1u, 60000u}) {
            Waiter again(connection, later);
            ASSERT_TRUE(again.returnsWithin(std::chrono::seconds(5))) << later;
            EXPECT_EQ(again.result.get(), (Step{7, "", false}));
        }
    }
}

TEST(NotificationConnection, EventsQueuedBeforeTheInterruptAreStillHandedOut)
{
    CardTree tree;
    NotificationConnection connection("");
    pushNode(connection, 1, tree.firstNode);
    connection.interrupt();
    // Pushed after the interrupt and still delivered: queued events take precedence over code 7.
    pushNode(connection, 1, tree.secondNode);
    // After the first entry more is true because of the second event. After the second it is
    // false, although the next call has code 7 to give: the interruption does not count as a
    // waiting entry.
    EXPECT_EQ(read(connection, 3),
              (std::vector<Step>{
                  {6, tree.firstNode->getPath(), true}, {6, tree.secondNode->getPath(), false}, {7, "", false}}));
}

TEST(NotificationConnection, ConcurrentCallsTakeTurns)
{
    CardTree tree;
    NotificationConnection connection("");
    Waiter one(connection, 0);
    Waiter two(connection, 0);
    EXPECT_FALSE(one.returnsWithin(std::chrono::milliseconds(100)));
    // One event with three entries: each caller gets its own entry.
    pushNode(connection, 0, tree.cardNode);
    ASSERT_TRUE(one.returnsWithin(std::chrono::seconds(5)));
    ASSERT_TRUE(two.returnsWithin(std::chrono::seconds(5)));
    std::vector<Step> got{one.result.get(), two.result.get()};
    // Which thread gets its turn first is not fixed. Sorting by code puts the card, 3, before the
    // application, 5, whichever caller received it.
    std::sort(got.begin(), got.end(), [](const Step &a, const Step &b) { return a.code < b.code; });
    EXPECT_EQ(got[0].code, NOTIFY_CARD_ADDED);
    EXPECT_EQ(got[1].code, NOTIFY_APPLICATION_ADDED);
    EXPECT_EQ(got[1].path, tree.firstNode->getPath());
    // The third entry of the event is left for a later call and comes out in its usual place.
    EXPECT_EQ(read(connection, 1), (std::vector<Step>{{5, tree.secondNode->getPath(), false}}));
}

TEST(NotificationConnection, NodeOfAnotherClassIsWalkedButNotReported)
{
    // A node of no known class, with an application below it.
    class OtherNode : public AbstractNode
    {
    public:
        // Has no parent and so stands at the top of its own small tree.
        OtherNode() : AbstractNode(0, nullptr) {}
        std::unique_ptr<iso24727::IObjectCapabilities> getObjectCapabilities(card::IChannel *) override
        {
            return nullptr;
        }

    protected:
        std::string getPathElement() const override { return "other"; }
    };
    auto other = boost::make_shared<OtherNode>();
    auto application =
        boost::make_shared<ApplicationNode>(other, boost::make_shared<nodestest::FakeCardApplication>(), nullptr);
    other->addChild(application);
    for (int kind : {0, 1}) {
        NotificationConnection connection("");
        pushNode(connection, kind, other);
        // The unknown node gives no entry but its child does, with code 5 for an addition and 6
        // for a removal. more is false, so the node is not reported afterwards either.
        EXPECT_EQ(read(connection, 1), (std::vector<Step>{{kind == 0 ? 5 : 6, application->getPath(), false}}));
    }
}
