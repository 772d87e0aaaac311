/*
 * Scripts the exact card commands for generating, deleting, reading and writing RSA keys on a
 * "Halcyte32" card and compares them with what the service sends. Each case gets a fresh service
 * and channel: expected commands are queued with their answers, the service call runs, and
 * finished() confirms that the queue was used up. Refusals are caught with raisedBy and compared
 * by kind, text and data. The argument refusals of the two tables also require that nothing was
 * sent, so bad input leaves the card untouched.
 */
#include <functional>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "CommandTestSupport.h"
#include "HalcyteTestSupport.h"
#include "card/crypto/spec/RsaPrivateCrtKeySpec.h"
#include "card/crypto/spec/RsaPublicKeySpec.h"
#include "card/tarvo/halcyte/Halcyte3xCardService.h"

namespace
{

using namespace halcyte_test;
using card::crypto::spec::RsaPrivateCrtKeySpec;
using card::crypto::spec::RsaPublicKeySpec;
using card::service::KeyRef;
using card::tarvo::halcyte::Halcyte3xCardService;
using card::testing::Kind;
using card::testing::raisedBy;
using card::testing::ScriptedChannel;

// The file id is given as hex digits, so "0E0D" becomes two bytes and "" an empty id; the refusal
// tests rely on passing ids of other lengths through unchanged. The bits argument is the modulus
// size the service checks.
KeyRef keyRef(std::uint16_t bits, const std::string &fileId, std::uint16_t number = 0x0D, bool global = false)
{
    KeyRef key;
    key.keyNumber = number;
    key.keySize = bits;
    key.fileId = hex(fileId);
    key.global = global ? 1 : 0;
    return key;
}

// Counts copies of the string, not characters: repeat("00", 256) gives 512 hex digits, which stand
// for 256 bytes.
std::string repeat(const std::string &byte, std::size_t n)
{
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += byte;
    return out;
}

// A new pair for each case keeps commands left in one script, or a file selected on the card
// object, from leaking into the next case.
struct Served {
    Served() : service(boost::make_shared<Halcyte3xCardService>(quietCard("Halcyte32"))) {}
    boost::shared_ptr<Halcyte3xCardService> service;
    ScriptedChannel channel;
};

// One APPEND RECORD per key component, tags 92 to 97 in this order. The first five carry a single
// zero byte, so Lc is 04 (tag, 81, 01, 00). The last carries the exponent 010001, which makes Lc
// 06. Adjacent literals join into one command; only the commas separate the six.
const std::vector<std::string> placeholders = {"00E2000004"
                                               "92810100",
                                               "00E2000004"
                                               "93810100",
                                               "00E2000004"
                                               "94810100",
                                               "00E2000004"
                                               "95810100",
                                               "00E2000004"
                                               "96810100",
                                               "00E2000006"
                                               "978103010001"};

TEST(HalcyteKeyManagement, GenerateFillsThePrivateFileFirst)
{
    Served s;
    // Key 0D of the descriptors: private 0F0D, public 0E0D.
    s.channel.expect("00A4020C020F0D", "9000");
    for (const std::string &apdu : placeholders)
        s.channel.expect(apdu, "9000");
    // Modulus object of 4 + 256 bytes and exponent object of 4 + 4 bytes, 268 bytes in all. The
    // exponent is padded to four bytes here, unlike in WritePublicKey below.
    const std::string publicTemplate = "81820100" + repeat("00", 256) +
                                       "828200040001"
                                       "0001";
    // One short command carries at most 255 bytes, so the 268 byte template is split: FF bytes
    // (510 hex digits) at offset 0000, then the remaining 0D bytes at offset 00FF. Afterwards the
    // private file is selected again, because filling the public file had moved the selection. The
    // key number 0D also stands inside the 84 object that precedes the generate command.
    s.channel.expect("00A4020C020E0D", "9000")
        .expect("00D60000FF" + publicTemplate.substr(0, 510), "9000")
        .expect("00D600FF0D" + publicTemplate.substr(510), "9000")
        .expect("00A4020C020F0D", "9000")
        .expect("00224"
                "1B608"
                "8403800D00"
                "890141",
                "9000")
        .expect("00460000", "9000");
    s.service->generateKeyPair(s.channel, keyRef(2048, "0E0D"), keyRef(2048, "0F0D"));
    EXPECT_TRUE(s.channel.finished());
}

TEST(HalcyteKeyManagement, RegenerationFailsBeforeThePublicKeyIsTouched)
{
    Served s;
    // The first placeholder is refused and the script ends there, with no select of 0E01 in it.
    // That is why the private file has to be filled first: an old public key survives a failed
    // regeneration.
    s.channel.expect("00A4020C020F01", "9000").expect(placeholders[0], "6A84");
    const auto raised =
        raisedBy([&] { s.service->generateKeyPair(s.channel, keyRef(1024, "0E01", 1), keyRef(1024, "0F01", 1)); });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->statusWord, 0x6A84);
    EXPECT_TRUE(s.channel.finished());
}

