// The session and login entry functions when things go wrong under them,
// over the fake card service: threads on two tokens at once (also under
// ThreadSanitizer), a card pulled while a call is at the service and the
// service killed during C_Login. Each call returns, with its code, and the
// sessions and the login state agree with what is left afterwards.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Configuration.h"
#include "ListedSlots.h"
#include "OrganizerTestSupport.h"
#include "P11Organizer.h"
#include "P11Slot.h"
#include "P11Token.h"
#include "ReleaseRecorder.h"
#include "TestDeadline.h"
#include "qv/Allocator.h"
#include "tarvopkcs11.h"

namespace fakehub = p11test::fakehub;
using namespace p11test;

namespace
{

const bool deadlineInstalled = installTestDeadline(std::chrono::seconds(kTestDeadlineSeconds));

const fakehub::Bytes kUserName = {'U', 'S', 'E', 'R'};
const fakehub::Bytes kSoName = {0x00, 0x82};
const std::string kUserPin = "4711";
const std::string kSoPin = "87654321";
// Bound on a call held at the fake service, and on one released.
constexpr unsigned kHeldWaitMs = 30000;

CK_UTF8CHAR_PTR text(const std::string &value)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(value.data()));
}

bool loggedIn(CK_STATE state)
{
    return state != CKS_RO_PUBLIC_SESSION && state != CKS_RW_PUBLIC_SESSION;
}

class SessionFaultTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The test environment gives the configuration its place before
        // the module is first reached.
        prepare();
        CK_FUNCTION_LIST_PTR list = nullptr;
        ASSERT_EQ(C_GetFunctionList(&list), CKR_OK);
        f_ = list;
    }
    void TearDown() override
    {
        qv::detail::releaseHook().store(nullptr);
        f_->C_Finalize(nullptr);
        pkcs11::Configuration::destroyInstance();
        fakehub::reset();
    }

    // Two readers, each with a card whose accepted application has a user
    // PIN and a security officer's PIN.
    void prepare()
    {
        fakehub::reset();
        writeOrganizerConfiguration();
        std::vector<fakehub::Notification> enumeration;
        for (int reader = 0; reader < 2; ++reader) {
            addReader(reader);
            insert(reader);
            enumeration.push_back({1, readerPath(reader)});
            enumeration.push_back({3, cardPath(reader)});
            enumeration.push_back({5, appPath(reader, MANAGEMENT)});
            enumeration.push_back({5, appPath(reader, APP_1)});
        }
        fakehub::setEnumeration(enumeration);
    }
    // The card in the reader, its PINs untouched and not verified.
    void insert(int reader)
    {
        addCard(reader, {APP_1});
        fakehub::PinDid user;
        user.name = kUserName;
        user.pin.assign(kUserPin.begin(), kUserPin.end());
        user.maxRetries = user.retriesLeft = 1000000;
        fakehub::addPinDid(appPath(reader, APP_1), user);
        fakehub::PinDid so;
        so.name = kSoName;
        so.soPin = true;
        so.pin.assign(kSoPin.begin(), kSoPin.end());
        so.maxRetries = so.retriesLeft = 5;
        fakehub::addPinDid(appPath(reader, APP_1), so);
    }
    void pull(int reader)
    {
        fakehub::removePath(cardPath(reader));
        fakehub::notify(6, appPath(reader, APP_1));
        fakehub::notify(6, appPath(reader, MANAGEMENT));
        fakehub::notify(4, cardPath(reader));
    }
    void reinsert(int reader)
    {
        insert(reader);
        fakehub::notify(3, cardPath(reader));
        fakehub::notify(5, appPath(reader, MANAGEMENT));
        fakehub::notify(5, appPath(reader, APP_1));
    }
    std::vector<CK_SLOT_ID> tokenSlots()
    {
        CK_SLOT_ID ids[4] = {};
        CK_ULONG count = 4;
        EXPECT_EQ(f_->C_GetSlotList(CK_TRUE, ids, &count), CKR_OK);
        return std::vector<CK_SLOT_ID>(ids, ids + std::min<CK_ULONG>(count, 4));
    }
    // The slot whose token lives on the reader's card.
    CK_SLOT_ID slotOf(int reader)
    {
        for (const auto &slot : p11test::lookUpSlots(*pkcs11::P11Organizer::instance(false), tokenSlots())) {
            if (slot->getPath() == appPath(reader, APP_1))
                return slot->getSlotId();
        }
        ADD_FAILURE() << "no token on reader " << reader;
        return 0;
    }
    CK_SESSION_HANDLE open(CK_SLOT_ID slot, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION)
    {
        CK_SESSION_HANDLE handle = 0;
        EXPECT_EQ(f_->C_OpenSession(slot, flags, nullptr, nullptr, &handle), CKR_OK);
        return handle;
    }
    CK_RV login(CK_SESSION_HANDLE handle, CK_USER_TYPE userType = CKU_USER, const std::string &pin = kUserPin)
    {
        return f_->C_Login(handle, userType, text(pin), pin.size());
    }
    CK_RV sessionState(CK_SESSION_HANDLE handle, CK_STATE &state)
    {
        CK_SESSION_INFO info;
        const CK_RV rv = f_->C_GetSessionInfo(handle, &info);
        state = info.state;
        return rv;
    }
    // Runs `call` while the next call of `function` is held at the service,
    // `meanwhile` done before its release; the call's code, or -1 when it
    // did not return in time.
    CK_RV callHeldAt(const std::string &function, std::function<CK_RV()> call, const std::function<void()> &meanwhile)
    {
        fakehub::holdNextCall(function);
        auto running = std::async(std::launch::async, std::move(call));
        if (!fakehub::waitUntilHeld(function, kHeldWaitMs)) {
            ADD_FAILURE() << function << " never reached the service";
            fakehub::releaseHeldCall(function);
        } else {
            meanwhile();
            fakehub::releaseHeldCall(function);
        }
        if (running.wait_for(std::chrono::milliseconds(kHeldWaitMs)) != std::future_status::ready) {
            ADD_FAILURE() << "the call did not return after " << function << " was released";
            // The program's deadline ends a call that never returns.
            running.wait();
            return static_cast<CK_RV>(-1);
        }
        return running.get();
    }

    CK_FUNCTION_LIST_PTR f_ = nullptr;
};

