// Signing soaked on the card rig: threads sign with the test application's
// key K1 on reader 0, each in its own session, while a card is put into
// the other reader and taken out again over and over. Every signature must
// come back, and every 50th of each thread (and its last) must verify with
// libcrypto against the public key the module reads back.
//
// QV_SIGN_SOAK_THREADS and QV_SIGN_SOAK_SIGNATURES set the threads and the
// signatures of each (defaults 4 and 20, a few seconds: the CTest form);
// sign_soak.sh runs 4 x 1,000.
#include <gtest/gtest.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ClientRigSupport.h"
#include "TokenRigSupport.h"
#include "tarvopkcs11.h"

namespace
{

using namespace p11rig;
using namespace std::chrono_literals;

const std::string kUserPin = "1234";
// Its two bytes, without a terminator, are the CKA_ID that findKey() searches for.
const std::string kKeyId = "K1";

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Unset, non-numeric, zero and negative values all give the fallback, so "0" yields 4 threads
// rather than none. The result is at least 1 for the defaults used here, and the test's choice of
// a last signature, perThread - 1, relies on that.
int setting(const char *name, int fallback)
{
    const char *text = std::getenv(name);
    return text && std::atoi(text) > 0 ? std::atoi(text) : fallback;
}

// Cryptoki takes non-const pointers even for input, hence the cast. sign() also passes its result
// buffer through here to be written, which is allowed only because that string itself is not
// const. The pointer is good only while the string lives and is not resized.
CK_BYTE_PTR bytes(const std::string &text)
{
    return reinterpret_cast<CK_BYTE_PTR>(const_cast<char *>(text.data()));
}

// An RSA public key from its modulus and exponent, big-endian.
Key rsaPublicKey(const std::string &modulus, const std::string &exponent)
{
    // Stays empty when a step below fails; the caller has to test the returned key.
    Key key(nullptr, EVP_PKEY_free);
    auto number = [](const std::string &value) {
        return BN_bin2bn(reinterpret_cast<const unsigned char *>(value.data()), static_cast<int>(value.size()),
                         nullptr);
    };
    BIGNUM *n = number(modulus), *e = number(exponent);
    OSSL_PARAM_BLD *build = OSSL_PARAM_BLD_new();
    OSSL_PARAM *params = nullptr;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
    EVP_PKEY *made = nullptr;
    // The chain stops at the first failure, and `key` takes ownership only after the last step
    // succeeds. The builder refers to the two numbers until OSSL_PARAM_BLD_to_param has run, so
    // they must not be freed earlier.
    if (n && e && build && ctx && OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n) &&
        OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e) &&
        (params = OSSL_PARAM_BLD_to_param(build)) != nullptr && EVP_PKEY_fromdata_init(ctx) > 0 &&
        EVP_PKEY_fromdata(ctx, &made, EVP_PKEY_PUBLIC_KEY, params) > 0)
        key.reset(made);
    // Reached on success and failure alike: each of these functions accepts null, so a partly
    // built set is released too.
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(build);
    BN_free(e);
    BN_free(n);
    return key;
}

// Hashes the data with SHA-256 and checks it with the RSA default, PKCS #1 v1.5 padding, which
// matches the CKM_SHA256_RSA_PKCS used by sign(). EVP_DigestVerify returns 0 for a mismatch and
// may be negative on an error, so only exactly 1 counts as valid.
bool verifies(EVP_PKEY *key, const std::string &data, const std::string &signature)
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) > 0 &&
           EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()), signature.size(),
                            reinterpret_cast<const unsigned char *>(data.data()), data.size()) == 1;
}

