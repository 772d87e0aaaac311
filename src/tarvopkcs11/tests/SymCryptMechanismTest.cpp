#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "SymCryptTestSupport.h"

using namespace p11test;
using pkcs11::mechanism::SymCryptMechanism;

namespace
{

struct Vector {
    std::string name;
    CK_MECHANISM_TYPE type;
    Octets key;
    std::string parameterText;
    Octets plain;
    Octets cipher;
};

Octets hexOrEmpty(const std::string &text)
{
    return text == "-" ? Octets() : octetsFromHex(text);
}

std::vector<Octets> split(const std::string &text, char separator)
{
    std::vector<Octets> parts;
    std::stringstream stream(text);
    std::string part;
    while (std::getline(stream, part, separator))
        parts.push_back(Octets(part.begin(), part.end()));
    return parts;
}

// "-", "iv:HEX", "rc2ecb:BITS", "rc2cbc:BITS:IV".
Octets parameterBytes(const std::string &text)
{
    if (text == "-")
        return {};
    const std::vector<Octets> parts = split(text, ':');
    const std::string kind(parts[0].begin(), parts[0].end());
    const std::string second(parts[1].begin(), parts[1].end());
    if (kind == "iv")
        return octetsFromHex(second);
    if (kind == "rc2ecb")
        return rc2Parameter(std::stoul(second));
    return rc2CbcParameter(std::stoul(second), octetsFromHex(std::string(parts[2].begin(), parts[2].end())));
}

std::vector<Vector> loadVectors()
{
    std::ifstream file(TARVOPKCS11_SYMMETRIC_DATA "/vectors.txt");
    std::vector<Vector> vectors;
    std::string line;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream fields(line);
        std::string name, key, parameter, plain, cipher;
        fields >> name >> key >> parameter >> plain >> cipher;
        vectors.push_back(
            {name, symmetricTypeNamed(name), octetsFromHex(key), parameter, hexOrEmpty(plain), hexOrEmpty(cipher)});
    }
    return vectors;
}

// Runs a whole operation: the input in parts of the given lengths (the last
// part takes the rest), each output sized by the mechanism's own answers.
Octets run(SymCryptMechanism &mechanism, const Vector &vector, const Octets &input,
           const std::vector<std::size_t> &parts)
{
    MechanismRecord record(vector.type, parameterBytes(vector.parameterText));
    auto key = keyObject(vector.key);
    mechanism.symCryptInit(record.get(), key);
    const CK_ULONG announced = mechanism.getOutputLength(input.size());
    Octets output;
    std::size_t offset = 0;
    for (std::size_t i = 0; offset < input.size() || i == 0; ++i) {
        const std::size_t length = i < parts.size() ? std::min(parts[i], input.size() - offset) : input.size() - offset;
        Octets out(mechanism.getUpdateOutputLength(length) + 1, 0xEE);
        CK_ULONG outLength = out.size() - 1;
        mechanism.symCryptUpdate(const_cast<CK_BYTE *>(input.data()) + offset, length, out.data(), &outLength);
        EXPECT_LE(outLength, mechanism.getUpdateOutputLength(length) + length);
        EXPECT_EQ(out.back(), 0xEE);
        output.insert(output.end(), out.begin(), out.begin() + outLength);
        offset += length;
    }
    Octets tail(mechanism.getFinalOutputLength());
    CK_ULONG tailLength = tail.size();
    mechanism.symCryptFinal(tail.data(), &tailLength);
    output.insert(output.end(), tail.begin(), tail.begin() + tailLength);
    EXPECT_LE(output.size(), announced);
    return output;
}

std::string label(const Vector &vector)
{
    return vector.name + " key " + std::to_string(vector.key.size()) + " " + vector.parameterText + " data " +
           std::to_string(vector.plain.size());
}

} // namespace