// Eight threads on two tokens: on the first they log in and never out, so
// a session that logged in stays logged in while it is open; on the second
// they log in and out as they like, and every state they see fits the
// session's kind. Each login at a card is ended by exactly one logout.
TEST_F(SessionFaultTest, ThreadsOnTwoTokensKeepEachTokensLoginState)
{
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slots[2] = {slotOf(0), slotOf(1)};
    fakehub::clearJournal();
    std::atomic<int> inconsistent{0}, unexpected{0};
    const auto expectRv = [&](CK_RV got, std::initializer_list<CK_RV> allowed) {
        if (std::find(allowed.begin(), allowed.end(), got) == allowed.end())
            ++unexpected;
    };
    // The state read after a step: fits the session's kind, and logged in
    // when it must be.
    const auto check = [&](CK_SESSION_HANDLE h, bool readOnly, bool mustBeIn) {
        CK_STATE state = 0;
        if (sessionState(h, state) != CKR_OK) {
            ++unexpected;
            return;
        }
        const bool fits = readOnly ? state == CKS_RO_PUBLIC_SESSION || state == CKS_RO_USER_FUNCTIONS
                                   : state == CKS_RW_PUBLIC_SESSION || state == CKS_RW_USER_FUNCTIONS;
        if (!fits || (mustBeIn && !loggedIn(state)))
            ++inconsistent;
    };
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&, t] {
            for (int round = 0; round < 24; ++round) {
                const int which = (t + round) % 2;
                const bool readOnly = (t / 2 + round) % 3 == 0;
                CK_SESSION_HANDLE h = 0;
                const CK_RV opened = f_->C_OpenSession(
                    slots[which], CKF_SERIAL_SESSION | (readOnly ? 0 : CKF_RW_SESSION), nullptr, nullptr, &h);
                if (opened != CKR_OK) {
                    ++unexpected;
                    continue;
                }
                check(h, readOnly, false);
                expectRv(login(h), {CKR_OK, CKR_USER_ALREADY_LOGGED_IN});
                check(h, readOnly, which == 0);
                CK_BYTE bytes[32];
                expectRv(f_->C_GenerateRandom(h, bytes, sizeof(bytes)), {CKR_OK});
                check(h, readOnly, which == 0);
                if (which == 1 && round % 3 != 2) {
                    expectRv(f_->C_Logout(h), {CKR_OK, CKR_USER_NOT_LOGGED_IN});
                    check(h, readOnly, false);
                }
                expectRv(f_->C_CloseSession(h), {CKR_OK});
            }
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    EXPECT_EQ(inconsistent.load(), 0);
    EXPECT_EQ(unexpected.load(), 0);

    // Logins and logouts at each card, by the connection they went through
    // (a token's connection ends with its last session).
    const auto pathOf = [](const std::string &handle) {
        return fakehub::connectionPath(std::stoul(handle));
    };
    std::map<std::string, std::pair<std::size_t, std::size_t>> counts;
    for (const fakehub::Call &call : fakehub::journal()) {
        if (call.function == "DIDAuthenticate" && call.result == 0)
            ++counts[pathOf(call.arguments[0])].first;
        else if (call.function == "DIDDeAuthenticate")
            ++counts[pathOf(call.arguments[0])].second;
    }
    for (int reader = 0; reader < 2; ++reader) {
        SCOPED_TRACE(reader);
        const auto &count = counts[appPath(reader, APP_1)];
        EXPECT_GT(count.first, 0u);
        EXPECT_EQ(count.second, count.first);
        EXPECT_FALSE(fakehub::pinDid(appPath(reader, APP_1), kUserName).authenticated);
        EXPECT_EQ(pkcs11::P11Organizer::instance(false)->getSlot(slots[reader])->getToken()->getSessionCount(), 0u);
        // The next session starts public.
        const CK_SESSION_HANDLE h = open(slots[reader]);
        CK_STATE state = 0;
        EXPECT_EQ(sessionState(h, state), CKR_OK);
        EXPECT_EQ(state, CKS_RW_PUBLIC_SESSION);
    }
}