// Holds the module's function list and slot, which the signing threads share and only read;
// sessions are passed as arguments so that each thread can use its own. findSlot() has to succeed
// before a session is opened on slot_.
class SignSoak : public ::testing::Test, protected RigService
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(prepare());
        // The other reader starts empty, so that the only token is the one
        // signed with.
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 1 remove", true), 0);
        int status = -1;
        // key.pem stays in the work directory because the test later compares the module's public
        // key with it.
        const std::string made =
            run("cd '" + work_.path() + "' && openssl genrsa -out key.pem 2048 2>/dev/null", &status);
        ASSERT_EQ(status, 0) << made;
        ASSERT_TRUE(insertKeyCard(*this, work_.path(), "signatures=1.2.840.113549.1.1.1,1.2.840.113549.1.1.11\n"));
        configureTestToken();
        ASSERT_EQ(C_GetFunctionList(&f_), CKR_OK);
        ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    }
    // GoogleTest calls this after a failed SetUp() as well, when f_ may still be null. Reader 1,
    // emptied for the test, gets a card again at the end.
    void TearDown() override
    {
        if (f_)
            f_->C_Finalize(nullptr);
        finish();
        qvtest::rig("rig-card.sh' --reader 1 insert iso7816-t0", true);
    }

    // The token's slot, waiting up to 20 s for it.
    bool findSlot()
    {
        // 200 tries 100 ms apart make the 20 s. The count is reset each time because C_GetSlotList
        // overwrites it, and exactly one token is required: with two present the loop goes on
        // waiting.
        for (int i = 0; i < 200; ++i) {
            CK_SLOT_ID slots[8];
            CK_ULONG count = 8;
            if (f_->C_GetSlotList(CK_TRUE, slots, &count) == CKR_OK && count == 1) {
                slot_ = slots[0];
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // K1's object of that class in the session.
    CK_OBJECT_HANDLE findKey(CK_SESSION_HANDLE session, CK_OBJECT_CLASS keyClass)
    {
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                                 {CKA_ID, bytes(kKeyId), static_cast<CK_ULONG>(kKeyId.size())}};
        CK_OBJECT_HANDLE key = CK_INVALID_HANDLE;
        CK_ULONG found = 0;
        if (f_->C_FindObjectsInit(session, search, 2) != CKR_OK)
            return CK_INVALID_HANDLE;
        // At most one handle is requested, so a second matching object would go unnoticed. The
        // search is finished even when C_FindObjects fails, since an open search would block the
        // next one in this session.
        const bool ok = f_->C_FindObjects(session, &key, 1, &found) == CKR_OK;
        f_->C_FindObjectsFinal(session);
        return ok && found == 1 ? key : CK_INVALID_HANDLE;
    }
    // An attribute's value, empty when the object has none.
    std::string attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        // A null pValue asks only for the length; the second call fills a buffer of that size.
        // CK_UNAVAILABLE_INFORMATION is the largest CK_ULONG and must be caught before it is used
        // as a string length.
        CK_ATTRIBUTE query = {type, nullptr, 0};
        if (f_->C_GetAttributeValue(session, object, &query, 1) != CKR_OK ||
            query.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return {};
        std::string value(query.ulValueLen, '\0');
        query.pValue = &value[0];
        if (f_->C_GetAttributeValue(session, object, &query, 1) != CKR_OK)
            return {};
        value.resize(query.ulValueLen);
        return value;
    }
    // The public key as the module gives it: K1's public key object, or
    // the private key's own public attributes.
    Key readPublicKey(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE privateKey)
    {
        CK_OBJECT_HANDLE object = findKey(session, CKO_PUBLIC_KEY);
        if (object == CK_INVALID_HANDLE)
            object = privateKey;
        return rsaPublicKey(attribute(session, object, CKA_MODULUS), attribute(session, object, CKA_PUBLIC_EXPONENT));
    }

    // The length query leaves the operation active, so the second C_Sign completes the same
    // C_SignInit. On failure the signature comes back empty.
    CK_RV sign(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE key, const std::string &data, std::string *signature)
    {
        CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        CK_ULONG length = 0;
        CK_RV rv = f_->C_SignInit(session, &mechanism, key);
        if (rv == CKR_OK)
            rv = f_->C_Sign(session, bytes(data), data.size(), nullptr, &length);
        signature->assign(length, '\0');
        if (rv == CKR_OK)
            rv = f_->C_Sign(session, bytes(data), data.size(), bytes(*signature), &length);
        signature->resize(rv == CKR_OK ? length : 0);
        return rv;
    }

    CK_FUNCTION_LIST_PTR f_ = nullptr;
    CK_SLOT_ID slot_ = 0;
    qvtest::TempDir work_;
};

TEST_F(SignSoak, ThreadsSignWhileTheOtherReaderChanges)
{
    const int threads = setting("QV_SIGN_SOAK_THREADS", 4);
    const int perThread = setting("QV_SIGN_SOAK_SIGNATURES", 20);
    ASSERT_TRUE(findSlot()) << "the token did not come";
    CK_SESSION_HANDLE login = 0;
    // This session stays open throughout: login state belongs to the token, so the threads' own
    // sessions are logged in through it, and closing the last session would log out.
    ASSERT_EQ(f_->C_OpenSession(slot_, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &login), CKR_OK);
    ASSERT_EQ(f_->C_Login(login, CKU_USER, bytes(kUserPin), kUserPin.size()), CKR_OK);
    const CK_OBJECT_HANDLE key = findKey(login, CKO_PRIVATE_KEY);
    ASSERT_NE(key, CK_INVALID_HANDLE);
    // The test application keeps a key's usage in the service's memory.
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE usage = {CKA_SIGN, &yes, sizeof yes};
    ASSERT_EQ(f_->C_SetAttributeValue(login, key, &usage, 1), CKR_OK);
    // The public key read back through the module is the card's.
    const Key publicKey = readPublicKey(login, key);
    ASSERT_TRUE(publicKey) << "no public key through the module";
    FILE *pem = std::fopen((work_.path() + "/key.pem").c_str(), "r");
    ASSERT_NE(pem, nullptr);
    const Key pair(PEM_read_PrivateKey(pem, nullptr, nullptr, nullptr), EVP_PKEY_free);
    std::fclose(pem);
    ASSERT_TRUE(pair);
    // Compares the public parts only. It ties the later libcrypto checks to the key generated in
    // SetUp().
    ASSERT_EQ(EVP_PKEY_eq(publicKey.get(), pair.get()), 1);

    // `signing` starts at the full thread count, before any signer exists, so the swapper cannot
    // see zero too early.
    std::atomic<int> signing{threads}, swaps{0}, failedSwaps{0}, failed{0}, checked{0}, invalid{0};
    std::atomic<CK_RV> firstFailure{CKR_OK};
    std::thread swapper([&] {
        while (signing > 0) {
            // A failed insert skips the removal and counts as one failed swap. A round already
            // begun is completed after the last signer ends.
            const bool ok = qvtest::rig("rig-card.sh' --reader 1 insert iso7816", true) == 0 &&
                            qvtest::rig("rig-card.sh' --reader 1 remove", true) == 0;
            ++(ok ? swaps : failedSwaps);
        }
    });
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::thread> signers;
    for (int t = 0; t < threads; ++t)
        signers.emplace_back([&, t] {
            CK_SESSION_HANDLE session = 0;
            CK_RV rv = f_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session);
            // A thread gives up at its first failing call, and its remaining signatures are not
            // attempted.
            for (int n = 0; rv == CKR_OK && n < perThread; ++n) {
                const std::string data = "soak thread " + std::to_string(t) + " signature " + std::to_string(n);
                std::string signature;
                rv = sign(session, key, data, &signature);
                // With 20 signatures n = 0 and 19 are checked, 2 per thread; with 1,000 it is 0,
                // 50, ... 950 and 999, 21 per thread.
                if (rv == CKR_OK && (n % 50 == 0 || n == perThread - 1)) {
                    ++checked;
                    invalid += !verifies(publicKey.get(), data, signature);
                }
            }
            if (rv != CKR_OK) {
                ++failed;
                CK_RV none = CKR_OK;
                // Stores the code only while CKR_OK is still there, so later failures do not
                // replace the first. A failed exchange overwrites `none`, hence the local.
                firstFailure.compare_exchange_strong(none, rv);
            }
            if (session != 0)
                f_->C_CloseSession(session);
            // Must be reached on failure too, or the swapper would never stop and its join would
            // hang.
            --signing;
        });
    for (auto &signer : signers)
        signer.join();
    // Taken before the swapper is joined, so its last round does not lower the reported rate.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    swapper.join();

    EXPECT_EQ(failed, 0) << "a thread stopped with 0x" << std::hex << firstFailure.load();
    EXPECT_EQ(invalid, 0) << "of " << checked << " signatures checked";
    // Repeats the signers' condition to get the expected count: 4 threads of 20 give 8. A thread
    // that stopped early can leave `checked` short of it.
    int checkedPerThread = 0;
    for (int n = 0; n < perThread; ++n)
        checkedPerThread += n % 50 == 0 || n == perThread - 1;
    EXPECT_EQ(checked, threads * checkedPerThread);
    EXPECT_GE(swaps, 1);
    EXPECT_EQ(failedSwaps, 0);
    EXPECT_EQ(f_->C_Logout(login), CKR_OK);
    std::printf("soak: %d threads x %d signatures in %.1f s (%.1f/s), %d checked with libcrypto, %d card swaps\n",
                threads, perThread, seconds, threads * perThread / seconds, checked.load(), swaps.load());
}

} // namespace