TEST(SymCryptMechanism, VectorsInOnePartBothWays)
{
    const auto vectors = loadVectors();
    ASSERT_EQ(vectors.size(), 32u);
    for (const Vector &vector : vectors) {
        SCOPED_TRACE(label(vector));
        auto encrypt = symMechanism(vector.type, false);
        auto decrypt = symMechanism(vector.type, true);
        EXPECT_EQ(run(*encrypt, vector, vector.plain, {}), vector.cipher);
        EXPECT_EQ(run(*decrypt, vector, vector.cipher, {}), vector.plain);
    }
}

TEST(SymCryptMechanism, VectorsInUnevenParts)
{
    for (const Vector &vector : loadVectors()) {
        SCOPED_TRACE(label(vector));
        auto encrypt = symMechanism(vector.type, false);
        auto decrypt = symMechanism(vector.type, true);
        // Parts of whole blocks where the block rule holds, of any length
        // where it does not.
        const std::size_t unit = vector.type == CKM_RC4 ? 1 : (vector.name.rfind("AES", 0) == 0 ? 16 : 8);
        const bool anyPlain =
            vector.type == CKM_RC4 || vector.type == CKM_DES_CBC_PAD || vector.type == CKM_AES_CBC_PAD;
        const std::size_t plainUnit = anyPlain ? 1 : unit;
        const std::size_t cipherUnit = vector.type == CKM_RC4 ? 1 : unit;
        EXPECT_EQ(run(*encrypt, vector, vector.plain, {plainUnit * 3, 0, plainUnit, plainUnit * 2}), vector.cipher);
        EXPECT_EQ(run(*decrypt, vector, vector.cipher, {cipherUnit, cipherUnit * 3, 0, cipherUnit}), vector.plain);
        // The same objects serve a second operation from the start.
        EXPECT_EQ(run(*encrypt, vector, vector.plain, {}), vector.cipher);
    }
}

TEST(SymCryptMechanism, MapAndInformationComeFromTheOneTable)
{
    const auto map = SymCryptMechanism::getMechanismMap();
    EXPECT_EQ(map.size(), 13u);
    EXPECT_EQ(map, pkcs11::mechanism::tables::symmetricCipher.getMechanismMap());
    EXPECT_EQ(map.at(CKM_DES_CBC_PAD), "DES/CBC");
    EXPECT_EQ(map.at(CKM_RC4), "ARC4");
    CK_MECHANISM_INFO info{};
    SymCryptMechanism::lookupMechanismInfo(info, CKF_DECRYPT, CKM_RC5_CBC);
    EXPECT_EQ(info.flags, CK_FLAGS(CKF_DECRYPT));
    EXPECT_EQ(info.ulMinKeySize, 1u);
    EXPECT_EQ(info.ulMaxKeySize, 255u);
}

TEST(SymCryptMechanism, OutputLengths)
{
    const Octets key16(16, 0x11), iv16(16, 0x22);
    struct Case {
        CK_MECHANISM_TYPE type;
        bool decrypt;
        Octets key;
        Octets parameter;
        CK_ULONG input;
        CK_ULONG update;
        CK_ULONG final;
    };
    const Case cases[] = {
        {CKM_AES_CBC_PAD, false, key16, iv16, 5, 0, 16},
        {CKM_AES_CBC_PAD, false, key16, iv16, 37, 32, 16},
        {CKM_AES_CBC_PAD, true, key16, iv16, 48, 48, 16},
        {CKM_AES_CBC, false, key16, iv16, 32, 32, 0},
        {CKM_AES_ECB, true, key16, {}, 32, 32, 0},
        {CKM_RC4, false, key16, {}, 7, 7, 0},
        {CKM_DES_CBC_PAD, false, Octets(8, 1), Octets(8, 2), 9, 8, 8},
        {CKM_AES_CBC, false, key16, iv16, CK_ULONG(5) << 30, CK_ULONG(5) << 30, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + (c.decrypt ? " decrypt" : " encrypt") + " " + std::to_string(c.input));
        auto mechanism = symMechanism(c.type, c.decrypt);
        EXPECT_EQ(mechanism->getOutputLength(c.input), 0u);
        EXPECT_EQ(mechanism->getFinalOutputLength(), 0u);
        MechanismRecord record(c.type, c.parameter);
        mechanism->symCryptInit(record.get(), keyObject(c.key));
        EXPECT_EQ(mechanism->getUpdateOutputLength(c.input), c.update);
        EXPECT_EQ(mechanism->getFinalOutputLength(), c.final);
        EXPECT_EQ(mechanism->getOutputLength(c.input), c.update + c.final);
    }
}

