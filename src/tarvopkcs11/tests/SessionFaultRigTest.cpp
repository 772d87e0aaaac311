// C_Login on the card rig when the card or the card service goes away: the
// module, loaded by its path, over the client library and cardhub with the
// rig's iso7816 card and the test application (user PIN 81). The card is
// pulled as the login's first command reaches it; cardhub is stopped while
// the login waits for it, then killed. Each call returns with its code and
// the module recovers: a new token after the card is back, a working login
// after C_Finalize and C_Initialize.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ClientRigSupport.h"
#include "ModuleLoad.h"
#include "TokenRigSupport.h"
#include "tarvopkcs11.h"

namespace
{

using namespace p11rig;

const std::string kUserPin = "1234";

CK_UTF8CHAR_PTR text(const std::string &value)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(value.data()));
}

// How many notification waits the module's event thread has begun since
// the log was cleared.
std::size_t notifyWaitsBegun()
{
    const std::string log = qvtest::Environment::logMessages();
    const std::string marker = "++ iso24727-C::CardApplicationNotify(";
    std::size_t count = 0;
    for (std::size_t at = log.find(marker); at != std::string::npos; at = log.find(marker, at + 1))
        ++count;
    return count;
}

class SessionFaultRig : public ::testing::Test, protected RigService
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(prepare());
        ASSERT_TRUE(insertTestCard("pins=50494E:81:3,534F:82:3:so\n")) << "the test application did not appear";
        configureTestToken();
        ASSERT_TRUE(openModule(kModule, handle_, f_));
        ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    }
    void TearDown() override
    {
        if (f_)
            f_->C_Finalize(nullptr);
        // The module stays loaded: its threads are gone, its destructor runs
        // at exit.
        finish();
    }

    // The slot whose token is the test application, waiting up to 30 s.
    CK_SLOT_ID tokenSlot()
    {
        for (int i = 0; i < 300; ++i) {
            CK_SLOT_ID ids[4];
            CK_ULONG count = 4;
            if (f_->C_GetSlotList(CK_TRUE, ids, &count) == CKR_OK && count > 0)
                return ids[0];
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "no token";
        return 0;
    }
    CK_SESSION_HANDLE open(CK_SLOT_ID slot, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION)
    {
        CK_SESSION_HANDLE handle = 0;
        EXPECT_EQ(f_->C_OpenSession(slot, flags, nullptr, nullptr, &handle), CKR_OK);
        return handle;
    }
    CK_RV login(CK_SESSION_HANDLE h) { return f_->C_Login(h, CKU_USER, text(kUserPin), kUserPin.size()); }
    CK_STATE state(CK_SESSION_HANDLE h)
    {
        CK_SESSION_INFO info{};
        EXPECT_EQ(f_->C_GetSessionInfo(h, &info), CKR_OK);
        return info.state;
    }
    // Waits up to 30 s until the session's handle is gone.
    bool waitGone(CK_SESSION_HANDLE h)
    {
        CK_SESSION_INFO info;
        for (int i = 0; i < 300; ++i) {
            if (f_->C_GetSessionInfo(h, &info) == CKR_SESSION_HANDLE_INVALID)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    // The rig's card with the key pair K1 of a new RSA key, which signs
    // once the user PIN is verified.
    void insertSigningCard()
    {
        int status = -1;
        const std::string made = run("cd '" + work_.path() + "' && openssl genrsa -out key.pem 2048", &status);
        ASSERT_EQ(status, 0) << made;
        ASSERT_TRUE(insertKeyCard(*this, work_.path(), "signatures=1.2.840.113549.1.1.11\n"));
    }
    // After C_Initialize with the client library's `settings` beside the
    // module's: a session on the token logged in as the user, and K1's
    // private key, which has signed once.
    void signInSession(const std::string &settings, CK_SESSION_HANDLE &h, CK_OBJECT_HANDLE &key)
    {
        static CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
        static CK_BYTE id[] = {'K', '1'};
        static CK_ATTRIBUTE keyTemplate[] = {{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_ID, id, sizeof id}};
        configureTestToken();
        std::ofstream(g_environment.userConfigDir() + "/Quorvane.conf", std::ios::app) << settings;
        // The event thread begins with C_Initialize and reads the wait then.
        ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
        h = open(tokenSlot());
        ASSERT_EQ(login(h), CKR_OK);
        CK_ULONG found = 0;
        ASSERT_EQ(f_->C_FindObjectsInit(h, keyTemplate, 2), CKR_OK);
        ASSERT_EQ(f_->C_FindObjects(h, &key, 1, &found), CKR_OK);
        ASSERT_EQ(f_->C_FindObjectsFinal(h), CKR_OK);
        ASSERT_EQ(found, 1u);
        // The test application keeps a key's usage in the service's memory.
        CK_BBOOL uses = CK_FALSE, yes = CK_TRUE;
        CK_ATTRIBUTE usage{CKA_SIGN, &uses, sizeof uses};
        ASSERT_EQ(f_->C_GetAttributeValue(h, key, &usage, 1), CKR_OK);
        if (uses != CK_TRUE) {
            usage.pValue = &yes;
            ASSERT_EQ(f_->C_SetAttributeValue(h, key, &usage, 1), CKR_OK);
        }
        ASSERT_EQ(sign(h, key), CKR_OK);
    }
    CK_RV sign(CK_SESSION_HANDLE h, CK_OBJECT_HANDLE key)
    {
        CK_MECHANISM mechanism{CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_BYTE message[] = {'p', 'a', 'u', 's', 'e'}, signature[512];
        CK_ULONG length = sizeof signature;
        CK_RV rv = f_->C_SignInit(h, &mechanism, key);
        if (rv == CKR_OK)
            rv = f_->C_Sign(h, message, sizeof message, signature, &length);
        return rv;
    }
    // 3 s into a notification wait, after every event so far: that wait's
    // bound (5 s and the wait for the service) passes during a stop begun
    // now, and the service's answer at 5 s does not come before it. The log
    // is cleared.
    static void quietNotifyWait()
    {
        qvtest::Environment::clearLog();
        std::size_t begun = 0;
        auto since = std::chrono::steady_clock::now();
        for (const auto until = since + 60s;;) {
            const std::size_t now = notifyWaitsBegun();
            if (now != begun) {
                begun = now;
                since = std::chrono::steady_clock::now();
            } else if (begun != 0 && std::chrono::steady_clock::now() - since >= 3s) {
                break;
            }
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "no quiet notification wait";
            std::this_thread::sleep_for(10ms);
        }
    }

    void *handle_ = nullptr;
    CK_FUNCTION_LIST_PTR f_ = nullptr;
    qvtest::TempDir work_;
};

// The card leaves as C_Login's first command reaches it, while another
// session of the token is open: the login returns CKR_DEVICE_REMOVED, both
// sessions go, the slot has no token; the card put back is a new token,
// not logged in, where a login works.
TEST_F(SessionFaultRig, CardPulledDuringLogin)
{
    const CK_SLOT_ID slot = tokenSlot();
    const CK_SESSION_HANDLE h = open(slot);
    const CK_SESSION_HANDLE other = open(slot, CKF_SERIAL_SESSION);
    ASSERT_EQ(qvtest::rigControl(0, "remove-after 1").rfind("ok", 0), 0u);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(login(h), CKR_DEVICE_REMOVED);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);

    EXPECT_TRUE(waitGone(h));
    EXPECT_TRUE(waitGone(other));
    CK_TOKEN_INFO info;
    EXPECT_EQ(f_->C_GetTokenInfo(slot, &info), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(f_->C_Logout(h), CKR_SESSION_HANDLE_INVALID);

    ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert iso7816", true), 0);
    const CK_SESSION_HANDLE fresh = open(tokenSlot());
    EXPECT_EQ(state(fresh), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(login(fresh), CKR_OK);
    EXPECT_EQ(state(fresh), CKS_RW_USER_FUNCTIONS);
}

// cardhub stopped while C_Login waits for its answer, then killed: the
// login returns CKR_DEVICE_ERROR and the session goes with the token of
// the lost service; the module reaches the service the client library
// starts again by itself, and a new session on the token that comes back
// logs in; after C_Finalize and C_Initialize a login works too.
TEST_F(SessionFaultRig, ServiceKilledDuringLogin)
{
    const CK_SLOT_ID slot = tokenSlot();
    const CK_SESSION_HANDLE h = open(slot);
    // The token's arrival events are taken now: an event later tells that
    // the token left.
    CK_SLOT_ID evented = 0;
    while (f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &evented, nullptr) == CKR_OK) {
    }
    ASSERT_EQ(stopService(SIGSTOP), 1);
    CK_FUNCTION_LIST_PTR f = f_;
    auto pending =
        std::async(std::launch::async, [f, h] { return f->C_Login(h, CKU_USER, text(kUserPin), kUserPin.size()); });
    // The login waits for the stopped service.
    EXPECT_EQ(pending.wait_for(1s), std::future_status::timeout);
    stopService(SIGKILL);
    ASSERT_EQ(pending.wait_for(30s), std::future_status::ready) << "the login did not return";
    EXPECT_EQ(pending.get(), CKR_DEVICE_ERROR);
    EXPECT_TRUE(waitGone(h));
    EXPECT_EQ(f_->C_Logout(h), CKR_SESSION_HANDLE_INVALID);
    // Every token of the lost service leaves its slot: seen as an empty
    // list, or, when the new service has already brought the token back
    // (a loaded machine may return the login only after that), as the
    // slot's event.
    CK_ULONG listed = 1;
    bool left = false;
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         !left && std::chrono::steady_clock::now() < until;) {
        EXPECT_EQ(f_->C_GetSlotList(CK_TRUE, nullptr, &listed), CKR_OK);
        left = listed == 0 || (f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &evented, nullptr) == CKR_OK && evented == slot);
        if (!left)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(left) << "the lost service's token stayed in its slot";
    const CK_SESSION_HANDLE resumed = open(tokenSlot());
    EXPECT_EQ(state(resumed), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(login(resumed), CKR_OK);
    EXPECT_EQ(state(resumed), CKS_RW_USER_FUNCTIONS);

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 10s);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE fresh = open(tokenSlot());
    EXPECT_EQ(login(fresh), CKR_OK);
    EXPECT_EQ(state(fresh), CKS_RW_USER_FUNCTIONS);
}

} // namespace

namespace
{

// What an entry call needs made before pcscd goes: the logged-in session,
// its slot, the private key of K1 and a data object on the card.
struct Held {
    CK_SESSION_HANDLE session = 0;
    CK_SLOT_ID slot = 0;
    CK_OBJECT_HANDLE key = 0;
    CK_OBJECT_HANDLE data = 0;
};
using HeldCall = std::function<CK_RV(CK_FUNCTION_LIST_PTR, const Held &)>;

// The module's log since it was cleared, the lines of the calls and their
// codes.
std::string tracedCalls()
{
    std::ifstream log(qvtest::Environment::logPath());
    std::string line, calls;
    while (std::getline(log, line))
        if (line.find("::") != std::string::npos || line.find("return") != std::string::npos ||
            line.find("rror") != std::string::npos)
            calls += line.substr(0, 200) + "\n";
    return calls;
}

} // namespace

// pcscd stopped under a process logged in on the test application, with
// its key pair K1 and a data object on the card: each call on the token
// answers as after the card's removal, CKR_DEVICE_REMOVED while the module
// still lists the token and CKR_SESSION_HANDLE_INVALID (for a slot's call
// CKR_TOKEN_NOT_PRESENT or CKR_SLOT_ID_INVALID) once the readers' removal
// has reached it; a call that needs no card may still answer CKR_OK. One
// call at a time, each on a new card and a new C_Initialize.
TEST_F(SessionFaultRig, PcscdGoneWhileLoggedIn)
{
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    int status = -1;
    const std::string made = run("cd '" + work_.path() + "' && openssl genrsa -out key.pem 2048", &status);
    ASSERT_EQ(status, 0) << made;
    struct PcscdBack {
        ~PcscdBack() { qvtest::rig("rig-pcscd.sh' start", true); }
    } pcscdBack;

    static CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY, dataClass = CKO_DATA;
    static CK_BYTE id[] = {'K', '1'};
    static CK_ATTRIBUTE keyTemplate[] = {{CKA_CLASS, &privateClass, sizeof privateClass}, {CKA_ID, id, sizeof id}};
    static CK_BBOOL yes = CK_TRUE;
    static CK_UTF8CHAR label[] = {'g', 'o', 'n', 'e'};
    static CK_BYTE value[] = {1, 2, 3};
    static CK_ATTRIBUTE dataTemplate[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                                          {CKA_LABEL, label, sizeof label},
                                          {CKA_TOKEN, &yes, sizeof yes},
                                          {CKA_VALUE, value, sizeof value}};
    static CK_MECHANISM sign{CKM_SHA256_RSA_PKCS, nullptr, 0};
    static CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    // The codes of a call that needs the card, of one that needs none (a
    // random number falls back to the host's generator), and of a slot's
    // call that may read the PIN state from the card, or not.
    const std::set<CK_RV> onToken = {CKR_DEVICE_REMOVED, CKR_SESSION_HANDLE_INVALID};
    const std::set<CK_RV> onHost = {CKR_OK, CKR_SESSION_HANDLE_INVALID};
    const std::set<CK_RV> onSlot = {CKR_OK, CKR_DEVICE_REMOVED, CKR_TOKEN_NOT_PRESENT, CKR_SLOT_ID_INVALID};
    const std::set<CK_RV> onSlotHost = {CKR_OK, CKR_TOKEN_NOT_PRESENT, CKR_SLOT_ID_INVALID};
    const HeldCall none = [](CK_FUNCTION_LIST_PTR, const Held &) { return CKR_OK; };
    struct Case {
        const char *call;
        HeldCall before;
        HeldCall call_;
        std::set<CK_RV> expected;
    };
    const std::vector<Case> cases = {
        {"C_FindObjectsInit", none,
         [](CK_FUNCTION_LIST_PTR f, const Held &held) { return f->C_FindObjectsInit(held.session, keyTemplate, 2); },
         onToken},
        {"C_GetAttributeValue", none,
         [](CK_FUNCTION_LIST_PTR f, const Held &held) {
             CK_BYTE modulus[512];
             CK_ATTRIBUTE attribute{CKA_MODULUS, modulus, sizeof modulus};
             return f->C_GetAttributeValue(held.session, held.key, &attribute, 1);
         },
         onHost},
        {"C_SetAttributeValue", none,
         [](CK_FUNCTION_LIST_PTR f, const Held &held) {
             CK_UTF8CHAR renamed[] = {'k', 'e', 'p', 't'};
             CK_ATTRIBUTE attribute{CKA_LABEL, renamed, sizeof renamed};
             return f->C_SetAttributeValue(held.session, held.data, &attribute, 1);
         },
         onToken},
        {"C_CreateObject", none,
         [](CK_FUNCTION_LIST_PTR f, const Held &held) {
             CK_OBJECT_HANDLE created = 0;
             return f->C_CreateObject(held.session, dataTemplate, 4, &created);
         },
         onToken},
        {"C_DestroyObject", none,
         [](CK_FUNCTION_LIST_PTR f, const Held &held) { return f->C_DestroyObject(held.session, held.data); }, onToken},
        {"C_SignInit", none,
         [](CK_FUNCTION_LIST_PTR f, const Held &held) { return f->C_SignInit(held.session, &sign, held.key); }, onHost},
        {"C_Sign",
         [](CK_FUNCTION_LIST_PTR f, const Held &held) { return f->C_SignInit(held.session, &sign, held.key); },
         [](CK_FUNCTION_LIST_PTR f, const Held &held) {
             CK_BYTE message[] = {'g', 'o', 'n', 'e'}, signature[512];
             CK_ULONG length = sizeof signature;
             return f->C_Sign(held.session, message, sizeof message, signature, &length);
         },
         onToken},
        {"C_Decrypt",
         [](CK_FUNCTION_LIST_PTR f, const Held &held) { return f->C_DecryptInit(held.session, &pkcs, held.key); },
         [](CK_FUNCTION_LIST_PTR f, const Held &held) {
             std::vector<CK_BYTE> cryptogram(256, 0x5A), plain(256);
             CK_ULONG length = plain.size();
             return f->C_Decrypt(held.session, cryptogram.data(), cryptogram.size(), plain.data(), &length);
         },
         onToken},
        {"C_GenerateRandom", none,
         [](CK_FUNCTION_LIST_PTR f, const Held &held) {
             CK_BYTE random[16];
             return f->C_GenerateRandom(held.session, random, sizeof random);
         },
         onHost},
        {"C_Login", [](CK_FUNCTION_LIST_PTR f, const Held &held) { return f->C_Logout(held.session); },
         [](CK_FUNCTION_LIST_PTR f, const Held &held) {
             return f->C_Login(held.session, CKU_USER, text(kUserPin), kUserPin.size());
         },
         onToken},
        {"C_Logout", none, [](CK_FUNCTION_LIST_PTR f, const Held &held) { return f->C_Logout(held.session); }, onToken},
        {"C_SetPIN", none,
         [](CK_FUNCTION_LIST_PTR f, const Held &held) {
             return f->C_SetPIN(held.session, text(kUserPin), kUserPin.size(), text(kUserPin), kUserPin.size());
         },
         onToken},
        {"C_GetTokenInfo", none,
         [](CK_FUNCTION_LIST_PTR f, const Held &held) {
             CK_TOKEN_INFO info;
             return f->C_GetTokenInfo(held.slot, &info);
         },
         onSlot},
        {"C_OpenSession", none,
         [](CK_FUNCTION_LIST_PTR f, const Held &held) {
             CK_SESSION_HANDLE other = 0;
             return f->C_OpenSession(held.slot, CKF_SERIAL_SESSION, nullptr, nullptr, &other);
         },
         onSlotHost},
    };
    const auto findOne = [this](CK_SESSION_HANDLE h, CK_ATTRIBUTE *what, CK_ULONG count) {
        CK_OBJECT_HANDLE found = 0;
        CK_ULONG n = 0;
        if (f_->C_FindObjectsInit(h, what, count) == CKR_OK) {
            f_->C_FindObjects(h, &found, 1, &n);
            f_->C_FindObjectsFinal(h);
        }
        return n == 1 ? found : CK_OBJECT_HANDLE(0);
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.call);
        // A new card with K1, the module initialised on it.
        ASSERT_EQ(qvtest::rig("rig-pcscd.sh' start", true), 0);
        ASSERT_TRUE(insertKeyCard(*this, work_.path(),
                                  "signatures=1.2.840.113549.1.1.11\nciphers=1.2.840.113549.1.1.1\n"));
        configureTestToken();
        ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
        Held held;
        held.slot = tokenSlot();
        held.session = open(held.slot);
        ASSERT_EQ(login(held.session), CKR_OK);
        held.key = findOne(held.session, keyTemplate, 2);
        ASSERT_NE(held.key, 0u);
        // The test application keeps a key's usage in the service's memory:
        // K1 signs and deciphers once told so.
        CK_BBOOL uses = CK_FALSE;
        CK_ATTRIBUTE usage[] = {{CKA_SIGN, &uses, sizeof uses}, {CKA_DECRYPT, &uses, sizeof uses}};
        ASSERT_EQ(f_->C_GetAttributeValue(held.session, held.key, usage, 1), CKR_OK);
        if (uses != CK_TRUE) {
            usage[0].pValue = usage[1].pValue = &yes;
            ASSERT_EQ(f_->C_SetAttributeValue(held.session, held.key, usage, 2), CKR_OK);
        }
        ASSERT_EQ(f_->C_CreateObject(held.session, dataTemplate, 4, &held.data), CKR_OK);
        ASSERT_EQ(c.before(f_, held), CKR_OK);

        qvtest::Environment::clearLog();
        ASSERT_EQ(qvtest::rig("rig-pcscd.sh' stop", true), 0);
        const auto stopped = std::chrono::steady_clock::now();
        const CK_RV rv = c.call_(f_, held);
        const auto took = std::chrono::steady_clock::now() - stopped;
        CK_SESSION_INFO info;
        std::cout << c.call << " once pcscd has gone: " << rv << " after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms, the session then "
                  << f_->C_GetSessionInfo(held.session, &info) << std::endl;
        EXPECT_EQ(c.expected.count(rv), 1u) << rv << "\n" << tracedCalls();
        EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    }
}