TEST(HalcyteKeyManagement, GenerateChecksInOrderSendingNothing)
{
    // The data field is the offending size, in bytes for a file id and in bits for a modulus. It
    // is nullopt where two references are compared and no single value is to blame.
    struct Case {
        const char *what;
        KeyRef publicKey, privateKey;
        std::string text;
        std::optional<std::uint32_t> data;
    };
    // Several rows break more than one rule, so that the text shows which check runs first. In
    // "public id" both ids and both sizes are wrong and the public id is reported; in "private id"
    // the size 1000 is wrong too, but ids come before lengths. With 4096 against 2048 the public
    // length is reported, not the inequality. The id texts end in a colon and a space here, and
    // the comparison is exact.
    const std::vector<Case> cases = {
        {"public id", keyRef(7, "0E"), keyRef(7, ""), "Invalid public key file id size: ", 1},
        {"private id", keyRef(1000, "0E01"), keyRef(1000, "0F"), "Invalid private key file id size: ", 1},
        {"private length first", keyRef(1000, "0E01"), keyRef(1000, "0F01"), "invalid private key modulus length",
         1000},
        {"public length", keyRef(4096, "0E01"), keyRef(2048, "0F01"), "invalid public key modulus length", 4096},
        {"sizes differ", keyRef(1024, "0E01"), keyRef(2048, "0F01"),
         "public and private key modulus sizes must be equal", std::nullopt},
        {"numbers differ", keyRef(1024, "0E01", 1), keyRef(1024, "0F02", 2),
         "public and private key references must be equal", std::nullopt},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Served s;
        const auto raised = raisedBy([&] { s.service->generateKeyPair(s.channel, c.publicKey, c.privateKey); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->kind, Kind::invalidData);
        EXPECT_EQ(raised->errorText, c.text);
        EXPECT_EQ(raised->errorData, c.data);
        // An empty list proves that the checks run before the first select.
        EXPECT_TRUE(s.channel.sent().empty());
    }
}

TEST(HalcyteKeyManagement, IdentifierChecksOfTheFileOperations)
{
    const RsaPublicKeySpec pub(hex("C1C2"), hex("010001"));
    // Key values of another kind than the operations take.
    const card::crypto::spec::PrivateKeySpec otherPrivate;
    const card::crypto::spec::PublicKeySpec otherPublic;
    // The operation is held as a function, so that calls with different signatures share one table
    // and one set of expectations.
    struct Case {
        const char *what;
        std::function<void(Halcyte3xCardService &, ScriptedChannel &)> run;
        std::string text;
        std::optional<std::uint32_t> data;
    };
    // "write private 0" passes both an empty id and a key value of the wrong kind, and the id is
    // reported, so the id check comes first. The lambdas that use otherPrivate or pub capture them
    // by reference, which is valid because those locals outlive the table.
    const std::vector<Case> cases = {
        {"delete public 4", [](auto &s, auto &c) { s.deletePublicKey(c, keyRef(1024, "DF020E01")); },
         "invalid public key file id size", 4},
        {"delete private 1", [](auto &s, auto &c) { s.deletePrivateKey(c, keyRef(1024, "0F")); },
         "invalid private key file id size", 1},
        {"read 3", [](auto &s, auto &c) { s.readPublicKey(c, keyRef(1024, "0E0101")); },
         "invalid public key file id size", 3},
        {"write private 0", [&](auto &s, auto &c) { s.writePrivateKey(c, keyRef(1024, ""), otherPrivate); },
         "invalid private key file id size", 0},
        {"write private, public value",
         [&](auto &s, auto &c) { s.writePrivateKey(c, keyRef(1024, "0F01"), otherPrivate); },
         "invalid key spec: RsaPrivateCrtKeySpec expected", std::nullopt},
        {"write public 4", [&](auto &s, auto &c) { s.writePublicKey(c, keyRef(1024, "DF020E01"), pub); },
         "invalid public key file id size", 4},
        {"write public, empty modulus",
         [](auto &s, auto &c) { s.writePublicKey(c, keyRef(1024, "0E01"), RsaPublicKeySpec(qv::Buffer(), hex("03"))); },
         "invalid modulus size", 0},
        {"write public, empty exponent",
         [](auto &s, auto &c) { s.writePublicKey(c, keyRef(1024, "0E01"), RsaPublicKeySpec(hex("C1"), qv::Buffer())); },
         "invalid public exponent size", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Served s;
        const auto raised = raisedBy([&] { c.run(*s.service, s.channel); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->kind, Kind::invalidData);
        EXPECT_EQ(raised->errorText, c.text);
        EXPECT_EQ(raised->errorData, c.data);
        EXPECT_TRUE(s.channel.sent().empty());
    }
    // A bare PublicKeySpec with a valid file id gets past the id check and is refused for its
    // kind.
    Served s;
    const auto raised = raisedBy([&] { s.service->writePublicKey(s.channel, keyRef(1024, "0E01"), otherPublic); });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->errorText, "invalid key spec: RsaPublicKeySpec expected");
}

TEST(HalcyteKeyManagement, DeleteLeavesTheChildDf)
{
    Served s;
    // The four byte path is walked in two selects, first the DF DF02 and then the EF C001 inside
    // it. This puts the card into a child DF before the deletes begin.
    s.channel.expect("00A4010C02DF02", "9000").expect("00A4020C02C001", "9000");
    s.service->selectFile(s.channel, hex("DF02C001"));
    // The key files are deleted by their two byte ids, which the card resolves in the current DF,
    // so the first delete is preceded by a select of the parent. The second delete needs no such
    // select, since the service is already out of the child DF.
    s.channel.expect("00A4030400", "9000").expect("00E40200020F01", "9000").expect("00E40200020E01", "9000");
    s.service->deletePrivateKey(s.channel, keyRef(1024, "0F01"));
    s.service->deletePublicKey(s.channel, keyRef(1024, "0E01"));
    EXPECT_TRUE(s.channel.finished());
}

TEST(HalcyteKeyManagement, ReadPublicKey)
{
    struct Case {
        const char *what;
        std::string content;
        std::string exponent, modulus; // empty exponent: refused with the text in modulus
    };
    // The exponent loses its leading zeros (00010001 is returned as 010001) while the modulus
    // keeps them, as 001234 and the block of 128 zero bytes show. The two objects may come in
    // either order. An exponent of zeros only counts as absent. The empty file reports the
    // modulus, so that is looked for before the exponent.
    const std::vector<Case> cases = {
        {"template", "81820080" + repeat("00", 128) + "8282000400010001", "010001", repeat("00", 128)},
        {"short exponent, modulus with a leading zero", "818200030012348282000103", "03", "001234"},
        {"exponent first", "8282000400010001818200021234", "010001", "1234"},
        {"no exponent", "81820002123400", "", "public exponent not present"},
        {"no modulus", "8282000400010001", "", "modulus not present"},
        {"zero exponent",
         "8182000212348282000200"
         "00",
         "", "public exponent not present"},
        {"empty file", "", "", "modulus not present"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Served s;
        s.channel.expect("00A4020C020E01", "9000");
        // Fewer bytes than asked: 6282 and the rest of the file.
        s.channel.expect("00B00000FF", c.content + "6282");
        if (c.exponent.empty()) {
            const auto raised = raisedBy([&] { s.service->readPublicKey(s.channel, keyRef(1024, "0E01")); });
            ASSERT_TRUE(raised);
            EXPECT_EQ(raised->errorText, c.modulus);
        } else {
            const auto key = s.service->readPublicKey(s.channel, keyRef(1024, "0E01"));
            // The pair is exponent first, then modulus, the reverse of the RsaPublicKeySpec
            // argument order.
            EXPECT_EQ(key.first.toHex(), c.exponent);
            EXPECT_EQ(key.second.toHex(), c.modulus);
        }
    }
}

TEST(HalcyteKeyManagement, WritePrivateKeyPutsTheSmallerPrimeFirst)
{
    // Both primes are 64 bytes long and differ in their first byte, so C1 against B1 decides which
    // is larger.
    const std::string big = "C1" + repeat("11", 63), small = "B1" + repeat("22", 63);
    struct Case {
        const char *what;
        std::string p, q;
        bool swapped;
    };
    // Only a p strictly greater than q causes the exchange; equal primes stay as given. In the
    // last row p is 65 bytes long because of its 00, yet it is still the smaller number, so the
    // comparison must go by value and not by length.
    const std::vector<Case> cases = {
        {"p greater than q", big, small, true},
        {"p less than q", small, big, false},
        {"equal primes", big, big, false},
        {"leading zero does not make a prime bigger", "00" + small, big, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const RsaPrivateCrtKeySpec spec(hex(c.p), hex(c.q), hex("A3A3"), hex("A4A4"), hex("A5A5"), hex("A6A6"),
                                        hex("010001"));
        const std::string first = c.swapped ? c.q : c.p, second = c.swapped ? c.p : c.q;
        // Builds the expected APPEND RECORD from a tag and a hex value. The digits are halved to
        // get bytes, and Lc adds three for the tag, 81 and the length. A 64 byte prime under tag
        // 92 gives 00E2000043928140 followed by the value.
        auto record = [](const std::string &tag, const std::string &value) {
            char head[32];
            std::snprintf(head, sizeof head, "00E20000%02X%s81%02X", static_cast<unsigned>(value.size() / 2 + 3),
                          tag.c_str(), static_cast<unsigned>(value.size() / 2));
            return head + value;
        };
        Served s;
        // Exchanging the primes must carry the dependent values along, or the records would no
        // longer belong together: 94 takes the sixth constructor argument instead of the third,
        // and 95 and 96 trade the fourth and fifth. The leading zero of the last row is still
        // written, as a record of 65 bytes.
        s.channel.expect("00A4020C020F01", "9000")
            .expect(record("92", first), "9000")
            .expect(record("93", second), "9000")
            .expect(record("94", c.swapped ? "A6A6" : "A3A3"), "9000")
            .expect(record("95", c.swapped ? "A5A5" : "A4A4"), "9000")
            .expect(record("96", c.swapped ? "A4A4" : "A5A5"), "9000")
            .expect(record("97", "010001"), "9000");
        s.service->writePrivateKey(s.channel, keyRef(1024, "0F01"), spec);
        EXPECT_TRUE(s.channel.finished());
    }
    // The longest value a record of one short command holds: 81 FC.
    Served s;
    const std::string wide = repeat("77", 252);
    // The second prime starts with FF against 77, so no exchange takes place and the records keep
    // the order given.
    const RsaPrivateCrtKeySpec spec(hex(wide), hex("FF" + repeat("77", 251)), hex("03"), hex("04"), hex("05"),
                                    hex("06"), hex("03"));
    // One answer for the select and six for the records.
    for (int i = 0; i < 7; ++i)
        s.channel.answerAny(hex("9000"));
    s.service->writePrivateKey(s.channel, keyRef(2048, "0F0D"), spec);
    const auto sent = s.channel.sentHex();
    ASSERT_EQ(sent.size(), 7u);
    // 252 value bytes plus the three bytes of tag and length fill Lc to FF. The first 18 digits
    // cover the header, Lc, the tag, the length and one value byte, enough to tell the two primes
    // apart.
    EXPECT_EQ(sent[1].substr(0, 18), "00E20000FF9281FC77");
    EXPECT_EQ(sent[2].substr(0, 18), "00E20000FF9381FCFF");
}

TEST(HalcyteKeyManagement, WritePublicKey)
{
    Served s;
    const std::string modulus = "C5" + repeat("5A", 127);
    // The exponent is written in its own three bytes, without padding: 4 + 128 + 4 + 3 = 139
    // bytes, which is the Lc 8B. All of it fits one UPDATE BINARY at offset 0.
    s.channel.expect("00A4020C020E01", "9000")
        .expect("00D600008B"
                "81820080" +
                    modulus + "82820003010001",
                "9000");
    s.service->writePublicKey(s.channel, keyRef(1024, "0E01"), RsaPublicKeySpec(hex(modulus), hex("010001")));
    EXPECT_TRUE(s.channel.finished());
}

} // namespace
