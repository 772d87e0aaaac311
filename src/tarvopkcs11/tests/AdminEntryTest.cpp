// The token-administration entry functions through the module's function
// table, over the fake card service: the argument checks, the session-state
// and PIN-length checks, C_InitToken's refusal while a session is open, the
// applet reload with its waits (lower bounds only) and the SO PIN proved
// before anything is deleted, sessions opened during the waits, and the
// secure-messaging keys.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "EntryTestSupport.h"
#include "qv/QVConfiguration.h"

namespace fakehub = p11test::fakehub;
using namespace p11test;
using namespace p11test::entrytest;

namespace
{

using Clock = std::chrono::steady_clock;

// The application under which the tests place the secure-messaging key DIDs. The module finds it
// by itself, so this value has to agree with the one the module uses.
const std::string kSdAid = "F2D8470019BC040304010401";
// The DID name as bytes. It spells the same text as the MTAUTH line that the tests pass to
// configure, and the two must stay equal.
const fakehub::Bytes kSmKey = {'S', 'm', 'K', 'e', 'y', '1'};

// C_InitToken takes a label of exactly 32 bytes, blank-padded and without a terminator. "Reloaded"
// has 8 characters and gets 24 blanks. The value must not be longer than 32, since the unsigned
// subtraction would wrap.
std::string padded(const std::string &value)
{
    return value + std::string(32 - value.size(), ' ');
}

// One name for each journalled call, in call order and with repeats, so that positions in the
// result can be compared to prove an order. The list covers the calls since the last clearJournal.
std::vector<std::string> functionsCalled()
{
    std::vector<std::string> names;
    for (const auto &call : fakehub::journal())
        names.push_back(call.function);
    return names;
}

// A name that was not called gives names.size(), one past the last valid index, so a test that
// compares positions must also check the last one against the size.
std::size_t indexOf(const std::vector<std::string> &names, const std::string &name)
{
    return static_cast<std::size_t>(std::find(names.begin(), names.end(), name) - names.begin());
}

// Fixture for the administration calls on a card in the first reader. A test prepares
// configuration, card records and the fake's answers first and then calls start(), which adds the
// PINs and starts the module. The entry functions are reached through f_, the module's function
// table.
class AdminEntryTest : public EntryFixture
{
protected:
    void SetUp() override
    {
        EntryFixture::SetUp();
        addCardReaders(true);
        // Set before start(), because the PINs are added to the card only there.
        so_.maxRetries = so_.retriesLeft = 5;
        // Lets the application accept a clearing, which the tests without an applet reload depend
        // on.
        fakehub::AdminBehaviour clearing;
        clearing.clearing = true;
        fakehub::setAdminBehaviour(appPath(0, APP_1), clearing);
    }
    void TearDown() override
    {
        // The base fixture is taken down before the files go. Tests that never called
        // configureReload have no such files; std::remove then just reports a failure, which is
        // ignored.
        EntryFixture::TearDown();
        std::remove(capPath().c_str());
        std::remove(keyPath().c_str());
    }

    static std::string capPath() { return qvtest::environment().userConfigDir() + "/admin-entry.cap"; }
    static std::string keyPath() { return qvtest::environment().userConfigDir() + "/admin-entry.keys"; }

    // Writes the whole file anew. The given lines land inside the TARVOPKCS11 block, after the
    // MECH key and before the closing brace, so each of them must end with a newline. An empty
    // string gives the plain configuration.
    static void configure(const std::string &lines)
    {
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the cached configuration is dropped.
        std::ofstream(qvtest::environment().userConfigDir() + "/Quorvane.conf", std::ios::trunc)
            << "TARVOPKCS11\n{\n  AID\n  {\n    A000000063\n    D27600012401\n  }\n  MECH\n"
            << lines << "}\n";
        // Without this the module would go on using the configuration it has already read, and a
        // change made after start() would have no effect.
        pkcs11::Configuration::destroyInstance();
    }
    // The applet reload on a Java card whose reader slot takes the deletion.
    static void configureReload()
    {
        // One byte of content is enough, as the tests check that LoadApplet is called and when,
        // not what it carries. The chmod sets owner-only access whatever the umask is.
        for (const std::string &path : {capPath(), keyPath()}) {
            std::ofstream(path, std::ios::trunc) << "x";
            ::chmod(path.c_str(), 0600);
        }
        configure("  ReloadAppletOnInitToken true\n  CapFile " + capPath() + "\n  KeyFile " + keyPath() + "\n");
        fakehub::CardRecord card;
        card.name = "Test Card";
        card.flags = fakehub::CARD_FLAG_JAVA;
        fakehub::addPath(cardPath(0), card);
        fakehub::SlotRecord slot;
        fakehub::addApplicationPath(readerPath(0), fakehub::encode(slot));
        // The same object is used twice: the reader slot gets it with the deletion alone, the
        // management application then gets it with both deletion and loading answered by API_OK.
        fakehub::AdminBehaviour behaviour;
        behaviour.deleteApplet = API_OK;
        fakehub::setAdminBehaviour(readerPath(0), behaviour);
        behaviour.loadApplet = API_OK;
        fakehub::setAdminBehaviour(appPath(0, MANAGEMENT), behaviour);
        // This path already had a behaviour from SetUp, so clearing is set again along with the
        // loading; the reload ends with a clearing of this application.
        fakehub::setAdminBehaviour(appPath(0, APP_1), [] {
            fakehub::AdminBehaviour own;
            own.clearing = true;
            own.loadApplet = API_OK;
            return own;
        }());
    }