// cardhub stopped (SIGSTOP) under a process logged in on the test
// application, then continued: a service that answers late is not a lost
// one. The stop begins some 3 s into one of the module's 5 s notification
// waits, so that the wait's bound (its time-out and the wait for the
// service) passes while it lasts: 8 s with the installed wait for the
// service (5 s), 6 s with a wait of 500 ms. The next C_Sign signs in the
// same session without a new login, no slot event tells of a token that
// left and the module's event thread follows the service again. Then
// C_Finalize on a service stopped again ends within its bounds.
TEST_F(SessionFaultRig, AServiceStoppedForSecondsKeepsTheLogin)
{
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    ASSERT_NO_FATAL_FAILURE(insertSigningCard());
    // A failed assertion leaves no service stopped behind.
    struct Running {
        RigService &service;
        ~Running() { service.stopService(SIGCONT); }
    } running{*this};

    struct Case {
        const char *wait;
        const char *settings; // the client library's, beside the module's
        std::chrono::seconds stop;
        bool endStopped; // C_Finalize on the service stopped again
    };
    const Case cases[] = {{"the installed wait", "", 8s, false},
                          {"WaitTimeForServer 500", "ISO24727C\n{\n  WaitTimeForServer 500\n}\n", 6s, true}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wait);
        CK_SESSION_HANDLE h = 0;
        CK_OBJECT_HANDLE key = 0;
        ASSERT_NO_FATAL_FAILURE(signInSession(c.settings, h, key));
        ASSERT_NO_FATAL_FAILURE(quietNotifyWait());
        CK_SLOT_ID evented = 0;
        while (f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &evented, nullptr) == CKR_OK) {
        }
        ASSERT_EQ(stopService(SIGSTOP), 1);
        std::this_thread::sleep_for(c.stop);
        ASSERT_EQ(stopService(SIGCONT), 1);
        const std::size_t resumed = notifyWaitsBegun();

        EXPECT_EQ(sign(h, key), CKR_OK);
        EXPECT_EQ(state(h), CKS_RW_USER_FUNCTIONS);
        // A wait begun after the service ran on has ended: the thread has
        // had its answer (or taken the service for lost).
        for (const auto until = std::chrono::steady_clock::now() + 60s;
             notifyWaitsBegun() < resumed + 2 && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(20ms);
        EXPECT_GE(notifyWaitsBegun(), resumed + 2) << "the event thread does not wait again";
        EXPECT_EQ(f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &evented, nullptr), CKR_NO_EVENT) << evented;
        const std::string log = qvtest::Environment::logMessages();
        EXPECT_EQ(log.find("card service lost"), std::string::npos) << tracedCalls();
        std::cout << "[ figure ] " << c.wait << ", stopped " << c.stop.count() << " s: notification waits begun "
                  << resumed << " by the end of the stop" << std::endl;
        EXPECT_EQ(sign(h, key), CKR_OK);
        if (!c.endStopped) {
            ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
            continue;
        }

        // The module's end on a service that no longer answers, on a thread
        // that reads the short wait: the withdrawal (at least 5 s), the end
        // of the event thread's current wait (5 s and the wait for the
        // service, from its begin), Terminate and the token's connection
        // (each a key agreement that is not answered).
        ASSERT_EQ(stopService(SIGSTOP), 1);
        CK_FUNCTION_LIST_PTR f = f_;
        auto finalizing = std::async(std::launch::async, [f] {
            const auto began = std::chrono::steady_clock::now();
            const CK_RV rv = f->C_Finalize(nullptr);
            return std::make_pair(rv, std::chrono::steady_clock::now() - began);
        });
        const bool ended = finalizing.wait_for(60s) == std::future_status::ready;
        ASSERT_EQ(stopService(SIGCONT), 1);
        ASSERT_TRUE(ended) << "C_Finalize waits for the stopped service";
        const auto [rv, took] = finalizing.get();
        EXPECT_EQ(rv, CKR_OK);
        std::cout << "[ figure ] " << c.wait << ": C_Finalize on a stopped service after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms" << std::endl;
        EXPECT_LT(took, 20s);
    }
}

