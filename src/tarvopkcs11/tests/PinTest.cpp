// Login, logout and the PINs of a token over the fake card service's PIN
// DIDs: finding the DIDs, the PIN bits of the token information, the card's
// answers to a login, the session states, and PIN changes.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "FailureOf.h"
#include "FakeHub.h"
#include "IsoAppRepresentation.h"
#include "P11Exception.h"
#include "P11Session.h"
#include "P11Token.h"

namespace
{

namespace fake = p11test::fakehub;
using pkcs11::P11Token;

// With the escapes resolved this reads \\localhost\Fake Reader 02\1\Card. The application path
// below is built from it, so the two definitions must stay in this order.
const std::string kCard = "\\\\localhost\\Fake Reader 02\\1\\Card";
const std::string kApp = kCard + "\\A000000003";
const fake::Bytes kUserName = {'U', 'S', 'E', 'R'};
// The name starts with a zero byte, so code that took it for a C string would see an empty name.
const fake::Bytes kSoName = {0x00, 0x82};

// The tests mask the token flags with these sets and compare for equality, which also proves that
// the other bits of the set are clear. CKF_USER_PIN_INITIALIZED is left out and is added where a
// test needs it.
constexpr CK_FLAGS kUserBits = CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED;
constexpr CK_FLAGS kSoBits = CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED;

using p11test::failureOf;

// The length comes from the string and counts no terminating zero: "1234" makes four bytes, which
// matters to the cases at the edges of the allowed PIN length.
qv::Buffer pin(const std::string &text)
{
    return qv::Buffer(text.data(), text.size());
}

std::string nameOf(const fake::Bytes &bytes)
{
    // Copying by iterators keeps zero bytes, so the SO name stays two characters long.
    return std::string(bytes.begin(), bytes.end());
}

// The members user and so describe the two PINs of the fake card. A test adjusts them first and
// then calls bind(), which registers them and lets a token read them. A change made after that
// must be registered again with addPinDid() and reaches the token's flags with a refresh.
class PinTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fake::reset();
        fake::addPath(kCard, fake::CardRecord());
        fake::ApplicationRecord application;
        application.label = "Model";
        fake::addPath(kApp, application);
        user.name = kUserName;
        user.pin = {'1', '2', '3', '4'};
        so.name = kSoName;
        so.soPin = true;
        so.pin = {'8', '7', '6', '5', '4', '3'};
        // This differs from the user PIN's minimum of 4, so the limits in the token information
        // show which PIN they came from.
        so.minLength = 6;
        // With five tries a single wrong SO PIN leaves four, which already counts as low.
        so.maxRetries = so.retriesLeft = 5;
    }

    // The DIDs are registered before update(), because that is where the token searches for them.
    // The token returned knows both names and holds both retry states, but has no session and no
    // login.
    std::shared_ptr<P11Token> bind()
    {
        fake::addPinDid(kApp, user);
        fake::addPinDid(kApp, so);
        auto leaf = std::make_shared<pkcs11::IsoAppRepresentation>(kApp);
        auto token = std::make_shared<P11Token>(leaf);
        // Constructing the token does not find the PINs; until this call a login ends in
        // CKR_DEVICE_ERROR.
        token->update(leaf);
        return token;
    }

    // Without refresh the flags come from what the token already holds and no remote call is made,
    // so a test can see what an earlier login or PIN change left there. With refresh the PIN state
    // is read again through DIDGet.
    CK_TOKEN_INFO info(P11Token &token, bool refresh = false)
    {
        CK_TOKEN_INFO out;
        token.getTokenInfo(&out, refresh);
        return out;
    }

    fake::PinDid user;
    fake::PinDid so;
};