    // Hides the base fixture's start. The PINs must be on the card before the module starts, and
    // the qualified call is needed because a plain start() would call itself without end.
    void start()
    {
        addPins();
        EntryFixture::start();
    }
    // The label goes without a length, so it has to be 32 bytes long; callers build it with
    // padded().
    CK_RV initToken(const std::string &pin, const std::string &label32)
    {
        return f_->C_InitToken(slot_, text(pin), pin.size(), text(label32));
    }
    CK_TOKEN_INFO tokenInfo()
    {
        // EXPECT and not ASSERT, because the ASSERT macros return without a value and cannot be
        // used in a function that returns one. If the call fails, the content of info means
        // nothing.
        CK_TOKEN_INFO info;
        EXPECT_EQ(f_->C_GetTokenInfo(slot_, &info), CKR_OK);
        return info;
    }
    // The cast holds only as long as the extended list begins with the layout of the standard
    // list.
    CK_TARVO_FUNCTION_LIST *extensions() { return reinterpret_cast<CK_TARVO_FUNCTION_LIST *>(f_); }
};

// start() is not called, so a well-formed call gets as far as CKR_CRYPTOKI_NOT_INITIALIZED, while
// a bad argument must be refused earlier with CKR_ARGUMENTS_BAD. The pairs of cases show which of
// the two checks comes first.
TEST_F(AdminEntryTest, ChecksThatComeBeforeTheLibraryState)
{
    const std::string label = padded("Label");
    CK_BYTE byte = 1;
    CK_SM_PRIVATE_KEY_PARAMS params = {&byte, 1, &byte, 1, &byte, 1, &byte, 1, &byte, 1, &byte, 1, &byte, 1};
    // A null component with length 1 is an error, while a null component with length 0, as in
    // empty, passes the argument check.
    CK_SM_PRIVATE_KEY_PARAMS holed = params;
    holed.pComponent5 = nullptr;
    CK_SM_PRIVATE_KEY_PARAMS empty = {};
    CK_TARVO_FUNCTION_LIST *x = extensions();
    struct Case {
        const char *what;
        CK_RV got;
        CK_RV expected;
    };
    // The calls run while this vector is being built; the loop below only compares the stored
    // results and names the case that differs.
    const std::vector<Case> cases = {
        {"InitToken", f_->C_InitToken(1, text(kSoPin), 8, text(label)), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"InitToken NULL label", f_->C_InitToken(1, text(kSoPin), 8, nullptr), CKR_ARGUMENTS_BAD},
        {"InitToken NULL PIN", f_->C_InitToken(1, nullptr, 8, text(label)), CKR_ARGUMENTS_BAD},
        {"InitToken PIN length 0", f_->C_InitToken(1, text(kSoPin), 0, text(label)), CKR_ARGUMENTS_BAD},
        {"InitPIN", f_->C_InitPIN(1, text(kUserPin), 4), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"InitPIN NULL with length", f_->C_InitPIN(1, nullptr, 4), CKR_ARGUMENTS_BAD},
        {"SetPIN", f_->C_SetPIN(1, text(kUserPin), 4, text(kUserPin), 4), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"SetPIN NULL old", f_->C_SetPIN(1, nullptr, 4, text(kUserPin), 4), CKR_ARGUMENTS_BAD},
        {"SetPIN NULL new", f_->C_SetPIN(1, text(kUserPin), 4, nullptr, 4), CKR_ARGUMENTS_BAD},
        {"SetSMPrivateKey", x->C_SetSMPrivateKey(1, 0, &params), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"SetSMPrivateKey empty components", x->C_SetSMPrivateKey(1, 2, &empty), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"SetSMPrivateKey NULL", x->C_SetSMPrivateKey(1, 0, nullptr), CKR_ARGUMENTS_BAD},
        {"SetSMPrivateKey index 3", x->C_SetSMPrivateKey(1, 3, &params), CKR_ARGUMENTS_BAD},
        {"SetSMPrivateKey NULL component", x->C_SetSMPrivateKey(1, 0, &holed), CKR_ARGUMENTS_BAD},
        {"SetSMPublicKey", x->C_SetSMPublicKey(1, 0, &byte, 1, &byte, 1), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"SetSMPublicKey NULL exponent", x->C_SetSMPublicKey(1, 0, nullptr, 0, &byte, 1), CKR_ARGUMENTS_BAD},
        {"SetSMPublicKey NULL modulus", x->C_SetSMPublicKey(1, 0, &byte, 1, nullptr, 0), CKR_ARGUMENTS_BAD},
        {"SetSMPublicKey index 3", x->C_SetSMPublicKey(1, 3, &byte, 1, &byte, 1), CKR_ARGUMENTS_BAD},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
    EXPECT_EQ(fakehub::callCount(), 0u);
}

TEST_F(AdminEntryTest, InitTokenClearsTheApplicationAndInitPinRestoresTheUserPin)
{
    start();
    const std::string label = padded("Cleared token");
    // Refused while a session is open; the card is not asked.
    const CK_SESSION_HANDLE session = open(CKF_SERIAL_SESSION);
    // Cleared after the session is opened, so the count of 0 below speaks of C_InitToken alone.
    fakehub::clearJournal();
    EXPECT_EQ(initToken(kSoPin, label), CKR_SESSION_EXISTS);
    EXPECT_EQ(fakehub::callCount(), 0u);
    ASSERT_EQ(f_->C_CloseSession(session), CKR_OK);
    EXPECT_EQ(f_->C_InitToken(emptySlot_, text(kSoPin), 8, text(label)), CKR_TOKEN_NOT_PRESENT);
    // A wrong SO PIN clears nothing. With no session, the token keeps no
    // connection after it, however it ended.
    EXPECT_EQ(initToken("11111111", label), CKR_PIN_INCORRECT);
    EXPECT_EQ(fakehub::callCount("CardApplicationClear"), 0u);
    EXPECT_EQ(fakehub::openConnectionCount(), 0u);

    const Clock::time_point begin = Clock::now();
    // The elapsed time shows the wait of about two seconds in a plain initialisation. Only a lower
    // bound is checked, so a slow machine cannot fail the test.
    ASSERT_EQ(initToken(kSoPin, label), CKR_OK);
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(2000));
    EXPECT_EQ(fakehub::openConnectionCount(), 0u);
    CK_TOKEN_INFO info = tokenInfo();
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.label), 32), label);
    // After the clearing the user PIN is reported as not initialised and as locked, until
    // C_InitPIN reverses both flags below.
    EXPECT_EQ(info.flags & CKF_USER_PIN_INITIALIZED, 0u);
    EXPECT_NE(info.flags & CKF_USER_PIN_LOCKED, 0u);

    // The security officer sets a new user PIN, which then works.
    const CK_SESSION_HANDLE rw = open();
    ASSERT_EQ(login(rw, CKU_SO, kSoPin), CKR_OK);
    // Lengths 3 and 9 are refused and 4 is accepted. The refused calls must leave the officer
    // logged in, since the next C_InitPIN relies on that login.
    EXPECT_EQ(f_->C_InitPIN(rw, text("123"), 3), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(f_->C_InitPIN(rw, text("123456789"), 9), CKR_PIN_LEN_RANGE);
    ASSERT_EQ(f_->C_InitPIN(rw, text("2468"), 4), CKR_OK);
    ASSERT_EQ(f_->C_Logout(rw), CKR_OK);
    info = tokenInfo();
    EXPECT_NE(info.flags & CKF_USER_PIN_INITIALIZED, 0u);
    EXPECT_EQ(info.flags & CKF_USER_PIN_LOCKED, 0u);
    EXPECT_EQ(login(rw, CKU_USER, "2468"), CKR_OK);
    // Only the security officer's read/write session may initialise it.
    EXPECT_EQ(f_->C_InitPIN(rw, text("1357"), 4), CKR_USER_NOT_LOGGED_IN);
    ASSERT_EQ(f_->C_Logout(rw), CKR_OK);
    EXPECT_EQ(f_->C_InitPIN(rw, text("1357"), 4), CKR_USER_NOT_LOGGED_IN);
    // 32343638 is the new PIN 2468 in hexadecimal ASCII: 32, 34, 36, 38. The journal has not been
    // cleared since before the initialisation, so the search covers both the setting of the PIN
    // and the login with it.
    for (const auto &call : fakehub::journal())
        for (const auto &argument : call.arguments)
            EXPECT_EQ(argument.find("32343638"), std::string::npos) << call.function;
}