namespace
{

// The processor time this process has used, its threads' together.
std::chrono::microseconds processorTime()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// Connections to the listener at `path` until its backlog is full, which
// a service that does not accept keeps full: their descriptors, or none
// when a connection failed otherwise.
std::vector<int> fillBacklog(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    std::vector<int> held;
    for (int i = 0; i < 4096; ++i) {
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0) {
            held.push_back(fd);
            continue;
        }
        const bool full = fd >= 0 && errno == EAGAIN;
        if (fd >= 0)
            close(fd);
        if (full)
            return held;
        break;
    }
    for (const int fd : held)
        close(fd);
    return {};
}

} // namespace

// cardhub stopped (SIGSTOP) for 10 s with no wait for the service
// (WaitTimeForServer 0) under a process logged in on the test application
// that signs every half second: the process costs the machine little
// processor time, and the login stays. The stop begins some 3 s into a
// notification wait, whose bound passes during the stop, and the test
// fills the listener's backlog at its begin with connections of its own,
// as the waiting applications' event threads do with one connection each
// try in a longer stop (64 places): a new connection then fails at once as
// a late one, and the event thread's tries, one after the other, used 6.8
// and 7.0 s of processor time in two such stops.
TEST_F(SessionFaultRig, AStoppedServiceWithNoWaitCostsAWaitingApplicationLittleTime)
{
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    ASSERT_NO_FATAL_FAILURE(insertSigningCard());
    CK_SESSION_HANDLE h = 0;
    CK_OBJECT_HANDLE key = 0;
    ASSERT_NO_FATAL_FAILURE(signInSession("ISO24727C\n{\n  WaitTimeForServer 0\n}\n", h, key));

    // The application signs every half second on a thread of its own,
    // which has its connection before the stop.
    std::atomic<bool> done{false};
    std::atomic<unsigned> signatures{0};
    auto signer = std::async(std::launch::async, [&] {
        std::vector<CK_RV> failures;
        while (!done.load()) {
            const CK_RV rv = sign(h, key);
            if (rv == CKR_OK)
                ++signatures;
            else
                failures.push_back(rv);
            std::this_thread::sleep_for(500ms);
        }
        return failures;
    });
    // A failed assertion leaves no service stopped behind, and lets the
    // thread end.
    struct Ending {
        std::atomic<bool> &done;
        RigService &service;
        ~Ending()
        {
            done = true;
            service.stopService(SIGCONT);
        }
    } ending{done, *this};
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         signatures.load() < 2 && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(20ms);
    ASSERT_GE(signatures.load(), 2u);
    ASSERT_NO_FATAL_FAILURE(quietNotifyWait());

    const auto before = processorTime();
    ASSERT_EQ(stopService(SIGSTOP), 1);
    const std::vector<int> held =
        fillBacklog(std::string(std::getenv("XDG_RUNTIME_DIR")) + "/iso24727pipe@" + std::to_string(geteuid()));
    std::this_thread::sleep_for(10s);
    const long long usedMs = std::chrono::duration_cast<std::chrono::milliseconds>(processorTime() - before).count();
    for (const int fd : held)
        close(fd);
    ASSERT_EQ(stopService(SIGCONT), 1);
    EXPECT_FALSE(held.empty()) << "the stopped service's backlog was not filled";
    std::cout << "[ figure ] WaitTimeForServer 0, stopped 10 s: " << usedMs << " ms of processor time, " << held.size()
              << " connections filled the backlog" << std::endl;
    // The event thread's tries twice a second, the signing thread's call
    // waiting for its answer: 40-80 ms here.
    EXPECT_LT(usedMs, 1000);

    done = true;
    ASSERT_EQ(signer.wait_for(60s), std::future_status::ready) << "the signing thread still waits";
    EXPECT_EQ(signer.get(), std::vector<CK_RV>{});
    EXPECT_EQ(sign(h, key), CKR_OK);
    EXPECT_EQ(state(h), CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(qvtest::Environment::logMessages().find("card service lost"), std::string::npos) << tracedCalls();
}
