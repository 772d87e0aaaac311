// RSA PKCS#1 v1.5 encryption with public-key objects; every block is
// checked by OpenSSL's decryption with the fixture key's private half.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "MechanismTestSupport.h"
#include "OpenSslCheck.h"
#include "RSAEncryptMechanism.h"
#include "TestTokens.h"

using pkcs11::mechanism::RSAEncryptMechanism;
using namespace p11test;

namespace
{

std::shared_ptr<RSAEncryptMechanism> rsaEntry()
{
    auto entry = std::make_shared<RSAEncryptMechanism>();
    entry->setType(CKM_RSA_PKCS);
    entry->setAlgorithm(RSAEncryptMechanism::getMechanismMap().at(CKM_RSA_PKCS));
    CK_MECHANISM_INFO info{0, 0, 0};
    entry->setMechanismInfo(RSAEncryptMechanism::lookupMechanismInfo(info, CKF_ENCRYPT, CKM_RSA_PKCS));
    return entry;
}

std::string pemOf(const std::string &key)
{
    return std::string(TARVOPKCS11_MECHANISM_DATA) + "/" + key + ".pem";
}

struct KeyCase {
    std::string key;
    CK_ULONG modulusLength;
};

void PrintTo(const KeyCase &c, std::ostream *os)
{
    *os << c.key;
}

class RsaEncryptKeys : public ::testing::TestWithParam<KeyCase>
{
protected:
    void SetUp() override
    {
        mechanism_ = rsaEntry();
        key_ = publicKey(GetParam().key);
        privateKey_ = ossl::privateKey(pemOf(GetParam().key));
        mechanism_->encryptInit(&record_, key_, token_);
    }

    Octets encrypt(const Octets &data)
    {
        Octets out(GetParam().modulusLength);
        CK_ULONG length = out.size();
        mechanism_->encryptUpdate(const_cast<unsigned char *>(data.data()), data.size(), out.data(), &length);
        out.resize(length);
        return out;
    }

