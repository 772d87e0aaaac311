// C_Login on the card rig when the card or the card service goes away: the
// module, loaded by its path, over the client library and cardhub with the
// rig's iso7816 card and the test application (user PIN 81). The card is
// pulled as the login's first command reaches it; cardhub is stopped while
// the login waits for it, then killed. Each call returns with its code and
// the module recovers: a new token after the card is back, a working login
// after C_Finalize and C_Initialize.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "ModuleLoad.h"
#include "TokenRigSupport.h"
#include "tarvopkcs11.h"

namespace
{

using namespace p11rig;

const std::string kModule = std::string(LIBRARY_DIR) + "/libtarvopkcs11.so";
const std::string kUserPin = "1234";

CK_UTF8CHAR_PTR text(const std::string &value)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(value.data()));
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

    void *handle_ = nullptr;
    CK_FUNCTION_LIST_PTR f_ = nullptr;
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