TEST_F(AdminEntryTest, SetPinChangesThePinTheSessionStateNames)
{
    start();
    // A read-only session is refused in the public state and again after the user's login, so it
    // is the session type that decides and not the login.
    const CK_SESSION_HANDLE ro = open(CKF_SERIAL_SESSION);
    EXPECT_EQ(f_->C_SetPIN(ro, text(kUserPin), 4, text("9999"), 4), CKR_SESSION_READ_ONLY);
    ASSERT_EQ(login(ro, CKU_USER, kUserPin), CKR_OK);
    EXPECT_EQ(f_->C_SetPIN(ro, text(kUserPin), 4, text("9999"), 4), CKR_SESSION_READ_ONLY);
    ASSERT_EQ(f_->C_Logout(ro), CKR_OK);
    ASSERT_EQ(f_->C_CloseSession(ro), CKR_OK);

    // A read/write public session changes the user PIN.
    const CK_SESSION_HANDLE rw = open();
    EXPECT_EQ(f_->C_SetPIN(rw, text(kUserPin), 4, text("123456789"), 9), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(f_->C_SetPIN(rw, text("123"), 3, text("9999"), 4), CKR_PIN_LEN_RANGE);
    // The old PIN 0000 has a valid length, so it passes the length check and fails as incorrect,
    // unlike 123 on the line before.
    EXPECT_EQ(f_->C_SetPIN(rw, text("0000"), 4, text("9999"), 4), CKR_PIN_INCORRECT);
    ASSERT_EQ(f_->C_SetPIN(rw, text(kUserPin), 4, text("9999"), 4), CKR_OK);
    EXPECT_EQ(fakehub::pinDid(appPath(0, APP_1), kUserName).pin, (fakehub::Bytes{'9', '9', '9', '9'}));
    // The user's session changes the user PIN, the officer's its own.
    ASSERT_EQ(login(rw, CKU_USER, "9999"), CKR_OK);
    ASSERT_EQ(f_->C_SetPIN(rw, text("9999"), 4, text("8888"), 4), CKR_OK);
    ASSERT_EQ(f_->C_Logout(rw), CKR_OK);
    ASSERT_EQ(login(rw, CKU_SO, kSoPin), CKR_OK);
    ASSERT_EQ(f_->C_SetPIN(rw, text(kSoPin), 8, text("12341234"), 8), CKR_OK);
    // The PINs are read from the fake card itself. The officer's change must reach the officer's
    // PIN and leave the user PIN at 8888, the value set in the user's session.
    EXPECT_EQ(fakehub::pinDid(appPath(0, APP_1), kSoName).pin,
              (fakehub::Bytes{'1', '2', '3', '4', '1', '2', '3', '4'}));
    EXPECT_EQ(fakehub::pinDid(appPath(0, APP_1), kUserName).pin, (fakehub::Bytes{'8', '8', '8', '8'}));
}

TEST_F(AdminEntryTest, TheReloadProvesTheSoPinThenDeletesLoadsAndClears)
{
    configureReload();
    start();
    // Without the SO PIN nothing is deleted.
    fakehub::clearJournal();
    // The wrong PIN must end the call before the first irreversible step, the deletion, and leave
    // no connection open.
    EXPECT_EQ(initToken("11111111", padded("X")), CKR_PIN_INCORRECT);
    EXPECT_EQ(fakehub::callCount("DeleteApplet"), 0u);
    EXPECT_EQ(fakehub::callCount("LoadApplet"), 0u);
    EXPECT_EQ(fakehub::openConnectionCount(), 0u);

    fakehub::clearJournal();
    const Clock::time_point begin = Clock::now();
    ASSERT_EQ(initToken(kSoPin, padded("Reloaded")), CKR_OK);
    // A reload waits three times two seconds, against one such wait for a plain clearing.
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(6000));
    const std::vector<std::string> order = functionsCalled();
    const std::size_t prove = indexOf(order, "DIDAuthenticate");
    const std::size_t deleted = indexOf(order, "DeleteApplet");
    const std::size_t loaded = indexOf(order, "LoadApplet");
    // A missing call gets the index order.size(). The chain of comparisons ends with cleared below
    // that size, so it proves that all four calls were made as well as their order. With 9 calls
    // and no clearing, cleared would be 9 and the last check would fail.
    const std::size_t cleared = indexOf(order, "CardApplicationClear");
    EXPECT_LT(prove, deleted);
    EXPECT_LT(deleted, loaded);
    EXPECT_LT(loaded, cleared);
    EXPECT_LT(cleared, order.size());
    // Compares the first 8 characters only, leaving out the blanks that pad the label to 32.
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(tokenInfo().label), 8), "Reloaded");
}

