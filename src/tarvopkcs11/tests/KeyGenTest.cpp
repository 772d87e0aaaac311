// Key generation through the module's function table over the fake card
// service: RSA key pairs made by the card (its DIDCreate with a generateKey
// marker, checked by decoding it with pyasn1), the refusals that reach no
// card, the service's refusals, and secret keys made on the host that
// become session objects.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "EntryTestSupport.h"
#include "MechanismTables.h"
#include "ObjectTestSupport.h"
#include "Templates.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"

namespace fakehub = p11test::fakehub;
using namespace p11test;
using namespace p11test::entrytest;
using p11test::objecttest::hexOf;
using Bytes = std::vector<CK_BYTE>;

namespace
{

// The fields of a marker as pyasn1 reads it ("path" -> value).
std::map<std::string, std::string> decodeWithPyasn1(const Bytes &marker)
{
    // A folder of its own: runs of two trees at once would share one file.
    const qvtest::TempDir folder;
    const std::string file = folder.path() + "/keygen_marker.txt";
    {
        std::ofstream out(file);
        out << hexOf(marker) << "\n";
    }
    const std::string command =
        "python3 '" + std::string(KEY_STORAGE_DATA) + "/decode_marker.py' '" + PYASN1_RECORDS + "' '" + file + "'";
    std::map<std::string, std::string> fields;
    FILE *pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return fields;
    char line[8192];
    while (std::fgets(line, sizeof line, pipe)) {
        char name[512], value[6000];
        if (std::sscanf(line, "%511s %5999s", name, value) == 2)
            fields[name] = value;
    }
    EXPECT_EQ(pclose(pipe), 0);
    return fields;
}

class KeyGenTest : public EntryFixture
{
protected:
    void SetUp() override
    {
        EntryFixture::SetUp();
        addCardReaders(false);
        fakehub::addPinDid(appPath(0, APP_1), user_);
        fakehub::addDataSets(appPath(0, APP_1));
        fakehub::addKeyDids(appPath(0, APP_1));
    }
    void login(CK_SESSION_HANDLE session) { ASSERT_EQ(EntryFixture::login(session, CKU_USER, kUserPin), CKR_OK); }
    CK_RV generatePair(CK_SESSION_HANDLE session, Template pub, Template priv, CK_OBJECT_HANDLE &publicKey,
                       CK_OBJECT_HANDLE &privateKey)
    {
        CK_MECHANISM mechanism{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        return f_->C_GenerateKeyPair(session, &mechanism, pub.size() ? pub.data() : nullptr, pub.size(),
                                     priv.size() ? priv.data() : nullptr, priv.size(), &publicKey, &privateKey);
    }
    CK_RV generateKey(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE type, Template t, CK_OBJECT_HANDLE &key)
    {
        CK_MECHANISM mechanism{type, nullptr, 0};
        return f_->C_GenerateKey(session, &mechanism, t.size() ? t.data() : nullptr, t.size(), &key);
    }
    Bytes attribute(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        CK_ATTRIBUTE entry{type, nullptr, 0};
        if (f_->C_GetAttributeValue(session, object, &entry, 1) != CKR_OK ||
            entry.ulValueLen == CK_UNAVAILABLE_INFORMATION)
            return {};
        Bytes value(entry.ulValueLen);
        entry.pValue = value.data();
        EXPECT_EQ(f_->C_GetAttributeValue(session, object, &entry, 1), CKR_OK);
        return value;
    }
    CK_ULONG ulong(CK_SESSION_HANDLE session, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_TYPE type)
    {
        const Bytes value = attribute(session, object, type);
        CK_ULONG result = 0;
        if (value.size() == sizeof result)
            std::memcpy(&result, value.data(), sizeof result);
        return result;
    }
    std::vector<Bytes> keyDidNames() { return fakehub::keyDidNames(appPath(0, APP_1)); }
    // The keys of a class with an ID, as a search finds them.
    std::vector<CK_OBJECT_HANDLE> keysWithId(CK_SESSION_HANDLE session, CK_OBJECT_CLASS keyClass, const Bytes &id)
    {
        Template query = Template().ulong(CKA_CLASS, keyClass).bytes(CKA_ID, id);
        std::vector<CK_OBJECT_HANDLE> found(10);
        CK_ULONG count = 0;
        EXPECT_EQ(f_->C_FindObjectsInit(session, query.data(), query.size()), CKR_OK);
        EXPECT_EQ(f_->C_FindObjects(session, found.data(), found.size(), &count), CKR_OK);
        EXPECT_EQ(f_->C_FindObjectsFinal(session), CKR_OK);
        found.resize(count);
        return found;
    }
    fakehub::KeyDid keyDid(const Bytes &name)
    {
        fakehub::KeyDid did;
        EXPECT_TRUE(fakehub::keyDid(appPath(0, APP_1), name, did));
        return did;
    }
    // Data encrypted with the key and deciphered again with the partner.
    Bytes roundTrip(CK_SESSION_HANDLE session, CK_MECHANISM mechanism, CK_OBJECT_HANDLE encryptKey,
                    CK_OBJECT_HANDLE decryptKey, const Bytes &plain)
    {
        Bytes cipher(1024);
        CK_ULONG length = cipher.size();
        EXPECT_EQ(f_->C_EncryptInit(session, &mechanism, encryptKey), CKR_OK);
        EXPECT_EQ(f_->C_Encrypt(session, const_cast<CK_BYTE *>(plain.data()), plain.size(), cipher.data(), &length),
                  CKR_OK);
        cipher.resize(length);
        Bytes back(1024);
        length = back.size();
        EXPECT_EQ(f_->C_DecryptInit(session, &mechanism, decryptKey), CKR_OK);
        EXPECT_EQ(f_->C_Decrypt(session, cipher.data(), cipher.size(), back.data(), &length), CKR_OK);
        back.resize(length);
        return back;
    }
};

Bytes bytesOf(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

TEST_F(KeyGenTest, ArgumentChecks)
{
    CK_MECHANISM pair{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_MECHANISM aes{CKM_AES_KEY_GEN, nullptr, 0};
    CK_OBJECT_HANDLE a = 0, b = 0;
    // Before C_Initialize the argument checks come first.
    EXPECT_EQ(f_->C_GenerateKey(1, nullptr, nullptr, 0, &a), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_GenerateKeyPair(1, &pair, nullptr, 0, nullptr, 0, &a, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_GenerateKey(1, &aes, nullptr, 0, &a), CKR_CRYPTOKI_NOT_INITIALIZED);
    start();
    const CK_SESSION_HANDLE s = open();
    EXPECT_EQ(f_->C_GenerateKey(s, &aes, nullptr, 0, nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_GenerateKey(s, &aes, nullptr, 2, &a), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_GenerateKeyPair(s, &pair, nullptr, 1, nullptr, 0, &a, &b), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_GenerateKeyPair(s, &pair, nullptr, 0, nullptr, 1, &a, &b), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_GenerateKeyPair(s, nullptr, nullptr, 0, nullptr, 0, &a, &b), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_GenerateKeyPair(s + 100, &pair, nullptr, 0, nullptr, 0, &a, &b), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(fakehub::callCount("DIDCreate"), 0u);
}

TEST_F(KeyGenTest, EmptyTemplatesGenerateA1024BitPairUnderADrawnName)
{
    start();
    const CK_SESSION_HANDLE s = open();
    login(s);
    fakehub::clearJournal();
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(generatePair(s, Template(), Template(), pub, priv), CKR_OK);
    EXPECT_NE(pub, priv);
    EXPECT_EQ(ulong(s, pub, CKA_CLASS), CKO_PUBLIC_KEY);
    EXPECT_EQ(ulong(s, priv, CKA_CLASS), CKO_PRIVATE_KEY);
    EXPECT_EQ(attribute(s, pub, CKA_MODULUS).size(), 128u);

    // One DIDCreate; the new DID alone is read back, no full listing.
    EXPECT_EQ(fakehub::callCount("DIDCreate"), 1u);
    EXPECT_EQ(fakehub::callCount("DataSetList"), 0u);
    const std::vector<Bytes> names = keyDidNames();
    ASSERT_EQ(names.size(), 1u);
    const std::string name(names[0].begin(), names[0].end());
    EXPECT_EQ(name.size(), 13u);
    EXPECT_EQ(name.substr(0, 5), "tarv_");
    for (const auto &call : fakehub::journal())
        if (call.function == "DIDCreate") {
            // handle, name, protocol, qualifier, access rules, attributes
            ASSERT_GE(call.arguments.size(), 4u);
            EXPECT_EQ(call.arguments[2], "1.0.24727.3.0.0.2");
            EXPECT_EQ(call.arguments[3], "");
        }

    // The request as pyasn1 reads it: modulus size, RSA, the drawn name.
    const auto fields = decodeWithPyasn1(keyDid(names[0]).request);
    const std::string generate = "marker.keyInfo.keyContent.keys.asymmetricKey.generateKey.";
    EXPECT_EQ(fields.at("marker.didName"), hexOf(names[0]));
    EXPECT_EQ(fields.at("marker.algorithm.algorithmId"), "1.2.840.113549.1.1.1");
    EXPECT_EQ(fields.at(generate + "modulusBits"), "1024");
    EXPECT_EQ(fields.count(generate + "privateKeyAttributes.label"), 0u);
    EXPECT_EQ(fields.count("marker.keyInfo.keyContent.containerName"), 0u);
    for (const auto &field : fields)
        EXPECT_EQ(field.first.find("Value"), std::string::npos) << field.first;

    // Both are found once by a search among the token objects.
    Template all;
    EXPECT_EQ(f_->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> found(50);
    CK_ULONG count = 0;
    EXPECT_EQ(f_->C_FindObjects(s, found.data(), found.size(), &count), CKR_OK);
    EXPECT_EQ(f_->C_FindObjectsFinal(s), CKR_OK);
    found.resize(count);
    EXPECT_EQ(std::count(found.begin(), found.end(), pub), 1);
    EXPECT_EQ(std::count(found.begin(), found.end(), priv), 1);
}

TEST_F(KeyGenTest, TheTemplatesShapeTheRequest)
{
    start();
    const CK_SESSION_HANDLE s = open();
    login(s);
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    Template publicTemplate = Template()
                                  .bytes(CKA_ID, {0x01, 0x02})
                                  .text(CKA_LABEL, "k3")
                                  .ulong(CKA_MODULUS_BITS, 2048)
                                  .bytes(CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x01})
                                  .bbool(CKA_TOKEN, CK_TRUE);
    Template privateTemplate = Template()
                                   .bytes(CKA_ID, {0x03, 0x04})
                                   .text(CKA_LABEL, "k3")
                                   .bbool(CKA_PRIVATE, CK_FALSE)
                                   .bbool(CKA_SIGN, CK_FALSE)
                                   .ulong(CKA_CLASS, CKO_PRIVATE_KEY)
                                   .ulong(CKA_KEY_TYPE, CKK_RSA);
    fakehub::clearJournal();
    ASSERT_EQ(generatePair(s, publicTemplate, privateTemplate, pub, priv), CKR_OK);
    // A named pair: the creation, the reading of the new DID and the
    // container names (one DSI per key pair on the token); no listing of
    // the other objects.
    std::vector<std::string> calls;
    for (const auto &call : fakehub::journal())
        calls.push_back(call.function);
    EXPECT_EQ(calls, (std::vector<std::string>{"DIDCreate", "DIDGet", "DataSetSelect", "DSIList", "DSIRead"}));
    const Bytes name{0x01, 0x02};
    const auto fields = decodeWithPyasn1(keyDid(name).request);
    const std::string generate = "marker.keyInfo.keyContent.keys.asymmetricKey.generateKey.";
    EXPECT_EQ(fields.at(generate + "modulusBits"), "2048");
    EXPECT_EQ(fields.at(generate + "privateKeyAttributes.label"), hexOf(bytesOf("k3")));
    EXPECT_EQ(fields.at(generate + "publicKeyAttributes.label"), hexOf(bytesOf("k3")));
    // The exponent asked for is not sent; the card chooses it.
    for (const auto &field : fields)
        EXPECT_EQ(field.first.find("Exponent"), std::string::npos) << field.first;

    // Read back: the forced private flag, the caller's choice of no
    // signing, the defaults, the pair's ID and label.
    EXPECT_EQ(attribute(s, priv, CKA_PRIVATE), Bytes{CK_TRUE});
    EXPECT_EQ(attribute(s, priv, CKA_SIGN), Bytes{CK_FALSE});
    EXPECT_EQ(attribute(s, priv, CKA_DECRYPT), Bytes{CK_TRUE});
    EXPECT_EQ(attribute(s, pub, CKA_VERIFY), Bytes{CK_TRUE});
    EXPECT_EQ(attribute(s, pub, CKA_ID), name);
    EXPECT_EQ(attribute(s, priv, CKA_LABEL), bytesOf("k3"));
    EXPECT_EQ(attribute(s, pub, CKA_MODULUS).size(), 256u);
    EXPECT_EQ(attribute(s, pub, CKA_PUBLIC_EXPONENT), (Bytes{0x01, 0x00, 0x01}));

    // The pair works: encrypted on the host, deciphered by the card.
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(roundTrip(s, rsa, pub, priv, bytesOf("generated on the card")), bytesOf("generated on the card"));
}

TEST_F(KeyGenTest, IdsNameTheDid)
{
    start();
    const CK_SESSION_HANDLE s = open();
    struct Case {
        const char *what;
        Bytes publicId;
        Bytes privateId;
        Bytes expected; // empty: a drawn name
    };
    const std::vector<Case> cases = {
        {"private ID alone", {}, {0x05, 0x06}, {0x05, 0x06}},
        {"public ID first", {0x07}, {0x08}, {0x07}},
        {"one zero byte is no ID", {}, {0x00}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const auto before = keyDidNames();
        Template pub, priv;
        if (!c.publicId.empty())
            pub.bytes(CKA_ID, c.publicId);
        if (!c.privateId.empty())
            priv.bytes(CKA_ID, c.privateId);
        CK_OBJECT_HANDLE a = 0, b = 0;
        ASSERT_EQ(generatePair(s, pub, priv, a, b), CKR_OK);
        const auto after = keyDidNames();
        ASSERT_EQ(after.size(), before.size() + 1);
        const Bytes &made = after.back();
        if (c.expected.empty())
            EXPECT_EQ(std::string(made.begin(), made.begin() + 5), "tarv_");
        else
            EXPECT_EQ(made, c.expected);
    }
}

// A key's ID is the caller's choice, also one that names a PIN (PKCS#15
// keeps the two apart): the pair is made, found by its ID after the objects
// are read anew, and the PINs still read as PINs.
TEST_F(KeyGenTest, IdsOfThePinsAreFreeForKeys)
{
    fakehub::addPinDid(appPath(0, APP_1), so_);
    start();
    const CK_SESSION_HANDLE s = open();
    for (const Bytes &id : {kUserName, kSoName}) {
        SCOPED_TRACE(hexOf(id));
        CK_OBJECT_HANDLE a = 0, b = 0;
        ASSERT_EQ(generatePair(s, Template().bytes(CKA_ID, id), Template(), a, b), CKR_OK);
        token()->refreshObjects(true);
        EXPECT_EQ(keysWithId(s, CKO_PUBLIC_KEY, id).size(), 1u);
        EXPECT_EQ(keysWithId(s, CKO_PRIVATE_KEY, id).size(), 0u); // private: after login
    }
    CK_TOKEN_INFO info{};
    ASSERT_EQ(f_->C_GetTokenInfo(slot_, &info), CKR_OK);
    EXPECT_NE(info.flags & CKF_USER_PIN_INITIALIZED, 0u);
    login(s);
    for (const Bytes &id : {kUserName, kSoName})
        EXPECT_EQ(keysWithId(s, CKO_PRIVATE_KEY, id).size(), 1u) << hexOf(id);
    // A second pair of one ID is still refused.
    CK_OBJECT_HANDLE a = 0, b = 0;
    EXPECT_EQ(generatePair(s, Template().bytes(CKA_ID, kUserName), Template(), a, b), CKR_TEMPLATE_INCONSISTENT);
}

TEST_F(KeyGenTest, RefusedTemplatesReachNoCard)
{
    start();
    const CK_SESSION_HANDLE rw = open();
    const CK_SESSION_HANDLE ro = open(CKF_SERIAL_SESSION);
    Bytes fourBytes{0x00, 0x04, 0x00, 0x00};
    struct Case {
        const char *what;
        CK_SESSION_HANDLE session;
        CK_MECHANISM_TYPE mechanism;
        Template pub;
        Template priv;
        CK_RV expected;
    };
    const std::vector<Case> cases = {
        {"4-byte modulus size", rw, CKM_RSA_PKCS_KEY_PAIR_GEN, Template().bytes(CKA_MODULUS_BITS, fourBytes),
         Template(), CKR_ATTRIBUTE_VALUE_INVALID},
        {"empty modulus size", rw, CKM_RSA_PKCS_KEY_PAIR_GEN, Template().bytes(CKA_MODULUS_BITS, {}), Template(),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"512 bits", rw, CKM_RSA_PKCS_KEY_PAIR_GEN, Template().ulong(CKA_MODULUS_BITS, 512), Template(),
         CKR_KEY_SIZE_RANGE},
        {"4096 bits", rw, CKM_RSA_PKCS_KEY_PAIR_GEN, Template().ulong(CKA_MODULUS_BITS, 4096), Template(),
         CKR_KEY_SIZE_RANGE},
        {"empty exponent", rw, CKM_RSA_PKCS_KEY_PAIR_GEN, Template().bytes(CKA_PUBLIC_EXPONENT, {}), Template(),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"private key not on the token", rw, CKM_RSA_PKCS_KEY_PAIR_GEN, Template(),
         Template().bbool(CKA_TOKEN, CK_FALSE), CKR_TEMPLATE_INCONSISTENT},
        {"public template of a private key", rw, CKM_RSA_PKCS_KEY_PAIR_GEN,
         Template().ulong(CKA_CLASS, CKO_PRIVATE_KEY), Template(), CKR_TEMPLATE_INCONSISTENT},
        {"another key type", rw, CKM_RSA_PKCS_KEY_PAIR_GEN, Template(), Template().ulong(CKA_KEY_TYPE, CKK_DES),
         CKR_TEMPLATE_INCONSISTENT},
        {"read-only session", ro, CKM_RSA_PKCS_KEY_PAIR_GEN, Template(), Template(), CKR_SESSION_READ_ONLY},
        {"another mechanism", rw, CKM_AES_KEY_GEN, Template(), Template(), CKR_MECHANISM_INVALID},
    };
    fakehub::clearJournal();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CK_MECHANISM mechanism{c.mechanism, nullptr, 0};
        Template pub = c.pub, priv = c.priv;
        CK_OBJECT_HANDLE a = 0, b = 0;
        EXPECT_EQ(f_->C_GenerateKeyPair(c.session, &mechanism, pub.size() ? pub.data() : nullptr, pub.size(),
                                        priv.size() ? priv.data() : nullptr, priv.size(), &a, &b),
                  c.expected);
    }
    EXPECT_EQ(fakehub::callCount("DIDCreate"), 0u);
    EXPECT_EQ(fakehub::callCount("DIDList"), 0u);
    // Every refusal ended its operation.
    CK_OBJECT_HANDLE a = 0, b = 0;
    EXPECT_EQ(generatePair(rw, Template(), Template(), a, b), CKR_OK);
}

TEST_F(KeyGenTest, RefusalsOfTheService)
{
    start();
    const CK_SESSION_HANDLE s = open();
    struct Case {
        int code;
        CK_RV expected;
        bool cardMemory = false;
    };
    // 9: the name exists; 2: a parameter the service refuses; 4 and 3: the
    // connection or the service is gone; 7: the card has no room left, or
    // the service's host memory ran out.
    const std::vector<Case> cases = {{9, CKR_TEMPLATE_INCONSISTENT},
                                     {2, CKR_ARGUMENTS_BAD},
                                     {4, CKR_DEVICE_ERROR},
                                     {3, CKR_DEVICE_ERROR},
                                     {7, CKR_DEVICE_MEMORY, true},
                                     {7, CKR_HOST_MEMORY}};
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.code) + (c.cardMemory ? " for the card's memory" : ""));
        if (c.cardMemory)
            fakehub::failCallForCardMemory("DIDCreate");
        else
            fakehub::failCall("DIDCreate", c.code);
        CK_OBJECT_HANDLE a = 0, b = 0;
        EXPECT_EQ(generatePair(s, Template(), Template(), a, b), c.expected);
        EXPECT_TRUE(keyDidNames().empty());
        fakehub::clearFailures();
    }
}

TEST_F(KeyGenTest, ExistingNameIsRefusedByTheService)
{
    start();
    const CK_SESSION_HANDLE s = open();
    CK_OBJECT_HANDLE a = 0, b = 0;
    ASSERT_EQ(generatePair(s, Template().bytes(CKA_ID, {0x11}), Template(), a, b), CKR_OK);
    CK_OBJECT_HANDLE c = 0, d = 0;
    EXPECT_NE(generatePair(s, Template().bytes(CKA_ID, {0x11}), Template(), c, d), CKR_OK);
    EXPECT_EQ(keyDidNames().size(), 1u);
    // The operation ended: the next generation works.
    EXPECT_EQ(generatePair(s, Template().bytes(CKA_ID, {0x12}), Template(), c, d), CKR_OK);
}

struct SecretCase {
    const char *name;
    CK_MECHANISM_TYPE generator;
    CK_KEY_TYPE keyType;
    CK_ULONG valueLen; // 0: none given
    CK_ULONG expectedLength;
    CK_MECHANISM_TYPE cipher; // 0: generated only
    Bytes iv;
};

TEST_F(KeyGenTest, SecretKeysBecomeSessionObjects)
{
    start();
    const CK_SESSION_HANDLE s = open();
    const Bytes iv8(8, 0x21), iv16(16, 0x42);
    const Bytes plain = bytesOf("a block-aligned plain text of 32");
    const std::vector<SecretCase> cases = {
        {"AES", CKM_AES_KEY_GEN, CKK_AES, 16, 16, CKM_AES_CBC_PAD, iv16},
        {"AES-256", CKM_AES_KEY_GEN, CKK_AES, 32, 32, CKM_AES_CBC_PAD, iv16},
        {"DES3", CKM_DES3_KEY_GEN, CKK_DES3, 0, 24, CKM_DES3_CBC, iv8},
        {"DES", CKM_DES_KEY_GEN, CKK_DES, 0, 8, CKM_DES_CBC_PAD, iv8},
        {"RC4", CKM_RC4_KEY_GEN, CKK_RC4, 16, 16, CKM_RC4, {}},
        {"RC2", CKM_RC2_KEY_GEN, CKK_RC2, 16, 16, 0, {}},
        {"RC5", CKM_RC5_KEY_GEN, CKK_RC5, 16, 16, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Template t = Template().text(CKA_LABEL, c.name).bbool(CKA_ENCRYPT, CK_TRUE).bbool(CKA_DECRYPT, CK_TRUE);
        if (c.valueLen)
            t.ulong(CKA_VALUE_LEN, c.valueLen);
        CK_OBJECT_HANDLE key = 0;
        ASSERT_EQ(generateKey(s, c.generator, t, key), CKR_OK);
        EXPECT_EQ(ulong(s, key, CKA_CLASS), CKO_SECRET_KEY);
        EXPECT_EQ(ulong(s, key, CKA_KEY_TYPE), c.keyType);
        EXPECT_EQ(attribute(s, key, CKA_LOCAL), Bytes{CK_TRUE});
        EXPECT_EQ(attribute(s, key, CKA_LABEL), bytesOf(c.name));
        EXPECT_EQ(attribute(s, key, CKA_VALUE).size(), c.expectedLength);
        if (c.cipher) {
            CK_MECHANISM mechanism{c.cipher, c.iv.empty() ? nullptr : const_cast<CK_BYTE *>(c.iv.data()),
                                   static_cast<CK_ULONG>(c.iv.size())};
            EXPECT_EQ(roundTrip(s, mechanism, key, key, plain), plain);
        }
    }
    EXPECT_EQ(fakehub::callCount("DIDCreate"), 0u);
}

TEST_F(KeyGenTest, TheCallersTemplateAgainstTheGeneratedKey)
{
    start();
    const CK_SESSION_HANDLE rw = open();
    const CK_SESSION_HANDLE ro = open(CKF_SERIAL_SESSION);
    CK_OBJECT_HANDLE key = 0;
    // Its class agrees and its local flag and value are replaced.
    ASSERT_EQ(generateKey(rw, CKM_AES_KEY_GEN,
                          Template()
                              .ulong(CKA_CLASS, CKO_SECRET_KEY)
                              .bbool(CKA_LOCAL, CK_FALSE)
                              .bytes(CKA_VALUE, Bytes(16, 0x55))
                              .ulong(CKA_VALUE_LEN, 16),
                          key),
              CKR_OK);
    EXPECT_EQ(attribute(rw, key, CKA_LOCAL), Bytes{CK_TRUE});
    EXPECT_NE(attribute(rw, key, CKA_VALUE), Bytes(16, 0x55));

    struct Case {
        const char *what;
        CK_SESSION_HANDLE session;
        CK_MECHANISM_TYPE mechanism;
        Template t;
        CK_RV expected;
    };
    const Bytes fourBytes{16, 0, 0, 0};
    const std::vector<Case> cases = {
        {"data class", rw, CKM_AES_KEY_GEN, Template().ulong(CKA_CLASS, CKO_DATA), CKR_TEMPLATE_INCONSISTENT},
        {"other key type", rw, CKM_AES_KEY_GEN, Template().ulong(CKA_KEY_TYPE, CKK_DES), CKR_TEMPLATE_INCONSISTENT},
        {"4-byte value length", rw, CKM_AES_KEY_GEN, Template().bytes(CKA_VALUE_LEN, fourBytes),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"AES of 15 bytes", rw, CKM_AES_KEY_GEN, Template().ulong(CKA_VALUE_LEN, 15), CKR_ATTRIBUTE_VALUE_INVALID},
        {"token key, read/write", rw, CKM_AES_KEY_GEN, Template().bbool(CKA_TOKEN, CK_TRUE), CKR_TOKEN_WRITE_PROTECTED},
        {"token key, read-only", ro, CKM_AES_KEY_GEN, Template().bbool(CKA_TOKEN, CK_TRUE), CKR_SESSION_READ_ONLY},
        {"private without login", rw, CKM_AES_KEY_GEN, Template().bbool(CKA_PRIVATE, CK_TRUE), CKR_USER_NOT_LOGGED_IN},
        {"no generator", rw, CKM_RSA_PKCS_KEY_PAIR_GEN, Template(), CKR_MECHANISM_INVALID},
        {"a cipher", rw, CKM_AES_CBC, Template(), CKR_MECHANISM_INVALID},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        CK_OBJECT_HANDLE h = 0;
        EXPECT_EQ(generateKey(c.session, c.mechanism, c.t, h), c.expected);
    }
    // Every failure ended its operation.
    EXPECT_EQ(generateKey(rw, CKM_DES_KEY_GEN, Template().bbool(CKA_ENCRYPT, CK_TRUE), key), CKR_OK);
}

TEST_F(KeyGenTest, CardPulledOutWhileGenerating)
{
    start();
    const CK_SESSION_HANDLE s = open();
    // The card leaves as the request reaches the service.
    fakehub::removePath(cardPath(0));
    CK_OBJECT_HANDLE a = 0, b = 0;
    EXPECT_EQ(generatePair(s, Template(), Template(), a, b), CKR_DEVICE_REMOVED);
    EXPECT_EQ(fakehub::callCount("DIDCreate") + fakehub::callCount("DIDList"), fakehub::callCount("DIDList"));
}

// The card leaves while it generates the pair: the service's 4 (the card's
// channel failed, as when the key files' SELECTs get no status word) with
// the card's path gone answers CKR_DEVICE_REMOVED, not a full card.
TEST_F(KeyGenTest, CardPulledOutDuringTheGeneration)
{
    start();
    const CK_SESSION_HANDLE s = open();
    fakehub::holdNextCall("DIDCreate");
    fakehub::failCall("DIDCreate", API_COMMUNICATION_FAILURE);
    CK_RV rv = CKR_OK;
    std::thread generating([&] {
        CK_OBJECT_HANDLE a = 0, b = 0;
        rv = generatePair(s, Template(), Template(), a, b);
    });
    EXPECT_TRUE(fakehub::waitUntilHeld("DIDCreate", 10000));
    fakehub::removePath(cardPath(0));
    fakehub::releaseHeldCall("DIDCreate");
    generating.join();
    EXPECT_EQ(rv, CKR_DEVICE_REMOVED);
}

// Two sessions generate secret keys while a third has the card generate a
// pair on the same token; every new object is found once afterwards.
TEST_F(KeyGenTest, SessionsGenerateAtTheSameTime)
{
    start();
    const CK_SESSION_HANDLE first = open(), second = open(), third = open();
    login(first);
    std::vector<CK_OBJECT_HANDLE> made[3];
    std::vector<CK_RV> failures[3];
    auto secretKeys = [&](int index, CK_SESSION_HANDLE session) {
        for (int i = 0; i < 20; ++i) {
            CK_OBJECT_HANDLE key = 0;
            const CK_RV rv = generateKey(session, CKM_AES_KEY_GEN, Template().ulong(CKA_VALUE_LEN, 16), key);
            if (rv == CKR_OK)
                made[index].push_back(key);
            else
                failures[index].push_back(rv);
        }
    };
    std::thread a(secretKeys, 0, first);
    std::thread b(secretKeys, 1, second);
    std::thread c([&] {
        for (int i = 0; i < 2; ++i) {
            CK_OBJECT_HANDLE pub = 0, priv = 0;
            const CK_RV rv = generatePair(third, Template(), Template(), pub, priv);
            if (rv == CKR_OK) {
                made[2].push_back(pub);
                made[2].push_back(priv);
            } else {
                failures[2].push_back(rv);
            }
        }
    });
    a.join();
    b.join();
    c.join();
    for (const auto &f : failures)
        EXPECT_TRUE(f.empty());
    ASSERT_EQ(made[0].size() + made[1].size() + made[2].size(), 44u);

    ASSERT_EQ(f_->C_FindObjectsInit(first, nullptr, 0), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> found(200);
    CK_ULONG count = 0;
    ASSERT_EQ(f_->C_FindObjects(first, found.data(), found.size(), &count), CKR_OK);
    ASSERT_EQ(f_->C_FindObjectsFinal(first), CKR_OK);
    found.resize(count);
    for (const auto &list : made)
        for (const CK_OBJECT_HANDLE handle : list)
            EXPECT_EQ(std::count(found.begin(), found.end(), handle), 1) << handle;
}

// Neither a generated value nor a template value reaches the log.
TEST_F(KeyGenTest, NoKeyOrTemplateValueReachesTheLog)
{
    start();
    const CK_SESSION_HANDLE s = open();
    login(s);
    qvtest::Environment::clearLog();
    CK_OBJECT_HANDLE key = 0, pub = 0, priv = 0;
    ASSERT_EQ(generateKey(s, CKM_AES_KEY_GEN, Template().text(CKA_LABEL, "label-of-a-secret-key"), key), CKR_OK);
    ASSERT_EQ(generatePair(s, Template().text(CKA_LABEL, "label-of-a-pair").bytes(CKA_ID, {0xA5, 0x5A, 0xC3}),
                           Template(), pub, priv),
              CKR_OK);
    const Bytes value = attribute(s, key, CKA_VALUE);
    ASSERT_EQ(value.size(), 16u);
    const std::string log = qvtest::Environment::log();
    ASSERT_NE(log.find("C_GenerateKeyPair"), std::string::npos);
    std::string lower = hexOf(value);
    for (auto &ch : lower)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The pair's ID is its DID name, shown by the card calls like any DID
    // name; labels and key values stay out.
    for (const std::string &secret : {hexOf(value), lower, std::string("label-of-a")})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// Renaming the private key renames the pair's DID on the card, so at the
// next search the public key answers to the new ID, also when the service
// has not reported the change yet (the fake reports none).
TEST_F(KeyGenTest, PublicKeyFollowsItsPartnersRename)
{
    start();
    const CK_SESSION_HANDLE s = open();
    login(s);
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(generatePair(s, Template().ulong(CKA_MODULUS_BITS, 1024).bbool(CKA_TOKEN, CK_TRUE).text(CKA_ID, "old"),
                           Template().bbool(CKA_TOKEN, CK_TRUE).bbool(CKA_PRIVATE, CK_TRUE).text(CKA_ID, "old"), pub,
                           priv),
              CKR_OK);
    // A search first, so that what the generation left to read is read.
    EXPECT_EQ(keysWithId(s, CKO_PUBLIC_KEY, bytesOf("old")), std::vector<CK_OBJECT_HANDLE>{pub});
    Template set = Template().text(CKA_ID, "new");
    ASSERT_EQ(f_->C_SetAttributeValue(s, priv, set.data(), set.size()), CKR_OK);
    EXPECT_EQ(keyDidNames(), std::vector<Bytes>{bytesOf("new")});
    EXPECT_TRUE(keysWithId(s, CKO_PUBLIC_KEY, bytesOf("old")).empty());
    const auto publicKeys = keysWithId(s, CKO_PUBLIC_KEY, bytesOf("new"));
    ASSERT_EQ(publicKeys.size(), 1u);
    EXPECT_EQ(keysWithId(s, CKO_PRIVATE_KEY, bytesOf("new")), std::vector<CK_OBJECT_HANDLE>{priv});
    EXPECT_EQ(attribute(s, publicKeys[0], CKA_ID), bytesOf("new"));
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(roundTrip(s, rsa, publicKeys[0], priv, bytesOf("after the rename")), bytesOf("after the rename"));
}

// NSS names a new pair after generating it: the SHA-1 of the modulus (any
// byte, zero too) becomes CKA_ID of the private key, then of the public
// key, each a rename of the pair's DID. Both keys keep working in the
// session and are listed by a fresh start of the module.
TEST_F(KeyGenTest, PairRenamedAfterGenerationStaysListed)
{
    start();
    CK_SESSION_HANDLE s = open();
    login(s);
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(generatePair(s, Template().ulong(CKA_MODULUS_BITS, 1024).bbool(CKA_TOKEN, CK_TRUE),
                           Template().bbool(CKA_TOKEN, CK_TRUE).bbool(CKA_PRIVATE, CK_TRUE).bbool(CKA_SIGN, CK_TRUE),
                           pub, priv),
              CKR_OK);
    const Bytes id{0x3A, 0x00, 0x9F, 0xFF, 0x01, 0x7E, 0x80, 0x00, 0x22, 0x5C,
                   0xC3, 0x28, 0x0A, 0x0D, 0xE2, 0x82, 0xAC, 0x41, 0x00, 0x10};
    Template set = Template().bytes(CKA_ID, id);
    ASSERT_EQ(f_->C_SetAttributeValue(s, priv, set.data(), set.size()), CKR_OK);
    ASSERT_EQ(f_->C_SetAttributeValue(s, pub, set.data(), set.size()), CKR_OK);
    EXPECT_EQ(keyDidNames(), std::vector<Bytes>{id});
    EXPECT_EQ(attribute(s, priv, CKA_ID), id);
    EXPECT_EQ(attribute(s, pub, CKA_ID), id);

    EXPECT_EQ(keysWithId(s, CKO_PRIVATE_KEY, id), std::vector<CK_OBJECT_HANDLE>{priv});
    EXPECT_EQ(keysWithId(s, CKO_PUBLIC_KEY, id), std::vector<CK_OBJECT_HANDLE>{pub});
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(roundTrip(s, rsa, pub, priv, bytesOf("named by NSS")), bytesOf("named by NSS"));

    // Another process reads the token afresh.
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    start();
    s = open();
    login(s);
    const auto privateKeys = keysWithId(s, CKO_PRIVATE_KEY, id);
    const auto publicKeys = keysWithId(s, CKO_PUBLIC_KEY, id);
    ASSERT_EQ(privateKeys.size(), 1u);
    ASSERT_EQ(publicKeys.size(), 1u);
    EXPECT_EQ(roundTrip(s, rsa, publicKeys[0], privateKeys[0], bytesOf("named by NSS")), bytesOf("named by NSS"));
}

} // namespace

namespace
{

// NSS's certutil -R on the token, call by call as a pkcs11-spy trace shows
// it: a read-only session logged in for the look-ups, the pair generated
// in a read-write session, CKA_ID set to the SHA-1 of the modulus on the
// private, then the public key, that session closed, the request signed
// in a new read-only session. Nothing is destroyed; both keys stay on the
// token and are listed by the next process.
TEST_F(KeyGenTest, CertutilRequestSequenceKeepsThePair)
{
    // The card signs a ready DigestInfo, as NSS asks.
    namespace oid = pkcs11::mechanism::oid;
    fakehub::setAlgorithms(appPath(0, APP_1), {oid::RSA_PKCS});
    start();
    const CK_SESSION_HANDLE lookups = open(CKF_SERIAL_SESSION);
    login(lookups);
    CK_MECHANISM_INFO info{};
    ASSERT_EQ(f_->C_GetMechanismInfo(slot_, CKM_RSA_PKCS, &info), CKR_OK);

    const CK_SESSION_HANDLE generating = open();
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(generatePair(generating,
                           Template()
                               .ulong(CKA_MODULUS_BITS, 2048)
                               .bytes(CKA_PUBLIC_EXPONENT, {0x01, 0x00, 0x01})
                               .bbool(CKA_TOKEN, CK_TRUE)
                               .bbool(CKA_DERIVE, CK_FALSE)
                               .bbool(CKA_WRAP, CK_FALSE)
                               .bbool(CKA_VERIFY, CK_TRUE)
                               .bbool(CKA_VERIFY_RECOVER, CK_TRUE)
                               .bbool(CKA_ENCRYPT, CK_TRUE),
                           Template()
                               .bbool(CKA_TOKEN, CK_TRUE)
                               .bbool(CKA_PRIVATE, CK_TRUE)
                               .bbool(CKA_SENSITIVE, CK_TRUE)
                               .bbool(CKA_DERIVE, CK_FALSE)
                               .bbool(CKA_UNWRAP, CK_FALSE)
                               .bbool(CKA_SIGN, CK_TRUE)
                               .bbool(CKA_DECRYPT, CK_TRUE),
                           pub, priv),
              CKR_OK);
    EXPECT_EQ(ulong(lookups, pub, CKA_CLASS), CKO_PUBLIC_KEY);
    EXPECT_EQ(ulong(lookups, pub, CKA_KEY_TYPE), CKK_RSA);
    const Bytes modulus = attribute(lookups, pub, CKA_MODULUS);
    ASSERT_EQ(modulus.size(), 256u);
    EXPECT_EQ(attribute(lookups, pub, CKA_PUBLIC_EXPONENT), (Bytes{0x01, 0x00, 0x01}));
    EXPECT_EQ(attribute(lookups, pub, CKA_TOKEN), Bytes{CK_TRUE});

    // NSS hashes the modulus itself; here the module's SHA-1 does it.
    CK_MECHANISM sha1{CKM_SHA_1, nullptr, 0};
    Bytes id(20);
    CK_ULONG idLength = id.size();
    ASSERT_EQ(f_->C_DigestInit(lookups, &sha1), CKR_OK);
    ASSERT_EQ(f_->C_Digest(lookups, const_cast<CK_BYTE *>(modulus.data()), modulus.size(), id.data(), &idLength),
              CKR_OK);
    Template set = Template().bytes(CKA_ID, id);
    ASSERT_EQ(f_->C_SetAttributeValue(generating, priv, set.data(), set.size()), CKR_OK);
    ASSERT_EQ(f_->C_SetAttributeValue(generating, pub, set.data(), set.size()), CKR_OK);
    ASSERT_EQ(f_->C_CloseSession(generating), CKR_OK);

    EXPECT_EQ(attribute(lookups, priv, CKA_PRIVATE), Bytes{CK_TRUE});
    CK_SESSION_INFO state{};
    ASSERT_EQ(f_->C_GetSessionInfo(lookups, &state), CKR_OK);
    EXPECT_EQ(state.state, static_cast<CK_STATE>(CKS_RO_USER_FUNCTIONS));
    EXPECT_EQ(attribute(lookups, pub, CKA_TOKEN), Bytes{CK_TRUE});
    EXPECT_EQ(attribute(lookups, priv, CKA_MODULUS), modulus);

    // The request's signature: PKCS#1 over a SHA-256 DigestInfo. The key
    // answers CKA_ALWAYS_AUTHENTICATE FALSE: one login serves every use.
    const CK_SESSION_HANDLE signing = open(CKF_SERIAL_SESSION);
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(f_->C_SignInit(signing, &rsa, priv), CKR_OK);
    CK_BBOOL always = CK_TRUE;
    CK_ATTRIBUTE query{CKA_ALWAYS_AUTHENTICATE, &always, sizeof always};
    EXPECT_EQ(f_->C_GetAttributeValue(lookups, priv, &query, 1), CKR_OK);
    EXPECT_EQ(always, CK_FALSE);
    Bytes digestInfo{0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                     0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
    for (int i = 0; i < 32; ++i)
        digestInfo.push_back(static_cast<CK_BYTE>(0xA0 + i));
    Bytes signature(256);
    CK_ULONG signatureLength = signature.size();
    ASSERT_EQ(f_->C_Sign(signing, digestInfo.data(), digestInfo.size(), signature.data(), &signatureLength), CKR_OK);
    ASSERT_EQ(signatureLength, 256u);
    ASSERT_EQ(f_->C_CloseSession(signing), CKR_OK);
    EXPECT_EQ(attribute(lookups, pub, CKA_TOKEN), Bytes{CK_TRUE});
    ASSERT_EQ(f_->C_CloseAllSessions(slot_), CKR_OK);
    EXPECT_EQ(fakehub::callCount("DIDDelete"), 0u);
    EXPECT_EQ(keyDidNames(), std::vector<Bytes>{id});
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);

    // The next process finds both keys by the ID; the public key read back
    // verifies the signature.
    start();
    const CK_SESSION_HANDLE s = open();
    login(s);
    std::map<CK_OBJECT_CLASS, std::vector<CK_OBJECT_HANDLE>> found;
    for (const CK_OBJECT_CLASS keyClass : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY})
        found[keyClass] = keysWithId(s, keyClass, id);
    ASSERT_EQ(found[CKO_PRIVATE_KEY].size(), 1u);
    ASSERT_EQ(found[CKO_PUBLIC_KEY].size(), 1u);
    EXPECT_EQ(attribute(s, found[CKO_PUBLIC_KEY][0], CKA_MODULUS), modulus);
    ASSERT_EQ(f_->C_VerifyInit(s, &rsa, found[CKO_PUBLIC_KEY][0]), CKR_OK);
    EXPECT_EQ(f_->C_Verify(s, digestInfo.data(), digestInfo.size(), signature.data(), signatureLength), CKR_OK);
}

} // namespace

namespace
{

// A 2,048-bit generation costs the same remote calls with 10 and with 500
// objects on the token, data objects and key pairs (each pair with its
// container name): the token reads the new DID and its container name
// only. The times are printed (the fake's OpenSSL generation dominates
// them).
TEST_F(KeyGenTest, RemoteCallsDoNotGrowWithTheObjects)
{
    start();
    const auto addObjects = [&](int from, int to, int pairs) {
        const CK_SESSION_HANDLE s = open();
        login(s);
        for (int i = 0; i < pairs; ++i) {
            CK_OBJECT_HANDLE pub = 0, priv = 0;
            ASSERT_EQ(generatePair(s, Template().ulong(CKA_MODULUS_BITS, 1024), Template(), pub, priv), CKR_OK);
        }
        for (int i = from; i < to; ++i) {
            Template data = Template()
                                .ulong(CKA_CLASS, CKO_DATA)
                                .bbool(CKA_TOKEN, CK_TRUE)
                                .text(CKA_LABEL, "data " + std::to_string(i))
                                .text(CKA_VALUE, "value");
            CK_OBJECT_HANDLE handle = 0;
            ASSERT_EQ(f_->C_CreateObject(s, data.data(), data.size(), &handle), CKR_OK) << i;
        }
        ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    };
    // A fresh process that has read the token's objects, then generations.
    const auto generations = [&](std::size_t objects, std::vector<std::vector<std::string>> &calls,
                                 std::vector<double> &milliseconds) {
        start();
        const CK_SESSION_HANDLE s = open();
        login(s);
        std::vector<CK_OBJECT_HANDLE> found(1000);
        CK_ULONG count = 0;
        ASSERT_EQ(f_->C_FindObjectsInit(s, nullptr, 0), CKR_OK);
        ASSERT_EQ(f_->C_FindObjects(s, found.data(), found.size(), &count), CKR_OK);
        ASSERT_EQ(f_->C_FindObjectsFinal(s), CKR_OK);
        ASSERT_GE(count, objects);
        for (int i = 0; i < 3; ++i) {
            fakehub::clearJournal();
            CK_OBJECT_HANDLE pub = 0, priv = 0;
            const auto begin = std::chrono::steady_clock::now();
            ASSERT_EQ(generatePair(s, Template().ulong(CKA_MODULUS_BITS, 2048), Template(), pub, priv), CKR_OK);
            milliseconds.push_back(
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin).count());
            std::vector<std::string> functions;
            for (const auto &call : fakehub::journal())
                functions.push_back(call.function);
            calls.push_back(functions);
        }
        ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    };

    std::vector<std::vector<std::string>> few, many;
    std::vector<double> fewTimes, manyTimes;
    ASSERT_NO_FATAL_FAILURE(addObjects(0, 6, 2));
    ASSERT_NO_FATAL_FAILURE(generations(10, few, fewTimes));
    start();
    // With the three pairs just made: 400 data objects and 50 pairs.
    ASSERT_NO_FATAL_FAILURE(addObjects(6, 400, 47));
    ASSERT_NO_FATAL_FAILURE(generations(500, many, manyTimes));

    for (std::size_t i = 0; i < few.size(); ++i) {
        EXPECT_EQ(few[i], few[0]);
        EXPECT_EQ(many[i], few[0]);
    }
    std::string functions;
    for (const std::string &function : few[0])
        functions += " " + function;
    std::printf("remote calls of a 2048-bit generation: %zu:%s\n", few[0].size(), functions.c_str());
    for (const auto &row : {std::make_pair("10", &fewTimes), std::make_pair("500", &manyTimes)}) {
        std::sort(row.second->begin(), row.second->end());
        std::printf("%s objects: %.1f %.1f %.1f ms\n", row.first, (*row.second)[0], (*row.second)[1], (*row.second)[2]);
    }
}

} // namespace