TEST(SymCryptMechanism, PaddedEncryptionOfFiveBytesGivesOneBlock)
{
    auto mechanism = symMechanism(CKM_AES_CBC_PAD, false);
    MechanismRecord record(CKM_AES_CBC_PAD, Octets(16, 0));
    mechanism->symCryptInit(record.get(), keyObject(Octets(16, 1)));
    Octets in(5, 'x'), out(16);
    CK_ULONG length = out.size();
    mechanism->symCryptUpdate(in.data(), in.size(), out.data(), &length);
    EXPECT_EQ(length, 0u);
    length = out.size();
    mechanism->symCryptFinal(out.data(), &length);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(mechanism->getOutputLength(1), 0u);
}

namespace
{

struct InitFailure {
    const char *what;
    CK_MECHANISM_TYPE rowType;
    CK_MECHANISM_TYPE recordType;
    Octets parameter;
    Octets key;
    CK_OBJECT_CLASS keyClass;
    CK_RV expected;
};

} // namespace

TEST(SymCryptMechanism, InitialisationFailures)
{
    const Octets des(8, 0x13), aes(16, 0x14);
    const InitFailure cases[] = {
        {"type of another row", CKM_AES_CBC, CKM_AES_ECB, {}, aes, CKO_SECRET_KEY, CKR_MECHANISM_INVALID},
        {"key without value", CKM_AES_ECB, CKM_AES_ECB, {}, {}, CKO_SECRET_KEY, CKR_KEY_SIZE_RANGE},
        {"private key", CKM_AES_ECB, CKM_AES_ECB, {}, aes, CKO_PRIVATE_KEY, CKR_KEY_TYPE_INCONSISTENT},
        {"RC2-CBC parameter of the 4-byte layout", CKM_RC2_CBC, CKM_RC2_CBC, Octets(12, 0), aes, CKO_SECRET_KEY,
         CKR_ARGUMENTS_BAD},
        {"RC2-CBC without parameter", CKM_RC2_CBC, CKM_RC2_CBC, {}, aes, CKO_SECRET_KEY, CKR_ARGUMENTS_BAD},
        {"DES-CBC IV of 16 bytes", CKM_DES_CBC, CKM_DES_CBC, Octets(16, 0), des, CKO_SECRET_KEY, CKR_FUNCTION_FAILED},
        {"AES-CBC without IV", CKM_AES_CBC, CKM_AES_CBC, {}, aes, CKO_SECRET_KEY, CKR_FUNCTION_FAILED},
        {"AES key of 15 bytes", CKM_AES_ECB, CKM_AES_ECB, {}, Octets(15, 1), CKO_SECRET_KEY, CKR_FUNCTION_FAILED},
        {"DES3 key of 16 bytes", CKM_DES3_ECB, CKM_DES3_ECB, {}, aes, CKO_SECRET_KEY, CKR_FUNCTION_FAILED},
        {"DES key of 7 bytes", CKM_DES_ECB, CKM_DES_ECB, {}, Octets(7, 1), CKO_SECRET_KEY, CKR_FUNCTION_FAILED},
        {"RC5 key of 256 bytes", CKM_RC5_ECB, CKM_RC5_ECB, {}, Octets(256, 1), CKO_SECRET_KEY, CKR_FUNCTION_FAILED},
        {"RC2 effective bits 1025", CKM_RC2_ECB, CKM_RC2_ECB, rc2Parameter(1025), aes, CKO_SECRET_KEY,
         CKR_FUNCTION_FAILED},
        {"RC2 effective bits 2^32", CKM_RC2_CBC, CKM_RC2_CBC, rc2CbcParameter(CK_ULONG(1) << 32, Octets(8, 0)), aes,
         CKO_SECRET_KEY, CKR_FUNCTION_FAILED},
    };
    for (const InitFailure &c : cases) {
        SCOPED_TRACE(c.what);
        auto mechanism = symMechanism(c.rowType, false);
        MechanismRecord record(c.recordType, c.parameter);
        auto key = keyObject(c.key, c.keyClass);
        EXPECT_EQ(rvOf([&] { mechanism->symCryptInit(record.get(), key); }), c.expected);
        CK_BYTE out[16];
        CK_ULONG length = sizeof(out);
        EXPECT_EQ(rvOf([&] { mechanism->symCryptUpdate(out, 0, out, &length); }), CKR_OPERATION_NOT_INITIALIZED);
        EXPECT_EQ(mechanism->getOutputLength(16), 0u);
    }
}