    CK_MECHANISM record_{CKM_RSA_PKCS, nullptr, 0};
    std::shared_ptr<TestToken> token_ = makeToken();
    std::shared_ptr<pkcs11::P11Object> key_;
    std::shared_ptr<EVP_PKEY> privateKey_;
    std::shared_ptr<RSAEncryptMechanism> mechanism_;
};

TEST_P(RsaEncryptKeys, BlockLimitIsModulusLessElevenAndAFailureAboveKeepsTheOperation)
{
    const CK_ULONG k = GetParam().modulusLength;
    const Octets longest(k - 11, 0x5A);
    const Octets tooLong(k - 10, 0x5A);
    EXPECT_EQ(rvOf([&] { encrypt(tooLong); }), CKR_DATA_LEN_RANGE);
    const Octets block = encrypt(longest);
    ASSERT_EQ(block.size(), k);
    EXPECT_EQ(ossl::rsaDecrypt(privateKey_.get(), block), longest);
}

TEST_P(RsaEncryptKeys, EachUpdateIsAnIndependentBlockAndTheFinalStepWritesNothing)
{
    const Octets first(10, 0x11), second(10, 0x22), empty;
    const Octets a = encrypt(first), b = encrypt(second), again = encrypt(first), none = encrypt(empty);
    EXPECT_EQ(ossl::rsaDecrypt(privateKey_.get(), a), first);
    EXPECT_EQ(ossl::rsaDecrypt(privateKey_.get(), b), second);
    EXPECT_EQ(ossl::rsaDecrypt(privateKey_.get(), none), empty);
    // Random padding: the same message never gives the same block twice.
    EXPECT_NE(a, again);
    EXPECT_EQ(ossl::rsaDecrypt(privateKey_.get(), again), first);

    unsigned char untouched[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    CK_ULONG length = sizeof(untouched);
    mechanism_->encryptFinal(untouched, &length);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(untouched[0], 0xEE);
    EXPECT_EQ(rvOf([&] { encrypt(first); }), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(rvOf([&] { mechanism_->encryptFinal(untouched, &length); }), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_P(RsaEncryptKeys, LengthOperationsFollowTheBlockWhileRunningAndFallBackWhenIdle)
{
    const CK_ULONG k = GetParam().modulusLength;
    EXPECT_EQ(mechanism_->getUpdateOutputLength(10), k);
    EXPECT_EQ(mechanism_->getOutputLength(10), k);
    EXPECT_EQ(mechanism_->getFinalOutputLength(), 0u);
    CK_ULONG length = 0;
    mechanism_->encryptFinal(nullptr, &length);
    EXPECT_EQ(mechanism_->getUpdateOutputLength(10), 0u);
    EXPECT_EQ(mechanism_->getOutputLength(10), 0u);
}

TEST_P(RsaEncryptKeys, ShortOutputRoomGetsTheBlockLengthAndTheOperationStays)
{
    const CK_ULONG k = GetParam().modulusLength;
    const Octets data(20, 0x33);
    Octets out(k + 8, 0xEE);
    CK_ULONG length = k - 1;
    EXPECT_EQ(rvOf([&] {
                  mechanism_->encryptUpdate(const_cast<unsigned char *>(data.data()), data.size(), out.data(), &length);
              }),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, k);
    EXPECT_EQ(out[0], 0xEE);
    length = out.size();
    mechanism_->encryptUpdate(const_cast<unsigned char *>(data.data()), data.size(), out.data(), &length);
    ASSERT_EQ(length, k);
    EXPECT_EQ(out[k], 0xEE);
    out.resize(k);
    EXPECT_EQ(ossl::rsaDecrypt(privateKey_.get(), out), data);
}

INSTANTIATE_TEST_SUITE_P(FixtureKeys, RsaEncryptKeys,
                         ::testing::Values(KeyCase{"rsa1024", 128}, KeyCase{"rsa2048", 256}));

struct InitCase {
    std::string name;
    std::function<std::shared_ptr<pkcs11::P11Object>()> key;
    CK_MECHANISM record;
    bool withToken;
    CK_RV expected;
};

void PrintTo(const InitCase &c, std::ostream *os)
{
    *os << c.name;
}

class RsaEncryptInitFailures : public ::testing::TestWithParam<InitCase>
{
};

std::vector<AttributeValue> withAttribute(std::vector<AttributeValue> attributes, CK_ATTRIBUTE_TYPE type, Octets value)
{
    for (auto &a : attributes)
        if (a.type == type) {
            a.value = std::move(value);
            return attributes;
        }
    attributes.push_back({type, std::move(value)});
    return attributes;
}

std::vector<AttributeValue> without(std::vector<AttributeValue> attributes, CK_ATTRIBUTE_TYPE type)
{
    std::vector<AttributeValue> kept;
    for (auto &a : attributes)
        if (a.type != type)
            kept.push_back(a);
    return kept;
}

TEST_P(RsaEncryptInitFailures, RefusedWithTheDefinedCodeAndNoCipher)
{
    const InitCase &c = GetParam();
    auto mechanism = rsaEntry();
    CK_MECHANISM record = c.record;
    const auto token = c.withToken ? makeToken() : nullptr;
    const auto key = c.key();
    EXPECT_EQ(rvOf([&] { mechanism->encryptInit(c.name == "null mechanism" ? nullptr : &record, key, token); }),
              c.expected);
    CK_ULONG length = 0;
    EXPECT_EQ(rvOf([&] { mechanism->encryptFinal(nullptr, &length); }), CKR_OPERATION_NOT_INITIALIZED);
}

const CK_MECHANISM rsaRecord{CKM_RSA_PKCS, nullptr, 0};
unsigned char parameterByte = 1;

INSTANTIATE_TEST_SUITE_P(
    Table, RsaEncryptInitFailures,
    ::testing::Values(
        InitCase{"null mechanism", [] { return publicKey("rsa1024"); }, rsaRecord, true, CKR_ARGUMENTS_BAD},
        InitCase{"null key", [] { return std::shared_ptr<pkcs11::P11Object>(); }, rsaRecord, true, CKR_ARGUMENTS_BAD},
        InitCase{"null token", [] { return publicKey("rsa1024"); }, rsaRecord, false, CKR_ARGUMENTS_BAD},
        InitCase{"other type", [] { return publicKey("rsa1024"); }, CK_MECHANISM{CKM_SHA1_RSA_PKCS, nullptr, 0}, true,
                 CKR_MECHANISM_INVALID},
        InitCase{"private key",
                 [] {
                     return makeObject(
                         withAttribute(publicKeyAttributes("rsa1024"), CKA_CLASS, ulongValue(CKO_PRIVATE_KEY)));
                 },
                 rsaRecord, true, CKR_KEY_TYPE_INCONSISTENT},
        InitCase{"no class", [] { return makeObject(without(publicKeyAttributes("rsa1024"), CKA_CLASS)); }, rsaRecord,
                 true, CKR_KEY_TYPE_INCONSISTENT},
        InitCase{"class of four bytes",
                 [] {
                     return makeObject(withAttribute(publicKeyAttributes("rsa1024"), CKA_CLASS, Octets{2, 0, 0, 0}));
                 },
                 rsaRecord, true, CKR_KEY_TYPE_INCONSISTENT},
        InitCase{
            "EC key",
            [] { return makeObject(withAttribute(publicKeyAttributes("rsa1024"), CKA_KEY_TYPE, ulongValue(CKK_EC))); },
            rsaRecord, true, CKR_KEY_TYPE_INCONSISTENT},
        InitCase{"no key type", [] { return makeObject(without(publicKeyAttributes("rsa1024"), CKA_KEY_TYPE)); },
                 rsaRecord, true, CKR_KEY_TYPE_INCONSISTENT},
        InitCase{"parameter without length", [] { return publicKey("rsa1024"); },
                 CK_MECHANISM{CKM_RSA_PKCS, &parameterByte, 0}, true, CKR_MECHANISM_PARAM_INVALID},
        InitCase{"length without parameter", [] { return publicKey("rsa1024"); },
                 CK_MECHANISM{CKM_RSA_PKCS, nullptr, 4}, true, CKR_MECHANISM_PARAM_INVALID},
        InitCase{"no modulus", [] { return makeObject(without(publicKeyAttributes("rsa1024"), CKA_MODULUS)); },
                 rsaRecord, true, CKR_KEY_SIZE_RANGE},
        InitCase{"no exponent", [] { return makeObject(without(publicKeyAttributes("rsa1024"), CKA_PUBLIC_EXPONENT)); },
                 rsaRecord, true, CKR_KEY_SIZE_RANGE},
        InitCase{
            "modulus of 1025 bytes",
            [] { return makeObject(withAttribute(publicKeyAttributes("rsa1024"), CKA_MODULUS, Octets(1025, 0xC3))); },
            rsaRecord, true, CKR_KEY_SIZE_RANGE},
        InitCase{"exponent longer than the modulus",
                 [] {
                     return makeObject(
                         withAttribute(publicKeyAttributes("rsa1024"), CKA_PUBLIC_EXPONENT, Octets(129, 0x03)));
                 },
                 rsaRecord, true, CKR_KEY_SIZE_RANGE}),
    [](const ::testing::TestParamInfo<InitCase> &param) {
        std::string name;
        for (char ch : param.param.name)
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST(RsaEncrypt, AFailedCheckLeavesARunningOperationAsItWas)
{
    auto mechanism = rsaEntry();
    CK_MECHANISM record = rsaRecord;
    const auto token = makeToken();
    mechanism->encryptInit(&record, publicKey("rsa1024"), token);
    EXPECT_EQ(rvOf([&] {
                  mechanism->encryptInit(&record, makeObject(without(publicKeyAttributes("rsa1024"), CKA_MODULUS)),
                                         token);
              }),
              CKR_KEY_SIZE_RANGE);
    EXPECT_EQ(mechanism->getUpdateOutputLength(1), 128u);
}

TEST(RsaEncrypt, UpdateWithoutOutputLengthOrInputIsRefusedAndTheOperationStays)
{
    auto mechanism = rsaEntry();
    CK_MECHANISM record = rsaRecord;
    mechanism->encryptInit(&record, publicKey("rsa1024"), makeToken());
    Octets out(128);
    CK_ULONG length = out.size();
    EXPECT_EQ(rvOf([&] { mechanism->encryptUpdate(nullptr, 5, out.data(), &length); }), CKR_ARGUMENTS_BAD);
    unsigned char data[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(rvOf([&] { mechanism->encryptUpdate(data, 5, out.data(), nullptr); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(rvOf([&] { mechanism->encryptUpdate(data, 5, nullptr, &length); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(rvOf([&] { mechanism->encryptUpdate(data, 5, out.data(), &length); }), CKR_OK);
}

TEST(RsaEncrypt, EveryOtherOperationIsRefused)
{
    auto mechanism = rsaEntry();
    CK_MECHANISM record = rsaRecord;
    const auto key = publicKey("rsa1024");
    const auto token = makeToken();
    unsigned char buffer[256];
    CK_ULONG length = sizeof(buffer);
    const std::vector<std::function<void()>> calls = {
        [&] { mechanism->hashInit(&record); },
        [&] { mechanism->hashUpdate(buffer, 1); },
        [&] { mechanism->hashFinal(buffer, &length); },
        [&] { mechanism->decryptInit(&record, key, token); },
        [&] { mechanism->decryptUpdate(buffer, 1, buffer, &length); },
        [&] { mechanism->decryptFinal(buffer, &length); },
        [&] { mechanism->signInit(&record, key, token); },
        [&] { mechanism->signUpdate(buffer, 1); },
        [&] { mechanism->signFinal(buffer, &length); },
        [&] { mechanism->signRecoverInit(&record, key, token); },
        [&] { mechanism->signRecover(buffer, 1, buffer, &length); },
        [&] { mechanism->verifyInit(&record, key, token); },
        [&] { mechanism->verifyUpdate(buffer, 1); },
        [&] { mechanism->verifyFinal(buffer, 1); },
        [&] { mechanism->verifyRecoverInit(&record, key, token); },
        [&] { mechanism->verifyRecover(buffer, 1, buffer, &length); },
        [&] { mechanism->keyPairGenInit(&record, token); },
        [&] { mechanism->keyPairGen(nullptr, 0, nullptr, 0, nullptr, nullptr); },
        [&] { mechanism->secKeyGenInit(&record, token); },
        [&] { mechanism->secKeyGen(nullptr, 0); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(rvOf(calls[i]), CKR_MECHANISM_INVALID) << "call " << i;
}

TEST(RsaEncrypt, TableInformationAndFreshCopies)
{
    CK_MECHANISM_INFO info{7, 9, 0};
    RSAEncryptMechanism::lookupMechanismInfo(info, CKF_ENCRYPT, CKM_RSA_PKCS);
    EXPECT_EQ(info.ulMinKeySize, 1024u);
    EXPECT_EQ(info.ulMaxKeySize, 2048u);
    EXPECT_EQ(info.flags, CKF_ENCRYPT);
    CK_MECHANISM_INFO other{7, 9, 0};
    RSAEncryptMechanism::lookupMechanismInfo(other, CKF_ENCRYPT, CKM_SHA1_RSA_PKCS);
    EXPECT_EQ(other.ulMinKeySize, 7u);
    EXPECT_EQ(other.ulMaxKeySize, 9u);
    EXPECT_EQ(other.flags, CKF_ENCRYPT);

    auto entry = rsaEntry();
    CK_MECHANISM record = rsaRecord;
    entry->encryptInit(&record, publicKey("rsa1024"), makeToken());
    const auto copy = entry->freshCopy();
    EXPECT_NE(dynamic_cast<RSAEncryptMechanism *>(copy.get()), nullptr);
    EXPECT_EQ(copy->getType(), CKM_RSA_PKCS);
    EXPECT_EQ(copy->getAlgorithm(), "1.2.840.113549.1.1.1");
    EXPECT_EQ(copy->getMechanismInfo().flags, CKF_ENCRYPT);
    // The copy is idle.
    CK_ULONG length = 0;
    EXPECT_EQ(rvOf([&] { copy->encryptFinal(nullptr, &length); }), CKR_OPERATION_NOT_INITIALIZED);
}

// The decrypting subclass keeps its token and key in the base.
class ReferenceKeeper : public RSAEncryptMechanism
{
public:
    using RSAEncryptMechanism::getKeyReference;
    using RSAEncryptMechanism::getTokenReference;
    using RSAEncryptMechanism::setReferences;
};

TEST(RsaEncrypt, TokenAndKeyReferencesAreWeakAndResetDropsThem)
{
    ReferenceKeeper keeper;
    auto token = makeToken();
    auto key = publicKey("rsa1024");
    keeper.setReferences(token, key);
    EXPECT_EQ(keeper.getTokenReference(), token);
    EXPECT_EQ(keeper.getKeyReference(), key);
    keeper.reset();
    EXPECT_EQ(keeper.getTokenReference(), nullptr);
    EXPECT_EQ(keeper.getKeyReference(), nullptr);

    keeper.setReferences(token, key);
    key.reset();
    EXPECT_EQ(keeper.getKeyReference(), nullptr);
}

} // namespace
