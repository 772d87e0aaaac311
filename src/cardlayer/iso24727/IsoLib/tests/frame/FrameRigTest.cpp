// The connection frame on the card rig: the node manager over pcscplug and
// pcscd finds a scripted simulator card through its detection test plug-ins;
// the test card application hangs under that card node, and connections are
// made through the real connection manager, channel repository and slot
// channel. Covers a reset by a second PC/SC client, a card pulled during an
// operation, the frame's one APDU, and (under ThreadSanitizer) two clients'
// card-management operations with their node-tree reports while the card is
// reset and the tree is read.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "FrameFakes.h"
#include "card/Apdu.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/management/connection/CardApplicationChannel.h"
#include "iso24727/management/connection/CardApplicationChannelImpl.h"
#include "iso24727/management/connection/CardApplicationConnection.h"
#include "iso24727/management/connection/CardApplicationConnectionManager.h"
#include "iso24727/management/node/ApplicationNode.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/NodeManager.h"
#include "qvtest/HangReport.h"
#include "qvtest/Rig.h"

#include "../dids/DidRig.h"

namespace
{

using namespace std::chrono_literals;
namespace fs = boost::filesystem;
using namespace iso24727::management::connection;
using namespace iso24727::management::node;
using iso24727::event::EventBus;

using ChannelState = iso24727::management::connection::detail::CardApplicationChannelImpl::State;
const std::string kSlot = "\\\\localhost\\" + qvtest::rigReaderName(0) + "\\1";

qvtest::RigResult rig(const std::string &arguments)
{
    return qvtest::rig(arguments, true);
}

// The test card application whose reselection is a SELECT by its AID and
// whose initialisation sends one command.
class RigApplication : public frametest::TestCardApplication
{
public:
    RigApplication(frametest::Recorder &recorder, frametest::Failures &failures)
        : TestCardApplication(recorder, failures)
    {
        allowed = {7, 8, 13};
    }
    bool verifyInInit = false;
    void reselect(card::IChannel &channel) const override
    {
        TestCardApplication::reselect(channel);
        checked(channel << card::Apdu(0x00, 0xA4, 0x04, 0x0C, qv::Buffer::fromHex("A00001")));
    }
    void init(card::IChannel &channel, const qv::Buffer &name, const qv::Buffer &data,
              const std::string &profile) override
    {
        TestCardApplication::init(channel, name, data, profile);
        // The security officer's PIN goes to the card as a VERIFY would carry it.
        if (verifyInInit)
            checked(channel << card::Apdu(0x00, 0x20, 0x00, 0x81, data));
        else
            checked(channel << card::Apdu(0x80, 0xCA, 0x01, 0x01, 0));
    }

private:
    static void checked(const card::Response &answer)
    {
        if (answer.getSW() != 0x9000)
            BOOST_THROW_EXCEPTION(card::CardException());
    }
};

int codeOf(const std::function<void()> &action)
{
    try {
        action();
    } catch (const iso24727::FrameworkException &error) {
        return error.code;
    }
    return 0;
}

class FrameRigTest : public ::testing::Test, protected didrig::ManagerRig
{
protected:
    static void TearDownTestSuite() { leaveDefaultCard(); }
    void SetUp() override
    {
        // The application A1 for the detection plug-in, the test
        // application's AID and the command of its initialisation.
        script_ = scriptDir_.path() + "/card.txt";
        std::ofstream(script_) << "ATR 3B 02 14 50\n"
                                  "00 A4 04 00 01 A1 : 90 00\n"
                                  "00 A4 04 0C 03 A0 00 01 : 90 00\n"
                                  "80 CA 01 01 00 : 01 02 90 00\n"
                                  "00 20 00 81 08 38 36 34 32 30 39 37 35 : 90 00\n";
        ASSERT_EQ(startManager("card=A1\n", "scripted:" + script_), "");
    }
    void TearDown() override
    {
        held_.clear();
        nodes_.clear();
        stopManager();
    }
    int insert() { return rig("rig-card.sh' --reader 0 insert scripted:" + script_); }
    // The card node of reader 0, once its application A1 is detected; not
    // the one given.
    boost::shared_ptr<INode> cardNode(const boost::shared_ptr<INode> &old = nullptr)
    {
        for (int i = 0; i < 300; ++i) {
            for (const auto &leaf : manager_->getRepository()->find(LeafNodeSpecification())) {
                const std::string &path = leaf->getPath();
                if (path.compare(0, kSlot.size(), kSlot) == 0 && path.size() > 3 &&
                    path.compare(path.size() - 3, 3, "\\A1") == 0 && leaf->getParent() != old)
                    return leaf->getParent();
            }
            std::this_thread::sleep_for(50ms);
        }
        return nullptr;
    }

