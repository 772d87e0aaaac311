// Secret-key values for C_GenerateKey: the length rule of every key type,
// the template rules, DES parity without weak keys, and each key used by the
// symmetric mechanisms with OpenSSL decrypting the result.
#include <gtest/gtest.h>

#include <bitset>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "OpenSslCheck.h"
#include "SecKeyGenMechanism.h"
#include "SymCryptTestSupport.h"
#include "TestTokens.h"

using pkcs11::mechanism::SecKeyGenMechanism;
using namespace p11test;

namespace
{

std::shared_ptr<SecKeyGenMechanism> keyGenEntry(CK_MECHANISM_TYPE type)
{
    auto entry = std::make_shared<SecKeyGenMechanism>();
    entry->setType(type);
    entry->setAlgorithm(SecKeyGenMechanism::getMechanismMap().at(type));
    CK_MECHANISM_INFO info{0, 0, 0};
    entry->setMechanismInfo(SecKeyGenMechanism::lookupMechanismInfo(info, CKF_GENERATE, type));
    return entry;
}

// secKeyGenInit, then secKeyGen with the template.
qv::Buffer generate(CK_MECHANISM_TYPE type, Template keyTemplate)
{
    auto entry = keyGenEntry(type);
    CK_MECHANISM record{type, nullptr, 0};
    entry->secKeyGenInit(&record, makeToken());
    return entry->secKeyGen(keyTemplate.data(), keyTemplate.size());
}

Template withLength(CK_ULONG length)
{
    return Template().text(CKA_LABEL, "k").ulong(CKA_VALUE_LEN, length);
}

struct LengthCase {
    CK_MECHANISM_TYPE type;
    CK_ULONG valueLen; // 0: no CKA_VALUE_LEN
    CK_RV expected;
    std::size_t keyLength;
};

void PrintTo(const LengthCase &c, std::ostream *os)
{
    *os << std::hex << "0x" << c.type << std::dec << " len " << c.valueLen;
}

class SecKeyGenLengths : public ::testing::TestWithParam<LengthCase>
{
};

TEST_P(SecKeyGenLengths, DefaultBoundsAndOnePastEachBound)
{
    const LengthCase &c = GetParam();
    const Template keyTemplate = c.valueLen == 0 ? Template().text(CKA_LABEL, "k") : withLength(c.valueLen);
    qv::Buffer key;
    ASSERT_EQ(rvOf([&] { key = generate(c.type, keyTemplate); }), c.expected);
    if (c.expected == CKR_OK) {
        EXPECT_EQ(key.size(), c.keyLength);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SecKeyGenLengths,
    ::testing::Values(
        LengthCase{CKM_DES_KEY_GEN, 0, CKR_OK, 8}, LengthCase{CKM_DES_KEY_GEN, 8, CKR_OK, 8},
        LengthCase{CKM_DES_KEY_GEN, 7, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        LengthCase{CKM_DES_KEY_GEN, 9, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        LengthCase{CKM_DES_KEY_GEN, 16, CKR_ATTRIBUTE_VALUE_INVALID, 0}, LengthCase{CKM_DES3_KEY_GEN, 0, CKR_OK, 24},
        LengthCase{CKM_DES3_KEY_GEN, 24, CKR_OK, 24}, LengthCase{CKM_DES3_KEY_GEN, 23, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        LengthCase{CKM_DES3_KEY_GEN, 25, CKR_ATTRIBUTE_VALUE_INVALID, 0}, LengthCase{CKM_RC2_KEY_GEN, 0, CKR_OK, 16},
        LengthCase{CKM_RC2_KEY_GEN, 1, CKR_OK, 1}, LengthCase{CKM_RC2_KEY_GEN, 128, CKR_OK, 128},
        LengthCase{CKM_RC2_KEY_GEN, 129, CKR_ATTRIBUTE_VALUE_INVALID, 0}, LengthCase{CKM_RC4_KEY_GEN, 0, CKR_OK, 16},
        LengthCase{CKM_RC4_KEY_GEN, 1, CKR_OK, 1}, LengthCase{CKM_RC4_KEY_GEN, 256, CKR_OK, 256},
        LengthCase{CKM_RC4_KEY_GEN, 257, CKR_ATTRIBUTE_VALUE_INVALID, 0}, LengthCase{CKM_RC5_KEY_GEN, 0, CKR_OK, 16},
        LengthCase{CKM_RC5_KEY_GEN, 1, CKR_OK, 1}, LengthCase{CKM_RC5_KEY_GEN, 255, CKR_OK, 255},
        LengthCase{CKM_RC5_KEY_GEN, 256, CKR_ATTRIBUTE_VALUE_INVALID, 0}, LengthCase{CKM_AES_KEY_GEN, 0, CKR_OK, 16},
        LengthCase{CKM_AES_KEY_GEN, 16, CKR_OK, 16}, LengthCase{CKM_AES_KEY_GEN, 24, CKR_OK, 24},
        LengthCase{CKM_AES_KEY_GEN, 32, CKR_OK, 32}, LengthCase{CKM_AES_KEY_GEN, 8, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        LengthCase{CKM_AES_KEY_GEN, 15, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        LengthCase{CKM_AES_KEY_GEN, 33, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        LengthCase{CKM_AES_KEY_GEN, 40, CKR_ATTRIBUTE_VALUE_INVALID, 0},
        // A value that would overflow the bit count never reaches the generator.
        LengthCase{CKM_RC2_KEY_GEN, ~CK_ULONG(0), CKR_ATTRIBUTE_VALUE_INVALID, 0}));

TEST(SecKeyGen, ALengthOfZeroIsRefusedForEveryType)
{
    for (const auto &row : SecKeyGenMechanism::getMechanismMap())
        EXPECT_EQ(rvOf([&] { generate(row.first, withLength(0)); }), CKR_ATTRIBUTE_VALUE_INVALID) << row.second;
}

std::set<std::string> weakKeys()
{
    std::set<std::string> keys;
    std::ifstream in(std::string(KPX_SYMMETRIC_DATA) + "/des_weak_keys.txt");
    std::string line;
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            keys.insert(line);
    return keys;
}

std::string hexOf(const unsigned char *bytes, std::size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0F];
    }
    return text;
}

TEST(SecKeyGen, DesKeysHaveOddParityAndAreNeverWeak)
{
    const std::set<std::string> weak = weakKeys();
    ASSERT_EQ(weak.size(), 16u);
    for (CK_MECHANISM_TYPE type : {CKM_DES_KEY_GEN, CKM_DES3_KEY_GEN}) {
        for (int round = 0; round < 50; ++round) {
            const qv::Buffer key = generate(type, Template().text(CKA_LABEL, "k"));
            for (std::size_t i = 0; i < key.size(); ++i)
                ASSERT_EQ(std::bitset<8>(key.data()[i]).count() % 2, 1u) << "byte " << i;
            for (std::size_t part = 0; part < key.size(); part += 8)
                ASSERT_EQ(weak.count(hexOf(key.data() + part, 8)), 0u);
        }
    }
}

struct TemplateCase {
    std::string name;
    CK_MECHANISM_TYPE type;
    std::function<Template()> make;
    CK_RV expected;
};

void PrintTo(const TemplateCase &c, std::ostream *os)
{
    *os << c.name;
}

class SecKeyGenTemplates : public ::testing::TestWithParam<TemplateCase>
{
};

TEST_P(SecKeyGenTemplates, RuleGivesItsCode)
{
    const TemplateCase &c = GetParam();
    EXPECT_EQ(rvOf([&] { generate(c.type, c.make()); }), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SecKeyGenTemplates,
    ::testing::Values(
        TemplateCase{"other class", CKM_DES_KEY_GEN, [] { return Template().ulong(CKA_CLASS, CKO_PUBLIC_KEY); },
                     CKR_TEMPLATE_INCONSISTENT},
        TemplateCase{"other key type", CKM_DES_KEY_GEN, [] { return Template().ulong(CKA_KEY_TYPE, CKK_AES); },
                     CKR_TEMPLATE_INCONSISTENT},
        TemplateCase{"class of four bytes", CKM_AES_KEY_GEN,
                     [] {
                         return Template().bytes(CKA_CLASS, {4, 0, 0, 0});
                     },
                     CKR_TEMPLATE_INCONSISTENT},
        TemplateCase{"own class and key type", CKM_AES_KEY_GEN,
                     [] { return Template().ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_AES); }, CKR_OK},
        TemplateCase{"no class", CKM_AES_KEY_GEN, [] { return Template().ulong(CKA_KEY_TYPE, CKK_AES); }, CKR_OK},
        TemplateCase{"no key type", CKM_RC4_KEY_GEN, [] { return Template().ulong(CKA_CLASS, CKO_SECRET_KEY); },
                     CKR_OK},
        TemplateCase{"value length of four bytes", CKM_AES_KEY_GEN,
                     [] {
                         return Template().bytes(CKA_VALUE_LEN, {16, 0, 0, 0});
                     },
                     CKR_ATTRIBUTE_VALUE_INVALID},
        TemplateCase{"value length of one byte", CKM_RC2_KEY_GEN, [] { return Template().bytes(CKA_VALUE_LEN, {16}); },
                     CKR_ATTRIBUTE_VALUE_INVALID},
        TemplateCase{"empty value length", CKM_RC2_KEY_GEN, [] { return Template().bytes(CKA_VALUE_LEN, {}); },
                     CKR_ATTRIBUTE_VALUE_INVALID}),
    [](const ::testing::TestParamInfo<TemplateCase> &param) {
        std::string name;
        for (char ch : param.param.name)
            name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
        return name;
    });

TEST(SecKeyGen, NullAndEmptyTemplatesAreRefused)
{
    auto entry = keyGenEntry(CKM_AES_KEY_GEN);
    CK_MECHANISM record{CKM_AES_KEY_GEN, nullptr, 0};
    entry->secKeyGenInit(&record, makeToken());
    EXPECT_EQ(rvOf([&] { entry->secKeyGen(nullptr, 1); }), CKR_ARGUMENTS_BAD);
    Template one = withLength(16);
    EXPECT_EQ(rvOf([&] { entry->secKeyGen(one.data(), 0); }), CKR_TEMPLATE_INCOMPLETE);
}

TEST(SecKeyGen, InitRefusals)
{
    auto entry = keyGenEntry(CKM_AES_KEY_GEN);
    const auto token = makeToken();
    unsigned char byte = 0;
    CK_MECHANISM other{CKM_DES_KEY_GEN, nullptr, 0};
    CK_MECHANISM pointerOnly{CKM_AES_KEY_GEN, &byte, 0};
    CK_MECHANISM lengthOnly{CKM_AES_KEY_GEN, nullptr, 1};
    EXPECT_EQ(rvOf([&] { entry->secKeyGenInit(nullptr, token); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(rvOf([&] { entry->secKeyGenInit(&other, token); }), CKR_MECHANISM_INVALID);
    EXPECT_EQ(rvOf([&] { entry->secKeyGenInit(&pointerOnly, token); }), CKR_MECHANISM_PARAM_INVALID);
    EXPECT_EQ(rvOf([&] { entry->secKeyGenInit(&lengthOnly, token); }), CKR_MECHANISM_PARAM_INVALID);

    // A type outside the table, on an object given that type.
    auto stray = std::make_shared<SecKeyGenMechanism>();
    stray->setType(CKM_DES2_KEY_GEN);
    stray->setAlgorithm("DES2");
    CK_MECHANISM des2{CKM_DES2_KEY_GEN, nullptr, 0};
    EXPECT_EQ(rvOf([&] { stray->secKeyGenInit(&des2, token); }), CKR_MECHANISM_INVALID);
    EXPECT_EQ(SecKeyGenMechanism::getMechanismMap().count(CKM_DES2_KEY_GEN), 0u);

    CK_MECHANISM own{CKM_AES_KEY_GEN, nullptr, 0};
    entry->secKeyGenInit(&own, token);
    EXPECT_EQ(entry->getKeyType(), CKK_AES);
    EXPECT_EQ(entry->getOutputLength(100), 0u);
}

TEST(SecKeyGen, KeyTypesAndTableInformation)
{
    const std::vector<std::pair<CK_MECHANISM_TYPE, CK_KEY_TYPE>> expected = {
        {CKM_DES_KEY_GEN, CKK_DES}, {CKM_DES3_KEY_GEN, CKK_DES3}, {CKM_RC2_KEY_GEN, CKK_RC2},
        {CKM_RC4_KEY_GEN, CKK_RC4}, {CKM_RC5_KEY_GEN, CKK_RC5},   {CKM_AES_KEY_GEN, CKK_AES},
    };
    ASSERT_EQ(SecKeyGenMechanism::getMechanismMap().size(), expected.size());
    for (const auto &row : expected) {
        auto entry = keyGenEntry(row.first);
        CK_MECHANISM record{row.first, nullptr, 0};
        entry->secKeyGenInit(&record, makeToken());
        EXPECT_EQ(entry->getKeyType(), row.second);
        const auto copy = entry->freshCopy();
        EXPECT_EQ(copy->getType(), row.first);
        EXPECT_EQ(copy->getMechanismInfo().flags, CKF_GENERATE);
    }
}

TEST(SecKeyGen, EveryOtherOperationIsRefused)
{
    auto entry = keyGenEntry(CKM_AES_KEY_GEN);
    CK_MECHANISM record{CKM_AES_KEY_GEN, nullptr, 0};
    const auto token = makeToken();
    const auto key = keyObject(Octets(16, 1));
    unsigned char buffer[16];
    CK_ULONG length = sizeof(buffer);
    const std::vector<std::function<void()>> calls = {
        [&] { entry->hashInit(&record); },
        [&] { entry->encryptInit(&record, key, token); },
        [&] { entry->encryptUpdate(buffer, 1, buffer, &length); },
        [&] { entry->decryptInit(&record, key, token); },
        [&] { entry->signInit(&record, key, token); },
        [&] { entry->verifyInit(&record, key, token); },
        [&] { entry->verifyFinal(buffer, 1); },
        [&] { entry->keyPairGenInit(&record, token); },
        [&] { entry->keyPairGen(nullptr, 0, nullptr, 0, nullptr, nullptr); },
    };
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(rvOf(calls[i]), CKR_MECHANISM_INVALID) << "call " << i;
}

// Each generated key drives the symmetric mechanism of its type; OpenSSL
// decrypts what that mechanism made.
struct UseCase {
    CK_MECHANISM_TYPE keyGen;
    CK_ULONG valueLen; // 0: the default
    CK_MECHANISM_TYPE cipher;
    std::string opensslName;
};

void PrintTo(const UseCase &c, std::ostream *os)
{
    *os << c.opensslName << " " << c.valueLen;
}

class SecKeyGenKeysInUse : public ::testing::TestWithParam<UseCase>
{
};

TEST_P(SecKeyGenKeysInUse, OpenSslDecryptsWhatTheKeyEncrypted)
{
    const UseCase &c = GetParam();
    const qv::Buffer value = generate(c.keyGen, c.valueLen ? withLength(c.valueLen) : Template().text(CKA_LABEL, "k"));
    const Octets key(value.begin(), value.end());
    const auto keyObj = keyObject(key);

    Octets parameter;
    if (c.cipher == CKM_RC2_ECB)
        parameter = rc2Parameter(key.size() * 8);
    MechanismRecord record(c.cipher, parameter);
    auto mechanism = symMechanism(c.cipher, false);
    mechanism->encryptInit(record.get(), keyObj, makeToken());
    Octets plain(32);
    for (std::size_t i = 0; i < plain.size(); ++i)
        plain[i] = static_cast<unsigned char>(i * 7 + 3);
    Octets cipherText(64);
    CK_ULONG length = cipherText.size();
    mechanism->encryptUpdate(plain.data(), plain.size(), cipherText.data(), &length);
    CK_ULONG last = cipherText.size() - length;
    mechanism->encryptFinal(cipherText.data() + length, &last);
    cipherText.resize(length + last);

    EXPECT_EQ(ossl::symmetric(c.opensslName, key, {}, cipherText, false, false), plain);
}

INSTANTIATE_TEST_SUITE_P(Table, SecKeyGenKeysInUse,
                         ::testing::Values(UseCase{CKM_DES_KEY_GEN, 0, CKM_DES_ECB, "DES-ECB"},
                                           UseCase{CKM_DES3_KEY_GEN, 24, CKM_DES3_ECB, "DES-EDE3-ECB"},
                                           UseCase{CKM_AES_KEY_GEN, 0, CKM_AES_ECB, "AES-128-ECB"},
                                           UseCase{CKM_AES_KEY_GEN, 24, CKM_AES_ECB, "AES-192-ECB"},
                                           UseCase{CKM_AES_KEY_GEN, 32, CKM_AES_ECB, "AES-256-ECB"},
                                           UseCase{CKM_RC2_KEY_GEN, 0, CKM_RC2_ECB, "RC2-ECB"},
                                           UseCase{CKM_RC2_KEY_GEN, 5, CKM_RC2_ECB, "RC2-ECB"},
                                           UseCase{CKM_RC2_KEY_GEN, 128, CKM_RC2_ECB, "RC2-ECB"},
                                           UseCase{CKM_RC4_KEY_GEN, 0, CKM_RC4, "RC4"},
                                           UseCase{CKM_RC4_KEY_GEN, 1, CKM_RC4, "RC4"},
                                           UseCase{CKM_RC4_KEY_GEN, 256, CKM_RC4, "RC4"}));

} // namespace