TEST_F(AdminEntryTest, AnUninitialisedAppletIsInitialisedWithoutDeletion)
{
    configureReload();
    // Takes the place of the application record at this path. The uninitialised flag sends
    // C_InitToken to CardApplicationInit, although the configuration asks for a reload.
    fakehub::ApplicationRecord applet;
    applet.flags = fakehub::APPLICATION_FLAG_UNINITIALISED;
    fakehub::addPath(appPath(0, APP_1), applet);
    // Only the initialisation is answered with API_OK here; the clearing and loading answers from
    // configureReload are not set.
    fakehub::AdminBehaviour behaviour;
    behaviour.init = API_OK;
    fakehub::setAdminBehaviour(appPath(0, APP_1), behaviour);
    start();
    fakehub::clearJournal();
    const Clock::time_point begin = Clock::now();
    ASSERT_EQ(initToken(kSoPin, padded("Applet")), CKR_OK);
    EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(2000));
    EXPECT_EQ(fakehub::callCount("DeleteApplet"), 0u);
    EXPECT_EQ(fakehub::callCount("LoadApplet"), 0u);
    // No PIN is proved on this path. The SO PIN handed to C_InitToken instead becomes the secret
    // of the initialisation, which the last check reads back from the fake.
    EXPECT_EQ(fakehub::callCount("DIDAuthenticate"), 0u);
    EXPECT_EQ(fakehub::callCount("CardApplicationInit"), 1u);
    EXPECT_EQ(fakehub::initSecret(appPath(0, APP_1)), fakehub::Bytes(kSoPin.begin(), kSoPin.end()));
}

