// Lengths no buffer can have, through every function that takes data or a
// signature, over the fake card service: each call answers at once with its
// error code, nothing is read past the caller's buffer, and the operation
// has ended as after any other failure of its mechanism. The slot stays
// usable afterwards.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include "KeyUseSupport.h"
#include "TestDeadline.h"
#include "qvtest/HangReport.h"

using namespace p11test;
using namespace p11test::keyuse;

namespace
{

const bool deadlineInstalled = installTestDeadline(std::chrono::seconds(kTestDeadlineSeconds));

// Bound on one call: an answer that takes longer is a hang.
constexpr auto kCallBound = std::chrono::seconds(20);

constexpr CK_ULONG kLargestObject = static_cast<CK_ULONG>(PTRDIFF_MAX);

// Longer than any object of the platform; the last two wrap any sum.
const CK_ULONG kHugeLengths[] = {kLargestObject + 1, kLargestObject + 2, ~CK_ULONG(15), ~CK_ULONG(0)};

std::string hex(CK_ULONG value)
{
    std::ostringstream text;
    text << "0x" << std::hex << value;
    return text.str();
}

class HugeLengthTest : public KeyUseFixture
{
protected:
    void SetUp() override
    {
        KeyUseFixture::SetUp();
        ASSERT_EQ(loginAs(CKU_USER), CKR_OK);
        secret_ = place(makeKey(KeyKind::Secret, false), Place::OtherSession, holder_);
        public_ = place(makeKey(KeyKind::Public, false), Place::OtherSession, holder_);
        private_ = place(makeKey(KeyKind::Private, true), Place::OtherSession, holder_);
    }

    // The call on a thread of its own; a call that does not answer in time
    // holds the slot for ever, so the program ends with every stack.
    static CK_RV atOnce(const std::string &what, const std::function<CK_RV()> &call)
    {
        auto running = std::async(std::launch::async, call);
        if (running.wait_for(kCallBound) != std::future_status::ready)
            qvtest::reportHangAndExit(what + " did not return");
        return running.get();
    }

