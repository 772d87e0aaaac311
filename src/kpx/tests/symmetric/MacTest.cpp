// HMAC over every digest (RFC 2202 and RFC 4231 inputs, values from Python
// and OpenSSL) and the DMAC family (values from pycryptodome, agreement with
// Crypto++'s DMAC where its subkeys are sound): lengths, key rules, restart.
#define CRYPTOPP_ENABLE_NAMESPACE_WEAK 1

#include <memory>

#include <cryptopp/cryptlib.h>
#include <cryptopp/des.h>
#include <cryptopp/dmac.h>
#include <cryptopp/rc2.h>
#include <cryptopp/rc5.h>
#include <cryptopp/simple.h>
#include <gtest/gtest.h>

#include "SymmetricTestSupport.h"
#include "cryptoapi/Exceptions.h"
#include "cryptoapi/KeySpecs.h"
#include "cryptoapi/Mac.h"
#include "cryptoapi/ParameterSpecs.h"
#include "provider/KPXDmac.h"

using namespace cryptoapi;
using namespace symtest;

namespace
{

Bytes macOf(const std::string &name, const Bytes &key, const Bytes &data, const AlgorithmParameterSpec *spec = nullptr)
{
    std::unique_ptr<Mac> mac(Mac::getInstance(name));
    SecretKeySpec k(key.data(), static_cast<unsigned int>(key.size()), "K");
    mac->init(&k, spec);
    unsigned int length = 0;
    return take(mac->doFinal(length, data.data(), static_cast<unsigned int>(data.size())), length);
}

TEST(Mac, HmacKnownAnswers)
{
    const auto rows = readRows(SYMMETRIC_TEST_DATA "/hmac_kat.txt");
    ASSERT_GE(rows.size(), 50u);
    for (const auto &row : rows) {
        SCOPED_TRACE(row[0] + " " + row[1]);
        EXPECT_EQ(toHex(macOf(row[0], hex(row[1]), hex(row[2]))), row[3]);
    }
}

TEST(Mac, DmacKnownAnswers)
{
    const auto rows = readRows(SYMMETRIC_TEST_DATA "/dmac_kat.txt");
    ASSERT_GE(rows.size(), 40u);
    for (const auto &row : rows) {
        SCOPED_TRACE(row[0] + " " + row[1] + " " + row[2]);
        EXPECT_EQ(toHex(macOf(row[0], hex(row[1]), hex(row[2]))), row[3]);
    }
}

// Where the subkey fits in one block the project's DMAC is Crypto++'s.
template <class BC> void expectCryptoppDmac(const Bytes &key)
{
    for (std::size_t length : {0, 1, 7, 8, 9, 16, 33}) {
        SCOPED_TRACE(std::string(BC::StaticAlgorithmName()) + " " + std::to_string(key.size()) + "/" +
                     std::to_string(length));
        const Bytes data(length, 0x5c);
        Bytes ours(8), theirs(8);
        symmetric::Dmac<BC> own;
        own.SetKey(key.data(), key.size());
        own.CalculateDigest(ours.data(), data.data(), data.size());
        CryptoPP::DMAC<BC> library;
        library.SetKey(key.data(), key.size());
        library.CalculateDigest(theirs.data(), data.data(), data.size());
        EXPECT_EQ(toHex(ours), toHex(theirs));
    }
}

TEST(Mac, DmacAgreesWithCryptoppOverOneBlockSubkeys)
{
    expectCryptoppDmac<CryptoPP::DES>(hex("0123456789abcdef"));
    expectCryptoppDmac<CryptoPP::RC2>(hex("88bca90e90875a7f0f79c384627bafb2"));
    expectCryptoppDmac<CryptoPP::RC2>(hex("88"));
    expectCryptoppDmac<CryptoPP::RC5>(hex("000102030405060708090a0b0c0d0e0f"));
    expectCryptoppDmac<CryptoPP::RC5>(Bytes());
}

TEST(Mac, DmacRestartAndTruncation)
{
    const Bytes key = hex("0123456789abcdef23456789abcdef01456789abcdef0123"), data(13, 0x42);
    symmetric::Dmac<CryptoPP::DES_EDE3> mac;
    mac.SetKey(key.data(), key.size());
    Bytes full(8), again(8), shortTag(4);
    mac.CalculateDigest(full.data(), data.data(), data.size());
    // Restart drops the message begun.
    mac.Update(data.data(), 5);
    mac.Restart();
    mac.CalculateDigest(again.data(), data.data(), data.size());
    EXPECT_EQ(toHex(again), toHex(full));
    // A truncated tag writes only its own length.
    mac.Update(data.data(), data.size());
    mac.TruncatedFinal(shortTag.data(), shortTag.size());
    EXPECT_EQ(toHex(shortTag), toHex(full).substr(0, 8));
    EXPECT_EQ(toHex(macOf("MAC-DES3", key, data)), toHex(full));
}

TEST(Mac, Lengths)
{
    const std::pair<const char *, unsigned int> lengths[] = {
        {"MAC-DES", 8},         {"MAC-DES2", 8},        {"MAC-DES3", 8},        {"MAC-RC2", 8},
        {"MAC-RC5", 8},         {"HMAC-SHA1", 20},      {"HMAC-SHA256", 32},    {"HMAC-SHA384", 48},
        {"HMAC-SHA512", 64},    {"HMAC-SHA224", 28},    {"HMAC-RIPEMD128", 16}, {"HMAC-RIPEMD160", 20},
        {"HMAC-RIPEMD256", 32}, {"HMAC-RIPEMD320", 40}, {"HMAC-MD2", 16},       {"HMAC-MD4", 16},
        {"HMAC-MD5", 16},
    };
    const Bytes key16(16, 0x33);
    for (const auto &entry : lengths) {
        SCOPED_TRACE(entry.first);
        std::unique_ptr<Mac> mac(Mac::getInstance(entry.first));
        EXPECT_EQ(mac->getMacLength(), entry.second);
        const Bytes key = std::string(entry.first) == "MAC-DES"    ? Bytes(8, 0x33)
                          : std::string(entry.first) == "MAC-DES3" ? Bytes(24, 0x33)
                                                                   : key16;
        SecretKeySpec k(key.data(), static_cast<unsigned int>(key.size()), "K");
        mac->init(&k);
        EXPECT_EQ(mac->getMacLength(), entry.second);
        unsigned int length = 0;
        EXPECT_EQ(take(mac->doFinal(length, key16.data(), 16), length).size(), entry.second);
    }
}

TEST(Mac, DmacKeyLengthsAreTheCiphers)
{
    EXPECT_THROW(macOf("MAC-DES", Bytes(16, 1), Bytes(3, 1)), CryptoPP::InvalidKeyLength);
    EXPECT_THROW(macOf("MAC-DES2", Bytes(24, 1), Bytes(3, 1)), CryptoPP::InvalidKeyLength);
    EXPECT_THROW(macOf("MAC-DES3", Bytes(16, 1), Bytes(3, 1)), CryptoPP::InvalidKeyLength);
    EXPECT_THROW(macOf("MAC-RC2", Bytes(), Bytes(3, 1)), CryptoPP::InvalidKeyLength);
    EXPECT_EQ(macOf("MAC-DES2", Bytes(16, 1), Bytes(3, 1)).size(), 8u);
    EXPECT_EQ(macOf("MAC-RC5", Bytes(), Bytes(3, 1)).size(), 8u);
    EXPECT_EQ(macOf("MAC-RC2", Bytes(128, 1), Bytes(3, 1)).size(), 8u);
    // Different keys, different tags.
    EXPECT_NE(toHex(macOf("MAC-DES", hex("0123456789abcdef"), Bytes(20, 7))),
              toHex(macOf("MAC-DES", hex("fedcba9876543210"), Bytes(20, 7))));
}

TEST(Mac, FailedInitKeepsTheKey)
{
    std::unique_ptr<Mac> mac(Mac::getInstance("MAC-DES"));
    const Bytes key = hex("0123456789abcdef"), wrong(16, 1), data(11, 5);
    SecretKeySpec good(key.data(), 8, "DES"), bad(wrong.data(), 16, "DES");
    mac->init(&good);
    EXPECT_THROW(mac->init(&bad), CryptoPP::InvalidKeyLength);
    unsigned int length = 0;
    EXPECT_EQ(toHex(take(mac->doFinal(length, data.data(), 11), length)), toHex(macOf("MAC-DES", key, data)));
}

TEST(Mac, InitChecks)
{
    std::unique_ptr<Mac> mac(Mac::getInstance("HMAC-SHA256"));
    EXPECT_EQ(thrown<InvalidKeyException>([&] { mac->init(nullptr); }), "key is null");
    const Bytes key(16, 1);
    SecretKeySpec k(key.data(), 16, "HMAC");
    RC2ParameterSpec rc2(40);
    EXPECT_EQ(thrown<InvalidAlgorithmParameterException>([&] { mac->init(&k, &rc2); }), "unknown parameter type.");
    // An IV spec object has no effect whatever it holds.
    IVParameterSpec iv(key.data(), 16);
    for (const char *name : {"HMAC-SHA256", "MAC-DES2"})
        EXPECT_EQ(toHex(macOf(name, key, Bytes(9, 2), &iv)), toHex(macOf(name, key, Bytes(9, 2)))) << name;
}

TEST(Mac, MessagesRestartUnderTheSameKey)
{
    for (const char *name : {"HMAC-SHA1", "MAC-DES3"}) {
        SCOPED_TRACE(name);
        const Bytes key(24, 0x21), data = hex("0102030405");
        std::unique_ptr<Mac> mac(Mac::getInstance(name));
        SecretKeySpec k(key.data(), 24, "K");
        mac->init(&k);
        unsigned int length = 0;
        EXPECT_EQ(toHex(take(mac->doFinal(length, data.data(), 5), length)), toHex(macOf(name, key, data)));
        EXPECT_EQ(toHex(take(mac->doFinal(length), length)), toHex(macOf(name, key, Bytes())));
        // Bytes one at a time give the same tag as the array.
        for (unsigned char b : data)
            mac->update(b);
        EXPECT_EQ(toHex(take(mac->doFinal(length), length)), toHex(macOf(name, key, data)));
        mac->update(data.data(), 5);
        mac->reset();
        EXPECT_EQ(toHex(take(mac->doFinal(length), length)), toHex(macOf(name, key, Bytes())));
    }
}

} // namespace