// A card pulled while a call of one of its sessions is at the service: the
// call returns (the login and logout with CKR_DEVICE_REMOVED, random
// numbers from the host generator), the card's sessions are gone, the other
// token's stay, and the card put back is a new token that is not logged in.
TEST_F(SessionFaultTest, CardPulledWhileACallIsAtTheService)
{
    struct Case {
        const char *what;
        const char *function; // the remote call held
        bool loginFirst;
        std::function<CK_RV(CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE)> call;
        CK_RV expected;
    };
    const std::vector<Case> cases = {
        {"C_Login", "DIDAuthenticate", false,
         [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h) { return f->C_Login(h, CKU_USER, text(kUserPin), 4); },
         CKR_DEVICE_REMOVED},
        {"C_Logout", "DIDDeAuthenticate", true,
         [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h) { return f->C_Logout(h); }, CKR_DEVICE_REMOVED},
        {"C_GenerateRandom", "GetRandom", true,
         [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE h) {
             CK_BYTE bytes[64] = {};
             const CK_RV rv = f->C_GenerateRandom(h, bytes, sizeof(bytes));
             return rv == CKR_OK && std::count(bytes, bytes + sizeof(bytes), 0) == sizeof(bytes) ? CKR_GENERAL_ERROR
                                                                                                 : rv;
         },
         CKR_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        prepare();
        ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
        const CK_SLOT_ID pulled = slotOf(0);
        const CK_SLOT_ID kept = slotOf(1);
        const CK_SESSION_HANDLE h = open(pulled);
        const CK_SESSION_HANDLE sibling = open(pulled, CKF_SERIAL_SESSION);
        const CK_SESSION_HANDLE other = open(kept);
        if (c.loginFirst) {
            ASSERT_EQ(login(h), CKR_OK);
        }
        ASSERT_EQ(login(other), CKR_OK);
        CK_FUNCTION_LIST_PTR f = f_;
        const auto call = c.call;
        EXPECT_EQ(callHeldAt(
                      c.function, [f, h, call] { return call(f, h); }, [&] { pull(0); }),
                  c.expected);
        ASSERT_TRUE(fakehub::waitUntilDelivered(kDeliveryWaitMs));

        CK_SESSION_INFO info;
        for (CK_SESSION_HANDLE gone : {h, sibling}) {
            EXPECT_EQ(f_->C_GetSessionInfo(gone, &info), CKR_SESSION_HANDLE_INVALID);
            EXPECT_EQ(f_->C_Logout(gone), CKR_SESSION_HANDLE_INVALID);
        }
        CK_TOKEN_INFO tokenInfo;
        EXPECT_EQ(f_->C_GetTokenInfo(pulled, &tokenInfo), CKR_TOKEN_NOT_PRESENT);
        CK_STATE state = 0;
        EXPECT_EQ(sessionState(other, state), CKR_OK);
        EXPECT_EQ(state, CKS_RW_USER_FUNCTIONS);
        EXPECT_EQ(tokenSlots(), std::vector<CK_SLOT_ID>{kept});

        reinsert(0);
        ASSERT_TRUE(fakehub::waitUntilDelivered(kDeliveryWaitMs));
        const CK_SESSION_HANDLE fresh = open(slotOf(0));
        EXPECT_EQ(sessionState(fresh, state), CKR_OK);
        EXPECT_EQ(state, CKS_RW_PUBLIC_SESSION);
        EXPECT_EQ(login(fresh), CKR_OK);
        EXPECT_EQ(sessionState(fresh, state), CKR_OK);
        EXPECT_EQ(state, CKS_RW_USER_FUNCTIONS);
        EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    }
}

// The card service killed while C_Login is at it: CKR_DEVICE_ERROR, the
// PIN's copy wiped; the sessions go with the token of the lost service, the
// module reaches the service started again by itself and a new session
// logs in there, without C_Finalize; after C_Finalize and C_Initialize a
// login works too.
TEST_F(SessionFaultTest, ServiceKilledDuringLogin)
{
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    const CK_SLOT_ID slot = slotOf(0);
    const CK_SESSION_HANDLE h = open(slot);
    const CK_SESSION_HANDLE ro = open(slot, CKF_SERIAL_SESSION);
    // A length no other block of the call has.
    const std::string pin = "47114711";
    fakehub::PinDid user = fakehub::pinDid(appPath(0, APP_1), kUserName);
    user.pin.assign(pin.begin(), pin.end());
    fakehub::addPinDid(appPath(0, APP_1), user);

    qv::detail::releaseHook().store(&recordRelease);
    CK_FUNCTION_LIST_PTR f = f_;
    const CK_RV got = callHeldAt(
        "DIDAuthenticate", [f, h, &pin] { return f->C_Login(h, CKU_USER, text(pin), pin.size()); },
        [] { fakehub::killService(); });
    qv::detail::releaseHook().store(nullptr);
    EXPECT_EQ(got, CKR_DEVICE_ERROR);
    {
        std::lock_guard<std::mutex> guard(releases().lock);
        EXPECT_EQ(releases().dirty, 0u);
        EXPECT_NE(std::find(releases().sizes.begin(), releases().sizes.end(), pin.size()), releases().sizes.end());
    }
    EXPECT_FALSE(fakehub::pinDid(appPath(0, APP_1), kUserName).authenticated);

    // The sessions of the lost service go as the event thread hears of it.
    CK_STATE state = 0;
    const auto before = std::chrono::steady_clock::now();
    while ((sessionState(h, state) != CKR_SESSION_HANDLE_INVALID ||
            sessionState(ro, state) != CKR_SESSION_HANDLE_INVALID) &&
           std::chrono::steady_clock::now() - before < std::chrono::seconds(5))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(sessionState(h, state), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(sessionState(ro, state), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(login(h, CKU_USER, pin), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f_->C_Logout(h), CKR_SESSION_HANDLE_INVALID);
    // The token is back from the service started again, not logged in.
    const auto tokenOnReader0 = [this] {
        for (const auto &listed : p11test::lookUpSlots(*pkcs11::P11Organizer::instance(false), tokenSlots())) {
            if (listed->getPath() == appPath(0, APP_1))
                return listed->getSlotId();
        }
        return CK_SLOT_ID(0);
    };
    CK_SLOT_ID again = 0;
    while ((again = tokenOnReader0()) == 0 && std::chrono::steady_clock::now() - before < std::chrono::seconds(10))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(again, 0u);
    const CK_SESSION_HANDLE resumed = open(again);
    EXPECT_EQ(sessionState(resumed, state), CKR_OK);
    EXPECT_EQ(state, CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(login(resumed, CKU_USER, pin), CKR_OK);
    EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);

    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    const CK_SESSION_HANDLE fresh = open(slotOf(0));
    EXPECT_EQ(login(fresh, CKU_USER, pin), CKR_OK);
    EXPECT_EQ(sessionState(fresh, state), CKR_OK);
    EXPECT_EQ(state, CKS_RW_USER_FUNCTIONS);
    EXPECT_TRUE(fakehub::pinDid(appPath(0, APP_1), kUserName).authenticated);
}

} // namespace