    CK_OBJECT_HANDLE secret_ = 0;
    CK_OBJECT_HANDLE public_ = 0;
    CK_OBJECT_HANDLE private_ = 0;
};

// A function of the table: how its operation starts, the call with the
// length, the code it answers, and a call that shows the operation ended
// (CKR_OPERATION_NOT_INITIALIZED).
struct HugeCase {
    const char *what;
    std::function<CK_RV(CK_SESSION_HANDLE)> start;
    std::function<CK_RV(CK_SESSION_HANDLE, CK_ULONG)> call;
    CK_RV expected;
    std::function<CK_RV(CK_SESSION_HANDLE)> ended;
};

TEST_F(HugeLengthTest, EachCallAnswersAtOnceAndEndsItsOperation)
{
    CK_BYTE data[64] = {1, 2, 3};
    CK_BYTE out[512];
    CK_ULONG outLength = 0;
    CK_BYTE iv[16] = {};
    CK_MECHANISM aesCbcPad{CKM_AES_CBC_PAD, iv, sizeof iv};
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM sha256Rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    CK_FUNCTION_LIST_PTR f = f_;
    const auto room = [&]() -> CK_ULONG_PTR { return &(outLength = sizeof out); };

    const auto signStart = [&](CK_SESSION_HANDLE s) { return f->C_SignInit(s, &sha256Rsa, private_); };
    const auto signEnded = [&](CK_SESSION_HANDLE s) { return f->C_SignFinal(s, nullptr, &outLength); };
    const auto digestStart = [&](CK_SESSION_HANDLE s) { return f->C_DigestInit(s, &sha256); };
    const auto digestEnded = [&](CK_SESSION_HANDLE s) { return f->C_DigestFinal(s, nullptr, &outLength); };
    const auto encryptStart = [&](CK_SESSION_HANDLE s) { return f->C_EncryptInit(s, &aesCbcPad, secret_); };
    const auto encryptEnded = [&](CK_SESSION_HANDLE s) { return f->C_EncryptFinal(s, nullptr, &outLength); };
    const auto decryptStart = [&](CK_SESSION_HANDLE s) { return f->C_DecryptInit(s, &aesCbcPad, secret_); };
    const auto decryptEnded = [&](CK_SESSION_HANDLE s) { return f->C_DecryptFinal(s, nullptr, &outLength); };
    const auto verifyStart = [&](CK_SESSION_HANDLE s) { return f->C_VerifyInit(s, &sha256Rsa, public_); };
    const auto verifyEnded = [&](CK_SESSION_HANDLE s) { return f->C_VerifyFinal(s, out, 256); };
    const auto recoverStart = [&](CK_SESSION_HANDLE s) { return f->C_VerifyRecoverInit(s, &rsa, public_); };
    const auto recoverEnded = [&](CK_SESSION_HANDLE s) { return f->C_VerifyRecover(s, out, 256, nullptr, &outLength); };

    const std::vector<HugeCase> cases = {
        {"C_SignUpdate", signStart, [&](CK_SESSION_HANDLE s, CK_ULONG n) { return f->C_SignUpdate(s, data, n); },
         CKR_HOST_MEMORY, signEnded},
        {"C_Sign", signStart, [&](CK_SESSION_HANDLE s, CK_ULONG n) { return f->C_Sign(s, data, n, out, room()); },
         CKR_HOST_MEMORY, signEnded},
        {"C_SignRecover", [&](CK_SESSION_HANDLE s) { return f->C_SignRecoverInit(s, &rsa, private_); },
         [&](CK_SESSION_HANDLE s, CK_ULONG n) { return f->C_SignRecover(s, data, n, out, room()); }, CKR_HOST_MEMORY,
         [&](CK_SESSION_HANDLE s) { return f->C_SignRecover(s, data, 1, nullptr, &outLength); }},
        {"C_DigestUpdate", digestStart, [&](CK_SESSION_HANDLE s, CK_ULONG n) { return f->C_DigestUpdate(s, data, n); },
         CKR_HOST_MEMORY, digestEnded},
        {"C_Digest", digestStart, [&](CK_SESSION_HANDLE s, CK_ULONG n) { return f->C_Digest(s, data, n, out, room()); },
         CKR_HOST_MEMORY, digestEnded},
        {"C_EncryptUpdate", encryptStart,
         [&](CK_SESSION_HANDLE s, CK_ULONG n) { return f->C_EncryptUpdate(s, data, n, out, room()); }, CKR_HOST_MEMORY,
         encryptEnded},
        {"C_EncryptUpdate, length query", encryptStart,
         [&](CK_SESSION_HANDLE s, CK_ULONG n) { return f->C_EncryptUpdate(s, data, n, nullptr, room()); },
         CKR_HOST_MEMORY, encryptEnded},
        {"C_Encrypt", encryptStart,
         [&](CK_SESSION_HANDLE s, CK_ULONG n) { return f->C_Encrypt(s, data, n, out, room()); }, CKR_HOST_MEMORY,
         encryptEnded},
        {"C_DecryptUpdate", decryptStart,
         [&](CK_SESSION_HANDLE s, CK_ULONG n) { return f->C_DecryptUpdate(s, data, n, out, room()); }, CKR_HOST_MEMORY,
         decryptEnded},
        {"C_Decrypt", decryptStart,
         [&](CK_SESSION_HANDLE s, CK_ULONG n) { return f->C_Decrypt(s, data, n, out, room()); }, CKR_HOST_MEMORY,
         decryptEnded},
        {"C_VerifyUpdate", verifyStart, [&](CK_SESSION_HANDLE s, CK_ULONG n) { return f->C_VerifyUpdate(s, data, n); },
         CKR_HOST_MEMORY, verifyEnded},
        {"C_Verify, data", verifyStart,
         [&](CK_SESSION_HANDLE s, CK_ULONG n) { return f->C_Verify(s, data, n, out, 256); }, CKR_HOST_MEMORY,
         verifyEnded},
        {"C_VerifyFinal", verifyStart, [&](CK_SESSION_HANDLE s, CK_ULONG n) { return f->C_VerifyFinal(s, out, n); },
         CKR_SIGNATURE_LEN_RANGE, verifyEnded},
        {"C_Verify, signature", verifyStart,
         [&](CK_SESSION_HANDLE s, CK_ULONG n) { return f->C_Verify(s, data, 3, out, n); }, CKR_SIGNATURE_LEN_RANGE,
         verifyEnded},
        {"C_VerifyRecover", recoverStart,
         [&](CK_SESSION_HANDLE s, CK_ULONG n) { return f->C_VerifyRecover(s, out, n, data, room()); },
         CKR_SIGNATURE_LEN_RANGE, recoverEnded},
    };
    for (const HugeCase &c : cases)
        for (const CK_ULONG length : kHugeLengths) {
            const std::string what = std::string(c.what) + " with " + hex(length);
            SCOPED_TRACE(what);
            const CK_SESSION_HANDLE s = open();
            ASSERT_EQ(c.start(s), CKR_OK);
            EXPECT_EQ(atOnce(what, [&] { return c.call(s, length); }), c.expected);
            EXPECT_EQ(c.ended(s), CKR_OPERATION_NOT_INITIALIZED);
            EXPECT_EQ(f_->C_CloseSession(s), CKR_OK);
        }
}

// Data collected for a signature, then a part that each length alone allows
// but whose sum with what is held passes the largest object: refused before
// anything grows.
TEST_F(HugeLengthTest, CollectedDataAndAPartThatTogetherPassTheLargestObject)
{
    CK_BYTE data[64] = {1, 2, 3};
    CK_BYTE signature[256];
    CK_MECHANISM sha256Rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
    const CK_ULONG held = 5;
    struct Case {
        const char *what;
        std::function<CK_RV(CK_SESSION_HANDLE, CK_ULONG)> call;
    } cases[] = {
        {"C_SignUpdate", [&](CK_SESSION_HANDLE s, CK_ULONG n) { return f_->C_SignUpdate(s, data, n); }},
        {"C_Sign",
         [&](CK_SESSION_HANDLE s, CK_ULONG n) {
             CK_ULONG length = sizeof signature;
             return f_->C_Sign(s, data, n, signature, &length);
         }},
    };
    for (const Case &c : cases)
        for (const CK_ULONG length : {kLargestObject - held + 1, kLargestObject}) {
            const std::string what = std::string(c.what) + " with " + hex(length) + " after " + std::to_string(held);
            SCOPED_TRACE(what);
            const CK_SESSION_HANDLE s = open();
            ASSERT_EQ(f_->C_SignInit(s, &sha256Rsa, private_), CKR_OK);
            ASSERT_EQ(f_->C_SignUpdate(s, data, held), CKR_OK);
            EXPECT_EQ(atOnce(what, [&] { return c.call(s, length); }), CKR_HOST_MEMORY);
            CK_ULONG length2 = 0;
            EXPECT_EQ(f_->C_SignFinal(s, nullptr, &length2), CKR_OPERATION_NOT_INITIALIZED);
            EXPECT_EQ(f_->C_CloseSession(s), CKR_OK);
        }

    // The slot was never held: a signature and a digest go through.
    const CK_SESSION_HANDLE s = open();
    ASSERT_EQ(f_->C_SignInit(s, &sha256Rsa, private_), CKR_OK);
    CK_ULONG length = sizeof signature;
    EXPECT_EQ(f_->C_Sign(s, data, sizeof data, signature, &length), CKR_OK);
    EXPECT_EQ(length, 256u);
    CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
    ASSERT_EQ(f_->C_DigestInit(s, &sha256), CKR_OK);
    length = sizeof signature;
    EXPECT_EQ(f_->C_Digest(s, data, sizeof data, signature, &length), CKR_OK);
    EXPECT_EQ(length, 32u);
}

} // namespace
