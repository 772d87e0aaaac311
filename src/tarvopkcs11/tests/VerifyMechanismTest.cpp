#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "MechanismTestSupport.h"
#include "RawVerifyMechanism.h"
#include "TestTokens.h"
#include "VerifyMechanism.h"

using namespace pkcs11::mechanism;
using p11test::Octets;
using p11test::rvOf;

namespace
{

using p11test::RawVerifyMechanism;

template <class M = VerifyMechanism> std::shared_ptr<M> makeVerify(CK_MECHANISM_TYPE type)
{
    auto m = std::make_shared<M>();
    m->setType(type);
    m->setAlgorithm(VerifyMechanism::getMechanismMap().at(type));
    CK_MECHANISM_INFO info = {0, 0, 0};
    m->setMechanismInfo(VerifyMechanism::lookupMechanismInfo(info, CKF_VERIFY, type));
    return m;
}

void init(VerifyMechanism &m, const std::shared_ptr<pkcs11::P11Object> &key)
{
    CK_MECHANISM mechanism = {m.getType(), nullptr, 0};
    m.verifyInit(&mechanism, key, p11test::makeToken());
}

void feed(VerifyMechanism &m, const std::string &message)
{
    std::string copy = message;
    m.verifyUpdate(reinterpret_cast<unsigned char *>(copy.data()), copy.size());
}

CK_RV verify(VerifyMechanism &m, Octets signature)
{
    return rvOf([&] { m.verifyFinal(signature.data(), signature.size()); });
}

// Idle: no verification in progress.
bool idle(VerifyMechanism &m)
{
    unsigned char byte = 0;
    return rvOf([&] { m.verifyUpdate(&byte, 1); }) == CKR_OPERATION_NOT_INITIALIZED;
}

class VerifyFixtures : public ::testing::TestWithParam<p11test::SignatureVector>
{
};

TEST_P(VerifyFixtures, EngineAcceptsOpenSslsSignature)
{
    const auto &v = GetParam();
    auto m = makeVerify(p11test::typeNamed(v.mechanism));
    init(*m, p11test::publicKey(v.key));
    const std::string message = p11test::messageFor(v.messageId);
    // In two uneven parts where there is data.
    feed(*m, message.substr(0, message.size() / 3));
    feed(*m, message.substr(message.size() / 3));
    EXPECT_EQ(verify(*m, v.signature), CKR_OK);
    EXPECT_TRUE(idle(*m));
}

std::vector<p11test::SignatureVector> ownKeySignatures()
{
    auto all = p11test::signaturesOf("rsa1024");
    auto large = p11test::signaturesOf("rsa2048");
    all.insert(all.end(), large.begin(), large.end());
    return all;
}

INSTANTIATE_TEST_SUITE_P(OpenSsl, VerifyFixtures, ::testing::ValuesIn(ownKeySignatures()));

TEST(VerifyMechanism, EveryVerificationTypeIsCoveredAtBothKeySizes)
{
    std::set<std::pair<std::string, std::string>> covered;
    for (const auto &v : ownKeySignatures())
        covered.insert({v.key, v.mechanism});
    for (const auto &[type, text] : VerifyMechanism::getMechanismMap()) {
        if (type == CKM_RSA_PKCS)
            continue; // the raw signatures below
        SCOPED_TRACE(text);
        bool small = false, large = false;
        for (const auto &[key, mechanism] : covered) {
            if (p11test::typeNamed(mechanism) == type) {
                small |= key == "rsa1024";
                large |= key == "rsa2048";
            }
        }
        EXPECT_TRUE(small && large);
    }
}

TEST(VerifyMechanism, EngineAcceptsRawPkcs1SignaturesForRsaPkcs)
{
    for (const auto &v : p11test::fixtures().raws) {
        SCOPED_TRACE(v.key);
        auto m = makeVerify(CKM_RSA_PKCS);
        init(*m, p11test::publicKey(v.key));
        feed(*m, std::string(v.data.begin(), v.data.end()));
        EXPECT_EQ(verify(*m, v.signature), CKR_OK);
    }
}

TEST(VerifyMechanism, RefusedSignaturesEndTheVerification)
{
    const auto sha256 = [] {
        for (const auto &v : p11test::signaturesOf("rsa1024"))
            if (v.mechanism == "CKM_SHA256_RSA_PKCS" && v.messageId == "abc")
                return v;
        throw std::runtime_error("fixture missing");
    }();
    const Octets otherKey = p11test::signaturesOf("rsa1024b").at(0).signature;
    const Octets largeKey = p11test::signaturesOf("rsa2048").at(0).signature;
    struct Case {
        const char *name;
        std::string message;
        Octets signature;
        CK_RV rv;
    };
    auto changed = [&](std::size_t index) {
        Octets s = sha256.signature;
        s[index] ^= 0x01;
        return s;
    };
    Octets longer = sha256.signature;
    longer.insert(longer.begin(), 0x00);
    const std::vector<Case> cases = {
        {"the signature", "abc", sha256.signature, CKR_OK},
        {"first byte changed", "abc", changed(0), CKR_SIGNATURE_INVALID},
        {"last byte changed", "abc", changed(127), CKR_SIGNATURE_INVALID},
        {"another message", "abd", sha256.signature, CKR_SIGNATURE_INVALID},
        {"another key's signature", "abc", otherKey, CKR_SIGNATURE_INVALID},
        {"all zero", "abc", Octets(128, 0), CKR_SIGNATURE_INVALID},
        {"the modulus itself", "abc", p11test::fixtures().keys.at("rsa1024").modulus, CKR_SIGNATURE_INVALID},
        {"all FF, above the modulus", "abc", Octets(128, 0xFF), CKR_SIGNATURE_INVALID},
        {"one byte short", "abc", Octets(sha256.signature.begin() + 1, sha256.signature.end()),
         CKR_SIGNATURE_LEN_RANGE},
        {"a leading zero more", "abc", longer, CKR_SIGNATURE_LEN_RANGE},
        {"a 2048-bit key's signature", "abc", largeKey, CKR_SIGNATURE_LEN_RANGE},
        {"empty", "abc", Octets(), CKR_SIGNATURE_LEN_RANGE},
    };
    auto m = makeVerify(CKM_SHA256_RSA_PKCS);
    const auto key = p11test::publicKey("rsa1024");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        init(*m, key);
        feed(*m, c.message);
        EXPECT_EQ(verify(*m, c.signature), c.rv);
        EXPECT_TRUE(idle(*m));
        EXPECT_EQ(verify(*m, sha256.signature), CKR_OPERATION_NOT_INITIALIZED);
    }
}

