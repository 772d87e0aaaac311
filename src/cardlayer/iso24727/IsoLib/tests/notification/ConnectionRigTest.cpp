// A card pulled out of a rig reader while a client holds a connection to one
// of its applications: the node manager over pcscplug and pcscd, with the
// node manager's detection test plug-ins naming the card and its
// applications.
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include "card/Apdu.h"
#include "card/Response.h"
#include "iso24727/management/connection/CardApplicationChannel.h"
#include "iso24727/management/connection/CardApplicationConnection.h"
#include "iso24727/management/connection/CardApplicationConnectionManager.h"
#include "iso24727/management/connection/NotificationConnectionManager.h"
#include "iso24727/management/node/ApplicationNode.h"
#include "iso24727/management/node/NodeManager.h"
#include "qvtest/Rig.h"

#include "../dids/DidRig.h"

namespace
{

namespace fs = boost::filesystem;
using namespace iso24727::management::connection;
using namespace iso24727::management::node;
using iso24727::NotificationEntry;
using iso24727::event::EventBus;

const std::string kSlot = "\\\\localhost\\" + qvtest::rigReaderName(0) + "\\1";

qvtest::RigResult rig(const std::string &arguments)
{
    return qvtest::rig(arguments, true);
}

class ConnectionRigTest : public ::testing::Test, protected didrig::ManagerRig
{
protected:
    static void TearDownTestSuite() { leaveDefaultCard(); }
    void SetUp() override
    {
        // A card that has the application A1 and a master file.
        script_ = scriptDir_.path() + "/card.txt";
        std::ofstream(script_) << "ATR 3B 02 14 50\n"
                                  "00 A4 04 00 01 A1 : 90 00\n"
                                  "00 A4 00 00 02 3F 00 : 6F 03 84 01 AA 90 00\n";
        ASSERT_EQ(startManager("card=A1\n", "scripted:" + script_), "");
    }
    void TearDown() override { stopManager(); }
    int insert() { return rig("rig-card.sh' --reader 0 insert scripted:" + script_); }
    // The application A1 of the card in reader 0, once detected.
    boost::shared_ptr<ApplicationNode> application()
    {
        for (int i = 0; i < 200; ++i) {
            for (const auto &leaf : manager_->getRepository()->find(LeafNodeSpecification())) {
                const std::string &path = leaf->getPath();
                if (path.compare(0, kSlot.size(), kSlot) == 0 && path.size() > 3 &&
                    path.compare(path.size() - 3, 3, "\\A1") == 0)
                    return boost::dynamic_pointer_cast<ApplicationNode>(leaf);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return nullptr;
    }

    // Reads the registration until an entry of that code arrives.
    bool waitForCode(NotificationConnection &watch, NotifyEvent code)
    {
        NotificationEntry entry;
        do {
            watch.getNextEvent(15000, entry);
        } while (entry.code != code && entry.code != NOTIFY_TIME_OUT);
        return entry.code == code;
    }

    std::uint16_t select(unsigned long client, unsigned long handle)
    {
        const auto connection =
            boost::dynamic_pointer_cast<CardApplicationConnection>(connections_->getConnection(client, handle));
        const auto channel = boost::dynamic_pointer_cast<CardApplicationChannel>(connection->getChannel());
        // SELECT of the master file.
        return (*channel->getAPDUChannel() << card::Apdu(0x00, 0xA4, 0x00, 0x00, qv::Buffer::fromHex("3F00"))).getSW();
    }

    qvtest::TempDir scriptDir_;
    std::string script_;
};

TEST_F(ConnectionRigTest, PulledCardDetachesTheConnectionAndAReinsertedOneServesANewConnection)
{
    const auto node = application();
    ASSERT_TRUE(node);
    const unsigned long watchHandle = notifications_->createConnection(1, kSlot, {});
    const auto watch =
        boost::dynamic_pointer_cast<NotificationConnection>(notifications_->getConnection(1, watchHandle));

    const unsigned long handle =
        connections_->createConnection(7, manager_->getCardStateObserver(), node, iso24727::sharedChannel);
    EXPECT_EQ(select(7, handle), 0x9000);

    ASSERT_EQ(rig("rig-card.sh' --reader 0 remove"), 0);
    ASSERT_TRUE(waitForCode(*watch, NOTIFY_CARD_REMOVED));
    // The notification manager hears of the removal just before the
    // connection manager does.
    for (int i = 0; i < 100 && connections_->getConnection(7, handle); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(connections_->getConnection(7, handle));
    EXPECT_NO_THROW(connections_->closeConnection(7, handle));

    ASSERT_EQ(insert(), 0);
    ASSERT_TRUE(waitForCode(*watch, NOTIFY_APPLICATION_ADDED));
    const auto again = application();
    ASSERT_TRUE(again);
    EXPECT_NE(again, node);
    const unsigned long fresh =
        connections_->createConnection(7, manager_->getCardStateObserver(), again, iso24727::sharedChannel);
    EXPECT_EQ(select(7, fresh), 0x9000);
    connections_->closeConnection(7, fresh);
}

} // namespace
