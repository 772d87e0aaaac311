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
#include "iso24727/management/plugin/PluginRepository.h"
#include "qvtest/Rig.h"

namespace
{

namespace fs = boost::filesystem;
using namespace iso24727::management::connection;
using namespace iso24727::management::node;
using iso24727::NotificationEntry;
using iso24727::event::EventBus;
using iso24727::management::plugin::IPluginRepository;
using iso24727::management::plugin::PluginRepository;

const qvtest::Environment &g_environment = qvtest::environment();
const std::string kSlot = "\\\\localhost\\" + qvtest::rigReaderName(0) + "\\1";

int rig(const std::string &arguments)
{
    return qvtest::rig(arguments, true);
}

class Repositories : public IPluginRepository
{
public:
    std::vector<boost::shared_ptr<::plugin::IPlugin>> getPlugins(const std::string &type) override
    {
        std::vector<boost::shared_ptr<::plugin::IPlugin>> all;
        for (const auto &repository : repositories) {
            const auto some = repository->getPlugins(type);
            all.insert(all.end(), some.begin(), some.end());
        }
        return all;
    }
    std::vector<std::unique_ptr<PluginRepository>> repositories;
};

class ConnectionRigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qvtest::useRigReaders();
        ASSERT_EQ(rig("rig-pcscd.sh' start"), 0);
        rig("rig-card.sh' --reader 0 remove");
        // A card that has the application A1 and a master file.
        script_ = scriptDir_.path() + "/card.txt";
        std::ofstream(script_) << "ATR 3B 02 14 50\n"
                                  "00 A4 04 00 01 A1 : 90 00\n"
                                  "00 A4 00 00 02 3F 00 : 6F 03 84 01 AA 90 00\n";
        ASSERT_EQ(insert(), 0);
        for (const char *name : {"detection_card_b", "detection_application"}) {
            dirs_.emplace_back(new qvtest::TempDir);
            const std::string dir = dirs_.back()->path();
            const std::string type = name == std::string("detection_card_b") ? "card" : "application";
            fs::copy_file(std::string(DETECTION_PLUGIN_DIR) + "/" + name + ".so", dir + "/" + name + ".so");
            std::ofstream(dir + "/" + name + ".plugin")
                << "<qvplugin type=\"" << type << "\" file_name=\"" << name
                << "\" entry_point=\"QueryPlugin\" config_file=\"" << name << ".conf\"/>\n";
        }
        configure("detection_card_b", "answer=Test Card\n");
        configure("detection_application", "card=A1\n");

        bus_ = boost::make_shared<EventBus>();
        std::vector<std::string> directories;
        for (const auto &dir : dirs_)
            directories.push_back(dir->path());
        manager_ = std::make_unique<NodeManager>(bus_, [directories] {
            auto repositories = std::make_unique<Repositories>();
            for (const auto &directory : directories)
                repositories->repositories.emplace_back(new PluginRepository(directory));
            return std::unique_ptr<IPluginRepository>(std::move(repositories));
        });
        manager_->addObserver(bus_);
        auto pool = boost::make_shared<HandlePool>();
        notifications_ = boost::make_shared<NotificationConnectionManager>(pool);
        connections_ = boost::make_shared<CardApplicationConnectionManager>(pool);
        bus_->addObserver(notifications_);
        bus_->addObserver(connections_);
    }
    void TearDown() override
    {
        connections_.reset();
        notifications_.reset();
        manager_.reset();
        ifd::IFDContext::releaseInstance();
        for (const char *name : {"detection_card_b", "detection_application"})
            std::remove((g_environment.userConfigDir() + "/" + name + ".conf").c_str());
        rig("rig-card.sh' --reader 0 insert");
    }
    int insert() { return rig("rig-card.sh' --reader 0 insert scripted:" + script_); }
    void configure(const std::string &name, const std::string &text)
    {
        std::ofstream(g_environment.userConfigDir() + "/" + name + ".conf", std::ios::trunc) << text;
    }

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
    std::vector<std::unique_ptr<qvtest::TempDir>> dirs_;
    boost::shared_ptr<EventBus> bus_;
    std::unique_ptr<NodeManager> manager_;
    boost::shared_ptr<NotificationConnectionManager> notifications_;
    boost::shared_ptr<CardApplicationConnectionManager> connections_;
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
