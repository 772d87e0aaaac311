/*
 * Tests the fakes themselves, so that tests built on them can rely on their try counting, call
 * log, injected failures and factory refusals, and checks that an authentication condition owns
 * its bytes. The PIN test is one long sequence: each step starts from the counter and value the
 * step before left, and the log at the end lists every step in order.
 */
#include <functional>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <boost/exception/diagnostic_information.hpp>

#include "app/ApplicationException.h"
#include "card/CardException.h"
#include "isotest/FakeObjects.h"
#include "isotest/NullChannel.h"

using isotest::bytes;

namespace
{
// The tries a verification error carries, or 99 when the call passed.
int triesOf(const std::function<void()> &call)
{
    try {
        call();
        return 99;
    } catch (const card::VerificationException &e) {
        return e.retryCounter;
    }
}
} // namespace

TEST(FakePin, BehavesAsACardPin)
{
    isotest::NullChannel channel;
    isotest::FakePin pin(bytes("\x01"), bytes("1234"), 3);
    // Returns the tries after a failed attempt, or 99 after a good one.
    auto verify = [&](const char *value) { return triesOf([&] { pin.authenticate(channel, bytes(value)); }); };
    EXPECT_EQ(verify("0000"), 2);
    EXPECT_EQ(verify("1234"), 99);
    EXPECT_TRUE(pin.verified);
    EXPECT_EQ(pin.triesLeft, 3);
    // Starts at 2 again, not 1, because the good attempt before it reset the counter to 3.
    EXPECT_EQ(verify("0000"), 2);
    EXPECT_EQ(verify("0000"), 1);
    EXPECT_EQ(verify("0000"), 0);
    EXPECT_FALSE(pin.verified);
    // Blocked: even the right value fails as 6983 does.
    EXPECT_EQ(verify("1234"), -1);
    // Read as an unsigned 16-bit number, the -1 of a blocked PIN is 0xFFFF.
    EXPECT_EQ(static_cast<std::uint16_t>(-1), 0xFFFF);
    pin.unblock(channel, bytes("5678"));
    EXPECT_EQ(pin.getPinInfo(channel).first, 3);
    EXPECT_EQ(pin.getPinInfo(channel).second, 3);
    // The old value is out of date since the unblock, so this spends one of the 3 tries; the next
    // change succeeds and resets them.
    EXPECT_EQ(triesOf([&] { pin.change(channel, bytes("1234"), bytes("9999")); }), 2);
    EXPECT_EQ(triesOf([&] { pin.change(channel, bytes("5678"), bytes("9999")); }), 99);
    EXPECT_EQ(verify("9999"), 99);
    pin.deauthenticate(channel);
    EXPECT_FALSE(pin.verified);

    std::vector<std::string> expected{"authenticate", "authenticate", "authenticate",  "authenticate", "authenticate",
                                      "authenticate", "unblock",      "getPinInfo",    "getPinInfo",   "change",
                                      "change",       "authenticate", "deauthenticate"};
    EXPECT_EQ(pin.callNames(), expected);
    // Entries 0 to 5 are the six attempts, 6 is the unblock, 9 the failed change and 10 the one
    // that succeeded.
    EXPECT_EQ(pin.calls[6].first, bytes("5678"));
    EXPECT_EQ(pin.calls[10].first, bytes("5678"));
    EXPECT_EQ(pin.calls[10].second, bytes("9999"));
}

TEST(FakePin, InjectedFailureIsThrownOnceAndRecorded)
{
    isotest::NullChannel channel;
    isotest::FakePin pin;
    pin.failure = std::make_exception_ptr(card::AccessViolationException());
    EXPECT_THROW(pin.authenticate(channel, bytes("1234")), card::AccessViolationException);
    EXPECT_FALSE(pin.verified);
    // The same call now passes: the failure was used up, and the value is the default of FakePin.
    EXPECT_NO_THROW(pin.authenticate(channel, bytes("1234")));
    EXPECT_EQ(pin.calls.size(), 2u);
}

TEST(FakeApplication, FactoryGivesRulesAndRefusesOtherKinds)
{
    isotest::FakeApplication application;
    std::vector<app::AccessControlRule> rules{
        app::AccessControlRule(1, boost::make_shared<app::AuthIdSecurityCondition>(bytes("\x01")))};
    auto object = application.createDataObject(0, rules);
    ASSERT_EQ(object->getAccessControlRules().size(), 1u);
    EXPECT_EQ(object->getAccessControlRules()[0].condition, rules[0].condition);
    EXPECT_THROW(application.createDataObject(1, rules), app::ApplicationException);
    // A try block instead of EXPECT_THROW, since the text carried by the exception is checked as
    // well.
    try {
        application.createSecretKey(0, rules);
        FAIL();
    } catch (const app::ApplicationException &e) {
        EXPECT_STREQ(e.what(), "operation not supported exception");
        EXPECT_STREQ(*boost::get_error_info<app::tag_error_text>(e), "creation of secret keys not supported");
    }
    // The refused calls are listed as well as the one that succeeded.
    std::vector<std::string> calls{"createDataObject", "createDataObject", "createSecretKey"};
    EXPECT_EQ(application.calls, calls);
}

TEST(AuthIdCondition, CopiesItsBytes)
{
    qv::Buffer id = bytes("\x01\x02");
    app::AuthIdSecurityCondition condition(id);
    // Changes the source after construction; a condition that only referred to it would now see 7F
    // 02.
    id[0] = 0x7F;
    EXPECT_EQ(condition.getAuthId(), bytes("\x01\x02"));
    EXPECT_NE(condition.getAuthId().data(), id.data());
}