TEST(VerifyMechanism, NullSignatureIsABadArgumentAndEndsTheVerification)
{
    auto m = makeVerify(CKM_SHA1_RSA_PKCS);
    init(*m, p11test::publicKey("rsa1024"));
    EXPECT_EQ(rvOf([&] { m->verifyFinal(nullptr, 128); }), CKR_ARGUMENTS_BAD);
    EXPECT_TRUE(idle(*m));
    init(*m, p11test::publicKey("rsa1024"));
    EXPECT_EQ(rvOf([&] { m->verifyUpdate(nullptr, 3); }), CKR_ARGUMENTS_BAD);
    EXPECT_FALSE(idle(*m));
    m->verifyUpdate(nullptr, 0);
    m->reset();
    EXPECT_TRUE(idle(*m));
}

TEST(VerifyMechanism, ModulusLeadingZerosAreNotPartOfItsLength)
{
    const auto v = p11test::signaturesOf("rsa1024").front();
    auto attributes = p11test::publicKeyAttributes("rsa1024");
    attributes[2].value.insert(attributes[2].value.begin(), {0x00, 0x00});
    attributes[3].value.insert(attributes[3].value.begin(), 0x00);
    const auto key = p11test::makeObject(attributes);

    auto m = makeVerify(p11test::typeNamed(v.mechanism));
    init(*m, key);
    feed(*m, p11test::messageFor(v.messageId));
    EXPECT_EQ(verify(*m, v.signature), CKR_OK);
    init(*m, key);
    Octets padded = v.signature;
    padded.insert(padded.begin(), 0x00);
    EXPECT_EQ(verify(*m, padded), CKR_SIGNATURE_LEN_RANGE);

    auto raw = makeVerify<RawVerifyMechanism>(CKM_RSA_PKCS);
    const auto &r = p11test::fixtures().raws.front();
    auto rawAttributes = p11test::publicKeyAttributes(r.key);
    rawAttributes[2].value.insert(rawAttributes[2].value.begin(), 0x00);
    init(*raw, p11test::makeObject(rawAttributes));
    Octets signature = r.signature;
    EXPECT_EQ(p11test::toBytes(raw->directAction(signature.data(), signature.size())), r.data);
}

