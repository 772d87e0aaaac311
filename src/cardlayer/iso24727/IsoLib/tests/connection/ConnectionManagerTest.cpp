/*
 * Tests how ConnectionManager files connections under a client and a handle, and when it gives
 * them up again: by a close, by a client's termination event or by its own destruction.
 * TestManager makes adding and detaching callable, and scriptedPool fixes the handles so that a
 * test can name them. Actions passed to add() record the moment a connection leaves, and the
 * shared HandlePool is asked whether the handle is still in use at that point. The last test runs
 * look-ups, closes, removals and adds against each other on four threads.
 */
#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <boost/thread/latch.hpp>
#include <deque>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/management/connection/ConnectionManager.h"

namespace
{

using namespace iso24727::management::connection;
using iso24727::FrameworkException;
using iso24727::event::ClientApplicationTerminationEvent;
using iso24727::event::FrameworkEvent;

// Carries a number by which idOf() can tell which connection came back from the manager.
class FakeConnection : public IConnection
{
public:
    explicit FakeConnection(int id_) : id(id_) {}
    const int id;
};

// Records what happens when a connection leaves its manager.
struct Record {
    std::function<void(const boost::shared_ptr<IConnection> &)> run;
    void operator()(const boost::shared_ptr<IConnection> &connection) const { run(connection); }
};

// Opens addConnection() and the manager's connection maps to the tests; the manager's behaviour is
// not overridden.
class TestManager : public ConnectionManager
{
public:
    explicit TestManager(const boost::shared_ptr<HandlePool> &pool) : ConnectionManager(pool) {}
    ~TestManager() override = default;

    template <typename A>
    unsigned long add(unsigned long client, const boost::shared_ptr<IConnection> &connection, const A &action)
    {
        return addConnection(client, connection, action);
    }
    unsigned long add(unsigned long client, const boost::shared_ptr<IConnection> &connection)
    {
        return addConnection(client, connection, DoNothing());
    }
    void detach(unsigned long client, unsigned long handle)
    {
        // The maps are copied but their entries are pointers, so the detach reaches the very entry
        // the manager holds. An unknown client or handle ends in std::out_of_range from at(), not
        // in a FrameworkException, and the casts cut keys to 32 bits, so pass only small keys that
        // exist.
        copyConnections().at(static_cast<std::uint32_t>(client)).at(static_cast<std::uint32_t>(handle))->detach();
    }
};

// A pool that issues the given values in order. The deque sits behind a shared_ptr because
// std::function may copy the lambda, and all copies must consume the same script. Supply at least
// one value per draw: front() on an empty deque is undefined.
boost::shared_ptr<HandlePool> scriptedPool(std::deque<std::uint32_t> values)
{
    auto script = std::make_shared<std::deque<std::uint32_t>>(std::move(values));
    return boost::make_shared<HandlePool>([script] {
        const std::uint32_t value = script->front();
        script->pop_front();
        return value;
    });
}

// The code of the FrameworkException raised by the call, or -1 if it returns normally. Other
// exception types pass through and fail the test.
int codeOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const FrameworkException &e) {
        return e.code;
    }
    return -1;
}

// Gives 0 both for a null pointer and for a connection of another type, so tests that check an id
// number their connections from 1.
int idOf(const boost::shared_ptr<IConnection> &connection)
{
    auto fake = boost::dynamic_pointer_cast<FakeConnection>(connection);
    return fake ? fake->id : 0;
}

// Two to the power of 32. Cut down to 32 bits, wide + 40 becomes 40, so a manager that narrowed
// its keys unchecked would find an existing connection instead of refusing.
const unsigned long wide = 0x100000000ul;

