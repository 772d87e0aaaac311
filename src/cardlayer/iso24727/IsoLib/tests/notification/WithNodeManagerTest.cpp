// Both connection managers behind the node manager, over the reader layer's
// fake provider and the detection test plug-ins.
#include <fstream>

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include "../manager/ManagerTestSupport.h"
#include "ReaderTestSupport.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/management/connection/CardApplicationConnection.h"
#include "iso24727/management/connection/CardApplicationConnectionManager.h"
#include "iso24727/management/connection/NotificationConnectionManager.h"
#include "iso24727/management/node/ApplicationNode.h"
#include "iso24727/management/node/NodeManager.h"
#include "iso24727/management/node/NodeManagerImpl.h"
#include "iso24727/management/plugin/PluginRepository.h"

namespace
{

namespace fs = boost::filesystem;
using namespace iso24727::management::connection;
using namespace iso24727::management::node;
using iso24727::NotificationEntry;
using iso24727::event::EventBus;
using Entries = std::vector<std::pair<int, std::string>>;

const unsigned long kEmpty = 0x10, kPresent = 0x20;
// Each path extends its parent's, from slot to card to application. The constants must stay in
// this order, as each is built from one defined above it.
const std::string kSlotR = "\\\\localhost\\R\\1";
const std::string kSlotS = "\\\\localhost\\S\\1";
const std::string kCard = kSlotR + "\\3B021450";
const std::string kManagement = kCard + "\\E82881C11702";
const std::string kA1 = kCard + "\\A1";
const std::string kA2 = kCard + "\\A2";

// SetUp prepares readers, configuration and plug-ins but does not start the node manager. A test
// first adds its readers and cards and then calls start(), so that they are in the tree when the
// first registration collects its leaves.
class WithNodeManager : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fake_ = std::make_unique<readertest::Fake>();
        readertest::writeConfig("IFD\n{\n  Provider\n  {\n    fake_reader_provider \"\"\n  }\n"
                                "  ProviderMonitoringInterval 0\n}\n");
        plugins_.install("detection_card_b", "card");
        plugins_.install("detection_application", "application");
        managertest::Plugins::configure("detection_card_b", "answer=Test Card\n");
        // The card's applications come from this line: A1 and A2 here are the last elements of kA1
        // and kA2.
        managertest::Plugins::configure("detection_application", "card=A1,A2\n");
    }
    void TearDown() override
    {
        // The connection managers go first, then the node manager, and only then the reader
        // context on which the node manager works.
        connections_.reset();
        notifications_.reset();
        manager_.reset();
        ifd::IFDContext::releaseInstance();
        readertest::removeConfig();
    }

    // The framework's wiring: the node manager raises on the bus, which
    // feeds both managers over one handle pool.
    void start()
    {
        // Created first, because the node manager takes the bus in its constructor and also gets
        // it as an observer.
        bus_ = boost::make_shared<EventBus>();
        manager_ = std::make_unique<NodeManager>(bus_, plugins_.factory());
        manager_->addObserver(bus_);
        auto pool = boost::make_shared<HandlePool>();
        notifications_ = boost::make_shared<NotificationConnectionManager>(pool);
        connections_ = boost::make_shared<CardApplicationConnectionManager>(pool);
        // Observers are served in the order in which they were added, so clients are notified
        // before card connections are detached. The removal test has to allow for this.
        bus_->addObserver(notifications_);
        bus_->addObserver(connections_);
    }

    // The first arrow only passes through the unique_ptr; the explicit operator call then uses the
    // arrow of the Fake itself, which gives the control interface.
    fake::IControl *fake() { return fake_->operator->(); }

    boost::shared_ptr<INode> node(const std::string &path)
    {
        // Gives null if no node has this path at the moment. After a card change the same path can
        // lead to a different node, so tests look it up again.
        const auto found = manager_->getRepository()->find(PathNodeSpecification(path));
        return found.empty() ? nullptr : found.front();
    }

    // A registration as the facade makes it: every leaf of the tree first.
    unsigned long registerOn(unsigned long client, const std::string &path)
    {
        std::vector<boost::shared_ptr<const INode>> leaves;
        for (const auto &leaf : manager_->getRepository()->find(LeafNodeSpecification()))
            leaves.push_back(leaf);
        return notifications_->createConnection(client, path, leaves);
    }

    // The entries of a registration until `count` arrived or a second of
    // silence.
    Entries read(unsigned long client, unsigned long handle, std::size_t count)
    {
        auto connection =
            boost::dynamic_pointer_cast<NotificationConnection>(notifications_->getConnection(client, handle));
        Entries entries;
        NotificationEntry entry;
        // Stops at the count and leaves further entries queued for the next read, so a count that
        // is too small shifts the results of later reads.
        while (entries.size() < count) {
            connection->getNextEvent(5000, entry);
            if (entry.code == NOTIFY_TIME_OUT)
                break;
            entries.emplace_back(entry.code, entry.path);
        }
        return entries;
    }

    unsigned long connect(unsigned long client, const std::string &path)
    {
        // The path must name an application that is in the tree now; otherwise the cast passes
        // null on as the node.
        return connections_->createConnection(client, manager_->getCardStateObserver(),
                                              boost::dynamic_pointer_cast<ApplicationNode>(node(path)),
                                              iso24727::ownChannel);
    }

    std::unique_ptr<readertest::Fake> fake_;
    managertest::Plugins plugins_;
    boost::shared_ptr<EventBus> bus_;
    std::unique_ptr<NodeManager> manager_;
    boost::shared_ptr<NotificationConnectionManager> notifications_;
    boost::shared_ptr<CardApplicationConnectionManager> connections_;
};