    // A connection of the client to the test application, hung under the
    // card node.
    boost::shared_ptr<CardApplicationConnection> connect(const boost::shared_ptr<INode> &card, unsigned long client,
                                                         iso24727::ConnectionShareability shareability)
    {
        auto node = boost::make_shared<ApplicationNode>(card, application_, nullptr);
        nodes_.push_back(node);
        const unsigned long handle =
            connections_->createConnection(client, manager_->getCardStateObserver(), node, shareability);
        auto connection =
            boost::dynamic_pointer_cast<CardApplicationConnection>(connections_->getConnection(client, handle));
        held_.push_back(connection);
        return connection;
    }

    static CardApplicationChannel &channelOf(const CardApplicationConnection &connection)
    {
        return dynamic_cast<CardApplicationChannel &>(*connection.getChannel());
    }

    frametest::Recorder recorder_;
    frametest::Failures failures_;
    boost::shared_ptr<RigApplication> application_ = boost::make_shared<RigApplication>(recorder_, failures_);
    qvtest::TempDir scriptDir_;
    std::string script_;
    std::vector<boost::shared_ptr<ApplicationNode>> nodes_;
    std::vector<boost::shared_ptr<CardApplicationConnection>> held_;
};

TEST_F(FrameRigTest, TheFrameSendsOneCommandOfItsOwn)
{
    const auto card = cardNode();
    ASSERT_TRUE(card);
    const auto connection = connect(card, 7, iso24727::sharedChannel);
    ASSERT_TRUE(connection);
    for (int round = 0; round < 2; ++round) {
        const std::size_t before = qvtest::rigLoggedCommands(0).size();
        qv::Buffer list;
        ASSERT_NO_THROW(list = connection->getACL(3, std::string()));
        EXPECT_FALSE(list.empty());
        const std::vector<std::string> log = qvtest::rigLoggedCommands(0);
        ASSERT_EQ(log.size(), before + 1) << "round " << round;
        EXPECT_EQ(log.back(), "00A4040C03A00001");
    }
}

TEST_F(FrameRigTest, ResetByAnotherClientBetweenTwoOperations)
{
    const auto card = cardNode();
    ASSERT_TRUE(card);
    const auto connection = connect(card, 7, iso24727::sharedChannel);
    ASSERT_TRUE(connection);
    ASSERT_NO_THROW(connection->getACL(3, std::string()));
    ASSERT_EQ(rig("rig-card.sh' --reader 0 reset"), 0);
    recorder_.clear();
    try {
        EXPECT_FALSE(connection->getACL(3, std::string()).empty());
    } catch (const iso24727::FrameworkException &e) {
        ADD_FAILURE() << boost::diagnostic_information(e);
    }
    // One failed begin: the caches cleared once, the channel reconnected.
    EXPECT_EQ(recorder_.count("app.clearCache"), 1u);
    EXPECT_EQ(recorder_.count("app.reselect"), 1u);
    EXPECT_EQ(channelOf(*connection).implementation().state(), ChannelState::notAuthenticated);
}

TEST_F(FrameRigTest, CardPulledDuringAnOperation)
{
    const auto card = cardNode();
    ASSERT_TRUE(card);
    const auto connection = connect(card, 7, iso24727::sharedChannel);
    ASSERT_TRUE(connection);
    CardApplicationChannel &channel = channelOf(*connection);
    // Authenticated, so that the guard's verification shows by leaving it.
    channel.selectChannel();
    recorder_.clear();
    // The reselection passes, the initialisation's command meets no card.
    ASSERT_EQ(rig("rig-card.sh' --reader 0 remove-after 2"), 0);
    const qv::Buffer pin = qv::Buffer::fromHex("3132333435363738");
    int code = 0;
    try {
        connection->initApplication(qv::Buffer::fromHex("A00001"), pin, "profile");
    } catch (const iso24727::FrameworkException &e) {
        code = e.code;
        const std::string *cause = boost::get_error_info<iso24727::tag_cause>(e);
        EXPECT_TRUE(cause && !cause->empty());
    }
    EXPECT_EQ(code, 4);
    EXPECT_EQ(recorder_.count("app.reselect"), 1u);
    EXPECT_EQ(recorder_.count("app.init"), 1u);
    EXPECT_EQ(channel.implementation().state(), ChannelState::notAuthenticated);
    // The transaction ended: another thread's begin is not held off.
    const auto apdu = channel.getAPDUChannel();
    ASSERT_TRUE(apdu);
    auto other = std::async(std::launch::async, [apdu] {
        try {
            apdu->beginTransaction();
            apdu->endTransaction();
        } catch (const card::ChannelException &) {
        }
    });
    if (other.wait_for(10s) != std::future_status::ready)
        qvtest::reportHangAndExit("the other transaction never ended");

    ASSERT_EQ(insert(), 0);
    const auto again = cardNode(card);
    ASSERT_TRUE(again);
    const auto fresh = connect(again, 7, iso24727::sharedChannel);
    ASSERT_TRUE(fresh);
    EXPECT_NE(fresh->getChannel(), connection->getChannel());
    EXPECT_EQ(codeOf([&] { fresh->initApplication(qv::Buffer::fromHex("A00001"), pin, "profile"); }), 0);
}

// With tracing on, the security officer's PIN passes the connection, the
// card-application channel, the slot's channel and the reader layer to the
// card without reaching the log, in plain or in hexadecimal.
TEST_F(FrameRigTest, SecurityOfficerPinNotTraced)
{
    const auto card = cardNode();
    ASSERT_TRUE(card);
    const auto connection = connect(card, 7, iso24727::sharedChannel);
    ASSERT_TRUE(connection);
    application_->verifyInInit = true;
    qvtest::Environment::clearLog();
    const std::string soPin = "86420975";
    const qv::Buffer pin(reinterpret_cast<const unsigned char *>(soPin.data()), soPin.size());
    EXPECT_EQ(codeOf([&] { connection->initApplication(qv::Buffer::fromHex("A00001"), pin, "profile"); }), 0);
    EXPECT_EQ(qvtest::rigLoggedCommands(0).back(), "0020008108" + pin.toHex());
    const std::string log = qvtest::Environment::logMessages();
    // The trace of the exchange shows that tracing was on.
    ASSERT_NE(log.find("00 20 00 81 08"), std::string::npos) << "tracing is off";
    EXPECT_EQ(log.find(soPin), std::string::npos);
    for (const std::string separator : {"", " ", ":"}) {
        std::string upper = pin.toHex(separator), lower = upper;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        for (const std::string &form : {upper, lower}) {
            const std::string trimmed = separator.empty() ? form : form.substr(0, form.size() - 1);
            EXPECT_EQ(log.find(trimmed), std::string::npos) << trimmed;
        }
    }
}

TEST_F(FrameRigTest, TwoClientsOperateWhileTheCardIsResetAndTheTreeRead)
{
    const auto card = cardNode();
    ASSERT_TRUE(card);
    const auto mine = connect(card, 7, iso24727::sharedChannel);
    const auto theirs = connect(card, 8, iso24727::ownChannel);
    ASSERT_TRUE(mine && theirs);
    std::atomic<bool> stop{false};
    auto operations = [&stop](CardApplicationConnection &connection, int seed) {
        int done = 0, round = seed;
        while (!stop) {
            const int code = codeOf([&] {
                switch (round++ % 5) {
                case 0:
                    // One content re-detection of the card.
                    connection.loadApplet("file.cap", "keys", "A000000003000000", "A0000001", {"A1"});
                    break;
                case 1:
                    connection.deleteApplet("A0000000FF", "keys", "A0000000FE");
                    break;
                case 2:
                    connection.clearApplication(qv::Buffer::fromHex("00"));
                    break;
                case 3:
                    connection.initApplication(qv::Buffer::fromHex("A00001"), qv::Buffer::fromHex("31323334"), "p");
                    break;
                default:
                    (void)connection.getACL(3, std::string());
                }
            });
            // 4 when the card was reset in between and the begin failed
            // three times, or a command met the reset card.
            EXPECT_TRUE(code == 0 || code == 4) << code;
            done += code == 0;
        }
        return done;
    };
    std::vector<std::future<int>> workers;
    workers.push_back(std::async(std::launch::async, operations, std::ref(*mine), 0));
    workers.push_back(std::async(std::launch::async, operations, std::ref(*mine), 2));
    workers.push_back(std::async(std::launch::async, operations, std::ref(*theirs), 4));
    auto reader = std::async(std::launch::async, [&] {
        int reads = 0;
        while (!stop) {
            for (const auto &leaf : manager_->getRepository()->find(LeafNodeSpecification()))
                reads += !leaf->getPath().empty();
            std::this_thread::sleep_for(5ms);
        }
        return reads;
    });
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(700ms);
        EXPECT_EQ(rig("rig-card.sh' --reader 0 reset"), 0);
    }
    std::this_thread::sleep_for(700ms);
    stop = true;
    for (auto &worker : workers) {
        if (worker.wait_for(60s) != std::future_status::ready)
            qvtest::reportHangAndExit("an operation on the reset card never ended");
        EXPECT_GT(worker.get(), 0);
    }
    if (reader.wait_for(60s) != std::future_status::ready)
        qvtest::reportHangAndExit("the reader never ended");
    EXPECT_GT(reader.get(), 0);
    EXPECT_GT(recorder_.count("app.clearCache"), 0u);
}

} // namespace
