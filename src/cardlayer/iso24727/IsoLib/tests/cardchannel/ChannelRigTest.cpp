// The card-application channel over the slot's APDU channel, the reader
// layer, pcscplug, pcscd, vpcd and the card simulator: card resets by a
// second PC/SC client, transactions of two threads, secure messaging with
// the card plug-in's GlobalPlatform engine against the simulator's card
// manager, and (under ThreadSanitizer) several threads and two clients'
// channels on one card while the card is reset.
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ChannelFixture.h"
#include "card/Apdu.h"
#include "card/CardException.h"
#include "card/crypto/spec/GPAuthenticationSpec.h"
#include "card/tarvo/bnx/BNXCardService.h"
#include "card/tarvo/bnx/BrellinExpert60Card.h"
#include "iso24727/management/APDUChannel.h"
#include "qvtest/HangReport.h"
#include "qvtest/Rig.h"

namespace
{

using namespace std::chrono_literals;
using namespace cardchanneltest;
using card::crypto::spec::GPAuthenticationSpec;
using iso24727::management::APDUChannel;

const qvtest::Environment &g_environment = qvtest::environment();

// SELECT of the iso7816 profile's application by its name.
const qv::Buffer kSimulatorAid = qv::Buffer::fromHex("A000000001515649534F");
const qv::Buffer kMasterKey = qv::Buffer::fromHex("404142434445464748494A4B4C4D4E4F");
const qv::Buffer kWrongKey = qv::Buffer::fromHex("505152535455565758595A5B5C5D5E5F");

qvtest::RigResult rig(const std::string &arguments)
{
    return qvtest::rig(arguments, true);
}

card::Apdu selectSimulator()
{
    return card::Apdu(0x00, 0xA4, 0x04, 0x0C, kSimulatorAid);
}

// An application whose reselection is one SELECT by name.
class SelectingApplication : public nodestest::FakeCardApplication
{
public:
    void reselect(card::IChannel &channel) const override
    {
        const card::Response answer = channel << selectSimulator();
        if (answer.getSW() != 0x9000)
            throw std::runtime_error("reselection refused");
    }
};

class Params : public app::ISecureMessagingParams
{
public:
    Params(std::vector<boost::shared_ptr<card::crypto::spec::IAuthenticationSpec>> specs_,
           boost::shared_ptr<card::service::ICryptographyService> service_)
        : specs(std::move(specs_)), service(std::move(service_))
    {
    }
    const std::string &getSchemeName() const override { return scheme; }
    const std::vector<boost::shared_ptr<card::crypto::spec::IAuthenticationSpec>> &
    getAuthenticationSpecs() const override
    {
        return specs;
    }
    boost::shared_ptr<card::service::ICryptographyService> getCryptographyService() const override { return service; }

    std::string scheme = "GP SM";
    std::vector<boost::shared_ptr<card::crypto::spec::IAuthenticationSpec>> specs;
    boost::shared_ptr<card::service::ICryptographyService> service;
};

class CardChannelRig : public qvtest::RigCardTest<APDUChannel>
{
protected:
    static void TearDownTestSuite() { rig("rig-card.sh' --reader 0 insert iso7816"); }
    void SetUp() override { ASSERT_EQ(rig("rig-pcscd.sh' start"), 0); }