// The slot lock is free during the waits: another thread's calls on the
// slot run, and the session it opens ends C_InitToken before the clearing;
// the deleted applet is loaded all the same.
TEST_F(AdminEntryTest, ASessionOpenedDuringTheWaitsStopsTheInitialisation)
{
    configureReload();
    start();
    fakehub::clearJournal();
    // Starts with an error code, so the test fails if the thread never gets as far as opening a
    // session. It is atomic because the other thread writes it.
    std::atomic<CK_RV> opened{CKR_GENERAL_ERROR};
    std::thread other([&] {
        // The thread polls every 5 ms for the deletion, which marks the beginning of the wait
        // after it. The limit of 60 seconds ends the loop if no deletion comes, so that join()
        // cannot hang.
        const Clock::time_point limit = Clock::now() + std::chrono::seconds(60);
        while (fakehub::callCount("DeleteApplet") == 0 && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        CK_SESSION_HANDLE handle = 0;
        CK_TOKEN_INFO info;
        // A successful C_GetTokenInfo shows that the slot can be used during the wait; only then
        // is the session opened.
        if (f_->C_GetTokenInfo(slot_, &info) == CKR_OK)
            opened = f_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &handle);
    });
    const CK_RV result = initToken(kSoPin, padded("Never"));
    other.join();
    EXPECT_EQ(opened.load(), CKR_OK);
    EXPECT_EQ(result, CKR_SESSION_EXISTS);
    EXPECT_EQ(fakehub::callCount("DeleteApplet"), 1u);
    // The load is still required although the call fails, as the card would otherwise be left
    // without its applet.
    EXPECT_EQ(fakehub::callCount("LoadApplet"), 1u);
    EXPECT_EQ(fakehub::callCount("CardApplicationClear"), 0u);
}

// A card pulled out or a service killed during the wait after the
// deletion: the call fails and the card is neither cleared nor
// initialised; a pulled card gets nothing further, while the service that
// follows a killed one (which the module reaches by itself) loads the
// applet again, so that the card keeps one. After C_Finalize and
// C_Initialize the module works again.
TEST_F(AdminEntryTest, TheCardOrTheServiceLostDuringAWait)
{
    struct Case {
        const char *what;
        bool kill;
        std::vector<CK_RV> expected;
    };
    // A pulled card may be reported by either of two codes, a killed service by one.
    const Case cases[] = {
        {"card pulled", false, {CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT}},
        {"service killed", true, {CKR_DEVICE_ERROR}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets its own fixture state: SetUp and TearDown are called around it here, in
        // addition to the calls GoogleTest makes around the test body.
        SetUp();
        configureReload();
        start();
        fakehub::clearJournal();
        // Waits for the deletion in the same way as the test above, then takes away the card or
        // restarts the service while C_InitToken is still waiting.
        std::thread other([&] {
            const Clock::time_point limit = Clock::now() + std::chrono::seconds(60);
            while (fakehub::callCount("DeleteApplet") == 0 && Clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            if (c.kill)
                fakehub::restartService();
            else
                fakehub::removePath(cardPath(0));
        });
        const CK_RV result = initToken(kSoPin, padded("Lost"));
        other.join();
        EXPECT_NE(std::find(c.expected.begin(), c.expected.end(), result), c.expected.end()) << result;
        for (const auto &call : fakehub::journal()) {
            // For a pulled card a journalled LoadApplet must have failed. After a killed service
            // it may succeed, so it is exempt there.
            if ((call.function == "LoadApplet" && !c.kill) || call.function == "CardApplicationClear") {
                EXPECT_NE(call.result, API_OK) << call.function;
            }
        }
        EXPECT_EQ(fakehub::callCount("CardApplicationClear"), 0u);
        // Only this case still has a card in the reader to recover. The slot ID is fetched again
        // after C_Initialize, and count starts at 1 because slot_ has room for one ID.
        if (c.kill) {
            EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
            ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
            CK_ULONG count = 1;
            ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, &slot_, &count), CKR_OK);
            ASSERT_EQ(count, 1u);
            const CK_SESSION_HANDLE session = open();
            EXPECT_EQ(login(session, CKU_USER, kUserPin), CKR_OK);
        }
        TearDown();
    }
}