TEST(ConnectionManager, LookUpsAndClosesOfUnknownKeys)
{
    // The four adds below take 40, 30, 20 and 10 in this order.
    auto pool = scriptedPool({40, 30, 20, 10, 50});
    TestManager manager(pool);
    // Handles come in descending order; listings are by ascending handle.
    EXPECT_EQ(manager.add(100, boost::make_shared<FakeConnection>(1)), 40ul);
    EXPECT_EQ(manager.add(100, boost::make_shared<FakeConnection>(2)), 30ul);
    EXPECT_EQ(manager.add(200, boost::make_shared<FakeConnection>(3)), 20ul);
    EXPECT_EQ(manager.add(300, boost::make_shared<FakeConnection>(4)), 10ul);
    // Leaves client 300 known but without connections, which the rows on the closed handle and the
    // second close need.
    manager.closeConnection(300, 10);

    // The code depends on the operation and not on what is wrong with the key: look-ups and
    // listings answer API_INVALID_HANDLE, closes and adds API_INCORRECT_PARAMETER. Handle 40
    // exists, but only under client 100, so asking for it as client 200 fails like an unknown
    // handle.
    const struct {
        const char *what;
        std::function<void()> call;
        int code;
    } table[] = {
        {"unknown client", [&] { manager.getConnection(999, 40); }, API_INVALID_HANDLE},
        {"unknown handle", [&] { manager.getConnection(100, 77); }, API_INVALID_HANDLE},
        {"another client's handle", [&] { manager.getConnection(200, 40); }, API_INVALID_HANDLE},
        {"closed handle", [&] { manager.getConnection(300, 10); }, API_INVALID_HANDLE},
        {"handle above 32 bits", [&] { manager.getConnection(100, wide + 40); }, API_INVALID_HANDLE},
        {"client above 32 bits", [&] { manager.getConnection(wide + 100, 40); }, API_INVALID_HANDLE},
        {"list of unknown client", [&] { manager.getConnections(999); }, API_INVALID_HANDLE},
        {"list of client above 32 bits", [&] { manager.getConnections(wide + 100); }, API_INVALID_HANDLE},
        {"close unknown handle", [&] { manager.closeConnection(100, 77); }, API_INCORRECT_PARAMETER},
        {"close another client's handle", [&] { manager.closeConnection(200, 40); }, API_INCORRECT_PARAMETER},
        {"second close", [&] { manager.closeConnection(300, 10); }, API_INCORRECT_PARAMETER},
        {"close of unknown client", [&] { manager.closeConnection(999, 40); }, API_INCORRECT_PARAMETER},
        {"close handle above 32 bits", [&] { manager.closeConnection(100, wide + 40); }, API_INCORRECT_PARAMETER},
        {"close client above 32 bits", [&] { manager.closeConnection(wide + 100, 40); }, API_INCORRECT_PARAMETER},
        {"add for client above 32 bits", [&] { manager.add(wide + 100, boost::make_shared<FakeConnection>(9)); },
         API_INCORRECT_PARAMETER},
    };
    for (const auto &row : table)
        EXPECT_EQ(codeOf(row.call), row.code) << row.what;

    // Nothing above changed the manager.
    EXPECT_EQ(idOf(manager.getConnection(100, 40)), 1);
    EXPECT_EQ(idOf(manager.getConnection(100, 30)), 2);
    EXPECT_EQ(idOf(manager.getConnection(200, 20)), 3);
    const auto listed = manager.getConnections(100);
    ASSERT_EQ(listed.size(), 2u);
    // Handle 30 sorts before 40, so the connection added second is listed first.
    EXPECT_EQ(idOf(listed[0]), 2);
    EXPECT_EQ(idOf(listed[1]), 1);
    // The client whose last connection was closed keeps an empty map.
    EXPECT_TRUE(manager.getConnections(300).empty());
    // Several refused closes above named handle 40 under a wrong client or with high bits set;
    // none of them may have returned it to the pool. The one valid close returned 10.
    EXPECT_TRUE(pool->isInUse(40));
    EXPECT_FALSE(pool->isInUse(10));
}

// Detaching takes the connection out of its entry but leaves the entry and its handle in place.
// Look-ups then succeed with a null pointer instead of raising, and the action waits for the
// close, where it receives null as well.
TEST(ConnectionManager, DetachedConnectionAnswersEmptyUntilClosed)
{
    auto pool = scriptedPool({5, 6});
    TestManager manager(pool);
    int actions = 0;
    manager.add(1, boost::make_shared<FakeConnection>(1), Record{[&](const boost::shared_ptr<IConnection> &c) {
                    ++actions;
                    EXPECT_FALSE(c);
                }});
    manager.add(1, boost::make_shared<FakeConnection>(2));
    manager.detach(1, 5);
    EXPECT_FALSE(manager.getConnection(1, 5));
    const auto listed = manager.getConnections(1);
    ASSERT_EQ(listed.size(), 2u);
    // Handle 5 keeps its place ahead of 6, so callers that walk a listing have to expect null
    // elements.
    EXPECT_FALSE(listed[0]);
    EXPECT_EQ(idOf(listed[1]), 2);
    EXPECT_TRUE(pool->isInUse(5));
    EXPECT_EQ(actions, 0);
    manager.closeConnection(1, 5);
    EXPECT_EQ(actions, 1);
    EXPECT_FALSE(pool->isInUse(5));
}

