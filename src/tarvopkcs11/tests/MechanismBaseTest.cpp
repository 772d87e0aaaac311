#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "HashMechanism.h"
#include "MechanismTestSupport.h"
#include "RawVerifyMechanism.h"
#include "SignMechanism.h"
#include "SignRecoverMechanism.h"

using namespace pkcs11::mechanism;
using p11test::Octets;
using p11test::rvOf;
using p11test::toBuffer;
using p11test::toBytes;

namespace
{

TEST(P11Mechanism, IsIdleAfterConstruction)
{
    const std::vector<std::pair<std::shared_ptr<P11Mechanism>, CK_ULONG>> objects = {
        {std::make_shared<HashMechanism>(), 0},
        {std::make_shared<SignMechanism>(), 512},
        {std::make_shared<SignRecoverMechanism>(), 512},
        {std::make_shared<VerifyMechanism>(), 0},
        {std::make_shared<p11test::RawVerifyMechanism>(), 0},
    };
    for (const auto &[object, outputLength] : objects) {
        EXPECT_EQ(object->getType(), 0u);
        EXPECT_EQ(object->getMechanism().pParameter, nullptr);
        EXPECT_EQ(object->getMechanism().ulParameterLen, 0u);
        EXPECT_EQ(object->getMechanismInfo().ulMinKeySize, 0u);
        EXPECT_EQ(object->getMechanismInfo().ulMaxKeySize, 0u);
        EXPECT_EQ(object->getMechanismInfo().flags, 0u);
        EXPECT_TRUE(object->getAlgorithm().empty());
        EXPECT_EQ(object->getOutputLength(0), outputLength);
        EXPECT_EQ(object->getUpdateOutputLength(100), outputLength);
        EXPECT_EQ(object->getFinalOutputLength(), 0u);
    }
}

Octets parameterOf(const P11Mechanism &m)
{
    const auto *p = static_cast<const unsigned char *>(m.getMechanism().pParameter);
    return p ? Octets(p, p + m.getMechanism().ulParameterLen) : Octets();
}

TEST(P11Mechanism, SetParameterCopiesConsistentPairsAndKeepsThePreviousCopyOnRefusal)
{
    unsigned char bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    struct Case {
        const char *name;
        void *pointer;
        CK_ULONG length;
        CK_RV rv;
        Octets stored;
    };
    const Octets previous = {9, 9, 9};
    const std::vector<Case> cases = {
        {"null and zero", nullptr, 0, CKR_OK, {}},
        {"pointer and length", bytes, 8, CKR_OK, Octets(bytes, bytes + 8)},
        {"one byte", bytes, 1, CKR_OK, {1}},
        {"pointer without length", bytes, 0, CKR_MECHANISM_PARAM_INVALID, previous},
        {"length without pointer", nullptr, 8, CKR_MECHANISM_PARAM_INVALID, previous},
        {"huge length without pointer", nullptr, ~CK_ULONG(0), CKR_MECHANISM_PARAM_INVALID, previous},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        HashMechanism m;
        Octets start = previous;
        m.setParameter(start.data(), start.size());
        EXPECT_EQ(rvOf([&] { m.setParameter(c.pointer, c.length); }), c.rv);
        EXPECT_EQ(parameterOf(m), c.stored);
        EXPECT_EQ(m.getMechanism().ulParameterLen, c.stored.size());
        EXPECT_EQ(m.getMechanism().pParameter == nullptr, c.stored.empty());
    }
    // The copy is the object's own.
    HashMechanism m;
    m.setParameter(bytes, 8);
    bytes[0] = 0x55;
    EXPECT_NE(m.getMechanism().pParameter, static_cast<void *>(bytes));
    EXPECT_EQ(parameterOf(m)[0], 1);
}

TEST(P11Mechanism, NamedTestsOfTypesAndTransformations)
{
    for (CK_MECHANISM_TYPE type : {CKM_DES_CBC_PAD, CKM_RSA_PKCS, CKM_AES_CBC_PAD})
        EXPECT_TRUE(P11Mechanism::isPaddingMechanism(type)) << type;
    for (CK_MECHANISM_TYPE type : {CKM_DES_CBC, CKM_AES_CBC, CKM_DES3_CBC_PAD, CKM_SHA1_RSA_PKCS, CKM_RSA_X_509})
        EXPECT_FALSE(P11Mechanism::isPaddingMechanism(type)) << type;

    struct Case {
        const char *text;
        bool rc2;
        const char *keyAlgorithm;
        bool iv;
    };
    for (const Case &c : std::vector<Case>{
             {"RC2/ECB", true, "RC2", false},
             {"RC2/CBC", true, "RC2", true},
             {"RC2", false, "RC2", false},
             {"rc2/cbc", false, "rc2", false},
             {"DES/CBC", false, "DES", true},
             {"DES3/ECB", false, "DES3", false},
             {"AES/CBC/PKCS5", false, "AES", false},
             {"AES/CBCX", false, "AES", false},
             {"ARC4", false, "ARC4", false},
             {"/CBC", false, "", true},
             {"", false, "", false},
         }) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(P11Mechanism::isRC2Algorithm(c.text), c.rc2);
        EXPECT_EQ(P11Mechanism::getKeyAlgorithm(c.text), c.keyAlgorithm);
        EXPECT_EQ(P11Mechanism::needsIV(c.text), c.iv);
    }

