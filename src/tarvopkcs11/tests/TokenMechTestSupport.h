#ifndef TARVOPKCS11_TESTS_TOKENMECHTESTSUPPORT_H
#define TARVOPKCS11_TESTS_TOKENMECHTESTSUPPORT_H

// Tokens with the host mechanism list, a scripted mechanism that serves the
// init of every kind, and helpers that drive digests and AES encryption
// through operation records.

#include <atomic>
#include <memory>
#include <vector>

#include "HashMechanism.h"
#include "P11Exception.h"
#include "P11TokenMechBase.h"
#include "TestTokens.h"

namespace p11test
{

// What a scripted mechanism and its fresh copies share.
struct Script {
    std::atomic<int> resets{0};
    std::atomic<int> finals{0};
    std::atomic<bool> failFinal{false};
};

// Serves the init of every kind; an init whose record carries a parameter
// fails with CKR_MECHANISM_PARAM_INVALID. Finals count and may fail.
class ScriptedMechanism : public pkcs11::mechanism::HashMechanism
{
public:
    explicit ScriptedMechanism(std::shared_ptr<Script> script) : script_(std::move(script)) {}

    void reset() override { ++script_->resets; }
    void hashInit(CK_MECHANISM_PTR p) override { check(p); }
    void encryptInit(CK_MECHANISM_PTR p, const std::shared_ptr<pkcs11::P11Object> &,
                     const std::shared_ptr<pkcs11::P11Token> &) override
    {
        check(p);
    }
    void encryptFinal(unsigned char *, CK_ULONG *length) override { final(length); }
    void decryptInit(CK_MECHANISM_PTR p, const std::shared_ptr<pkcs11::P11Object> &,
                     const std::shared_ptr<pkcs11::P11Token> &) override
    {
        check(p);
    }
    void decryptFinal(unsigned char *, CK_ULONG *length) override { final(length); }
    void signInit(CK_MECHANISM_PTR p, const std::shared_ptr<pkcs11::P11Object> &,
                  const std::shared_ptr<pkcs11::P11Token> &) override
    {
        check(p);
    }
    void signRecoverInit(CK_MECHANISM_PTR p, const std::shared_ptr<pkcs11::P11Object> &,
                         const std::shared_ptr<pkcs11::P11Token> &) override
    {
        check(p);
    }
    void verifyInit(CK_MECHANISM_PTR p, const std::shared_ptr<pkcs11::P11Object> &,
                    const std::shared_ptr<pkcs11::P11Token> &) override
    {
        check(p);
    }
    void verifyRecoverInit(CK_MECHANISM_PTR p, const std::shared_ptr<pkcs11::P11Object> &,
                           const std::shared_ptr<pkcs11::P11Token> &) override
    {
        check(p);
    }
    void secKeyGenInit(CK_MECHANISM_PTR p, const std::shared_ptr<pkcs11::P11Token> &) override { check(p); }
    void keyPairGenInit(CK_MECHANISM_PTR p, const std::shared_ptr<pkcs11::P11Token> &) override { check(p); }

    std::shared_ptr<pkcs11::mechanism::P11Mechanism> freshCopy() const override
    {
        auto copy = std::make_shared<ScriptedMechanism>(script_);
        copyIdentityTo(*copy);
        return copy;
    }

private:
    void check(CK_MECHANISM_PTR p)
    {
        if (p->pParameter != nullptr)
            P11_THROW(CKR_MECHANISM_PARAM_INVALID);
    }
    void final(CK_ULONG *length)
    {
        ++script_->finals;
        if (script_->failFinal)
            P11_THROW(CKR_ENCRYPTED_DATA_LEN_RANGE);
        *length = 0;
    }

    std::shared_ptr<Script> script_;
};

// A test token that offers the host mechanisms only, with the list's
// protected parts opened for tests, the host sections switchable, and
// scripted entries appended after the host list when asked.
class ListToken : public TestToken
{
public:
    using Mechanism = pkcs11::P11TokenMechBase::Mechanism;

    // The list starts empty: tests build it with the sections they choose.
    ListToken() { clearMechanismList(); }

    bool digest = true, encrypt = true, decrypt = true, keyGen = true;
    // Scripted entries of this type, one per kind, appended after the host list.
    CK_MECHANISM_TYPE scriptedType = 0;
    std::shared_ptr<Script> script = std::make_shared<Script>();

    bool supportsDigest() override { return digest; }
    bool supportsEncrypt() override { return encrypt; }
    bool supportsDecrypt() override { return decrypt; }
    bool supportsKeyGen() override { return keyGen; }
    bool supportsSign() override { return false; }
    bool supportsSignRecover() override { return false; }
    bool supportsVerify() override { return false; }
    bool supportsVerifyRecover() override { return false; }
    bool supportsKeyPairGen() override { return false; }

    void buildMechanismList() override
    {
        pkcs11::P11TokenMechBase::buildMechanismList();
        if (scriptedType == 0)
            return;
        for (CK_FLAGS flag : {CKF_DIGEST, CKF_ENCRYPT, CKF_DECRYPT, CKF_SIGN, CKF_SIGN_RECOVER, CKF_VERIFY,
                              CKF_VERIFY_RECOVER, CKF_GENERATE, CKF_GENERATE_KEY_PAIR}) {
            auto entry = std::make_shared<ScriptedMechanism>(script);
            entry->setType(scriptedType);
            entry->setAlgorithm("2.16.840.1.101.3.4.2.1");
            entry->setMechanismInfo(CK_MECHANISM_INFO{0, 0, flag});
            appendMechanism(entry);
        }
    }

    using TestToken::appendMechanism;
    using TestToken::snapshotMechanismList;
};

inline std::shared_ptr<ListToken> makeListToken(CK_MECHANISM_TYPE scriptedType = 0)
{
    auto token = std::make_shared<ListToken>();
    token->scriptedType = scriptedType;
    token->clearMechanismList();
    token->buildMechanismList();
    return token;
}

} // namespace p11test

#endif
