// The session, login and random-number entry functions through the
// module's function table, over the fake card service's PIN DIDs: the
// checks and their codes, the session states moving with the token's
// login, the last close logging out once, the wiped PIN copy and the host
// generator standing in for a card that cannot deliver.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "EntryTestSupport.h"
#include "ReleaseRecorder.h"
#include "qv/Allocator.h"

namespace fakehub = p11test::fakehub;
using namespace p11test;
using namespace p11test::entrytest;

namespace
{

// Decides by exclusion: the read-only and read/write user states and the security officer's state
// all count as logged in, as would any state other than the two public ones.
bool loggedIn(CK_STATE state)
{
    return state != CKS_RO_PUBLIC_SESSION && state != CKS_RW_PUBLIC_SESSION;
}

// The fixture splits its setup in two. SetUp() prepares the readers and the retry counters, and
// start() adds the PINs and begins. Between the two a test can still change user_ and so_, as the
// thread test does with its counters.
class SessionEntryTest : public EntryFixture
{
protected:
    void SetUp() override
    {
        EntryFixture::SetUp();
        addCardReaders(true);
        // WrongPinsDownToABlockedPin counts on exactly three tries: two wrong PINs answer
        // CKR_PIN_INCORRECT and the third CKR_PIN_LOCKED. Another value here shifts every step of
        // that test.
        user_.maxRetries = user_.retriesLeft = 3;
        so_.maxRetries = so_.retriesLeft = 5;
    }
    // Hides the base class's start(), so the call inside must stay qualified or it would call
    // itself for ever. SetUp() does not call it, because ChecksThatComeBeforeTheLibraryState needs
    // a module that is not initialised.
    void start()
    {
        addPins();
        EntryFixture::start();
    }
    // Uses EXPECT_EQ because gtest's ASSERT macros cannot stand in a function that returns a
    // value; a failed call is recorded and the test goes on.
    CK_STATE state(CK_SESSION_HANDLE handle)
    {
        CK_SESSION_INFO info;
        EXPECT_EQ(f_->C_GetSessionInfo(handle, &info), CKR_OK);
        return info.state;
    }
    // Asks the module anew on each call, so a test can watch the PIN flags change between two
    // logins.
    CK_FLAGS tokenFlags()
    {
        CK_TOKEN_INFO info;
        EXPECT_EQ(f_->C_GetTokenInfo(slot_, &info), CKR_OK);
        return info.flags;
    }
};

// No start() here, so a call with good arguments must answer CKR_CRYPTOKI_NOT_INITIALIZED. A call
// with a bad argument answers with that argument's own code, which shows that its check comes
// first.
TEST_F(SessionEntryTest, ChecksThatComeBeforeTheLibraryState)
{
    // Any value but 0 will do: the check for 0 at the end then proves that a failed C_OpenSession
    // wrote to the handle.
    CK_SESSION_HANDLE handle = 77;
    CK_SESSION_INFO info;
    CK_BYTE bytes[4];
    struct Case {
        const char *what;
        CK_RV got;
        CK_RV expected;
    };
    // The calls are made while this list is built, from top to bottom; the loop below only
    // compares the codes already stored. A row that depends on an earlier one must therefore stand
    // after it.
    const std::vector<Case> cases = {
        {"OpenSession", f_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, &handle),
         CKR_CRYPTOKI_NOT_INITIALIZED},
        {"OpenSession slot 0", f_->C_OpenSession(0, CKF_SERIAL_SESSION, nullptr, nullptr, &handle), CKR_ARGUMENTS_BAD},
        {"OpenSession parallel", f_->C_OpenSession(1, 0, nullptr, nullptr, &handle),
         CKR_SESSION_PARALLEL_NOT_SUPPORTED},
        {"OpenSession NULL handle", f_->C_OpenSession(1, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr),
         CKR_ARGUMENTS_BAD},
        {"CloseSession", f_->C_CloseSession(1), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"CloseAllSessions", f_->C_CloseAllSessions(1), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"GetSessionInfo", f_->C_GetSessionInfo(1, &info), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"GetSessionInfo NULL", f_->C_GetSessionInfo(1, nullptr), CKR_ARGUMENTS_BAD},
        {"Login", f_->C_Login(1, CKU_USER, text(kUserPin), 4), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"Logout", f_->C_Logout(1), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"SeedRandom", f_->C_SeedRandom(1, bytes, 4), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"SeedRandom NULL", f_->C_SeedRandom(1, nullptr, 4), CKR_ARGUMENTS_BAD},
        {"SeedRandom 0", f_->C_SeedRandom(1, bytes, 0), CKR_ARGUMENTS_BAD},
        {"GenerateRandom", f_->C_GenerateRandom(1, bytes, 4), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"GenerateRandom NULL", f_->C_GenerateRandom(1, nullptr, 4), CKR_ARGUMENTS_BAD},
        {"GenerateRandom 0", f_->C_GenerateRandom(1, bytes, 0), CKR_ARGUMENTS_BAD},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
    EXPECT_EQ(handle, 0u);
}

TEST_F(SessionEntryTest, OpenSessionAndItsInformation)
{
    start();
    CK_SESSION_HANDLE handle = 77;
    // CKF_RW_SESSION alone is refused: without CKF_SERIAL_SESSION the request counts as a parallel
    // session, whatever other flags it has.
    EXPECT_EQ(f_->C_OpenSession(slot_, CKF_RW_SESSION, nullptr, nullptr, &handle), CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    EXPECT_EQ(handle, 0u);
    // Set again because the refused call has just written 0; without this the next check for 0
    // would pass even if the handle were left alone.
    handle = 77;
    EXPECT_EQ(f_->C_OpenSession(emptySlot_, CKF_SERIAL_SESSION, nullptr, nullptr, &handle), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(handle, 0u);
    // One more than the larger of the two known slots is neither of them: with slots 1 and 2 it is
    // 3.
    CK_SLOT_ID unknown = std::max(slot_, emptySlot_) + 1;
    EXPECT_EQ(f_->C_OpenSession(unknown, CKF_SERIAL_SESSION, nullptr, nullptr, &handle), CKR_SLOT_ID_INVALID);
    // A NULL handle pointer opens nothing the caller could never close.
    EXPECT_EQ(f_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
    // None of the refused calls above may have left a session behind.
    EXPECT_EQ(token()->getSessionCount(), 0u);

    fakehub::clearJournal();
    const CK_SESSION_HANDLE ro = open(CKF_SERIAL_SESSION);
    const CK_SESSION_HANDLE rw = open();
    ASSERT_NE(ro, 0u);
    ASSERT_NE(rw, ro);
    CK_SESSION_INFO info;
    ASSERT_EQ(f_->C_GetSessionInfo(rw, &info), CKR_OK);
    EXPECT_EQ(info.slotID, slot_);
    EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(info.flags, CKF_SERIAL_SESSION | CKF_RW_SESSION);
    EXPECT_EQ(info.ulDeviceError, 0u);
    EXPECT_EQ(state(ro), CKS_RO_PUBLIC_SESSION);
    EXPECT_EQ(f_->C_GetSessionInfo(rw, nullptr), CKR_ARGUMENTS_BAD);
    // The sum is larger than either open handle, so it cannot match one: handles 1 and 2 give
    // 1003.
    EXPECT_EQ(f_->C_GetSessionInfo(rw + ro + 1000, &info), CKR_SESSION_HANDLE_INVALID);
    // The first session connects the token; opening, reading and closing
    // public sessions asks the service nothing more.
    EXPECT_EQ(f_->C_CloseSession(ro), CKR_OK);
    EXPECT_EQ(fakehub::callCount("CardApplicationConnect"), 1u);
    // The count without a name covers all functions, so the one connect was the only call. This
    // holds because rw is still open: closing the token's last session would add a disconnect.
    EXPECT_EQ(fakehub::callCount(), 1u);
    EXPECT_EQ(f_->C_CloseSession(ro), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f_->C_GetSessionInfo(ro, &info), CKR_SESSION_HANDLE_INVALID);

    // Closing on an empty slot answers CKR_DEVICE_REMOVED, while opening on the same slot answered
    // CKR_TOKEN_NOT_PRESENT. The two codes differ and are both fixed by this test.
    EXPECT_EQ(f_->C_CloseAllSessions(emptySlot_), CKR_DEVICE_REMOVED);
    EXPECT_EQ(f_->C_CloseAllSessions(0), CKR_SLOT_ID_INVALID);
}

// Sequences of logins and logouts with the code each step gives and the
// states of both sessions afterwards.
TEST_F(SessionEntryTest, LoginStateRules)
{
    start();
    struct Step {
        int session; // 0: read-only, 1: read/write
        const char *call;
        // Read only for a login; the 0 in the logout rows has no effect.
        CK_USER_TYPE userType;
        CK_RV expected;
        CK_STATE roAfter;
        CK_STATE rwAfter;
    };
    struct Case {
        const char *what;
        std::vector<Step> steps;
    };
    const std::vector<Case> cases = {
        {"user twice",
         {{1, "login", CKU_USER, CKR_OK, CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS},
          {0, "login", CKU_USER, CKR_USER_ALREADY_LOGGED_IN, CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS},
          {1, "login", CKU_SO, CKR_USER_ANOTHER_ALREADY_LOGGED_IN, CKS_RO_USER_FUNCTIONS, CKS_RW_USER_FUNCTIONS},
          {0, "logout", 0, CKR_OK, CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION},
          {1, "logout", 0, CKR_USER_NOT_LOGGED_IN, CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION}}},
        {"security officer from read-only",
         {{0, "login", CKU_SO, CKR_SESSION_READ_ONLY_EXISTS, CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION}}},
        {"bad user type", {{1, "login", 2, CKR_ARGUMENTS_BAD, CKS_RO_PUBLIC_SESSION, CKS_RW_PUBLIC_SESSION}}},
    };
    for (const Case &c : cases) {
        // The order must match Step::session: index 0 is the read-only session, index 1 the
        // read/write one. Each case opens its own pair, and in the security officer's case it is
        // the read-only one of the pair that forbids the login.
        const CK_SESSION_HANDLE handles[2] = {open(CKF_SERIAL_SESSION), open()};
        int index = 0;
        for (const Step &s : c.steps) {
            const CK_SESSION_HANDLE h = handles[s.session];
            const CK_RV got = std::strcmp(s.call, "login") == 0
                                  ? login(h, s.userType, s.userType == CKU_SO ? kSoPin : kUserPin)
                                  : f_->C_Logout(h);
            EXPECT_EQ(got, s.expected) << c.what << " step " << index;
            // Both sessions are read after each step, whichever of them made the call, because a
            // login or logout belongs to the token and moves all its sessions together.
            EXPECT_EQ(state(handles[0]), s.roAfter) << c.what << " step " << index;
            EXPECT_EQ(state(handles[1]), s.rwAfter) << c.what << " step " << index;
            ++index;
        }
        // Leaves no session and no login to the next case. The security officer's login after the
        // loop needs this too, since a read-only session left open would refuse it.
        EXPECT_EQ(f_->C_CloseAllSessions(slot_), CKR_OK) << c.what;
    }

    // The security officer needs a read/write token: no read-only session
    // may exist beside him, and the user's login meets him with 0x104.
    const CK_SESSION_HANDLE rw = open();
    EXPECT_EQ(login(rw, CKU_SO, kSoPin), CKR_OK);
    EXPECT_EQ(state(rw), CKS_RW_SO_FUNCTIONS);
    CK_SESSION_HANDLE ro = 0;
    EXPECT_EQ(f_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &ro), CKR_SESSION_READ_WRITE_SO_EXISTS);
    const CK_SESSION_HANDLE second = open();
    // A session opened after the login starts in the logged-in state, without a login of its own.
    EXPECT_EQ(state(second), CKS_RW_SO_FUNCTIONS);
    EXPECT_EQ(login(second, CKU_USER, kUserPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
    EXPECT_EQ(login(second, CKU_SO, kSoPin), CKR_USER_ALREADY_LOGGED_IN);
    // The logout comes from a session that did not log in, and still returns the first session to
    // public.
    EXPECT_EQ(f_->C_Logout(second), CKR_OK);
    EXPECT_EQ(state(rw), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(f_->C_Login(rw, CKU_USER, nullptr, 4), CKR_ARGUMENTS_BAD);
}

TEST_F(SessionEntryTest, WrongPinsDownToABlockedPin)
{
    start();
    const CK_SESSION_HANDLE h = open();
    EXPECT_EQ(login(h, CKU_USER, "0000"), CKR_PIN_INCORRECT);
    // Both flags are masked but only the low count may be set: with two of three tries left, the
    // final try has not been reached.
    EXPECT_EQ(tokenFlags() & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY), CKF_USER_PIN_COUNT_LOW);
    EXPECT_EQ(login(h, CKU_USER, "0000"), CKR_PIN_INCORRECT);
    EXPECT_EQ(tokenFlags() & CKF_USER_PIN_FINAL_TRY, CKF_USER_PIN_FINAL_TRY);
    // The wrong PIN that uses up the last try answers CKR_PIN_LOCKED itself, not
    // CKR_PIN_INCORRECT. After it even the right PIN is refused with the same code.
    EXPECT_EQ(login(h, CKU_USER, "0000"), CKR_PIN_LOCKED);
    EXPECT_EQ(tokenFlags() & CKF_USER_PIN_LOCKED, CKF_USER_PIN_LOCKED);
    EXPECT_EQ(login(h, CKU_USER, kUserPin), CKR_PIN_LOCKED);
    EXPECT_EQ(state(h), CKS_RW_PUBLIC_SESSION);
    // The length is judged before the blocked state: a PIN of one character gets CKR_PIN_LEN_RANGE
    // although the PIN is locked.
    EXPECT_EQ(login(h, CKU_USER, "1"), CKR_PIN_LEN_RANGE);
}

TEST_F(SessionEntryTest, TheLastCloseLogsOutOnceAndANewSessionTakesTheLogin)
{
    start();
    const CK_SESSION_HANDLE first = open();
    ASSERT_EQ(login(first, CKU_USER, kUserPin), CKR_OK);
    const CK_SESSION_HANDLE second = open(CKF_SERIAL_SESSION);
    EXPECT_EQ(state(second), CKS_RO_USER_FUNCTIONS);
    fakehub::clearJournal();
    // This closes the very session that logged in. The login stays, because it lasts as long as
    // any session of the token is open, here the second.
    EXPECT_EQ(f_->C_CloseSession(first), CKR_OK);
    EXPECT_EQ(fakehub::callCount("DIDDeAuthenticate"), 0u);
    EXPECT_TRUE(fakehub::pinDid(appPath(0, APP_1), kUserName).authenticated);
    EXPECT_EQ(state(second), CKS_RO_USER_FUNCTIONS);
    EXPECT_EQ(f_->C_CloseSession(second), CKR_OK);
    EXPECT_EQ(fakehub::callCount("DIDDeAuthenticate"), 1u);
    EXPECT_FALSE(fakehub::pinDid(appPath(0, APP_1), kUserName).authenticated);

    // A new session after that is public again.
    const CK_SESSION_HANDLE third = open();
    EXPECT_EQ(state(third), CKS_RW_PUBLIC_SESSION);
    fakehub::clearJournal();
    // Its close logs nobody out and lets the token's connection go: a
    // token without sessions keeps nothing on the card.
    EXPECT_EQ(f_->C_CloseSession(third), CKR_OK);
    EXPECT_EQ(fakehub::callCount("CardApplicationDisconnect"), 1u);
    // The total of one shows that the disconnect was the only call, so no logout was sent for a
    // token on which nobody was logged in.
    EXPECT_EQ(fakehub::callCount(), 1u);
    EXPECT_EQ(fakehub::openConnectionCount(), 0u);
}

TEST_F(SessionEntryTest, CloseAllSessionsIgnoresARefusedLogout)
{
    start();
    const CK_SESSION_HANDLE a = open();
    const CK_SESSION_HANDLE b = open();
    ASSERT_EQ(login(a, CKU_SO, kSoPin), CKR_OK);
    // Every logout at the card now fails, yet the close must answer CKR_OK and drop both sessions:
    // the caller could do nothing with sessions that refuse to close.
    fakehub::failAllCalls("DIDDeAuthenticate", 12);
    EXPECT_EQ(f_->C_CloseAllSessions(slot_), CKR_OK);
    fakehub::clearFailures();
    CK_SESSION_INFO info;
    EXPECT_EQ(f_->C_GetSessionInfo(a, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f_->C_GetSessionInfo(b, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(token()->getSessionCount(), 0u);
    // Both users are logged out, each once.
    fakehub::clearJournal();
    // The token has no sessions left, but the call still sends its logouts. The journal was
    // cleared just before, so the two counted belong to this call alone and not to the refused
    // ones.
    EXPECT_EQ(f_->C_CloseAllSessions(slot_), CKR_OK);
    EXPECT_EQ(fakehub::callCount("DIDDeAuthenticate"), 2u);
}

TEST_F(SessionEntryTest, CardRemovedClosesTheSessions)
{
    start();
    const CK_SESSION_HANDLE h = open();
    ASSERT_EQ(login(h, CKU_USER, kUserPin), CKR_OK);
    // The card disappears from the service before the events are sent, so a module that looks
    // again on an event no longer finds it.
    fakehub::removePath(cardPath(0));
    fakehub::notify(6, appPath(0, APP_1));
    fakehub::notify(6, appPath(0, MANAGEMENT));
    fakehub::notify(4, cardPath(0));
    // The checks below hold only once the events have reached the module; without the wait they
    // would race with its handling of them.
    ASSERT_TRUE(fakehub::waitUntilDelivered(5000));
    CK_SESSION_INFO info;
    CK_BYTE bytes[8];
    EXPECT_EQ(f_->C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
    // The host generator stands in for a card that refuses, not for a session that is gone: the
    // handle is checked first.
    EXPECT_EQ(f_->C_GenerateRandom(h, bytes, sizeof(bytes)), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f_->C_Logout(h), CKR_SESSION_HANDLE_INVALID);
    CK_TOKEN_INFO tokenInfo;
    // The slot outlives its card: it answers that no token is present, not that the slot is
    // unknown.
    EXPECT_EQ(f_->C_GetTokenInfo(slot_, &tokenInfo), CKR_TOKEN_NOT_PRESENT);
}

// Every block released during the calls is wiped first, and the PIN's own
// copy is among them, on success and on each kind of failure.
TEST_F(SessionEntryTest, ThePinCopyIsWipedOnEveryPath)
{
    start();
    const CK_SESSION_HANDLE h = open();
    struct Case {
        std::string pin;
        CK_RV expected;
    };
    // Lengths no other block of the calls has.
    const std::vector<Case> cases = {
        {"1234567", CKR_PIN_INCORRECT}, {"123456789ABCDEFGHIJ", CKR_PIN_LEN_RANGE}, {kUserPin, CKR_OK}};
    for (const Case &c : cases) {
        {
            // The inner block gives the lock back before the login runs; a recorder that takes the
            // same lock during a release would otherwise wait for ever.
            std::lock_guard<std::mutex> guard(releases().lock);
            releases().sizes.clear();
            releases().dirty = 0;
        }
        qv::detail::releaseHook().store(&recordRelease);
        const CK_RV got = login(h, CKU_USER, c.pin);
        // Taken off before the checks, so that only blocks released during the login are recorded.
        qv::detail::releaseHook().store(nullptr);
        EXPECT_EQ(got, c.expected) << c.pin;
        std::lock_guard<std::mutex> guard(releases().lock);
        EXPECT_EQ(releases().dirty, 0u) << c.pin;
        // A block of exactly the PIN's length must have been released, 7 bytes for the first case.
        // Without this check, a PIN copy that never went through the recorded allocator would pass
        // as wiped.
        EXPECT_NE(std::find(releases().sizes.begin(), releases().sizes.end(), c.pin.size()), releases().sizes.end())
            << c.pin;
    }
}

TEST_F(SessionEntryTest, RandomFromTheCardElseFromTheHost)
{
    start();
    const CK_SESSION_HANDLE h = open();
    const std::string app = appPath(0, APP_1);
    const fakehub::Bytes card = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    fakehub::queueRandomAnswer(app, card);
    fakehub::Bytes got(card.size());
    ASSERT_EQ(f_->C_GenerateRandom(h, got.data(), got.size()), CKR_OK);
    EXPECT_EQ(got, card);

    // The card refuses: the caller still gets its bytes.
    fakehub::RandomBehaviour refusing;
    refusing.refusal = 6;
    fakehub::setRandomBehaviour(app, refusing);
    fakehub::clearJournal();
    // Clears the card's bytes from the first request, so that the comparison below cannot pass on
    // old content.
    std::fill(got.begin(), got.end(), 0);
    ASSERT_EQ(f_->C_GenerateRandom(h, got.data(), got.size()), CKR_OK);
    // The card was asked once and not again before the host took over.
    EXPECT_EQ(fakehub::callCount("GetRandom"), 1u);
    // Sixteen random bytes are all zero with a chance of 1 in 2^128, so equality means that
    // nothing was written.
    EXPECT_NE(got, fakehub::Bytes(card.size(), 0));

    // Long requests go to the card in pieces the service carries.
    fakehub::setRandomBehaviour(app, fakehub::RandomBehaviour());
    fakehub::clearJournal();
    std::vector<CK_BYTE> mebibyte(1 << 20);
    ASSERT_EQ(f_->C_GenerateRandom(h, mebibyte.data(), mebibyte.size()), CKR_OK);
    // Rounds up to pieces of at most 65535 bytes: 1048576 bytes make 16 full pieces, 1048560
    // bytes, and a 17th with the remaining 16.
    EXPECT_EQ(fakehub::callCount("GetRandom"), (mebibyte.size() + 65534) / 65535);

    // Seeding reaches only the host generator.
    fakehub::clearJournal();
    CK_BYTE seed[32] = {7};
    EXPECT_EQ(f_->C_SeedRandom(h, seed, sizeof(seed)), CKR_OK);
    EXPECT_EQ(fakehub::callCount(), 0u);
    EXPECT_EQ(f_->C_SeedRandom(h + 1000, seed, sizeof(seed)), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f_->C_GenerateRandom(h + 1000, seed, sizeof(seed)), CKR_SESSION_HANDLE_INVALID);
}

// Threads open sessions, log in, draw random numbers and close on one
// token: a session that logged in stays logged in while it is open, and
// each login at the card is ended by exactly one logout, the last close's.
TEST_F(SessionEntryTest, ThreadsKeepTheLoginStateConsistent)
{
    user_.maxRetries = user_.retriesLeft = 1000000;
    start();
    fakehub::clearJournal();
    std::atomic<int> inconsistent{0}, unexpected{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        // Capturing the locals by reference is sound only because all threads are joined before
        // the test reads the counters and returns.
        workers.emplace_back([&] {
            for (int round = 0; round < 20; ++round) {
                CK_SESSION_HANDLE h = 0;
                if (f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &h) != CKR_OK) {
                    ++unexpected;
                    // Without a session there is nothing to log in or close, so the round ends
                    // here.
                    continue;
                }
                const CK_RV in = login(h, CKU_USER, kUserPin);
                // Another thread's login may already hold for the token, so the code for an
                // existing login is as good as CKR_OK.
                if (in != CKR_OK && in != CKR_USER_ALREADY_LOGGED_IN)
                    ++unexpected;
                CK_SESSION_INFO info;
                // This session is still open, so no other thread's close can be the last one. A
                // public state here would mean that a logout happened under an open session.
                if (f_->C_GetSessionInfo(h, &info) != CKR_OK || !loggedIn(info.state))
                    ++inconsistent;
                CK_BYTE bytes[32];
                if (f_->C_GenerateRandom(h, bytes, sizeof(bytes)) != CKR_OK)
                    ++unexpected;
                if (f_->C_CloseSession(h) != CKR_OK)
                    ++unexpected;
            }
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    EXPECT_EQ(inconsistent.load(), 0);
    EXPECT_EQ(unexpected.load(), 0);
    EXPECT_EQ(token()->getSessionCount(), 0u);
    EXPECT_FALSE(fakehub::pinDid(appPath(0, APP_1), kUserName).authenticated);
    std::size_t logins = 0, logouts = 0;
    for (const fakehub::Call &call : fakehub::journal()) {
        // Adds 1 only for a login the card accepted, while the next line counts every logout sent,
        // whatever its result. An extra or a repeated logout therefore breaks the equality below.
        logins += call.function == "DIDAuthenticate" && call.result == 0;
        logouts += call.function == "DIDDeAuthenticate";
    }
    // Keeps the comparison from passing as 0 equal to 0. How many logins there are depends on how
    // the threads overlap: from 1 up to 160, for 8 threads of 20 rounds.
    EXPECT_GT(logins, 0u);
    EXPECT_EQ(logouts, logins);
}

} // namespace

namespace
{

// The remote calls of one login and of the token information with refresh,
// counted through the fake service's journal and reported with the run.
TEST_F(SessionEntryTest, RemoteCallsOfALoginAndOfTheTokenInformation)
{
    start();
    const CK_SESSION_HANDLE h = open();
    // Cleared after the session is open, so the connection it made is not counted as part of the
    // login.
    fakehub::clearJournal();
    ASSERT_EQ(login(h, CKU_USER, kUserPin), CKR_OK);
    // The totals are only reported, not checked. What is fixed is one DIDAuthenticate for each
    // login and no remote call at all for C_GetSessionInfo.
    const std::size_t loginCalls = fakehub::callCount();
    EXPECT_EQ(fakehub::callCount("DIDAuthenticate"), 1u);
    fakehub::clearJournal();
    CK_TOKEN_INFO info;
    ASSERT_EQ(f_->C_GetTokenInfo(slot_, &info), CKR_OK);
    const std::size_t infoCalls = fakehub::callCount();
    fakehub::clearJournal();
    CK_SESSION_INFO sessionInfo;
    ASSERT_EQ(f_->C_GetSessionInfo(h, &sessionInfo), CKR_OK);
    EXPECT_EQ(fakehub::callCount(), 0u);
    RecordProperty("login_calls", static_cast<int>(loginCalls));
    RecordProperty("token_info_calls", static_cast<int>(infoCalls));
    std::printf("remote calls: C_Login %zu, C_GetTokenInfo with refresh %zu\n", loginCalls, infoCalls);
}

} // namespace