// The action runs while the proxy still holds the connection and its handle,
// outside the manager's lock: it may call back into the manager.
TEST(ConnectionManager, OnDestroyRunsFirstAndMayCallBack)
{
    auto pool = scriptedPool({7, 8, 9});
    TestManager manager(pool);
    std::vector<std::string> journal;
    // The handle is captured by value because the parameter is gone when the action runs. The rest
    // is captured by reference, and `journal` is destroyed before `manager`, so no connection with
    // such an action may be left when the test ends.
    auto makeAction = [&](unsigned long handle) {
        return Record{[&, handle](const boost::shared_ptr<IConnection> &c) {
            // Stays -1 if the client is unknown, which tells that case from a known client with 0
            // connections.
            long listed = -1;
            try {
                listed = static_cast<long>(manager.getConnections(1).size());
            } catch (const FrameworkException &) {
                // The client is gone already.
            }
            // Written before the nested close below, so the outer action's entry comes first in
            // the journal.
            journal.push_back("action " + std::to_string(idOf(c)) + " in use " + std::to_string(pool->isInUse(handle)) +
                              " listed " + std::to_string(listed));
            // Closing another connection from inside an action.
            if (handle == 7)
                manager.closeConnection(1, 8);
        }};
    };
    // The local shared_ptr ends with the block, which leaves the manager as the only owner. The
    // weak pointer then shows whether closing really lets the connection go.
    boost::weak_ptr<IConnection> watch;
    {
        auto connection = boost::make_shared<FakeConnection>(1);
        watch = connection;
        EXPECT_EQ(manager.add(1, connection, makeAction(7)), 7ul);
    }
    manager.add(1, boost::make_shared<FakeConnection>(2), makeAction(8));
    manager.add(1, boost::make_shared<FakeConnection>(3), makeAction(9));
    manager.closeConnection(1, 7);
    EXPECT_TRUE(watch.expired());
    // Entry 7 is already out of the map when its action runs, so 8 and 9 are listed: 2. That
    // action closes 8, whose own action then sees only 9: 1. Both handles are still in use at that
    // time and are free only after the closes return.
    EXPECT_EQ(journal, (std::vector<std::string>{"action 1 in use 1 listed 2", "action 2 in use 1 listed 1"}));
    EXPECT_FALSE(pool->isInUse(7));
    EXPECT_FALSE(pool->isInUse(8));

    // The termination event through the observer's dispatch.
    journal.clear();
    manager.handle(FrameworkEvent(ClientApplicationTerminationEvent(1)));
    // The whole client is taken out before its actions run, so the listing raises and -1 is
    // recorded, not 0.
    EXPECT_EQ(journal, (std::vector<std::string>{"action 3 in use 1 listed -1"}));
    EXPECT_FALSE(pool->isInUse(9));
    EXPECT_EQ(codeOf([&] { manager.getConnection(1, 9); }), API_INVALID_HANDLE);
    // Unlike a client whose last connection was closed, a terminated client is unknown afterwards
    // and cannot be listed.
    EXPECT_EQ(codeOf([&] { manager.getConnections(1); }), API_INVALID_HANDLE);
    // A client without connections is no error.
    manager.handle(FrameworkEvent(ClientApplicationTerminationEvent(1)));
    manager.handle(FrameworkEvent(ClientApplicationTerminationEvent(12345)));
}

// One termination event has to run the action of each of client 10's five connections and free
// their handles. Afterwards they answer like handles that never existed, while client 11 is
// untouched.
TEST(ConnectionManager, RemovedClientLosesEveryHandleAndOthersKeepTheirs)
{
    auto pool = boost::make_shared<HandlePool>();
    TestManager manager(pool);
    std::vector<unsigned long> gone;
    int actions = 0;
    for (int i = 0; i < 5; ++i)
        gone.push_back(manager.add(10, boost::make_shared<FakeConnection>(i),
                                   Record{[&](const boost::shared_ptr<IConnection> &) { ++actions; }}));
    const unsigned long kept = manager.add(11, boost::make_shared<FakeConnection>(99));
    manager.handle(FrameworkEvent(ClientApplicationTerminationEvent(10)));
    EXPECT_EQ(actions, 5);
    for (unsigned long handle : gone) {
        EXPECT_EQ(codeOf([&] { manager.getConnection(10, handle); }), API_INVALID_HANDLE);
        EXPECT_EQ(codeOf([&] { manager.closeConnection(10, handle); }), API_INCORRECT_PARAMETER);
        EXPECT_FALSE(pool->isInUse(handle));
    }
    EXPECT_EQ(idOf(manager.getConnection(11, kept)), 99);
}

// Both managers use the same client numbers 1 to 3, so only the common pool keeps their handles
// apart.
TEST(ConnectionManager, OnePoolServesTwoManagersAndDestructionReturnsEveryHandle)
{
    auto pool = boost::make_shared<HandlePool>();
    std::vector<unsigned long> handles;
    int actions = 0;
    {
        // The inner block destroys both managers while the pool, the handle list and the counter
        // live on. The actions write to `actions` during that destruction, so it has to be
        // declared outside.
        TestManager first(pool);
        TestManager second(pool);
        for (int i = 0; i < 50; ++i) {
            const Record count{[&](const boost::shared_ptr<IConnection> &) { ++actions; }};
            handles.push_back(first.add(1 + i % 3, boost::make_shared<FakeConnection>(i), count));
            handles.push_back(second.add(1 + i % 3, boost::make_shared<FakeConnection>(i), count));
        }
        // std::unique only finds equal neighbours, hence the sort. It returns the end iterator
        // exactly when there was no duplicate.
        std::sort(handles.begin(), handles.end());
        EXPECT_EQ(std::unique(handles.begin(), handles.end()), handles.end());
        for (unsigned long handle : handles)
            EXPECT_TRUE(pool->isInUse(handle));
    }
    // Nothing was closed by hand: 2 managers with 50 connections each give 100 actions, all run by
    // the destructors.
    EXPECT_EQ(actions, 100);
    for (unsigned long handle : handles)
        EXPECT_FALSE(pool->isInUse(handle));
}