TEST_F(PinTest, UpdateFindsThePinDidsAndTheirState)
{
    // Two tries left give the "count low" bit; one would give "final try" and none "locked".
    user.retriesLeft = 2;
    auto token = bind();
    EXPECT_EQ(token->getUserPinDid(), nameOf(kUserName));
    EXPECT_EQ(token->getSoPinDid(), nameOf(kSoName));
    const CK_TOKEN_INFO state = info(*token);
    // The mask covers the SO bits too, so the comparison also shows that the SO PIN with its full
    // counter sets none of them.
    EXPECT_EQ(state.flags & (kUserBits | kSoBits | CKF_USER_PIN_INITIALIZED),
              CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_INITIALIZED);
    EXPECT_TRUE(state.flags & CKF_TOKEN_INITIALIZED);
    // Not a Java card: the limits come from the user PIN's parameters.
    EXPECT_EQ(state.ulMinPinLen, 4u);
    EXPECT_EQ(state.ulMaxPinLen, 8u);

    // Without a session the token keeps no connection: an update connects
    // for its reading and lets go.
    EXPECT_EQ(fake::openConnectionCount(), 0u);
    fake::clearJournal();
    // This fails only if update() returns true and the user PIN's name is another one. The return
    // value alone is not fixed here; the call counts that follow are the main point.
    EXPECT_FALSE(token->update(token->getLeaf()) && token->getUserPinDid() != nameOf(kUserName));
    EXPECT_EQ(fake::callCount("CardApplicationConnect"), 1u);
    EXPECT_EQ(fake::callCount("CardApplicationDisconnect"), 1u);
    EXPECT_EQ(fake::openConnectionCount(), 0u);

    // With a session open: the same leaf again, the names stay, nothing
    // reconnects, and the connection stays the session's.
    token->openSession(CKF_SERIAL_SESSION);
    EXPECT_EQ(fake::openConnectionCount(), 1u);
    fake::clearJournal();
    EXPECT_FALSE(token->update(token->getLeaf()) && token->getUserPinDid() != nameOf(kUserName));
    EXPECT_EQ(fake::callCount("CardApplicationConnect"), 0u);
    EXPECT_EQ(fake::openConnectionCount(), 1u);
}

TEST_F(PinTest, TheLaterPinDidOfEachKindWinsAndOtherProtocolsAreSkipped)
{
    // The copy keeps soPin set, so it competes with the first SO PIN for the same role and wins
    // because it is registered later.
    fake::PinDid second = so;
    second.name = {'S', 'O', '2'};
    fake::PinDid other = user;
    other.name = {'O', 'T', 'H'};
    // This DID comes after the user PIN and would replace it if the protocol were not compared.
    other.protocol = "1.0.24727.3.0.0.9";
    fake::PinDid unreadable = user;
    unreadable.name = {'B', 'A', 'D'};
    unreadable.rawMarker = true;
    unreadable.marker = {0x30, 0x05};
    fake::addPinDid(kApp, user);
    fake::addPinDid(kApp, so);
    fake::addPinDid(kApp, second);
    fake::addPinDid(kApp, other);
    auto leaf = std::make_shared<pkcs11::IsoAppRepresentation>(kApp);
    auto token = std::make_shared<P11Token>(leaf);
    // The first search finds names the token did not have and returns true. The second, over the
    // same DIDs, ends with the same names and returns false.
    EXPECT_TRUE(token->updatePins());
    EXPECT_EQ(token->getSoPinDid(), "SO2");
    EXPECT_EQ(token->getUserPinDid(), nameOf(kUserName));
    EXPECT_FALSE(token->updatePins());

    // A PIN DID whose marker does not decode fails the search.
    fake::addPinDid(kApp, unreadable);
    EXPECT_EQ(failureOf([&] { token->updatePins(); }), CKR_GENERAL_ERROR);
}