// verifyInit's failures, each leaving the object idle with no key loaded.
TEST(VerifyMechanism, InitFailures)
{
    using p11test::AttributeValue;
    using p11test::ulongValue;
    const auto good = p11test::publicKeyAttributes("rsa1024");
    auto with = [&](CK_ATTRIBUTE_TYPE type, Octets value) {
        auto attributes = good;
        for (auto &a : attributes)
            if (a.type == type)
                a.value = value;
        return p11test::makeObject(attributes);
    };
    auto without = [&](CK_ATTRIBUTE_TYPE type) {
        std::vector<AttributeValue> attributes;
        for (const auto &a : good)
            if (a.type != type)
                attributes.push_back(a);
        return p11test::makeObject(attributes);
    };
    const Octets fourBytes = {0x02, 0x00, 0x00, 0x00};
    unsigned char parameter[] = {1};
    struct Case {
        const char *name;
        CK_MECHANISM_TYPE type;
        void *parameter;
        CK_ULONG parameterLength;
        std::shared_ptr<pkcs11::P11Object> key;
        bool withMechanism;
        bool withToken;
        std::string algorithm;
        CK_RV rv;
    };
    const std::string sha256 = oid::SHA256_RSA;
    const std::vector<Case> cases = {
        {"no mechanism", CKM_SHA256_RSA_PKCS, nullptr, 0, without(0x7FFF), false, true, sha256, CKR_ARGUMENTS_BAD},
        {"no key", CKM_SHA256_RSA_PKCS, nullptr, 0, nullptr, true, true, sha256, CKR_ARGUMENTS_BAD},
        {"no token", CKM_SHA256_RSA_PKCS, nullptr, 0, without(0x7FFF), true, false, sha256, CKR_ARGUMENTS_BAD},
        {"another type", CKM_SHA1_RSA_PKCS, nullptr, 0, without(0x7FFF), true, true, sha256, CKR_MECHANISM_INVALID},
        {"private key class", CKM_SHA256_RSA_PKCS, nullptr, 0, with(CKA_CLASS, ulongValue(CKO_PRIVATE_KEY)), true, true,
         sha256, CKR_KEY_TYPE_INCONSISTENT},
        {"class of four bytes", CKM_SHA256_RSA_PKCS, nullptr, 0, with(CKA_CLASS, fourBytes), true, true, sha256,
         CKR_KEY_TYPE_INCONSISTENT},
        {"no class", CKM_SHA256_RSA_PKCS, nullptr, 0, without(CKA_CLASS), true, true, sha256,
         CKR_KEY_TYPE_INCONSISTENT},
        {"DSA key", CKM_SHA256_RSA_PKCS, nullptr, 0, with(CKA_KEY_TYPE, ulongValue(CKK_DSA)), true, true, sha256,
         CKR_KEY_TYPE_INCONSISTENT},
        {"key type of four bytes", CKM_SHA256_RSA_PKCS, nullptr, 0, with(CKA_KEY_TYPE, Octets(4, 0)), true, true,
         sha256, CKR_KEY_TYPE_INCONSISTENT},
        {"no key type", CKM_SHA256_RSA_PKCS, nullptr, 0, without(CKA_KEY_TYPE), true, true, sha256,
         CKR_KEY_TYPE_INCONSISTENT},
        {"pointer without length", CKM_SHA256_RSA_PKCS, parameter, 0, without(0x7FFF), true, true, sha256,
         CKR_MECHANISM_PARAM_INVALID},
        {"length without pointer", CKM_SHA256_RSA_PKCS, nullptr, 1, without(0x7FFF), true, true, sha256,
         CKR_MECHANISM_PARAM_INVALID},
        {"no modulus", CKM_SHA256_RSA_PKCS, nullptr, 0, without(CKA_MODULUS), true, true, sha256, CKR_KEY_SIZE_RANGE},
        {"no exponent", CKM_SHA256_RSA_PKCS, nullptr, 0, without(CKA_PUBLIC_EXPONENT), true, true, sha256,
         CKR_KEY_SIZE_RANGE},
        {"modulus over 1024 bytes", CKM_SHA256_RSA_PKCS, nullptr, 0, with(CKA_MODULUS, Octets(1025, 0xC3)), true, true,
         sha256, CKR_KEY_SIZE_RANGE},
        {"exponent longer than the modulus", CKM_SHA256_RSA_PKCS, nullptr, 0, with(CKA_PUBLIC_EXPONENT, Octets(129, 1)),
         true, true, sha256, CKR_KEY_SIZE_RANGE},
        {"an algorithm no provider has", CKM_SHA256_RSA_PKCS, nullptr, 0, without(0x7FFF), true, true, "1.2.3.4",
         CKR_FUNCTION_FAILED},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        auto m = makeVerify(CKM_SHA256_RSA_PKCS);
        m->setAlgorithm(c.algorithm);
        CK_MECHANISM mechanism = {c.type, c.parameter, c.parameterLength};
        EXPECT_EQ(rvOf([&] {
                      m->verifyInit(c.withMechanism ? &mechanism : nullptr, c.key,
                                    c.withToken ? p11test::makeToken() : nullptr);
                  }),
                  c.rv);
        EXPECT_TRUE(idle(*m));
    }
}