// The forms a log line could carry a secret in: text and hexadecimal.
std::vector<std::string> formsOf(const std::string &secret)
{
    // For "Kx" the five forms are Kx, 4B78, 4b78, 4B 78 and 0x4B 0x78.
    std::string upper, lower, spaced, prefixed;
    char digits[8];
    // Read as unsigned char, since a negative char would be widened with its sign and a byte E9
    // would print as FFFFFFE9.
    for (unsigned char c : secret) {
        std::snprintf(digits, sizeof digits, "%02X", c);
        upper += digits;
        spaced += std::string(spaced.empty() ? "" : " ") + digits;
        prefixed += std::string(prefixed.empty() ? "0x" : " 0x") + digits;
        std::snprintf(digits, sizeof digits, "%02x", c);
        lower += digits;
    }
    return {secret, upper, lower, spaced, prefixed};
}

TEST_F(AdminEntryTest, NoPinOrKeyComponentReachesTheLog)
{
    // Each secret is a distinct text, so a failed search names the one that leaked. They cover a
    // refused PIN as well as accepted ones.
    const std::string wrongSo = "Wr0ngS0!", newUser = "Kx9#Wq", changed = "Mv2$Tr";
    const std::string component = "SMKEY-COMPONENT-SECRET", exponent = "EXPO-SECRET";
    configure("  MTAUTH SmKey1\n");
    fakehub::addPath(appPath(0, kSdAid), fakehub::ApplicationRecord());
    fakehub::KeyDid did;
    did.name = kSmKey;
    fakehub::addKeyDid(appPath(0, kSdAid), did);
    fakehub::setKeyDidUpdateAnswer(appPath(0, kSdAid), kSmKey, API_OK);
    start();
    // Logging is switched on and the log emptied only after start(), so the text searched below
    // comes from the calls of this test.
    qv::QVConfiguration::setLogStatus(true);
    qvtest::Environment::clearLog();

    EXPECT_EQ(initToken(wrongSo, padded("Logged")), CKR_PIN_INCORRECT);
    ASSERT_EQ(initToken(kSoPin, padded("Logged")), CKR_OK);
    CK_BYTE *bytes = reinterpret_cast<CK_BYTE *>(const_cast<char *>(component.data()));
    // All seven components point to the same text, so one search string covers each of them.
    CK_SM_PRIVATE_KEY_PARAMS params = {bytes, component.size(), bytes, component.size(), bytes, component.size(),
                                       bytes, component.size(), bytes, component.size(), bytes, component.size(),
                                       bytes, component.size()};
    EXPECT_EQ(extensions()->C_SetSMPrivateKey(slot_, 1, &params), CKR_OK);
    EXPECT_EQ(extensions()->C_SetSMPublicKey(slot_, 1, reinterpret_cast<CK_BYTE *>(const_cast<char *>(exponent.data())),
                                             exponent.size(), bytes, component.size()),
              CKR_OK);
    const CK_SESSION_HANDLE rw = open();
    ASSERT_EQ(login(rw, CKU_SO, kSoPin), CKR_OK);
    ASSERT_EQ(f_->C_InitPIN(rw, text(newUser), newUser.size()), CKR_OK);
    ASSERT_EQ(f_->C_Logout(rw), CKR_OK);
    ASSERT_EQ(f_->C_SetPIN(rw, text(newUser), newUser.size(), text(changed), changed.size()), CKR_OK);

    const std::string log = qvtest::Environment::logMessages();
    // Without these two checks an empty log would pass the search for secrets and prove nothing.
    ASSERT_NE(log.find("C_SetSMPrivateKey"), std::string::npos) << "tracing is off";
    ASSERT_NE(log.find("C_InitPIN"), std::string::npos);
    for (const std::string &secret : {wrongSo, kSoPin, newUser, changed, component, exponent})
        for (const std::string &form : formsOf(secret))
            EXPECT_EQ(log.find(form), std::string::npos) << secret << " as " << form;
}