    boost::shared_ptr<APDUChannel> insert(const std::string &profile) { return RigCardTest::insert(0, profile); }
};

TEST_F(CardChannelRig, ResetByAnotherClientFailsTheBeginAndReconnectStartsAfresh)
{
    const auto apdu = insert("iso7816");
    ASSERT_TRUE(apdu);
    auto card = boost::make_shared<nodestest::FakeCard>();
    CardApplicationChannel channel(card, apdu);
    CallLog log;
    auto authenticator = boost::make_shared<FakeAuthenticator>(log, "PIN");
    authenticator->did = someDid();
    ASSERT_TRUE(channel.addAuthenticator(authenticator));
    channel.selectChannel();
    ASSERT_EQ(channel.implementation().state(), State::authenticated);
    const auto first = card->lastChannel;
    channel.beginTransaction();
    EXPECT_EQ((channel << selectSimulator()).getSW(), 0x9000);
    channel.endTransaction();

    ASSERT_EQ(rig("rig-card.sh' --reader 0 reset"), 0);
    try {
        channel.beginTransaction();
        channel.endTransaction();
        ADD_FAILURE() << "the begin after a reset passed";
    } catch (const card::ChannelException &e) {
        EXPECT_NE(boost::diagnostic_information(e).find("Reset"), std::string::npos)
            << boost::diagnostic_information(e);
    }

    channel.reconnect();
    EXPECT_EQ(card->opened.load(), 2);
    EXPECT_NE(card->lastChannel, first);
    EXPECT_TRUE(channel.implementation().snapshot().empty());
    EXPECT_EQ(channel.implementation().state(), State::notAuthenticated);
    ASSERT_NO_THROW(channel.beginTransaction());
    EXPECT_EQ((channel << selectSimulator()).getSW(), 0x9000);
    channel.endTransaction();
}

TEST_F(CardChannelRig, ConstructorBeginsAgainAfterAChannelError)
{
    const auto apdu = insert("iso7816");
    ASSERT_TRUE(apdu);
    EXPECT_EQ((*apdu << selectSimulator()).getSW(), 0x9000);
    ASSERT_EQ(rig("rig-card.sh' --reader 0 reset"), 0);
    auto card = boost::make_shared<nodestest::FakeCard>();
    try {
        CardApplicationChannel channel(card, apdu);
        EXPECT_EQ(card->opened.load(), 1);
        channel.beginTransaction();
        EXPECT_EQ((channel << selectSimulator()).getSW(), 0x9000);
        channel.endTransaction();
    } catch (const boost::exception &e) {
        ADD_FAILURE() << boost::diagnostic_information(e);
    }
}

TEST_F(CardChannelRig, SecondThreadsTransactionWaitsForTheOutermostEnd)
{
    const auto apdu = insert("iso7816");
    ASSERT_TRUE(apdu);
    CardApplicationChannel channel(boost::make_shared<nodestest::FakeCard>(), apdu);
    channel.beginTransaction();
    channel.beginTransaction();
    std::atomic<bool> entered{false};
    auto waiter = std::async(std::launch::async, [&] {
        channel.beginTransaction();
        entered = true;
        const auto sw = (channel << selectSimulator()).getSW();
        channel.endTransaction();
        return sw;
    });
    channel.endTransaction();
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(entered.load()) << "entered while the holder was one level deep";
    channel.endTransaction();
    if (waiter.wait_for(10s) != std::future_status::ready)
        qvtest::reportHangAndExit("the waiting transaction never began");
    EXPECT_EQ(waiter.get(), 0x9000);
    EXPECT_TRUE(entered.load());
}

// GET DATA of the CPLC; inside the secure channel it goes out as 84 with a MAC.
const card::Apdu kGetCplc(0x80, 0xCA, 0x9F, 0x7F, 0);

TEST_F(CardChannelRig, SecureMessagingWithTheCardManager)
{
    const auto apdu = insert("brellin");
    ASSERT_TRUE(apdu);
    try {
        auto service = boost::make_shared<card::tarvo::bnx::BNXCardService>(
            std::make_unique<card::tarvo::bnx::BrellinExpert60Card>(*apdu, apdu->getATR(), qv::Buffer()));
        CardApplicationChannel channel(service, apdu);

        // No parameters stored: nothing reaches the card, nothing changes.
        std::size_t before = qvtest::rigLoggedCommands(0).size();
        channel.startSecureMessaging();
        EXPECT_FALSE(channel.isSecureMessagingActive());
        EXPECT_EQ(qvtest::rigLoggedCommands(0).size(), before);

        // The wrong key fails the handshake; the second record starts it.
        channel.setSecureMessagingParams(boost::make_shared<Params>(
            std::vector<boost::shared_ptr<card::crypto::spec::IAuthenticationSpec>>{
                boost::make_shared<GPAuthenticationSpec>(0, GPAuthenticationSpec::C_MAC, kWrongKey),
                boost::make_shared<GPAuthenticationSpec>(0, GPAuthenticationSpec::C_MAC, kMasterKey)},
            service));
        channel.startSecureMessaging();
        EXPECT_TRUE(channel.isSecureMessagingActive());

        const card::Response answer = channel << kGetCplc;
        EXPECT_EQ(answer.getSW(), 0x9000);
        EXPECT_EQ(answer.getData().size(), 45u);
        std::vector<std::string> log = qvtest::rigLoggedCommands(0);
        ASSERT_FALSE(log.empty());
        // 84 CA 9F 7F, Lc 08 and the MAC: the simulator checked it.
        EXPECT_EQ(log.back().substr(0, 10), "84CA9F7F08") << log.back();
        EXPECT_EQ(log.back().size(), 2 * (5u + 8u) + 2u) << log.back();

        channel.stopSM();
        EXPECT_FALSE(channel.isSecureMessagingActive());
        // The card manager still expects a MAC: it refuses the plain command
        // and ends its session, after which plain commands pass.
        EXPECT_EQ((channel << kGetCplc).getSW(), 0x6982);
        log = qvtest::rigLoggedCommands(0);
        EXPECT_EQ(log.back(), "80CA9F7F00");
        EXPECT_EQ((channel << kGetCplc).getSW(), 0x9000);
    } catch (const boost::exception &e) {
        ADD_FAILURE() << boost::diagnostic_information(e);
    }
}

// Operation-shaped sequences on one channel; a begin that fails after a
// reset is followed by the reconnection. Answers how many ended with the
// card command done. While `quiet` is set no new sequence begins: pcscd
// lets another client reset the card only while no transaction is held,
// and that client's library retries its refused reset every 100 ms, so
// back-to-back transactions would keep the reset out for ever.
int runSequences(CardApplicationChannel &channel, const boost::shared_ptr<SelectingApplication> &application,
                 const std::atomic<bool> &stop, const std::atomic<bool> &quiet, std::atomic<int> &reconnects)
{
    const Guarded open(always());
    int done = 0;
    while (!stop) {
        if (quiet) {
            std::this_thread::sleep_for(1ms);
            continue;
        }
        bool begun = false;
        try {
            try {
                channel.beginTransaction();
            } catch (const card::ChannelException &) {
                ++reconnects;
                channel.reconnect();
                channel.beginTransaction();
            }
            begun = true;
            channel.reselectApplication(application);
            channel.restoreAuthentication(open, 1);
            if ((channel << selectSimulator()).getSW() == 0x9000)
                ++done;
            channel.backupAuthentication();
            channel.verifyAuthentication();
        } catch (const card::ChannelException &) {
            // A reset between two commands: the next round reconnects.
        } catch (const std::runtime_error &) {
            // The reselection met the card just after its reset.
        }
        if (begun) {
            try {
                channel.endTransaction();
            } catch (const card::ChannelException &) {
            }
        }
    }
    return done;
}

TEST_F(CardChannelRig, ThreadsAndClientsShareTheCardWhileItIsReset)
{
    const auto apdu = insert("iso7816");
    ASSERT_TRUE(apdu);
    auto card = boost::make_shared<nodestest::FakeCard>();
    CardApplicationChannel first(card, apdu);
    CardApplicationChannel second(card, apdu);
    auto application = boost::make_shared<SelectingApplication>();
    std::atomic<bool> stop{false};
    std::atomic<bool> quiet{false};
    std::atomic<int> reconnects{0};
    std::vector<std::future<int>> workers;
    for (CardApplicationChannel *channel : {&first, &first, &second})
        workers.push_back(std::async(
            std::launch::async, [&, channel] { return runSequences(*channel, application, stop, quiet, reconnects); }));
    for (int i = 0; i < 4; ++i) {
        std::this_thread::sleep_for(700ms);
        // The reset lands between the sequences under way and the next ones.
        quiet = true;
        auto reset = std::async(std::launch::async, [] { return rig("rig-card.sh' --reader 0 reset"); });
        if (reset.wait_for(60s) != std::future_status::ready)
            qvtest::reportHangAndExit("the reset by another client never ended");
        quiet = false;
        EXPECT_EQ(reset.get(), 0);
    }
    std::this_thread::sleep_for(700ms);
    stop = true;
    for (auto &worker : workers) {
        if (worker.wait_for(60s) != std::future_status::ready)
            qvtest::reportHangAndExit("a sequence on the reset card never ended");
        EXPECT_GT(worker.get(), 0);
    }
    EXPECT_GT(reconnects.load(), 0);
    // Both channels work on the reset card.
    for (CardApplicationChannel *channel : {&first, &second}) {
        try {
            channel->beginTransaction();
        } catch (const card::ChannelException &) {
            channel->reconnect();
            channel->beginTransaction();
        }
        EXPECT_EQ((*channel << selectSimulator()).getSW(), 0x9000);
        channel->endTransaction();
    }
}

} // namespace