// The engine takes a modulus of value zero; nothing it does with it is more
// than an invalid signature.
TEST(VerifyMechanism, ModulusOfValueZeroOnlyEverGivesAnInvalidSignature)
{
    auto attributes = p11test::publicKeyAttributes("rsa1024");
    attributes[2].value.assign(128, 0x00);
    attributes[3].value = {0x03};
    auto m = makeVerify(CKM_SHA256_RSA_PKCS);
    const CK_RV rv = rvOf([&] { init(*m, p11test::makeObject(attributes)); });
    if (rv == CKR_OK) {
        feed(*m, "abc");
        EXPECT_EQ(verify(*m, Octets{0x01}), CKR_SIGNATURE_INVALID);
    } else {
        EXPECT_EQ(rv, CKR_FUNCTION_FAILED);
    }
    EXPECT_TRUE(idle(*m));
}

TEST(VerifyMechanism, ReuseAfterEachOutcome)
{
    const auto v = p11test::signaturesOf("rsa2048").front();
    auto m = makeVerify(p11test::typeNamed(v.mechanism));
    const auto key = p11test::publicKey("rsa2048");
    for (int round = 0; round < 2; ++round) {
        init(*m, key);
        feed(*m, p11test::messageFor(v.messageId));
        EXPECT_EQ(verify(*m, v.signature), CKR_OK);
        EXPECT_EQ(verify(*m, v.signature), CKR_OPERATION_NOT_INITIALIZED);
        init(*m, key);
        EXPECT_EQ(verify(*m, Octets(256, 0x11)), CKR_SIGNATURE_INVALID);
        init(*m, key);
        m->reset();
        EXPECT_TRUE(idle(*m));
    }
    EXPECT_EQ(m->getOutputLength(0), 0u);
}