TEST_F(PinTest, UpdateReadsThePinsOnceMoreOverANewConnection)
{
    // bind() is not used here, since it would run the update before the failure is scripted.
    fake::addPinDid(kApp, user);
    auto leaf = std::make_shared<pkcs11::IsoAppRepresentation>(kApp);
    auto token = std::make_shared<P11Token>(leaf);
    fake::clearJournal();
    // The first listing of the DIDs loses the connection; update() then connects again and repeats
    // the search, which succeeds.
    fake::failCall("DIDList", API_COMMUNICATION_FAILURE);
    EXPECT_TRUE(token->update(leaf));
    EXPECT_EQ(token->getUserPinDid(), nameOf(kUserName));
    // The update's own connection, then the new one.
    EXPECT_EQ(fake::callCount("CardApplicationConnect"), 2u);
    EXPECT_EQ(fake::openConnectionCount(), 0u);

    // Now the first search and its repeat both fail. The error reaches the caller although a third
    // listing would not be scripted to fail, so there is one repeat and no more.
    fake::failCall("DIDList", API_COMMUNICATION_FAILURE, 1);
    fake::failCall("DIDList", API_COMMUNICATION_FAILURE, 2);
    EXPECT_EQ(failureOf([&] { token->update(leaf); }), CKR_GENERAL_ERROR);
}

TEST_F(PinTest, GetTokenInfoWithRefreshReadsThePinState)
{
    auto token = bind();
    so.retriesLeft = 1;
    // Registering the DID under the same name changes the card's side only. The token still holds
    // the five tries it read in bind(), so the next check finds no SO bits.
    fake::addPinDid(kApp, so);
    EXPECT_EQ(info(*token).flags & kSoBits, 0u);
    fake::clearJournal();
    EXPECT_EQ(info(*token, true).flags & kSoBits, CKF_SO_PIN_FINAL_TRY);
    EXPECT_GT(fake::callCount("DIDGet"), 0u);
    fake::clearJournal();
    // After the refresh the token answers from its own state again, without any remote call.
    info(*token);
    EXPECT_EQ(fake::callCount(), 0u);
}

// One login attempt: the counter before it, the card's answer (scripted or
// the fake's own check of the PIN) and what the token makes of it.
struct LoginCase {
    const char *name;
    CK_USER_TYPE userType;
    // What is passed to login(), which may differ from the PIN on the card.
    std::string pin;
    // Set before the token reads the card, so the token knows this counter when the login starts.
    long retriesBefore;
    // If false, code and response are not used and the fake compares the PIN itself.
    bool scripted;
    int code;
    fake::Bytes response;
    CK_RV expected;
    CK_FLAGS bits; // of the PIN tried, after the attempt
    // False where the token refuses by itself, for a blocked PIN or a wrong length, so that no try
    // is used up.
    bool cardAsked;
};

class LoginTable : public PinTest, public ::testing::WithParamInterface<LoginCase>
{
};

// The counter is set before bind() so that the token reads it, and an answer is queued only for
// scripted cases. The login then has to give the expected code, the expected flags and the
// expected number of DIDAuthenticate calls.
TEST_P(LoginTable, TheCardsAnswerDecides)
{
    const LoginCase &c = GetParam();
    (c.userType == CKU_USER ? user : so).retriesLeft = c.retriesBefore;
    auto token = bind();
    // A queued answer takes the place of the PIN check: "OkWithALowCounter" sends the wrong PIN
    // 9999 and still expects CKR_OK.
    if (c.scripted)
        fake::queueAuthenticateAnswer(kApp, c.userType == CKU_USER ? kUserName : kSoName, c.code, c.response);
    fake::clearJournal();
    EXPECT_EQ(failureOf([&] { token->login(c.userType, pin(c.pin)); }), c.expected);
    const CK_FLAGS mask = c.userType == CKU_USER ? kUserBits : kSoBits;
    // There is no refresh, so these bits are what login() itself recorded from the answer.
    EXPECT_EQ(info(*token).flags & mask, c.bits);
    // Only DIDAuthenticate is counted, because a login may also read the PIN state with DIDGet. A
    // count of one in "ConnectionLost" also shows that a login is not repeated as the DID search
    // is; a second attempt could cost another try.
    EXPECT_EQ(fake::callCount("DIDAuthenticate"), c.cardAsked ? 1u : 0u);
    // No PIN travels in the clear to the journal.
    for (const auto &call : fake::journal())
        for (const auto &argument : call.arguments)
            EXPECT_EQ(argument.find("31323334"), std::string::npos) << call.function;
}

