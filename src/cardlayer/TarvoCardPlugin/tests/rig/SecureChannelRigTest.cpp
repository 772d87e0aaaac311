// The secure channel engine against the card simulator's gp-scp profiles,
// through pcscd and the vpcd readers.
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ChannelTestSupport.h"
#include "EngineTestSupport.h"
#include "card/CardException.h"
#include "card/crypto/spec/GPAuthenticationSpec.h"
#include "ifd/IFDContext.h"
#include "qvtest/Rig.h"
#include "qvtest/TestEnvironment.h"
#include "rig/ConnectionChannel.h"

namespace
{

using card::crypto::spec::GPAuthenticationSpec;
using card::tarvo::bnx::sm::GPSecureMessagingEngine;
using card::testing::ConnectionChannel;
using card::testing::TestCardChannel;

const qvtest::Environment &g_environment = qvtest::environment();
const qv::Buffer kMasterKey = qv::Buffer::fromHex("404142434445464748494A4B4C4D4E4F");

struct Profile {
    const char *name;
    const char *enc, *mac, *dek; // the card's keys, diversified from the master key
};

const Profile kProfiles[] = {
    {"gp-scp01", "1AE487EBF1A87D7355156793259CBB29", "A4935237F62C86BEC258351F51DFD08C",
     "66A9483CA4EFCC5370D497B4D9AB1CE6"},
    {"gp-scp02", "7893A2858B5928FC03CA6516750B01B2", "470AA87EE7F07D2307DB5F3B23EBC1C7",
     "2CE49D5951A075F54FE551D860866407"},
    {"gp-scp03", "8FAD7FE3A992D880D4981E430A0C1035", "013E96DF440AB50CCB93F46A496C822C",
     "047331A485847FD625900ED65528C439"},
};

using qvtest::rig;
using qvtest::rigLoggedCommands;

std::string textOf(const card::CardException &e)
{
    const auto *t = boost::get_error_info<card::tag_error_text>(e);
    return t ? *t : "";
}

class SecureChannelRig : public qvtest::RigCardTest<ConnectionChannel>
{
protected:
    static void TearDownTestSuite() { rig("rig-card.sh' --reader 0 insert iso7816"); }

    boost::shared_ptr<ConnectionChannel> insert(const std::string &profile) { return RigCardTest::insert(0, profile); }
    boost::shared_ptr<ConnectionChannel> connect() { return RigCardTest::connect(0); }
};

TEST_F(SecureChannelRig, HandshakeAndWrappedCommandsWithStaticAndMasterKeys)
{
    for (const Profile &p : kProfiles) {
        for (const bool master : {false, true}) {
            SCOPED_TRACE(std::string(p.name) + (master ? " master" : " static"));
            const auto plain = insert(p.name);
            ASSERT_TRUE(plain);
            auto channel = boost::make_shared<TestCardChannel>(0, plain);
            card::tarvo::bnx::sm::testing::GpTestCard card;
            card.selectCardManager(*channel);
            const std::size_t before = rigLoggedCommands(0).size();

            auto engine = boost::make_shared<GPSecureMessagingEngine>(card);
            if (master)
                engine->init(GPAuthenticationSpec(0, GPAuthenticationSpec::C_MAC, kMasterKey));
            else
                engine->init(GPAuthenticationSpec(0, GPAuthenticationSpec::C_MAC, qv::Buffer::fromHex(p.enc),
                                                  qv::Buffer::fromHex(p.mac), qv::Buffer::fromHex(p.dek)));
            channel->startSM(engine);
            EXPECT_EQ(engine->getState(), GPSecureMessagingEngine::AUTHENTICATED);
            std::vector<std::string> log = rigLoggedCommands(0);
            ASSERT_EQ(log.size(), before + 2); // the handshake: exactly two APDUs
            EXPECT_EQ(log[before].substr(0, 10), "8050000008");
            EXPECT_EQ(log[before + 1].substr(0, 10), "8482010010");

            // Case 2, case 3, case 1 and the longest command: each one APDU, 8 bytes longer.
            EXPECT_EQ(card.getData(*channel, 0x9F7F).size(), 45u);
            EXPECT_THROW(card.getData(*channel, 0x0066), card::CardException); // 6A88 behind a good MAC
            channel->setMode(0) << card::Apdu(0x80, 0xE8, 0x00, 0x00, qv::Buffer(247));
            log = rigLoggedCommands(0);
            ASSERT_EQ(log.size(), before + 5);
            EXPECT_EQ(log[before + 2].size(), 2 * (5u + 8u + 1u));
            EXPECT_EQ(log[before + 4].substr(0, 10), "84E80000FF");
            // The simulator answered every MAC: a failure would have been 6982 and a throw above.
            channels.clear();
        }
    }
}

TEST_F(SecureChannelRig, RemovalDuringTheHandshake)
{
    card::tarvo::bnx::sm::testing::GpTestCard card;
    for (const int removeAt : {1, 2}) {
        SCOPED_TRACE(removeAt);
        const auto plain = insert("gp-scp02");
        ASSERT_TRUE(plain);
        auto channel = boost::make_shared<TestCardChannel>(0, plain);
        auto engine = boost::make_shared<GPSecureMessagingEngine>(card);
        engine->init(GPAuthenticationSpec(0, GPAuthenticationSpec::C_MAC, kMasterKey));
        ASSERT_EQ(rig("rig-card.sh' --reader 0 remove-after " + std::to_string(removeAt)), 0);
        if (removeAt == 1) {
            EXPECT_THROW(channel->startSM(engine), card::ChannelException);
        } else {
            try {
                channel->startSM(engine);
                ADD_FAILURE() << "handshake passed";
            } catch (const card::CardException &e) {
                EXPECT_EQ(textOf(e), "Failed to verify host cryptogram");
            }
        }
        EXPECT_EQ(engine->getState(), GPSecureMessagingEngine::NOT_AUTHENTICATED);
        channel.reset();
        channels.clear();

        // Back in: a new engine from a new init authenticates.
        ASSERT_EQ(rig("rig-card.sh' --reader 0 insert gp-scp02"), 0);
        const auto again = connect();
        ASSERT_TRUE(again);
        auto fresh = boost::make_shared<TestCardChannel>(0, again);
        auto next = boost::make_shared<GPSecureMessagingEngine>(card);
        next->init(GPAuthenticationSpec(0, GPAuthenticationSpec::C_MAC, kMasterKey));
        try {
            card.selectCardManager(*fresh);
            fresh->startSM(next);
            EXPECT_EQ(next->getState(), GPSecureMessagingEngine::AUTHENTICATED);
            EXPECT_EQ(card.getData(*fresh, 0x9F7F).size(), 45u);
        } catch (const boost::exception &e) {
            ADD_FAILURE() << boost::diagnostic_information(e);
        }
        fresh.reset();
        channels.clear();
    }
}

} // namespace