    const std::vector<std::pair<CK_MECHANISM_TYPE, std::string>> oids = {
        {CKM_MD2_RSA_PKCS, "1.2.840.113549.2.2"},
        {CKM_MD5_RSA_PKCS, "1.2.840.113549.2.5"},
        {CKM_SHA1_RSA_PKCS, "1.3.14.3.2.26"},
        {CKM_RIPEMD128_RSA_PKCS, "1.3.36.3.2.2"},
        {CKM_RIPEMD160_RSA_PKCS, "1.3.36.3.2.1"},
        {CKM_SHA256_RSA_PKCS, "2.16.840.1.101.3.4.2.1"},
        {CKM_SHA384_RSA_PKCS, "2.16.840.1.101.3.4.2.2"},
        {CKM_SHA512_RSA_PKCS, "2.16.840.1.101.3.4.2.3"},
        {CKM_SHA224_RSA_PKCS, "2.16.840.1.101.3.4.2.4"},
        {CKM_RSA_PKCS, ""},
        {CKM_SHA_1, ""},
        {CKM_VENDOR_DEFINED, ""},
    };
    for (const auto &[type, oid] : oids)
        EXPECT_EQ(P11Mechanism::getDigestOid(type), oid) << type;
}

// createDigestInfo over our own digest equals the DigestInfo OpenSSL put
// into each fixture signature.
TEST(P11Mechanism, DigestInfoOfTheHostDigestEqualsOpenSslsForEveryHashAndSignType)
{
    HashMechanism m;
    std::set<std::string> covered;
    for (const auto &v : p11test::fixtures().signatures) {
        SCOPED_TRACE(v.key + " " + v.mechanism + " " + v.messageId);
        const CK_MECHANISM_TYPE type = p11test::typeNamed(v.mechanism);
        const qv::Buffer digest = m.hash(toBuffer(p11test::messageFor(v.messageId)), type);
        EXPECT_EQ(toBytes(m.createDigestInfo(digest, type)), v.digestInfo);
        covered.insert(v.mechanism);
    }
    EXPECT_EQ(covered.size(), 9u);

    // Known lengths and prefixes.
    EXPECT_EQ(toBytes(m.createDigestInfo(qv::Buffer(32), CKM_SHA256_RSA_PKCS)).size(), 51u);
    const Octets sha1 = toBytes(m.createDigestInfo(qv::Buffer(20), CKM_SHA1_RSA_PKCS));
    const Octets sha1Prefix = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                               0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
    ASSERT_EQ(sha1.size(), 35u);
    EXPECT_TRUE(std::equal(sha1Prefix.begin(), sha1Prefix.end(), sha1.begin()));
}

