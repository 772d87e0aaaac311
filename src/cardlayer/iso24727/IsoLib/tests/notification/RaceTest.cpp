// Many threads at once: meant for the ThreadSanitizer tree as much as for the
// checks below.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "Trees.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/event/EventBus.h"
#include "iso24727/management/connection/CardApplicationConnectionManager.h"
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

// Stands in as the card state observer that createConnection takes. The handlers are empty because
// the test looks only at handles and detachment.
class QuietObserver : public iso24727::management::ICardStateObserver
{
public:
    void cardContentChanged(card::IChannel &, const boost::shared_ptr<INode> &) override {}
    void nodeRemoved(card::IChannel &, const boost::shared_ptr<INode> &) override {}
    void applicationChanged(card::IChannel &, const boost::shared_ptr<INode> &) override {}
    void cardEmptied(card::IChannel &, const boost::shared_ptr<INode> &) override {}
    void applicationsAdded(card::IChannel &, const boost::shared_ptr<INode> &) override {}
};

// Every future must end within the limit.
template <typename T> bool allEnd(std::vector<std::future<T>> &futures, std::chrono::seconds limit)
{
    // One deadline serves all futures, so the whole wait is bounded by the limit and not by the
    // limit times their number. The futures are only waited for; fetching results is left to the
    // caller.
    const auto end = std::chrono::steady_clock::now() + limit;
    for (auto &future : futures)
        if (future.wait_until(end) != std::future_status::ready)
            return false;
    return true;
}

} // namespace

TEST(ConnectionRaces, EventsFromSeveralThreadsWhileClientsWaitReadAndClose)
{
    CardTree tree;
    auto pool = boost::make_shared<HandlePool>();
    auto manager = boost::make_shared<NotificationConnectionManager>(pool);
    auto bus = boost::make_shared<EventBus>();
    bus->addObserver(manager);
    tree.first->addObserver(bus);

    std::atomic<bool> stop{false};
    std::vector<std::future<void>> producers;
    for (int p = 0; p < 3; ++p) {
        // p is copied because the loop goes on changing it; the rest is shared by reference and
        // must outlive the threads.
        producers.push_back(std::async(std::launch::async, [&, p] {
            while (!stop) {
                // Producer 0 raises object modifications through the application; producers 1 and
                // 2 raise node events of kind 0 and 1 directly on the bus.
                if (p == 0)
                    raiseObjectModification(*tree.first, 0, 0, tree.firstNode->getPath(), "PIN");
                else
                    bus->notify(nodeEvent(p - 1, tree.cardNode));
                // Paced, so the queues of slow readers stay short.
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        }));
    }

    // Each client registers, reads a while (with and without a time-out)
    // and closes; a second thread of the client waits on the same handle
    // without limit and must be ended by the close.
    std::vector<std::future<int>> clients;
    // Odd clients register on the empty path and even ones on the slot path. Both are prefixes of
    // every event path raised here, so no client runs dry.
    for (unsigned long client = 1; client <= 6; ++client) {
        clients.push_back(std::async(std::launch::async, [&, client] {
            const unsigned long handle =
                manager->createConnection(client, client % 2 ? "" : tree.slot->getPath(), {tree.firstNode});
            auto connection =
                boost::dynamic_pointer_cast<NotificationConnection>(manager->getConnection(client, handle));
            auto waiter = std::async(std::launch::async, [connection] {
                NotificationEntry entry;
                // Takes entries from the same queue as the reading loop below, so the two share
                // the events between them. Only the interruption ends it.
                do {
                    connection->getNextEvent(0, entry);
                } while (entry.code != NOTIFY_INTERRUPTED);
                return entry.code;
            });
            int read = 0;
            NotificationEntry entry;
            for (int i = 0; i < 200; ++i) {
                // Odd rounds wait without limit and return only because the producers are still
                // raising events.
                connection->getNextEvent(i % 2 ? 0 : 2, entry);
                if (entry.code != NOTIFY_TIME_OUT && entry.code != NOTIFY_INTERRUPTED)
                    ++read;
            }
            // Must come before the wait below: the close is what ends the waiter.
            manager->closeConnection(client, handle);
            if (waiter.wait_for(std::chrono::seconds(20)) != std::future_status::ready)
                return -1;
            return waiter.get() == NOTIFY_INTERRUPTED ? read : -2;
        }));
    }
    ASSERT_TRUE(allEnd(clients, std::chrono::seconds(60)));
    // Set only after the clients have ended, since their unlimited reads depend on running
    // producers.
    stop = true;
    ASSERT_TRUE(allEnd(producers, std::chrono::seconds(20)));
    // A client returns its number of entries read, or a negative value if its waiter did not end
    // as it should; zero fails too.
    for (auto &client : clients)
        EXPECT_GT(client.get(), 0);
}

TEST(ConnectionRaces, DetachmentRacesLookUpAndClose)
{
    CardTree tree;
    // Lives on another reader, so its connections must survive the removal of the first tree's
    // card.
    CardTree other("localhost\\Reader B");
    auto pool = boost::make_shared<HandlePool>();
    auto manager = boost::make_shared<CardApplicationConnectionManager>(pool);
    auto bus = boost::make_shared<EventBus>();
    bus->addObserver(manager);
    auto observer = boost::make_shared<QuietObserver>();

    // The same tree serves every round, because the event only announces a removal and changes
    // nothing in the tree itself.
    for (int round = 0; round < 20; ++round) {
        // Three handles in a row for each client, starting at (client - 1) * 3: client 2 owns 3, 4
        // and 5, for the first, the second and the other reader's application.
        std::vector<unsigned long> handles;
        for (unsigned long client = 1; client <= 4; ++client)
            for (const auto &node : {tree.firstNode, tree.secondNode, other.firstNode})
                handles.push_back(manager->createConnection(
                    client, observer, node, client % 2 ? iso24727::ownChannel : iso24727::sharedChannel));

        // Holds all threads back until everything is set up, so that the removal really overlaps
        // with the look-ups.
        std::atomic<bool> go{false};
        auto remover = std::async(std::launch::async, [&] {
            while (!go)
                std::this_thread::yield();
            bus->notify(nodeEvent(1, tree.cardNode));
        });
        std::vector<std::future<void>> users;
        for (unsigned long client = 1; client <= 4; ++client) {
            users.push_back(std::async(std::launch::async, [&, client] {
                while (!go)
                    std::this_thread::yield();
                const std::size_t base = (client - 1) * 3;
                // The result is not checked here: for the first two handles it depends on whether
                // the removal has already passed.
                for (int i = 0; i < 50; ++i)
                    for (std::size_t k = 0; k < 3; ++k)
                        manager->getConnection(client, handles[base + k]);
                // The connection on the first application is closed while
                // the removal may be detaching it.
                manager->closeConnection(client, handles[base]);
            }));
        }
        go = true;
        ASSERT_TRUE(allEnd(users, std::chrono::seconds(30)));
        // The removal must be complete before the checks below, which expect its effect.
        ASSERT_EQ(remover.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        for (unsigned long client = 1; client <= 4; ++client) {
            const std::size_t base = (client - 1) * 3;
            // A detached handle stays known and yields an empty pointer, whereas a closed one is
            // refused. The handle at base was closed by its user thread and is left out here.
            EXPECT_FALSE(manager->getConnection(client, handles[base + 1]));
            EXPECT_TRUE(manager->getConnection(client, handles[base + 2]));
            // Detachment does not release a handle, so the detached one is closed like the live
            // one before the next round.
            manager->closeConnection(client, handles[base + 1]);
            manager->closeConnection(client, handles[base + 2]);
        }
    }
}
