#include <gtest/gtest.h>

#include "../pin/PinFixture.h"
#include "ChannelFixture.h"
#include "iso24727/management/connection/ChannelAuthenticator.h"

using namespace cardchanneltest;
using iso24727::management::connection::ChannelAuthenticator;

// Two clients' channels share a card and so the DID: the second client's
// authenticator must not pick up the PIN the first one verifies, neither
// between its own operations nor when the first client's closing
// deauthentication fails.
TEST(ChannelTwoClients, AuthenticatorsListenOnlyDuringTheirOwnOperation)
{
    for (bool deauthenticationFails : {false, true}) {
        pintest::Fixture pin;
        Channel first;
        Channel second;
        auto mine = boost::make_shared<ChannelAuthenticator>(pin.did);
        auto theirs = boost::make_shared<ChannelAuthenticator>(pin.did);
        pin.did->addObserver(mine);
        pin.did->addObserver(theirs);
        ASSERT_TRUE(first.channel->addAuthenticator(mine));
        ASSERT_TRUE(second.channel->addAuthenticator(theirs));
        Guarded open(always());

        // The second client runs one operation and ends it.
        second.channel->restoreAuthentication(open, 1);
        second.channel->backupAuthentication();
        second.channel->verifyAuthentication();

        // The first client's DIDAuthenticate.
        first.channel->selectChannel();
        first.channel->restoreAuthentication(open, 44);
        qv::Buffer answer;
        ASSERT_TRUE(pin.did->authenticate(*first.channel, qv::Buffer::fromHex("31323334"), answer));
        EXPECT_TRUE(mine->isAuthenticated());
        EXPECT_FALSE(theirs->isAuthenticated());

        if (deauthenticationFails)
            pin.pin->failure = std::make_exception_ptr(std::runtime_error("card gone"));
        try {
            first.channel->backupAuthentication();
            first.channel->verifyAuthentication();
        } catch (...) {
            EXPECT_TRUE(deauthenticationFails);
        }
        EXPECT_FALSE(theirs->isAuthenticated()) << deauthenticationFails;
        // A failed backup drops the first client's own authentication too.
        EXPECT_EQ(mine->isAuthenticated(), !deauthenticationFails) << deauthenticationFails;
    }
}