TEST(P11Mechanism, RsaPkcsPassesDataThroughHashAndDigestInfo)
{
    HashMechanism m;
    for (const Octets &data : {Octets{}, Octets{0x00}, Octets(300, 0xA5)}) {
        EXPECT_EQ(toBytes(m.hash(toBuffer(data), CKM_RSA_PKCS)), data);
        EXPECT_EQ(toBytes(m.createDigestInfo(toBuffer(data), CKM_RSA_PKCS)), data);
        EXPECT_EQ(toBytes(m.removePKCS1Padding(toBuffer(data), CKM_RSA_PKCS)), data);
    }
}

TEST(P11Mechanism, HashOfEmptyDataIsTheDigestOfTheEmptyMessage)
{
    HashMechanism m;
    EXPECT_EQ(toBytes(m.hash(qv::Buffer(), CKM_SHA1_RSA_PKCS)),
              p11test::fromHex("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
    EXPECT_EQ(toBytes(m.hash(qv::Buffer(), CKM_SHA256_RSA_PKCS)),
              p11test::fromHex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
}

TEST(P11Mechanism, DigestInfoRefusesWhatOneByteLengthsCannotCarry)
{
    HashMechanism m;
    // 64 bytes is the longest digest; the outer length then is 81.
    EXPECT_EQ(toBytes(m.createDigestInfo(qv::Buffer(64), CKM_SHA512_RSA_PKCS)).size(), 83u);
    EXPECT_EQ(toBytes(m.createDigestInfo(qv::Buffer(110), CKM_SHA512_RSA_PKCS)).size(), 129u);
    EXPECT_EQ(rvOf([&] { m.createDigestInfo(qv::Buffer(111), CKM_SHA512_RSA_PKCS); }), CKR_FUNCTION_FAILED);
    EXPECT_EQ(rvOf([&] { m.createDigestInfo(qv::Buffer(2000), CKM_SHA1_RSA_PKCS); }), CKR_FUNCTION_FAILED);
    EXPECT_EQ(rvOf([&] { m.createDigestInfo(qv::Buffer(20), CKM_VENDOR_DEFINED); }), CKR_FUNCTION_FAILED);
}

TEST(P11Mechanism, UnpaddingRecoversWhatOpenSslRecovers)
{
    HashMechanism m;
    for (const auto &v : p11test::fixtures().signatures) {
        SCOPED_TRACE(v.key + " " + v.mechanism + " " + v.messageId);
        const CK_MECHANISM_TYPE type = p11test::typeNamed(v.mechanism);
        const Octets digest = toBytes(m.removePKCS1Padding(toBuffer(v.digestInfo), type));
        EXPECT_EQ(digest, toBytes(m.hash(toBuffer(p11test::messageFor(v.messageId)), type)));
    }
    for (const auto &v : p11test::fixtures().raws) {
        SCOPED_TRACE(v.key);
        EXPECT_EQ(toBytes(m.removeFillBytes(toBuffer(v.block), CKM_RSA_PKCS)), v.data);
    }
}

Octets typeOneBlock(std::size_t padding, const Octets &message)
{
    Octets block = {0x00, 0x01};
    block.insert(block.end(), padding, 0xFF);
    block.push_back(0x00);
    block.insert(block.end(), message.begin(), message.end());
    return block;
}

TEST(P11Mechanism, FillByteRemovalIsStrict)
{
    HashMechanism m;
    struct Case {
        const char *name;
        Octets block;
        CK_RV rv;
        Octets result;
    };
    Octets typeTwo = {0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 0x00, 0x41};
    Octets badPadding = typeOneBlock(8, {0x41});
    badPadding[5] = 0xFE;
    Octets typeTwoShort = {0x00, 0x02, 1, 2, 3, 4, 5, 6, 7, 0x00, 0x41};
    const std::vector<Case> cases = {
        {"eight FF", typeOneBlock(8, {0x41}), CKR_OK, {0x41}},
        {"long padding", typeOneBlock(100, {0x00, 0x41}), CKR_OK, {0x00, 0x41}},
        {"type 02 non-zero padding", typeTwo, CKR_OK, {0x41}},
        {"empty", {}, CKR_GENERAL_ERROR, {}},
        {"one byte", {0x00}, CKR_GENERAL_ERROR, {}},
        {"short padding of seven", typeOneBlock(7, {0x41}), CKR_GENERAL_ERROR, {}},
        {"no padding", {0x00, 0x01, 0x00, 0x41}, CKR_GENERAL_ERROR, {}},
        {"type 02 short padding", typeTwoShort, CKR_GENERAL_ERROR, {}},
        {"padding byte not FF", badPadding, CKR_GENERAL_ERROR, {}},
        {"block type 00",
         [] {
             Octets b = typeOneBlock(8, {0x41});
             b[1] = 0x00;
             return b;
         }(),
         CKR_GENERAL_ERROR,
         {}},
        {"block type 03",
         [] {
             Octets b = typeOneBlock(8, {0x41});
             b[1] = 0x03;
             return b;
         }(),
         CKR_GENERAL_ERROR,
         {}},
        {"leading byte 01",
         [] {
             Octets b = typeOneBlock(8, {0x41});
             b[0] = 0x01;
             return b;
         }(),
         CKR_GENERAL_ERROR,
         {}},
        {"no separator",
         Octets{0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
         CKR_GENERAL_ERROR,
         {}},
        {"separator last", typeOneBlock(10, {}), CKR_GENERAL_ERROR, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Octets result;
        EXPECT_EQ(rvOf([&] { result = toBytes(m.removeFillBytes(toBuffer(c.block), CKM_RSA_PKCS)); }), c.rv);
        EXPECT_EQ(result, c.result);
    }
}

TEST(P11Mechanism, DigestInfoRemovalAcceptsOnlyTheExactPrefixOfTheType)
{
    HashMechanism m;
    const Octets digest(20, 0x5A);
    const Octets good = toBytes(m.createDigestInfo(toBuffer(digest), CKM_SHA1_RSA_PKCS));
    auto changed = [&](std::size_t index, unsigned char value) {
        Octets b = good;
        b[index] = value;
        return b;
    };
    struct Case {
        const char *name;
        Octets info;
        CK_MECHANISM_TYPE type;
        CK_RV rv;
    };
    Octets trailing = good;
    trailing.push_back(0x00);
    Octets shortDigest = good;
    shortDigest.pop_back();
    const std::vector<Case> cases = {
        {"the DigestInfo", good, CKM_SHA1_RSA_PKCS, CKR_OK},
        {"empty", {}, CKM_SHA1_RSA_PKCS, CKR_GENERAL_ERROR},
        {"first byte", changed(0, 0x31), CKM_SHA1_RSA_PKCS, CKR_GENERAL_ERROR},
        {"outer length", changed(1, 0x22), CKM_SHA1_RSA_PKCS, CKR_GENERAL_ERROR},
        {"algorithm length", changed(3, 0x07), CKM_SHA1_RSA_PKCS, CKR_GENERAL_ERROR},
        {"OID tag", changed(4, 0x04), CKM_SHA1_RSA_PKCS, CKR_GENERAL_ERROR},
        {"OID byte", changed(10, 0x1B), CKM_SHA1_RSA_PKCS, CKR_GENERAL_ERROR},
        {"parameter 05 01", changed(12, 0x01), CKM_SHA1_RSA_PKCS, CKR_GENERAL_ERROR},
        {"parameter tag", changed(11, 0x04), CKM_SHA1_RSA_PKCS, CKR_GENERAL_ERROR},
        {"digest length", changed(14, 0x13), CKM_SHA1_RSA_PKCS, CKR_GENERAL_ERROR},
        {"byte after the digest", trailing, CKM_SHA1_RSA_PKCS, CKR_GENERAL_ERROR},
        {"digest one byte short", shortDigest, CKM_SHA1_RSA_PKCS, CKR_GENERAL_ERROR},
        {"another type's OID", good, CKM_RIPEMD160_RSA_PKCS, CKR_GENERAL_ERROR},
        {"a type without digest", good, CKM_VENDOR_DEFINED, CKR_GENERAL_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Octets result;
        EXPECT_EQ(rvOf([&] { result = toBytes(m.removePKCS1Padding(toBuffer(c.info), c.type)); }), c.rv);
        EXPECT_EQ(result, c.rv == CKR_OK ? digest : Octets());
    }
}

} // namespace