// The remote calls each function makes over the fake, and its time beyond
// the waits (reported, never bounded from above).
TEST_F(AdminEntryTest, RemoteCallsOfEachFunction)
{
    configureReload();
    fakehub::addPath(appPath(0, kSdAid), fakehub::ApplicationRecord());
    fakehub::KeyDid did;
    // configureReload writes no MTAUTH line, so index 1 goes to a DID of this name and not to
    // SmKey1 as in the other key tests.
    did.name = {'M', 'T', 'A', 'u', 't', 'h'};
    fakehub::addKeyDid(appPath(0, kSdAid), did);
    fakehub::setKeyDidUpdateAnswer(appPath(0, kSdAid), did.name, API_OK);
    start();
    // Runs one call on an emptied journal and returns how many remote calls it made. The waits
    // argument counts the two-second waits: a reload with 3 waits has 6000000 microseconds taken
    // off its time before it is recorded.
    const auto measure = [&](const char *what, const std::function<CK_RV()> &call, long waits) {
        fakehub::clearJournal();
        const Clock::time_point begin = Clock::now();
        EXPECT_EQ(call(), CKR_OK) << what;
        const auto spent = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin).count();
        ::testing::Test::RecordProperty(std::string(what) + "_calls", static_cast<int>(fakehub::callCount()));
        ::testing::Test::RecordProperty(std::string(what) + "_us_beyond_waits",
                                        static_cast<int>(spent - waits * 2000000L));
        return fakehub::callCount();
    };
    measure(
        "InitTokenReload", [&] { return initToken(kSoPin, padded("Timed")); }, 3);
    // Takes the reload settings away while the module is running, so the next C_InitToken only
    // clears the application and waits once.
    configure("");
    measure(
        "InitToken", [&] { return initToken(kSoPin, padded("Timed")); }, 1);
    const CK_SESSION_HANDLE rw = open();
    ASSERT_EQ(login(rw, CKU_SO, kSoPin), CKR_OK);
    measure(
        "InitPIN", [&] { return f_->C_InitPIN(rw, text("2468"), 4); }, 0);
    ASSERT_EQ(f_->C_Logout(rw), CKR_OK);
    measure(
        "SetPIN", [&] { return f_->C_SetPIN(rw, text("2468"), 4, text("1357"), 4); }, 0);
    // The private key is refused with CKR_SESSION_EXISTS while a session is open, so the session
    // must be closed before that call is measured.
    ASSERT_EQ(f_->C_CloseSession(rw), CKR_OK);
    CK_BYTE component[16] = {1};
    CK_SM_PRIVATE_KEY_PARAMS params = {component, 16,        component, 16,        component, 16,        component,
                                       16,        component, 16,        component, 16,        component, 16};
    // Path, connection, DID list, update, disconnection.
    EXPECT_EQ(measure(
                  "SetSMPrivateKey", [&] { return extensions()->C_SetSMPrivateKey(slot_, 1, &params); }, 0),
              5u);
}

TEST_F(AdminEntryTest, SecureMessagingKeysGoToTheConfiguredDid)
{
    configure("  MTAUTH SmKey1\n");
    fakehub::ApplicationRecord domain;
    fakehub::addPath(appPath(0, kSdAid), domain);
    fakehub::KeyDid did;
    did.name = kSmKey;
    fakehub::addKeyDid(appPath(0, kSdAid), did);
    start();
    CK_BYTE component[3] = {1, 2, 3};
    CK_SM_PRIVATE_KEY_PARAMS params = {component, 3,         component, 3,         component, 3,         component,
                                       3,         component, 3,         component, 3,         component, 3};
    CK_TARVO_FUNCTION_LIST *x = extensions();

    // The key-pair DIDs of the built applications refuse the record.
    EXPECT_EQ(x->C_SetSMPrivateKey(slot_, 1, &params), CKR_GENERAL_ERROR);
    // The same call with the same components now succeeds; only the answer of the fake DID has
    // changed.
    fakehub::setKeyDidUpdateAnswer(appPath(0, kSdAid), kSmKey, API_OK);
    EXPECT_EQ(x->C_SetSMPrivateKey(slot_, 1, &params), CKR_OK);
    // Index 0 names a DID the security domain does not have.
    EXPECT_EQ(x->C_SetSMPrivateKey(slot_, 0, &params), CKR_DEVICE_ERROR);
    EXPECT_EQ(x->C_SetSMPrivateKey(emptySlot_, 1, &params), CKR_TOKEN_NOT_PRESENT);

    // A read-only session without a login is already enough to block the private key.
    const CK_SESSION_HANDLE session = open(CKF_SERIAL_SESSION);
    EXPECT_EQ(x->C_SetSMPrivateKey(slot_, 1, &params), CKR_SESSION_EXISTS);
    // The public key may be written while sessions are open.
    EXPECT_EQ(x->C_SetSMPublicKey(slot_, 1, component, 3, component, 2), CKR_OK);
    EXPECT_EQ(fakehub::keyDidReceived(appPath(0, kSdAid), kSmKey).size(), 3u);
    EXPECT_EQ(f_->C_CloseSession(session), CKR_OK);
}

} // namespace