// Stands for a response that cannot be read as a retry counter. The PIN still counts as wrong, and
// the state known before the attempt stays.
const fake::Bytes kGarbage = {0x04, 0x01, 0x00};

// In the unscripted cases a wrong PIN takes one try: 3 becomes 2 (count low), 2 becomes 1 (final
// try), 1 becomes 0 (locked, and the code changes to CKR_PIN_LOCKED). A negative counter counts as
// locked. If the answer carries no counter, the old one stands, so 2 before the attempt still
// shows count low after it. The user PIN takes 4 to 8 bytes and the SO PIN at least 6. The case
// names become test names, so they must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, LoginTable,
    ::testing::Values(
        LoginCase{"RightPin", CKU_USER, "1234", 2, false, 0, {}, CKR_OK, 0, true},
        LoginCase{
            "WrongPinLeavesTwo", CKU_USER, "9999", 3, false, 0, {}, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW, true},
        LoginCase{
            "WrongPinLeavesOne", CKU_USER, "9999", 2, false, 0, {}, CKR_PIN_INCORRECT, CKF_USER_PIN_FINAL_TRY, true},
        LoginCase{"WrongPinBlocks", CKU_USER, "9999", 1, false, 0, {}, CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED, true},
        LoginCase{
            "BlockedBeforeTheCard", CKU_USER, "1234", 0, false, 0, {}, CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED, false},
        LoginCase{"NegativeCounterBeforeTheCard",
                  CKU_USER,
                  "1234",
                  LONG_MIN,
                  false,
                  0,
                  {},
                  CKR_PIN_LOCKED,
                  CKF_USER_PIN_LOCKED,
                  false},
        LoginCase{"ShortestPin", CKU_SO, "876543", 5, false, 0, {}, CKR_OK, 0, true},
        LoginCase{"OneByteShort", CKU_SO, "87654", 5, false, 0, {}, CKR_PIN_LEN_RANGE, 0, false},
        LoginCase{"LongestPin", CKU_USER, "12345678", 3, false, 0, {}, CKR_PIN_INCORRECT, CKF_USER_PIN_COUNT_LOW, true},
        LoginCase{"OneByteLong", CKU_USER, "123456789", 3, false, 0, {}, CKR_PIN_LEN_RANGE, 0, false},
        // The result code, not the counter, says whether the PIN was right.
        LoginCase{"OkWithALowCounter", CKU_USER, "9999", 3, true, API_OK, fake::encodeRetryCounter(1), CKR_OK, 0, true},
        LoginCase{"WrongWithAFullCounter", CKU_USER, "1234", 3, true, API_INVALID_UAD, fake::encodeRetryCounter(3),
                  CKR_PIN_INCORRECT, 0, true},
        LoginCase{"WrongWithAHugeCounter", CKU_USER, "1234", 3, true, API_INVALID_UAD,
                  fake::encodeRetryCounter(LONG_MAX), CKR_PIN_INCORRECT, 0, true},
        LoginCase{"WrongWithANegativeCounter", CKU_USER, "1234", 3, true, API_INVALID_UAD,
                  fake::encodeRetryCounter(LONG_MIN), CKR_PIN_LOCKED, CKF_USER_PIN_LOCKED, true},
        LoginCase{"WrongWithAnUnreadableCounter", CKU_USER, "1234", 3, true, API_INVALID_UAD, kGarbage,
                  CKR_PIN_INCORRECT, 0, true},
        LoginCase{"WrongWithoutACounter",
                  CKU_USER,
                  "1234",
                  2,
                  true,
                  API_INVALID_UAD,
                  {},
                  CKR_PIN_INCORRECT,
                  CKF_USER_PIN_COUNT_LOW,
                  true},
        LoginCase{"LengthRefusedByTheService",
                  CKU_USER,
                  "1234",
                  3,
                  true,
                  API_INCORRECT_PARAMETER,
                  {},
                  CKR_PIN_LEN_RANGE,
                  0,
                  true},
        LoginCase{
            "AnotherFailure", CKU_USER, "1234", 3, true, API_INSUFFICIENT_RESOURCES, {}, CKR_DEVICE_ERROR, 0, true},
        LoginCase{
            "ConnectionLost", CKU_USER, "1234", 3, true, API_COMMUNICATION_FAILURE, {}, CKR_DEVICE_ERROR, 0, true},
        LoginCase{"AlreadyAuthenticated",
                  CKU_SO,
                  "876543",
                  5,
                  true,
                  API_DID_ALREADY_AUTHENTICATED,
                  {},
                  CKR_DEVICE_ERROR,
                  0,
                  true}),
    [](const ::testing::TestParamInfo<LoginCase> &param) { return std::string(param.param.name); });

