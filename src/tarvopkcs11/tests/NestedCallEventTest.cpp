// The entry functions built on other entry functions (C_DigestKey on the
// digest update, C_GenerateKey on the object creation, C_Verify on the
// verification's update and final step) called in a loop while the fake
// card service removes the token's application and brings it back: the
// event thread changes the slot list under the organizer's lock and then
// takes the slot's, so a call must never ask the organizer for its session
// again while it holds the slot. Every round ends, every call returns.
// Meant for the ThreadSanitizer tree as much as for the others.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "EntryTestSupport.h"
#include "MechanismTables.h"
#include "MechanismTestSupport.h"
#include "TestDeadline.h"
#include "qvtest/HangReport.h"

namespace fakehub = p11test::fakehub;
using namespace p11test;
using p11test::entrytest::EntryFixture;

namespace
{

const bool deadlineInstalled = installTestDeadline(std::chrono::seconds(kTestDeadlineSeconds));

constexpr int kRounds = 1000;
// Bound on one round's delivery and on the calling thread's end: far above
// what a loaded machine under ThreadSanitizer needs.
constexpr unsigned kRoundBoundMs = 20000;

// The session codes of a token that went away under the call.
bool sessionGone(CK_RV rv)
{
    return rv == CKR_SESSION_HANDLE_INVALID || rv == CKR_DEVICE_REMOVED || rv == CKR_SESSION_CLOSED ||
           rv == CKR_TOKEN_NOT_PRESENT || rv == CKR_SLOT_ID_INVALID || rv == CKR_DEVICE_ERROR;
}

// One function's loop: what a fresh session needs first, and one call,
// true when it went through the nested step.
struct NestedCall {
    const char *what;
    std::function<CK_RV(CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE, CK_OBJECT_HANDLE &)> prepare;
    std::function<CK_RV(CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE, CK_OBJECT_HANDLE)> call;
    CK_RV through; // the code of a call that reached the nested step
};

void PrintTo(const NestedCall &c, std::ostream *os)
{
    *os << c.what;
}

CK_RV createObject(CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, std::vector<CK_ATTRIBUTE> entries,
                   CK_OBJECT_HANDLE &object)
{
    return f->C_CreateObject(s, entries.data(), entries.size(), &object);
}

const std::vector<NestedCall> &nestedCalls()
{
    static CK_OBJECT_CLASS secretClass = CKO_SECRET_KEY;
    static CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
    static CK_KEY_TYPE aes = CKK_AES;
    static CK_KEY_TYPE rsa = CKK_RSA;
    static CK_BYTE value[16] = {0x11, 0x22};
    static CK_ULONG valueLength = 16;
    static CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    static CK_MECHANISM aesKeyGen{CKM_AES_KEY_GEN, nullptr, 0};
    static CK_MECHANISM sha256Rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
    static Octets modulus = fixtures().keys.at("rsa1024").modulus;
    static Octets exponent = fixtures().keys.at("rsa1024").exponent;
    static CK_BYTE message[3] = {'a', 'b', 'c'};
    // Of the modulus's length, and no signature of the message.
    static Octets signature(modulus.size(), 0x01);
    static const std::vector<NestedCall> calls = {
        {"C_DigestKey",
         [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE &key) {
             const CK_RV rv = createObject(f, s,
                                           {{CKA_CLASS, &secretClass, sizeof secretClass},
                                            {CKA_KEY_TYPE, &aes, sizeof aes},
                                            {CKA_VALUE, value, sizeof value}},
                                           key);
             return rv == CKR_OK ? f->C_DigestInit(s, &sha256) : rv;
         },
         [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) { return f->C_DigestKey(s, key); },
         CKR_OK},
        {"C_GenerateKey", [](CK_FUNCTION_LIST_PTR, CK_SESSION_HANDLE, CK_OBJECT_HANDLE &) { return CKR_OK; },
         [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE) {
             CK_ATTRIBUTE request{CKA_VALUE_LEN, &valueLength, sizeof valueLength};
             CK_OBJECT_HANDLE made = 0;
             const CK_RV rv = f->C_GenerateKey(s, &aesKeyGen, &request, 1, &made);
             if (rv == CKR_OK)
                 f->C_DestroyObject(s, made);
             return rv;
         },
         CKR_OK},
        {"C_Verify",
         [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE &key) {
             return createObject(f, s,
                                 {{CKA_CLASS, &publicClass, sizeof publicClass},
                                  {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                  {CKA_MODULUS, modulus.data(), modulus.size()},
                                  {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()}},
                                 key);
         },
         [](CK_FUNCTION_LIST_PTR f, CK_SESSION_HANDLE s, CK_OBJECT_HANDLE key) {
             const CK_RV rv = f->C_VerifyInit(s, &sha256Rsa, key);
             return rv == CKR_OK ? f->C_Verify(s, message, sizeof message, signature.data(), signature.size()) : rv;
         },
         CKR_SIGNATURE_INVALID},
    };
    return calls;
}

class NestedCallEventTest : public EntryFixture, public ::testing::WithParamInterface<NestedCall>
{
protected:
    void SetUp() override
    {
        EntryFixture::SetUp();
        addCardReaders(false);
        std::vector<std::string> algorithms;
        for (const auto &row : pkcs11::mechanism::tables::verification.getMechanismMap())
            algorithms.push_back(row.second);
        fakehub::setAlgorithms(appPath(0, APP_1), algorithms);
        ASSERT_NO_FATAL_FAILURE(start());
    }

    // The session of a slot with a token, prepared for the call; 0 while
    // the token is away.
    CK_SESSION_HANDLE freshSession(const NestedCall &c, CK_OBJECT_HANDLE &key)
    {
        CK_SLOT_ID slot = 0;
        CK_ULONG count = 1;
        if (f_->C_GetSlotList(CK_TRUE, &slot, &count) != CKR_OK || count == 0)
            return 0;
        CK_SESSION_HANDLE session = 0;
        if (f_->C_OpenSession(slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session) != CKR_OK)
            return 0;
        if (c.prepare(f_, session, key) != CKR_OK) {
            f_->C_CloseSession(session);
            return 0;
        }
        return session;
    }
};

TEST_P(NestedCallEventTest, CallsInALoopWhileTheApplicationGoesAndComes)
{
    const NestedCall &c = GetParam();
    std::atomic<bool> stop{false};
    std::atomic<long> through{0};
    std::atomic<long> calls{0};
    auto caller = std::async(std::launch::async, [&] {
        CK_SESSION_HANDLE session = 0;
        CK_OBJECT_HANDLE key = 0;
        while (!stop.load()) {
            if (session == 0) {
                session = freshSession(c, key);
                if (session == 0) {
                    std::this_thread::yield();
                    continue;
                }
            }
            const CK_RV rv = c.call(f_, session, key);
            ++calls;
            if (rv == c.through) {
                ++through;
            } else {
                // The token went, or it came back without this session's
                // objects or operation: start again.
                if (!sessionGone(rv))
                    f_->C_CloseSession(session);
                session = 0;
            }
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        fakehub::notify(6, appPath(0, APP_1));
        fakehub::notify(5, appPath(0, APP_1));
        if (!fakehub::waitUntilDelivered(kRoundBoundMs))
            qvtest::reportHangAndExit(std::string(c.what) + ": the event thread did not finish round " +
                                      std::to_string(round));
    }
    stop = true;
    if (caller.wait_for(std::chrono::milliseconds(kRoundBoundMs)) != std::future_status::ready)
        qvtest::reportHangAndExit(std::string(c.what) + ": the calling thread did not return");
    caller.get();
    EXPECT_GT(through.load(), 0) << calls.load() << " calls";

    // The token is back and the call goes through.
    CK_OBJECT_HANDLE key = 0;
    const CK_SESSION_HANDLE session = freshSession(c, key);
    ASSERT_NE(session, 0u);
    EXPECT_EQ(c.call(f_, session, key), c.through);
}

INSTANTIATE_TEST_SUITE_P(EntryFunctionsOnOthers, NestedCallEventTest, ::testing::ValuesIn(nestedCalls()),
                         [](const ::testing::TestParamInfo<NestedCall> &call) {
                             return std::string(call.param.what).substr(2);
                         });

} // namespace
