#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandTestSupport.h"
#include "HalcyteTestSupport.h"
#include "card/CardException.h"
#include "card/tarvo/halcyte/impl/RsaEngines.h"

namespace
{

using namespace halcyte_test;
using card::crypto::ICipher;
using card::crypto::ISignature;
using card::service::KeyRef;
using card::tarvo::halcyte::impl::RsaCipherEngine;
using card::tarvo::halcyte::impl::RsaSignatureEngine;
using card::testing::Kind;
using card::testing::raisedBy;
using card::testing::ScriptedChannel;

KeyRef key(std::uint16_t number, bool global)
{
    KeyRef ref;
    ref.keyNumber = number;
    ref.global = global ? 1 : 0;
    ref.keySize = 1024;
    ref.fileId = hex("0F01");
    return ref;
}

const std::string digestInfo = "3021300906052B0E03021A05000414"
                               "00112233445566778899AABBCCDDEEFF00112233";

TEST(HalcyteRsaEngines, SignSetsTheEnvironmentThenAuthenticatesEveryTime)
{
    const auto card = quietCard("Halcyte33");
    RsaSignatureEngine engine(card.get());
    ScriptedChannel channel;
    engine.init(channel, key(1, false), ISignature::SIGN_MODE);
    for (int i = 0; i < 2; ++i)
        channel
            .expect("002241A409"
                    "89022313"
                    "8403800100",
                    "9000")
            .expect("0088000023" + digestInfo + "00", "5157"
                                                      "9000");
    EXPECT_EQ(engine.sign(channel, hex(digestInfo)).toHex(), "5157");
    EXPECT_EQ(engine.sign(channel, hex(digestInfo)).toHex(), "5157");
    EXPECT_TRUE(channel.finished());
}

TEST(HalcyteRsaEngines, DecipherSetsTheEnvironmentThenTheCardDeciphers)
{
    // Key 0x83 of global scope: the number loses its top bit.
    const auto card = quietCard("Halcyte30");
    RsaCipherEngine engine(card.get());
    ScriptedChannel channel;
    engine.init(channel, key(0x83, true), ICipher::DECIPHER_MODE);
    channel
        .expect("002241B809"
                "89021130"
                "8403000300",
                "9000")
        .expect("002A80860581A1A2A3A400", "0002FF00CAFE9000");
    EXPECT_EQ(engine.decipher(channel, hex("A1A2A3A4")).toHex(), "0002FF00CAFE");
    EXPECT_TRUE(channel.finished());
}

TEST(HalcyteRsaEngines, RefusedEnvironmentStopsBeforeTheOperation)
{
    const auto card = quietCard("Halcyte32");
    RsaCipherEngine cipher(card.get());
    RsaSignatureEngine signature(card.get());
    ScriptedChannel channel;
    cipher.init(channel, key(2, false), ICipher::DECIPHER_MODE);
    signature.init(channel, key(2, false), ISignature::SIGN_MODE);
    channel
        .expect("002241B809"
                "89021130"
                "8403800200",
                "6A88")
        .expect("002241A409"
                "89022313"
                "8403800200",
                "6A88");
    for (const auto &raised : {raisedBy([&] { cipher.decipher(channel, hex("A1")); }),
                               raisedBy([&] { signature.sign(channel, hex("A1")); })}) {
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->command, "ManageSecurityEnvironment");
        EXPECT_EQ(raised->statusWord, 0x6A88);
    }
    EXPECT_TRUE(channel.finished());
}

TEST(HalcyteRsaEngines, Refusals)
{
    const auto card = quietCard("Halcyte33");
    ScriptedChannel channel;
    RsaCipherEngine cipher(card.get());
    RsaSignatureEngine signature(card.get());
    struct Refusal {
        const char *name;
        std::function<void()> call;
        Kind kind;
        const char *text;
    };
    const std::vector<Refusal> refusals = {
        {"decipher before init", [&] { cipher.decipher(channel, hex("A1")); }, Kind::invalidData,
         "RsaCipherEngine must be initialized"},
        {"sign before init", [&] { signature.sign(channel, hex("A1")); }, Kind::invalidData,
         "RsaSignatureEngine must be initialized"},
        {"cipher init to encipher", [&] { cipher.init(channel, key(1, false), ICipher::ENCIPHER_MODE); }, Kind::card,
         "rsa encipher not supported"},
        {"encipher", [&] { cipher.encipher(channel, hex("A1")); }, Kind::card, "rsa encipher not supported"},
        {"signature init to verify", [&] { signature.init(channel, key(1, false), ISignature::VERIFY_MODE); },
         Kind::card, "rsa verify not supported"},
        {"verify", [&] { signature.verify(channel, hex("A1")); }, Kind::card, "rsa verify not supported"},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.name);
        bool notSupported = false;
        try {
            r.call();
        } catch (const card::OperationNotSupportedException &) {
            notSupported = true;
        } catch (...) {
        }
        EXPECT_EQ(notSupported, r.kind == Kind::card);
        const auto raised = raisedBy(r.call);
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->kind, r.kind);
        EXPECT_EQ(raised->errorText, r.text);
    }
    // Nothing reached the card.
    EXPECT_TRUE(channel.sent().empty());
    EXPECT_EQ(cipher.getAlgorithm(), "1.2.840.113549.1.1.1");
    EXPECT_EQ(signature.getAlgorithm(), "1.2.840.113549.1.1.1");
}

TEST(HalcyteRsaEngines, RefusedInitKeepsTheEarlierKey)
{
    const auto card = quietCard("Halcyte31");
    ScriptedChannel channel;
    RsaSignatureEngine signature(card.get());
    RsaCipherEngine cipher(card.get());
    signature.init(channel, key(3, false), ISignature::SIGN_MODE);
    cipher.init(channel, key(4, true), ICipher::DECIPHER_MODE);
    EXPECT_THROW(signature.init(channel, key(5, true), ISignature::VERIFY_MODE), card::OperationNotSupportedException);
    EXPECT_THROW(cipher.init(channel, key(6, false), ICipher::ENCIPHER_MODE), card::OperationNotSupportedException);
    channel
        .expect("002241A409"
                "89022313"
                "8403800300",
                "9000")
        .expect("0088000001A100", "5A9000");
    channel
        .expect("002241B809"
                "89021130"
                "8403000400",
                "9000")
        .expect("002A80860281A100", "5B9000");
    EXPECT_EQ(signature.sign(channel, hex("A1")).toHex(), "5A");
    EXPECT_EQ(cipher.decipher(channel, hex("A1")).toHex(), "5B");
    EXPECT_TRUE(channel.finished());
}

} // namespace