TEST_F(PinTest, FinalTryIsShownBeforeTheCardIsAsked)
{
    user.retriesLeft = 1;
    auto token = bind();
    EXPECT_EQ(info(*token).flags & kUserBits, CKF_USER_PIN_FINAL_TRY);
    // The card refuses the PIN but reports one try left. The token has to take over that number;
    // counting down by itself from 1 would show the PIN as locked.
    fake::queueAuthenticateAnswer(kApp, kUserName, API_INVALID_UAD, fake::encodeRetryCounter(1));
    EXPECT_EQ(failureOf([&] { token->login(CKU_USER, pin("0000")); }), CKR_PIN_INCORRECT);
    EXPECT_EQ(info(*token).flags & kUserBits, CKF_USER_PIN_FINAL_TRY);
    // The right PIN clears the bits.
    EXPECT_EQ(failureOf([&] { token->login(CKU_USER, pin("1234")); }), CKR_OK);
    EXPECT_EQ(info(*token).flags & kUserBits, 0u);
}

TEST_F(PinTest, OnlyTheSecurityOfficerLogsInBeforeTheUserPinIsInitialised)
{
    user.initialised = false;
    // The SO PIN's marker says nothing about the user PIN.
    auto token = bind();
    EXPECT_FALSE(info(*token).flags & CKF_USER_PIN_INITIALIZED);
    fake::clearJournal();
    // The PIN is the right one, so the refusal comes from the missing initialisation alone, and it
    // comes before the card is asked.
    EXPECT_EQ(failureOf([&] { token->login(CKU_USER, pin("1234")); }), CKR_USER_PIN_NOT_INITIALIZED);
    EXPECT_EQ(fake::callCount("DIDAuthenticate"), 0u);
    // The security officer must still get in, since in PKCS#11 it is the officer who sets the
    // first user PIN.
    EXPECT_EQ(failureOf([&] { token->login(CKU_SO, pin("876543")); }), CKR_OK);
}

TEST_F(PinTest, PinParametersThatDoNotDecodeAreADeviceError)
{
    auto leaf = std::make_shared<pkcs11::IsoAppRepresentation>(kApp);
    // Lengths below zero make no PIN parameters either.
    for (const fake::Bytes &parameters :
         {fake::Bytes(), fake::Bytes{0x30, 0x03, 0x02, 0x01}, fake::encodePinParameters(-1, 8, 3, 3)}) {
        user.rawParameters = true;
        user.parameters = parameters;
        fake::addPinDid(kApp, user);
        // A new token for each set of parameters, so that nothing read in an earlier round can
        // take part.
        auto token = std::make_shared<P11Token>(leaf);
        EXPECT_EQ(failureOf([&] { token->update(leaf); }), CKR_DEVICE_ERROR);
        fake::clearJournal();
        // After the failed update a login must not go ahead without known length limits: it ends
        // with the same error and uses up no try.
        EXPECT_EQ(failureOf([&] { token->login(CKU_USER, pin("1234")); }), CKR_DEVICE_ERROR);
        EXPECT_EQ(fake::callCount("DIDAuthenticate"), 0u);
    }
}