TEST(VerifyMechanismRaw, RecoversWhatOpenSslSigned)
{
    for (const auto &r : p11test::fixtures().raws) {
        SCOPED_TRACE(r.key + " " + std::to_string(r.data.size()));
        auto m = makeVerify<RawVerifyMechanism>(CKM_RSA_PKCS);
        init(*m, p11test::publicKey(r.key));
        Octets signature = r.signature;
        EXPECT_EQ(p11test::toBytes(m->directAction(signature.data(), signature.size())), r.data);
        // The key stays loaded for the next call.
        EXPECT_EQ(p11test::toBytes(m->directAction(signature.data(), signature.size())), r.data);
        // Raw mode has no engine.
        EXPECT_TRUE(idle(*m));
    }
}

TEST(VerifyMechanismRaw, RefusesMalformedBlocksAndOtherLengths)
{
    for (const auto &b : p11test::fixtures().badBlocks) {
        SCOPED_TRACE(b.key + " " + b.name);
        auto m = makeVerify<RawVerifyMechanism>(CKM_RSA_PKCS);
        init(*m, p11test::publicKey(b.key));
        Octets signature = b.signature;
        EXPECT_EQ(rvOf([&] { m->directAction(signature.data(), signature.size()); }), CKR_SIGNATURE_INVALID);
    }
    const auto &r = p11test::fixtures().raws.front();
    auto m = makeVerify<RawVerifyMechanism>(CKM_RSA_PKCS);
    Octets signature = r.signature;
    EXPECT_EQ(rvOf([&] { m->directAction(signature.data(), signature.size()); }), CKR_OPERATION_NOT_INITIALIZED);
    init(*m, p11test::publicKey(r.key));
    EXPECT_EQ(rvOf([&] { m->directAction(signature.data(), signature.size() - 1); }), CKR_SIGNATURE_LEN_RANGE);
    Octets longer = signature;
    longer.push_back(0);
    EXPECT_EQ(rvOf([&] { m->directAction(longer.data(), longer.size()); }), CKR_SIGNATURE_LEN_RANGE);
    EXPECT_EQ(rvOf([&] { m->directAction(nullptr, signature.size()); }), CKR_ARGUMENTS_BAD);
    Octets changed = signature;
    changed[10] ^= 0x40;
    EXPECT_EQ(rvOf([&] { m->directAction(changed.data(), changed.size()); }), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(p11test::toBytes(m->directAction(signature.data(), signature.size())), r.data);

    // A modulus of value zero is an arithmetic error.
    auto attributes = p11test::publicKeyAttributes(r.key);
    attributes[2].value.assign(attributes[2].value.size(), 0x00);
    attributes[3].value = {0x03};
    init(*m, p11test::makeObject(attributes));
    Octets one = {0x01};
    EXPECT_EQ(rvOf([&] { m->directAction(one.data(), one.size()); }), CKR_FUNCTION_FAILED);
}

TEST(VerifyMechanismThreads, TwoObjectsOfOneTypeOnTwoThreads)
{
    std::vector<p11test::SignatureVector> vectors;
    for (const auto &v : ownKeySignatures())
        if (v.mechanism == "CKM_SHA256_RSA_PKCS")
            vectors.push_back(v);
    ASSERT_FALSE(vectors.empty());
    auto run = [&](int &accepted) {
        auto m = makeVerify(CKM_SHA256_RSA_PKCS);
        for (int round = 0; round < 3; ++round) {
            for (const auto &v : vectors) {
                init(*m, p11test::publicKey(v.key));
                feed(*m, p11test::messageFor(v.messageId));
                accepted += verify(*m, v.signature) == CKR_OK;
            }
        }
    };
    int first = 0, second = 0;
    std::thread a(run, std::ref(first));
    std::thread b(run, std::ref(second));
    a.join();
    b.join();
    EXPECT_EQ(first, static_cast<int>(3 * vectors.size()));
    EXPECT_EQ(second, static_cast<int>(3 * vectors.size()));
}

} // namespace
