#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "HashMechanism.h"
#include "MechanismTables.h"
#include "MechanismTestSupport.h"
#include "SignMechanism.h"
#include "SignRecoverMechanism.h"
#include "VerifyMechanism.h"

using namespace pkcs11::mechanism;

namespace
{

struct TranscriptRow {
    std::string typeName;
    CK_MECHANISM_TYPE value;
    std::string algorithm;
    CK_ULONG minKeySize;
    CK_ULONG maxKeySize;
};

// data/mechanism/tables.txt: every table, row by row.
std::map<std::string, std::vector<TranscriptRow>> transcript()
{
    std::map<std::string, std::vector<TranscriptRow>> tables;
    std::ifstream in(std::string(TARVOPKCS11_MECHANISM_DATA) + "/tables.txt");
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string table, value;
        TranscriptRow row;
        fields >> table >> row.typeName >> value >> row.algorithm >> row.minKeySize >> row.maxKeySize;
        row.value = std::stoul(value, nullptr, 16);
        tables[table].push_back(row);
    }
    return tables;
}

const std::map<std::string, const MechanismTable *> &tablesByName()
{
    static const std::map<std::string, const MechanismTable *> tables = {
        {"digest", &tables::digest},
        {"symmetricCipher", &tables::symmetricCipher},
        {"secretKeyGeneration", &tables::secretKeyGeneration},
        {"signature", &tables::signature},
        {"verification", &tables::verification},
        {"signRecover", &tables::signRecover},
        {"verifyRecover", &tables::verifyRecover},
        {"rsaEncryption", &tables::rsaEncryption},
    };
    return tables;
}

TEST(MechanismTables, EveryRowEqualsTheTranscript)
{
    const auto expected = transcript();
    ASSERT_EQ(expected.size(), tablesByName().size());
    for (const auto &[name, table] : tablesByName()) {
        SCOPED_TRACE(name);
        const auto &rows = expected.at(name);
        ASSERT_EQ(table->size(), rows.size());
        std::size_t i = 0;
        for (const MechanismDescription &row : *table) {
            const TranscriptRow &want = rows[i++];
            SCOPED_TRACE(want.typeName);
            EXPECT_EQ(p11test::typeNamed(want.typeName), want.value);
            EXPECT_EQ(row.type, want.value);
            EXPECT_EQ(std::string(row.algorithm), want.algorithm);
            EXPECT_EQ(row.minKeySize, want.minKeySize);
            EXPECT_EQ(row.maxKeySize, want.maxKeySize);
        }
    }
    EXPECT_EQ(KEY_PAIR_GEN_TYPE, CKM_RSA_PKCS_KEY_PAIR_GEN);
    EXPECT_STREQ(KEY_PAIR_GEN_ALGORITHM, "HW_SUPPORTED");
    EXPECT_EQ(KEY_PAIR_GEN_MIN_KEY_SIZE, 1024u);
    EXPECT_EQ(KEY_PAIR_GEN_MAX_KEY_SIZE, 2048u);
}

TEST(MechanismTables, ClassMapsWalkTheirTablesInAscendingTypeOrder)
{
    const auto expected = transcript();
    const std::vector<std::pair<std::string, MechanismMap>> maps = {
        {"digest", HashMechanism::getMechanismMap()},
        {"signature", SignMechanism::getMechanismMap()},
        {"signRecover", SignRecoverMechanism::getMechanismMap()},
        {"verification", VerifyMechanism::getMechanismMap()},
        {"symmetricCipher", tables::symmetricCipher.getMechanismMap()},
        {"secretKeyGeneration", tables::secretKeyGeneration.getMechanismMap()},
    };
    for (const auto &[name, map] : maps) {
        SCOPED_TRACE(name);
        std::map<CK_MECHANISM_TYPE, std::string> want;
        for (const auto &row : expected.at(name))
            want[row.value] = row.algorithm;
        std::vector<CK_MECHANISM_TYPE> walked;
        for (const auto &[type, text] : map) {
            walked.push_back(type);
            EXPECT_EQ(text, want.at(type));
        }
        EXPECT_EQ(map.size(), want.size());
        EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end()));
    }
    const MechanismMap cipher = tables::symmetricCipher.getMechanismMap();
    EXPECT_EQ(cipher.size(), 13u);
    EXPECT_EQ(cipher.at(CKM_DES_CBC), "DES/CBC");
    EXPECT_EQ(cipher.at(CKM_DES_CBC_PAD), "DES/CBC");
    EXPECT_EQ(cipher.count(CKM_AES_KEY_GEN), 0u);
    EXPECT_EQ(cipher.count(CKM_DES3_CBC_PAD), 0u);
}