TEST_F(PinTest, WithoutPinDidsOrConnectionNothingReachesTheCard)
{
    auto leaf = std::make_shared<pkcs11::IsoAppRepresentation>(kApp);
    // The token is only constructed and never updated, so it has neither PIN names nor a
    // connection.
    auto token = std::make_shared<P11Token>(leaf);
    // Made directly rather than by openSession(), which would connect to the card.
    auto session = std::make_shared<pkcs11::P11Session>(CKF_RW_SESSION | CKF_SERIAL_SESSION, 0);
    EXPECT_EQ(failureOf([&] { token->login(CKU_USER, pin("1234")); }), CKR_DEVICE_ERROR);
    EXPECT_EQ(failureOf([&] { token->setPin(session, pin("1234"), pin("5678")); }), CKR_DEVICE_ERROR);
    // Without a user PIN DID this call gives another code than login() and setPin() do.
    EXPECT_EQ(failureOf([&] { token->initPin(pin("5678")); }), CKR_ARGUMENTS_BAD);
}

// The login state belongs to the token: a login or logout through one session moves all of its
// open sessions, each to the state that fits its read-only or read-write kind.
TEST_F(PinTest, LoginAndLogoutMoveEverySession)
{
    auto token = bind();
    const CK_SESSION_HANDLE ro = token->openSession(CKF_SERIAL_SESSION);
    const CK_SESSION_HANDLE rw = token->openSession(CKF_SERIAL_SESSION | CKF_RW_SESSION);
    auto roSession = token->getSession(ro);
    auto rwSession = token->getSession(rw);

    token->loginSession(roSession, CKU_USER, pin("1234"));
    EXPECT_EQ(roSession->getState(), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(rwSession->getState(), CKS_RW_USER_FUNCTIONS);
    // A login changes which objects may be seen, so the list held from before no longer holds.
    EXPECT_TRUE(token->areObjectsStale());
    // A new session takes the token's login state.
    auto later = token->getSession(token->openSession(CKF_SERIAL_SESSION | CKF_RW_SESSION));
    EXPECT_EQ(later->getState(), CKS_RW_USER_FUNCTIONS);

    fake::clearJournal();
    // The logout goes through another session than the login did, and still ends the login for all
    // three.
    token->logoutSession(rwSession);
    EXPECT_EQ(fake::journal().at(0).function, "DIDDeAuthenticate");
    EXPECT_EQ(roSession->getState(), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(rwSession->getState(), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(later->getState(), CKS_RW_PUBLIC_SESSION);

    // A failing login or logout leaves every state as it was.
    EXPECT_EQ(failureOf([&] { token->loginSession(rwSession, CKU_USER, pin("0000")); }), CKR_PIN_INCORRECT);
    EXPECT_EQ(rwSession->getState(), CKS_RW_PUBLIC_SESSION);
    // Nobody is logged in after the logout above and the refused login, so there is nothing to
    // end.
    EXPECT_EQ(failureOf([&] { token->logoutSession(rwSession); }), CKR_USER_NOT_LOGGED_IN);

    // PKCS#11 has no read-only state for the security officer, so the read-only session has to go
    // before the SO login.
    token->closeSession(roSession);
    token->loginSession(rwSession, CKU_SO, pin("876543"));
    EXPECT_EQ(rwSession->getState(), CKS_RW_SO_FUNCTIONS);
    EXPECT_EQ(later->getState(), CKS_RW_SO_FUNCTIONS);
    // The same service code gives CKR_DEVICE_ERROR in a login but CKR_HOST_MEMORY in a logout.
    fake::failCall("DIDDeAuthenticate", API_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(failureOf([&] { token->logoutSession(later); }), CKR_HOST_MEMORY);
    EXPECT_EQ(later->getState(), CKS_RW_SO_FUNCTIONS);
    // The state was kept after the failure, so the logout can simply be tried again.
    token->logoutSession(later);
    EXPECT_EQ(rwSession->getState(), CKS_RW_PUBLIC_SESSION);
}

// A PIN change from a session in the given state.
struct SetPinCase {
    const char *name;
    // Decides which PIN changes: the SO PIN in CKS_RW_SO_FUNCTIONS, the user PIN in the public and
    // the user state.
    CK_STATE state;
    std::string oldPin;
    std::string newPin;
    long retriesBefore; // of the PIN that changes
    CK_RV expected;
    // Tells the test which PIN's record, counter and flags to look at; it is not passed to
    // setPin().
    bool soPinChanges;
    CK_FLAGS bits; // of the PIN that changes, after the call
};

class SetPinTable : public PinTest, public ::testing::WithParamInterface<SetPinCase>
{
};

TEST_P(SetPinTable, ChangesThePinOfTheSessionsUser)
{
    const SetPinCase &c = GetParam();
    (c.soPinChanges ? so : user).retriesLeft = c.retriesBefore;
    auto token = bind();
    auto session = token->getSession(token->openSession(CKF_SERIAL_SESSION | CKF_RW_SESSION));
    auto other = token->getSession(token->openSession(CKF_SERIAL_SESSION | CKF_RW_SESSION));
    // The state is set directly instead of by a login, so no login call touches the retry
    // counters.
    session->setState(c.state);
    other->setState(c.state);
    fake::clearJournal();
    EXPECT_EQ(failureOf([&] { token->setPin(session, pin(c.oldPin), pin(c.newPin)); }), c.expected);
    const auto journal = fake::journal();
    // Exactly one call is expected even for a blocked PIN or a new PIN that is too long. Unlike
    // login(), setPin() leaves both decisions to the service. The check must stop the test, since
    // the next line reads the first entry.
    ASSERT_EQ(journal.size(), 1u);
    EXPECT_EQ(journal[0].function, "DIDUpdate");
    const fake::PinDid changed = fake::pinDid(kApp, c.soPinChanges ? kSoName : kUserName);
    const fake::Bytes wanted(c.newPin.begin(), c.newPin.end());
    // Compares both ways: the card holds the new PIN after CKR_OK and does not hold it after an
    // error. This needs a new PIN that differs from the stored one in each failing case.
    EXPECT_EQ(changed.pin == wanted, c.expected == CKR_OK);
    // Read without refresh, so setPin() itself must have recorded the lost try: 3 becomes 2 for
    // the user PIN and 5 becomes 4 for the SO PIN, both low.
    EXPECT_EQ(info(*token).flags & (c.soPinChanges ? kSoBits : kUserBits), c.bits);
    // No session's state changes, whatever the answer.
    EXPECT_EQ(session->getState(), c.state);
    EXPECT_EQ(other->getState(), c.state);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SetPinTable,
    ::testing::Values(
        SetPinCase{"PublicSessionChangesTheUserPin", CKS_RW_PUBLIC_SESSION, "1234", "4321", 3, CKR_OK, false, 0},
        SetPinCase{"UserSession", CKS_RW_USER_FUNCTIONS, "1234", "4321", 3, CKR_OK, false, 0},
        SetPinCase{"SoSessionChangesTheSoPin", CKS_RW_SO_FUNCTIONS, "876543", "111111", 5, CKR_OK, true, 0},
        SetPinCase{"WrongOldPin", CKS_RW_USER_FUNCTIONS, "0000", "4321", 3, CKR_PIN_INCORRECT, false,
                   CKF_USER_PIN_COUNT_LOW},
        SetPinCase{"WrongOldSoPin", CKS_RW_SO_FUNCTIONS, "000000", "111111", 5, CKR_PIN_INCORRECT, true,
                   CKF_SO_PIN_COUNT_LOW},
        SetPinCase{"BlockedPin", CKS_RW_PUBLIC_SESSION, "1234", "4321", 0, CKR_PIN_LOCKED, false, CKF_USER_PIN_LOCKED},
        SetPinCase{"NewPinTooLong", CKS_RW_PUBLIC_SESSION, "1234", "123456789", 3, CKR_PIN_LEN_RANGE, false, 0}),
    [](const ::testing::TestParamInfo<SetPinCase> &param) { return std::string(param.param.name); });

TEST_F(PinTest, InitPinSetsTheUserPinAndClearsItsBits)
{
    user.initialised = false;
    // The PIN starts out blocked as well, to show that setting it anew also lifts the block.
    user.retriesLeft = 0;
    auto token = bind();
    EXPECT_EQ(info(*token).flags & (kUserBits | CKF_USER_PIN_INITIALIZED), CKF_USER_PIN_LOCKED);
    // No security officer has logged in, and the call still succeeds: initPin() does not check the
    // login itself but relies on the service's answer, as the last check of this test shows.
    token->initPin(pin("24680"));
    EXPECT_EQ(info(*token).flags & (kUserBits | CKF_USER_PIN_INITIALIZED), CKF_USER_PIN_INITIALIZED);
    // Looks at the fake card's own record, while the flags above show only the token's view. The
    // extra parentheses keep the commas of the list from splitting the macro's arguments.
    EXPECT_EQ(fake::pinDid(kApp, kUserName).pin, (fake::Bytes{'2', '4', '6', '8', '0'}));
    token->login(CKU_USER, pin("24680"));

    // Two bytes are below the minimum of four.
    EXPECT_EQ(failureOf([&] { token->initPin(pin("12")); }), CKR_PIN_LEN_RANGE);
    fake::failCall("DIDUpdate", API_SECURITY_CONDITION_NOT_SATISFIED);
    // The length is valid here, so the error can only come from the scripted answer to DIDUpdate.
    EXPECT_EQ(failureOf([&] { token->initPin(pin("1234")); }), CKR_USER_NOT_LOGGED_IN);
}

} // namespace

namespace
{

// The remote calls of a login and of the token information with refresh;
// the first session connects, and the session and token information
// without refresh make no call.
TEST_F(PinTest, RemoteCallsOfLoginAndRefresh)
{
    auto token = bind();
    fake::clearJournal();
    // The update in bind() let its connection go, so this session has to connect anew.
    const CK_SESSION_HANDLE handle = token->openSession(CKF_SERIAL_SESSION | CKF_RW_SESSION);
    EXPECT_EQ(fake::callCount("CardApplicationConnect"), 1u);
    fake::clearJournal();
    CK_SESSION_INFO sessionInfo;
    token->getSession(handle)->getSessionInfo(&sessionInfo);
    info(*token);
    EXPECT_EQ(fake::callCount(), 0u);
    token->loginSession(token->getSession(handle), CKU_USER, pin("1234"));
    EXPECT_EQ(fake::callCount(), 2u); // DIDGet, DIDAuthenticate
    fake::clearJournal();
    info(*token, true);
    EXPECT_EQ(fake::callCount(), 3u); // DIDGet of the user PIN twice, of the SO PIN once
    fake::clearJournal();
    // Closing the last session while the user is still logged in makes no remote call of its own,
    // neither DIDDeAuthenticate nor CardApplicationDisconnect.
    token->closeSession(token->getSession(handle));
    EXPECT_EQ(fake::callCount(), 0u);
}

} // namespace