TEST(SymCryptMechanism, MalformedRecordsAndMissingOperation)
{
    auto mechanism = symMechanism(CKM_AES_CBC, true);
    auto key = keyObject(Octets(16, 1));
    EXPECT_EQ(rvOf([&] { mechanism->symCryptInit(nullptr, key); }), CKR_ARGUMENTS_BAD);
    CK_BYTE iv[16] = {};
    CK_MECHANISM pointerOnly{CKM_AES_CBC, iv, 0};
    EXPECT_EQ(rvOf([&] { mechanism->symCryptInit(&pointerOnly, key); }), CKR_MECHANISM_PARAM_INVALID);
    CK_MECHANISM lengthOnly{CKM_AES_CBC, nullptr, 16};
    EXPECT_EQ(rvOf([&] { mechanism->symCryptInit(&lengthOnly, key); }), CKR_MECHANISM_PARAM_INVALID);
    CK_BYTE out[16];
    CK_ULONG length = sizeof(out);
    EXPECT_EQ(rvOf([&] { mechanism->symCryptUpdate(out, 16, out, &length); }), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(rvOf([&] { mechanism->symCryptFinal(out, &length); }), CKR_OPERATION_NOT_INITIALIZED);
}

TEST(SymCryptMechanism, RunFailuresEndTheOperation)
{
    struct Case {
        const char *what;
        CK_MECHANISM_TYPE type;
        bool decrypt;
        Octets key;
        Octets parameter;
        Octets input;
        CK_RV updateResult;
        CK_RV finalResult;
    };
    const Octets des(8, 0x21), aes(16, 0x22);
    // DES-CBC-PAD over 16 bytes whose last plain byte is 0x00: not a padding.
    Octets badPadding;
    {
        auto encrypt = symMechanism(CKM_DES_CBC, false);
        MechanismRecord record(CKM_DES_CBC, Octets(8, 0));
        encrypt->symCryptInit(record.get(), keyObject(des));
        Octets plain(16, 0x00);
        badPadding.resize(16);
        CK_ULONG length = 16;
        encrypt->symCryptUpdate(plain.data(), 16, badPadding.data(), &length);
    }
    const Case cases[] = {
        {"AES-CBC encryption of 17 bytes", CKM_AES_CBC, false, aes, Octets(16, 0), Octets(17, 1), CKR_DATA_LEN_RANGE,
         CKR_OPERATION_NOT_INITIALIZED},
        {"DES-CBC-PAD decryption of 12 bytes", CKM_DES_CBC_PAD, true, des, Octets(8, 0), Octets(12, 1),
         CKR_DATA_LEN_RANGE, CKR_OPERATION_NOT_INITIALIZED},
        {"DES-CBC-PAD decryption with a wrong last byte", CKM_DES_CBC_PAD, true, des, Octets(8, 0), badPadding, CKR_OK,
         CKR_FUNCTION_FAILED},
        {"AES-CBC-PAD decryption of nothing", CKM_AES_CBC_PAD, true, aes, Octets(16, 0), Octets(), CKR_OK,
         CKR_FUNCTION_FAILED},
        {"RC5-ECB decryption of 7 bytes",
         CKM_RC5_ECB,
         true,
         aes,
         {},
         Octets(7, 1),
         CKR_DATA_LEN_RANGE,
         CKR_OPERATION_NOT_INITIALIZED},
        {"RC4 takes any length", CKM_RC4, false, aes, {}, Octets(7, 1), CKR_OK, CKR_OK},
        {"padded encryption takes any length", CKM_AES_CBC_PAD, false, aes, Octets(16, 0), Octets(7, 1), CKR_OK,
         CKR_OK},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto mechanism = symMechanism(c.type, c.decrypt);
        MechanismRecord record(c.type, c.parameter);
        mechanism->symCryptInit(record.get(), keyObject(c.key));
        Octets in = c.input, out(64);
        CK_ULONG length = out.size();
        EXPECT_EQ(rvOf([&] { mechanism->symCryptUpdate(in.data(), in.size(), out.data(), &length); }), c.updateResult);
        length = out.size();
        EXPECT_EQ(rvOf([&] { mechanism->symCryptFinal(out.data(), &length); }), c.finalResult);
        // Whatever the outcome, the object is idle now.
        EXPECT_EQ(rvOf([&] { mechanism->symCryptFinal(out.data(), &length); }), CKR_OPERATION_NOT_INITIALIZED);
    }
}

TEST(SymCryptMechanism, OutputBeyondTheCallersRoomIsNeverWritten)
{
    const Octets key(16, 0x33), iv(16, 0x44);
    // Update: 32 bytes of output into room for 31.
    {
        auto mechanism = symMechanism(CKM_AES_CBC, false);
        MechanismRecord record(CKM_AES_CBC, iv);
        mechanism->symCryptInit(record.get(), keyObject(key));
        Octets in(32, 1), out(40, 0xEE);
        CK_ULONG length = 31;
        EXPECT_EQ(rvOf([&] { mechanism->symCryptUpdate(in.data(), in.size(), out.data(), &length); }),
                  CKR_FUNCTION_FAILED);
        EXPECT_EQ(out, Octets(40, 0xEE));
        EXPECT_EQ(length, 31u);
        EXPECT_EQ(mechanism->getOutputLength(0), 0u);
    }
    // Final: a padding block into room for 15, and into no buffer at all.
    for (bool withBuffer : {true, false}) {
        auto mechanism = symMechanism(CKM_AES_CBC_PAD, false);
        MechanismRecord record(CKM_AES_CBC_PAD, iv);
        mechanism->symCryptInit(record.get(), keyObject(key));
        Octets out(40, 0xEE);
        CK_ULONG length = withBuffer ? 15 : 40;
        EXPECT_EQ(rvOf([&] { mechanism->symCryptFinal(withBuffer ? out.data() : nullptr, &length); }),
                  CKR_FUNCTION_FAILED);
        EXPECT_EQ(out, Octets(40, 0xEE));
        EXPECT_EQ(mechanism->getOutputLength(0), 0u);
    }
    // Null output-length pointers and a null input with a length.
    {
        auto mechanism = symMechanism(CKM_RC4, false);
        MechanismRecord record(CKM_RC4, {});
        mechanism->symCryptInit(record.get(), keyObject(key));
        CK_BYTE out[8];
        CK_ULONG length = sizeof(out);
        EXPECT_EQ(rvOf([&] { mechanism->symCryptUpdate(out, 8, out, nullptr); }), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(rvOf([&] { mechanism->symCryptUpdate(nullptr, 8, out, &length); }), CKR_ARGUMENTS_BAD);
        EXPECT_EQ(rvOf([&] { mechanism->symCryptFinal(out, nullptr); }), CKR_ARGUMENTS_BAD);
    }
}

TEST(SymCryptMechanism, FreshCopyIsAnIdleTwinAndIndependent)
{
    auto original = symMechanism(CKM_DES3_CBC, true);
    MechanismRecord record(CKM_DES3_CBC, Octets(8, 5));
    original->symCryptInit(record.get(), keyObject(Octets(24, 0x55)));
    auto copy = std::dynamic_pointer_cast<SymCryptMechanism>(original->freshCopy());
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->getType(), CKM_DES3_CBC);
    EXPECT_EQ(copy->getAlgorithm(), "DES3/CBC");
    EXPECT_EQ(copy->getMechanismInfo().flags, CK_FLAGS(CKF_DECRYPT));
    EXPECT_EQ(copy->getMechanismInfo().ulMinKeySize, 24u);
    EXPECT_TRUE(copy->isDecrypting());
    EXPECT_EQ(copy->getOutputLength(8), 0u);
    CK_BYTE out[8];
    CK_ULONG length = sizeof(out);
    EXPECT_EQ(rvOf([&] { copy->symCryptFinal(out, &length); }), CKR_OPERATION_NOT_INITIALIZED);
    // The original's operation is untouched.
    EXPECT_EQ(original->getOutputLength(8), 8u);
    original->reset();
    EXPECT_EQ(original->getOutputLength(8), 0u);
}

TEST(SymCryptMechanism, OtherOperationsAreNotServed)
{
    auto mechanism = symMechanism(CKM_AES_ECB, false);
    std::shared_ptr<pkcs11::P11Object> key = keyObject(Octets(16, 1));
    CK_MECHANISM record{CKM_AES_ECB, nullptr, 0};
    CK_BYTE buffer[16] = {};
    CK_ULONG length = sizeof(buffer);
    const std::vector<std::function<void()>> calls = {
        [&] { mechanism->hashInit(&record); },
        [&] { mechanism->hashUpdate(buffer, 1); },
        [&] { mechanism->hashFinal(buffer, &length); },
        [&] { mechanism->signInit(&record, key, nullptr); },
        [&] { mechanism->signUpdate(buffer, 1); },
        [&] { mechanism->signFinal(buffer, &length); },
        [&] { mechanism->signRecoverInit(&record, key, nullptr); },
        [&] { mechanism->signRecover(buffer, 1, buffer, &length); },
        [&] { mechanism->verifyInit(&record, key, nullptr); },
        [&] { mechanism->verifyUpdate(buffer, 1); },
        [&] { mechanism->verifyFinal(buffer, 1); },
        [&] { mechanism->verifyRecoverInit(&record, key, nullptr); },
        [&] { mechanism->verifyRecover(buffer, 1, buffer, &length); },
        [&] { mechanism->keyPairGenInit(&record, nullptr); },
        [&] { mechanism->keyPairGen(nullptr, 0, nullptr, 0, &length, &length); },
        [&] { mechanism->secKeyGenInit(&record, nullptr); },
        [&] { mechanism->secKeyGen(nullptr, 0); },
    };
    for (const auto &call : calls)
        EXPECT_EQ(rvOf(call), CKR_MECHANISM_INVALID);
    // The encryption entry points reach the cipher, whatever the token.
    mechanism->encryptInit(&record, key, nullptr);
    length = sizeof(buffer);
    mechanism->encryptUpdate(buffer, 16, buffer, &length);
    EXPECT_EQ(length, 16u);
    mechanism->encryptFinal(buffer, &length);
    EXPECT_EQ(length, 0u);
}