TEST_F(WithNodeManager, RegistrationReportsTheTreeThenItsChanges)
{
    fake()->addReader("R", 1, true, true);
    fake()->addReader("S", 1, true, true);
    // Only R gets a card. The slot of S stays empty and is therefore a leaf itself, reported with
    // code 1.
    fake()->setSlot("R", 1, kPresent);
    start();
    const unsigned long all = registerOn(1, "");
    const unsigned long onS = registerOn(2, kSlotS);
    // The leaves in the repository's order, whatever the registered path.
    const Entries leaves{{5, kManagement}, {5, kA1}, {5, kA2}, {1, kSlotS}};
    EXPECT_EQ(read(1, all, 4), leaves);
    EXPECT_EQ(read(2, onS, 4), leaves);

    fake()->setSlot("R", 1, kEmpty);
    // A removal is reported from the bottom up: the applications (6) in reverse order, then the
    // card (4). The slot remains and has no entry.
    EXPECT_EQ(read(1, all, 4), (Entries{{6, kA2}, {6, kA1}, {6, kManagement}, {4, kCard}}));
    fake()->setSlot("R", 1, kPresent);
    // An insertion runs the other way, with the card (3) before its applications (5). The card
    // appears here but not at registration, where only leaves were given.
    EXPECT_EQ(read(1, all, 4), (Entries{{3, kCard}, {5, kManagement}, {5, kA1}, {5, kA2}}));

    // A change raised on the generic application travels through the bus.
    boost::dynamic_pointer_cast<ApplicationNode>(node(kA1))->getApplication()->notify(
        iso24727::event::ApplicationObjectModificationEvent(2, 2, kA1, "EF\\1"));
    // Object type 2 gives code 10, with the path of the application and not the name of the
    // object.
    EXPECT_EQ(read(1, all, 1), (Entries{{10, kA1}}));
    // Nothing of reader R reached the registration on S.
    NotificationEntry entry;
    boost::dynamic_pointer_cast<NotificationConnection>(notifications_->getConnection(2, onS))
        ->getNextEvent(200, entry);
    // Checked last, when the other registration has already received all the events of R, so a
    // misrouted one would have had time to arrive.
    EXPECT_EQ(entry.code, NOTIFY_TIME_OUT);
}

TEST_F(WithNodeManager, CardRemovalDetachesItsConnectionsAndReinsertionServesNewOnes)
{
    fake()->addReader("R", 1, true, true);
    fake()->setSlot("R", 1, kPresent);
    start();
    const unsigned long watch = registerOn(1, kSlotR);
    // Clears away the leaves reported at registration, so that the next read starts with the
    // removal.
    read(1, watch, 4);
    // Two clients with three connections on one card, to show that the removal detaches every one
    // of them.
    const unsigned long first = connect(7, kA1);
    const unsigned long second = connect(8, kA2);
    const unsigned long management = connect(8, kManagement);
    for (auto [client, handle] : {std::pair<unsigned long, unsigned long>{7, first}, {8, second}, {8, management}})
        EXPECT_TRUE(connections_->getConnection(client, handle));

    fake()->setSlot("R", 1, kEmpty);
    // The bus tells the notification manager first, so the client may see
    // the removal an instant before the connections are detached.
    EXPECT_EQ(read(1, watch, 4).size(), 4u);
    for (auto [client, handle] : {std::pair<unsigned long, unsigned long>{7, first}, {8, second}, {8, management}}) {
        // Polls, because the detachment may still be under way. The captures are written as copies
        // since C++17 lambdas cannot capture structured bindings by name.
        EXPECT_TRUE(readertest::eventually(
            [&, client = client, handle = handle] { return !connections_->getConnection(client, handle); }));
        // The client still owns a detached handle and must be able to close it normally.
        EXPECT_NO_THROW(connections_->closeConnection(client, handle));
    }

    fake()->setSlot("R", 1, kPresent);
    EXPECT_EQ(read(1, watch, 4).size(), 4u);
    // Looks kA1 up again and so connects to the node made for the reinserted card.
    const unsigned long again = connect(7, kA1);
    const auto connection =
        boost::dynamic_pointer_cast<CardApplicationConnection>(connections_->getConnection(7, again));
    // Has to stop the test on failure, because the next line dereferences the pointer.
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->getApplication(), boost::dynamic_pointer_cast<ApplicationNode>(node(kA1))->getApplication());
}

TEST_F(WithNodeManager, AVanishingReaderDetachesAndReportsTheSlot)
{
    fake()->addReader("R", 1, true, true);
    fake()->setSlot("R", 1, kPresent);
    start();
    const unsigned long watch = registerOn(1, "");
    read(1, watch, 3);
    const unsigned long handle = connect(3, kA2);
    fake()->unplug("R", fake::Unplug::ByException);
    // The same bottom-up order as for a removed card, followed by the slot (2), which disappears
    // with its reader.
    EXPECT_EQ(read(1, watch, 5), (Entries{{6, kA2}, {6, kA1}, {6, kManagement}, {4, kCard}, {2, kSlotR}}));
    // The lost reader must detach connections just as a removed card does, again with a short
    // delay allowed.
    EXPECT_TRUE(readertest::eventually([&] { return !connections_->getConnection(3, handle); }));
    EXPECT_NO_THROW(connections_->closeConnection(3, handle));
}

} // namespace