TEST(MechanismTables, LookupSetsTheFlagsAndTheRowsKeySizesOnly)
{
    struct Case {
        const char *name;
        CK_MECHANISM_INFO &(*lookup)(CK_MECHANISM_INFO &, CK_FLAGS, CK_MECHANISM_TYPE);
        CK_FLAGS flags;
        CK_MECHANISM_TYPE type;
        CK_ULONG min, max;
    };
    const std::vector<Case> cases = {
        {"digest", &HashMechanism::lookupMechanismInfo, CKF_DIGEST, CKM_SHA256, 0, 0},
        {"signature", &SignMechanism::lookupMechanismInfo, CKF_SIGN | CKF_HW, CKM_SHA256_RSA_PKCS, 1024, 2048},
        {"sign-recover", &SignRecoverMechanism::lookupMechanismInfo, CKF_SIGN_RECOVER | CKF_HW, CKM_RSA_PKCS, 1024,
         2048},
        {"verification", &VerifyMechanism::lookupMechanismInfo, CKF_VERIFY, CKM_SHA256_RSA_PKCS, 1024, 2048},
        // No row: the caller's sizes stay.
        {"verification, no row", &VerifyMechanism::lookupMechanismInfo, CKF_VERIFY, CKM_MD5, 77, 88},
        {"digest, no row", &HashMechanism::lookupMechanismInfo, CKF_DIGEST, CKM_SHA256_RSA_PKCS, 77, 88},
        {"signature, no row", &SignMechanism::lookupMechanismInfo, CKF_SIGN, CKM_SHA256, 77, 88},
        {"sign-recover, no row", &SignRecoverMechanism::lookupMechanismInfo, CKF_SIGN_RECOVER, CKM_SHA1_RSA_PKCS, 77,
         88},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CK_MECHANISM_INFO info = {77, 88, 0xFFFF};
        CK_MECHANISM_INFO &result = c.lookup(info, c.flags, c.type);
        EXPECT_EQ(&result, &info);
        EXPECT_EQ(info.flags, c.flags);
        EXPECT_EQ(info.ulMinKeySize, c.min);
        EXPECT_EQ(info.ulMaxKeySize, c.max);
    }
    CK_MECHANISM_INFO aes = {0, 0, 0};
    tables::symmetricCipher.lookupMechanismInfo(aes, CKF_DECRYPT, CKM_AES_CBC_PAD);
    EXPECT_EQ(aes.ulMinKeySize, 16u);
    EXPECT_EQ(aes.ulMaxKeySize, 32u);
    EXPECT_EQ(aes.flags, 0x200u);
}

TEST(MechanismTables, EachOidTextIsHeldOnceAsANamedConstant)
{
    const std::vector<const char *> constants = {
        oid::MD2,        oid::MD5,        oid::SHA1,          oid::SHA224,        oid::SHA256,
        oid::SHA384,     oid::SHA512,     oid::RIPEMD128,     oid::RIPEMD160,     oid::RSA_PKCS,
        oid::MD2_RSA,    oid::MD5_RSA,    oid::SHA1_RSA,      oid::SHA224_RSA,    oid::SHA256_RSA,
        oid::SHA384_RSA, oid::SHA512_RSA, oid::RIPEMD128_RSA, oid::RIPEMD160_RSA, oid::RSA_KEY_FACTORY,
    };
    std::set<std::string> texts(constants.begin(), constants.end());
    EXPECT_EQ(texts.size(), constants.size());
    // The OID tables name the constants themselves, not copies of the text.
    const std::set<const char *> addresses(constants.begin(), constants.end());
    for (const MechanismTable *table : {&tables::digest, &tables::signature, &tables::verification,
                                        &tables::signRecover, &tables::verifyRecover, &tables::rsaEncryption}) {
        for (const MechanismDescription &row : *table)
            EXPECT_EQ(addresses.count(row.algorithm), 1u) << row.algorithm;
    }
    // The digest of each hash-and-sign type is a digest-table OID.
    const MechanismMap digests = HashMechanism::getMechanismMap();
    std::set<std::string> digestTexts;
    for (const auto &[type, text] : digests)
        digestTexts.insert(text);
    for (const MechanismDescription &row : tables::signature) {
        if (row.type != CKM_RSA_PKCS) {
            EXPECT_EQ(digestTexts.count(P11Mechanism::getDigestOid(row.type)), 1u) << row.algorithm;
        }
    }
}

TEST(MechanismTables, SignatureTypeOfAnOidText)
{
    for (const MechanismDescription &row : tables::signature)
        EXPECT_EQ(SignMechanism::getMechanismType(row.algorithm), row.type) << row.algorithm;
    for (const char *text : {"1.2.840.113549.1.1.10", "", "1.2.840.113549.1.1.11 ", "2.16.840.1.101.3.4.2.1"})
        EXPECT_EQ(SignMechanism::getMechanismType(text), CKM_VENDOR_DEFINED) << text;
    EXPECT_EQ(SignMechanism::getMechanismType("1.2.840.113549.1.1.11"), 0x40u);
}

} // namespace