// interrupt() is not part of IConnection, so it can be reached only through the concrete type
// named as the template argument.
struct Waiter : IConnection {
    int interrupts = 0;
    void interrupt() { ++interrupts; }
};

TEST(ConnectionManager, InterruptWaiterWakesOnlyItsKindOfConnection)
{
    auto waiter = boost::make_shared<Waiter>();
    InterruptWaiter action;
    action.operator()<Waiter>(waiter);
    // A connection of another type and a null pointer must both be passed over without an error;
    // the count stays at 1.
    action.operator()<Waiter>(boost::make_shared<FakeConnection>(1));
    action.operator()<Waiter>(boost::shared_ptr<IConnection>());
    EXPECT_EQ(waiter->interrupts, 1);
}

// Look-ups, closes and client removals from several threads on one manager.
TEST(ConnectionManager, LookUpCloseAndRemoveRace)
{
    auto pool = boost::make_shared<HandlePool>();
    TestManager manager(pool);
    // Client 0 is only closed, client 2 only removed, client 1 both at once, and client 3 only
    // grows. The final counts rest on this split.
    const int clients = 4;
    const int perClient = 200;
    // Filled before the threads start and only read afterwards, so it needs no lock.
    std::vector<std::vector<unsigned long>> handles(clients);
    std::atomic<int> actions(0);
    for (int c = 0; c < clients; ++c) {
        for (int i = 0; i < perClient; ++i)
            handles[c].push_back(manager.add(c, boost::make_shared<FakeConnection>(i),
                                             Record{[&](const boost::shared_ptr<IConnection> &) { ++actions; }}));
    }
    // Must equal the number of threads started below; with a higher count they would all wait
    // forever.
    boost::latch go(4);
    std::vector<std::thread> threads;
    // An entry may vanish between any two calls, so a look-up may fail, but only with
    // API_INVALID_HANDLE.
    threads.emplace_back([&] { // reader
        go.count_down_and_wait();
        for (int round = 0; round < 5; ++round) {
            for (int c = 0; c < clients; ++c) {
                for (unsigned long handle : handles[c]) {
                    try {
                        manager.getConnection(c, handle);
                        manager.getConnections(c);
                    } catch (const FrameworkException &e) {
                        EXPECT_EQ(e.code, API_INVALID_HANDLE);
                    }
                }
            }
        }
    });
    threads.emplace_back([&] { // closer of clients 0 and 1
        go.count_down_and_wait();
        for (int c = 0; c < 2; ++c) {
            for (unsigned long handle : handles[c]) {
                try {
                    // For client 1 the removal may have been faster. A close that comes too late
                    // is told API_INCORRECT_PARAMETER, as for any unknown handle.
                    manager.closeConnection(c, handle);
                } catch (const FrameworkException &e) {
                    EXPECT_EQ(e.code, API_INCORRECT_PARAMETER);
                }
            }
        }
    });
    threads.emplace_back([&] { // removes clients 1 and 2
        go.count_down_and_wait();
        // Client 2 goes first while the other thread works through client 0, then both turn to
        // client 1.
        manager.handle(FrameworkEvent(ClientApplicationTerminationEvent(2)));
        manager.handle(FrameworkEvent(ClientApplicationTerminationEvent(1)));
    });
    threads.emplace_back([&] { // adds to client 3
        go.count_down_and_wait();
        for (int i = 0; i < 100; ++i)
            manager.add(3, boost::make_shared<FakeConnection>(1000 + i));
    });
    for (auto &thread : threads)
        thread.join();
    // 3 times 200 gives 600: each connection of clients 0 to 2 ran its action exactly once, even
    // where close and removal competed for it. Client 3 still holds its connections, so its
    // actions have not run.
    EXPECT_EQ(actions.load(), 3 * perClient);
    for (int c = 0; c < 3; ++c) {
        for (unsigned long handle : handles[c])
            EXPECT_FALSE(pool->isInUse(handle));
    }
    // The 200 connections from the start and the 100 added during the race.
    EXPECT_EQ(manager.getConnections(3).size(), static_cast<std::size_t>(perClient + 100));
}

} // namespace