namespace
{

// A broken "Quorvane.conf" never shows the personalised card as a blank
// token: C_Initialize works and the slot shows its card, every call that
// addresses the token answers CKR_FUNCTION_FAILED, and the file is named on
// the error stream with the line, once per process. A mended file is read
// at the next C_Initialize.
TEST_F(AdminEntryTest, ABrokenConfigurationFailsTheTokenCallsAndNamesTheFile)
{
    // text is the whole configuration file of the row.
    struct Row {
        const char *name;
        const char *text;
        const char *said; // on the error stream, after the file's name
    };
    const Row rows[] = {
        {"cut short", "TARVOPKCS11\n{\n  AID\n  {\n    A000000063\n  }\n  MECH\n",
         ", line 7: the block opened on line 2 is not closed"},
        {"stray line", "TARVOPKCS11\n{\n  AID\n  {\n    A000000063\n  }\n  MECH\n}\n}\n", ", line 9: unmatched }"},
        {"lists missing", "IFD\n{\n}\n", ": no TARVOPKCS11.AID list"},
    };
    const std::string file = qvtest::environment().userConfigDir() + "/Quorvane.conf";
    // The expected message is built from the path the module itself gives for the file, not from
    // the path the test writes to, as the two may be spelled differently.
    const std::string reported = qv::QVConfiguration::getConfigFilePath("Quorvane.conf");
    addCardReaders(false);
    addPins();
    // Relies on no earlier test in the same process having reported a broken file, because the
    // report comes once for each process.
    bool first = true;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::ofstream(file, std::ios::trunc) << row.text;
        // The capture has to surround C_Initialize, where the file is read and the message
        // written.
        testing::internal::CaptureStderr();
        ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
        const std::string said = testing::internal::GetCapturedStderr();
        // Only the process's first failure of the file is reported.
        if (first)
            EXPECT_NE(said.find("configuration file " + reported + row.said), std::string::npos) << said;
        else
            EXPECT_EQ(said, "");
        first = false;

        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        ASSERT_EQ(f_->C_GetSlotList(CK_TRUE, &slot, &count), CKR_OK);
        ASSERT_EQ(count, 1u);
        CK_SLOT_INFO slotInfo{};
        ASSERT_EQ(f_->C_GetSlotInfo(slot, &slotInfo), CKR_OK);
        // The slot still shows its card: the failure belongs to the token calls and not to the
        // slot queries.
        EXPECT_NE(slotInfo.flags & CKF_TOKEN_PRESENT, 0u);
        CK_TOKEN_INFO info{};
        EXPECT_EQ(f_->C_GetTokenInfo(slot, &info), CKR_FUNCTION_FAILED);
        CK_ULONG mechanisms = 0;
        // A null list would normally ask for the count alone; even that size query has to fail.
        EXPECT_EQ(f_->C_GetMechanismList(slot, nullptr, &mechanisms), CKR_FUNCTION_FAILED);
        CK_MECHANISM_INFO mechanismInfo{};
        EXPECT_EQ(f_->C_GetMechanismInfo(slot, CKM_SHA256_RSA_PKCS, &mechanismInfo), CKR_FUNCTION_FAILED);
        CK_SESSION_HANDLE session = 0;
        EXPECT_EQ(f_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session),
                  CKR_FUNCTION_FAILED);
        CK_UTF8CHAR label[32];
        std::fill(std::begin(label), std::end(label), ' ');
        // The most important refusal: a personalised card taken for a blank one could be
        // initialised and lose its content.
        EXPECT_EQ(f_->C_InitToken(slot, text(kSoPin), kSoPin.size(), label), CKR_FUNCTION_FAILED);
        // Ends the library for this row, so that the next C_Initialize reads the next file.
        ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    }

    // Puts a valid file back. The token then shows as initialised, so the refused calls have left
    // the card as it was.
    writeOrganizerConfiguration();
    start();
    CK_TOKEN_INFO info{};
    ASSERT_EQ(f_->C_GetTokenInfo(slot_, &info), CKR_OK);
    EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);
}

} // namespace
