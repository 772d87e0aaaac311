// The signature and cipher engines and the application's engine look-ups
// over the fake card. Known answers (vectors.txt) come from the openssl CLI
// (make_engine_vectors.sh): signatures of "abc" by `openssl dgst -sign` and
// the DigestInfo inside them; MD2 and RIPEMD-128 from published digests.
#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "../FakeCard.h"
#include "../TestDirectory.h"
#include "FakeEngines.h"
#include "app/ApplicationException.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/fs/ODF.h"
#include "app/pkcs15/impl/RsaEngines.h"
#include "app/pkcs15/object/P15RsaPrivateKey.h"
#include "app/pkcs15/object/P15RsaPublicKey.h"
#include "card/CardException.h"
#include "qv/Exception.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using app::pkcs15::P15Application;
using app::pkcs15::impl::RsaSignatureEngine;
using app::pkcs15::object::P15RsaPrivateKey;
using app::pkcs15::object::P15RsaPublicKey;
using p15test::CardCipher;
using p15test::CardSignature;
using p15test::FakeCard;

// The initialiser makes the call while the program's statics are set up, ahead of the test bodies,
// one of which reads the log through qvtest::Environment.
const qvtest::Environment &environment = qvtest::environment();

// Stands for RSA without a digest. It names the raw engine that Card installs on the fake card,
// and it is also the OID of the table row whose input goes out unhashed.
const std::string RSA = "1.2.840.113549.1.1.1";
const std::string SHA256_RSA = "1.2.840.113549.1.1.11";

qv::Buffer hex(const std::string &h)
{
    return qv::Buffer::fromHex(h);
}

// Takes the bytes by length, so no terminating zero is included: text("abc") is exactly 3 bytes,
// the message the vectors were made from.
qv::Buffer text(const std::string &t)
{
    return qv::Buffer(reinterpret_cast<const unsigned char *>(t.data()), t.size());
}

// One algorithm's known answers for "abc": the DigestInfo the card should be handed and the
// signature openssl made over it.
struct Row {
    std::string oid;
    qv::Buffer digestInfo;
    qv::Buffer signature;
};

// The RSA public key together with the answers made with its private half. Rows, modulus and
// exponent belong together: signatures in the rows verify only under this key.
struct Vectors {
    qv::Buffer modulus;
    qv::Buffer exponent;
    std::vector<Row> rows;
    // Searches the rows in file order, so the first of two rows with the same OID would win. The
    // reference points into this object. An unknown OID throws std::logic_error, so a missing
    // vector fails the test rather than passing as empty data.
    const Row &row(const std::string &oid) const
    {
        for (const Row &r : rows)
            if (r.oid == oid)
                return r;
        throw std::logic_error("no row " + oid);
    }
};

const Vectors &vectors()
{
    // The file is read on the first call and kept for the whole run, so the references handed out
    // by vectors() and row() stay valid across tests.
    static const Vectors loaded = [] {
        Vectors v;
        std::ifstream in(std::string(ENGINE_DATA) + "/vectors.txt");
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '#')
                continue;
            // Words are split at blanks. A modulus or exponent line has only two of them, which
            // leaves third empty; a row has its OID, the DigestInfo in hex and the signature in
            // hex.
            std::istringstream words(line);
            std::string first, second, third;
            words >> first >> second >> third;
            if (first == "modulus")
                v.modulus = hex(second);
            else if (first == "exponent")
                v.exponent = hex(second);
            else
                v.rows.push_back({first, hex(second), hex(third)});
        }
        return v;
    }();
    return loaded;
}

// The error text is an optional attachment: get_error_info gives a null pointer when the exception
// carries none, and that becomes "". Callers then compare plain strings without a special case.
std::string textOf(const app::ApplicationException &e)
{
    const char *const *t = boost::get_error_info<app::tag_error_text>(e);
    return t ? *t : "";
}

// The class and text of what f throws, "<none>" when it returns.
std::string refusal(const std::function<void()> &f)
{
    // The two derived classes are caught ahead of ApplicationException, which would otherwise take
    // them and lose the class prefix. An exception outside that family is not turned into text; it
    // leaves the function and fails the calling test.
    try {
        f();
    } catch (const app::InvalidDataException &e) {
        return "InvalidData: " + textOf(e);
    } catch (const app::OperationNotSupportedException &e) {
        return "NotSupported: " + textOf(e);
    } catch (const app::ApplicationException &e) {
        return "Application: " + textOf(e);
    }
    return "<none>";
}

// EF.PrKDF 4001, EF.PuKDF 4002, EF.AODF 4003, EF.CDF 4004, EF.DODF 4005.
const std::string ODF = "A006300404024001A106300404024002A406300404024004A706300404024005A806300404024003";

// A fresh fake card with a PKCS#15 application on it, one raw RSA signature engine and one RSA
// cipher engine. Engines and card share one state, so their calls land in a single log in the
// order they were made.
struct Card {
    Card() : card(FakeCard::make()), application(new P15Application(card, "label", ""))
    {
        // These are the five file ids that the ODF entries point to. The application is already
        // constructed here; the files go in before privateKey() and publicKey() ask it for the
        // ODF.
        for (const char *id : {"4001", "4002", "4003", "4004", "4005"})
            files()[id] = qv::Buffer(400);
        files()["5031"] = hex(ODF);
        // The engine is held twice, here and in the card's map. Through this pointer a test can
        // read what the card received or change its answer after the application has fetched the
        // engine.
        signature.reset(new CardSignature(card->state(), RSA));
        cipher.reset(new CardCipher(card->state(), RSA));
        card->signatures[RSA] = signature;
        card->ciphers[RSA] = cipher;
        // The service look-ups of the construction are not the test's.
        calls().clear();
    }
    std::map<std::string, qv::Buffer> &files() { return card->state().files; }
    std::vector<std::string> &calls() { return card->state().calls; }
    std::vector<std::string> callsSince(std::size_t mark) { return {calls().begin() + long(mark), calls().end()}; }

    // A private key with reference 81 and key file 0F01, a public key with
    // the vectors' modulus and exponent.
    boost::shared_ptr<P15RsaPrivateKey> privateKey()
    {
        auto key = boost::make_shared<P15RsaPrivateKey>(application->getODF()->getPrKDF(),
                                                        std::vector<app::AccessControlRule>{});
        // These values come back in the card's log, which is how tests see that init passed the
        // right key: "signature.init 81 0F01 1024 0" holds the key number in hex, the file id and
        // the key size.
        card::service::KeyRef ref;
        ref.keyNumber = 0x81;
        ref.keySize = 1024;
        ref.fileId = hex("0F01");
        key->setKeyReference(ref);
        return key;
    }
    // With withExponent false the exponent is never set, which gives the incomplete key that init
    // must refuse.
    boost::shared_ptr<P15RsaPublicKey> publicKey(bool withExponent = true)
    {
        auto key = boost::make_shared<P15RsaPublicKey>(application->getODF()->getPuKDF(),
                                                       std::vector<app::AccessControlRule>{});
        key->setModulus(vectors().modulus);
        if (withExponent)
            key->setPublicExponent(vectors().exponent);
        return key;
    }

    // Declared before application because members are initialised in this order and the
    // application's construction needs the finished card.
    boost::shared_ptr<FakeCard> card;
    boost::shared_ptr<P15Application> application;
    boost::shared_ptr<CardSignature> signature;
    boost::shared_ptr<CardCipher> cipher;
    p15test::SizedChannel channel;
};

// Works on its own copy, so the caller's buffer stays as it was. Flipping one bit guarantees a
// different value whatever the byte held; at must lie inside the buffer.
qv::Buffer changed(qv::Buffer bytes, std::size_t at)
{
    bytes[at] ^= 0x01;
    return bytes;
}

TEST(EnginesTest, VectorsCoverEveryHashedRowOfTheTable)
{
    Card c;
    std::size_t hashed = 0;
    for (const auto &info : c.application->getAlgorithmInfos(app::IApplication::SIGNATURE_ALGORITHMS))
        if (!info.digestOid.empty()) {
            ++hashed;
            EXPECT_NO_THROW(vectors().row(info.oid)) << info.oid;
        }
    // The count is fixed on purpose: a new hashing row in the application's table needs a line in
    // vectors.txt and a change here.
    EXPECT_EQ(9u, hashed);
    // 1024 bits are 128 bytes. This also shows that the vectors file was really read, because the
    // tests that loop over its rows would have nothing to check if it were not.
    EXPECT_EQ(128u, vectors().modulus.size());
}

TEST(EnginesTest, SignHandsTheCardTheDigestInfoOfEachRow)
{
    for (const Row &row : vectors().rows) {
        SCOPED_TRACE(row.oid);
        // A new card for each row keeps the log down to this row's init and sign, so it can be
        // compared as a whole.
        Card c;
        const auto engine = c.application->getSignature(row.oid);
        const auto key = c.privateKey();
        engine->init(c.channel, app::crypto::ISignature::SIGN, *key);
        const qv::Buffer result = engine->sign(c.channel, text("abc"));
        // The hashing is done on the host: the card sees the complete DigestInfo, not "abc", and
        // what it answers is returned unaltered.
        EXPECT_EQ(row.digestInfo, c.signature->received);
        EXPECT_EQ(c.signature->answer, result);
        EXPECT_EQ(
            (std::vector<std::string>{"signature.init 81 0F01 1024 0", "signature.sign " + row.digestInfo.toHex()}),
            c.calls());
        // A hashing engine reports the algorithm it uses on the card, which is raw RSA, not the
        // OID it was asked for.
        EXPECT_EQ(RSA, engine->getAlgorithm());
    }
}

TEST(EnginesTest, DataReachesTheCardUnchangedWithoutADigest)
{
    // 117 bytes is the most that PKCS#1 v1.5 padding leaves room for in a 128-byte block, as the
    // padding takes at least 11.
    const qv::Buffer long117(117);
    for (const qv::Buffer &data : {qv::Buffer(), text("abc"), long117}) {
        // The card's own algorithm (no entry), and the raw row of the table.
        for (const std::string &oid : {SHA256_RSA, RSA}) {
            SCOPED_TRACE(oid + " " + std::to_string(data.size()));
            Card c;
            // Listing the OID alone is not enough. The card must also supply an engine under that
            // name, or getSignature refuses; the raw OID needs neither, since Card has installed
            // its engine.
            if (oid == SHA256_RSA) {
                c.card->algorithms = {SHA256_RSA};
                c.card->signatures[SHA256_RSA] = boost::make_shared<CardSignature>(c.card->state(), SHA256_RSA);
            }
            const auto engine = c.application->getSignature(oid);
            // The pointer returned by privateKey() ends with this statement, so sign() cannot
            // count on the caller still holding the key.
            engine->init(c.channel, app::crypto::ISignature::SIGN, *c.privateKey());
            engine->sign(c.channel, data);
            // The log drops the blank before empty arguments.
            EXPECT_EQ(data.empty() ? "signature.sign" : "signature.sign " + data.toHex(), c.calls().back());
            EXPECT_EQ(oid, engine->getAlgorithm());
        }
    }
}

TEST(EnginesTest, OpensslSignaturesVerifyOnTheHostAndChangedBytesDoNot)
{
    for (const Row &row : vectors().rows) {
        SCOPED_TRACE(row.oid);
        Card c;
        const auto engine = c.application->getSignature(row.oid);
        engine->init(c.channel, app::crypto::ISignature::VERIFY, *c.publicKey());
        EXPECT_TRUE(engine->verify(c.channel, text("abc"), row.signature));
        EXPECT_FALSE(engine->verify(c.channel, text("abd"), row.signature));
        // Bytes 127 and 0 are the last and first of the 128-byte signature, so a change at either
        // end must be noticed.
        EXPECT_FALSE(engine->verify(c.channel, text("abc"), changed(row.signature, 127)));
        EXPECT_FALSE(engine->verify(c.channel, text("abc"), changed(row.signature, 0)));
        // The streamed text is evaluated only when the expectation fails, so front() is not called
        // on an empty log.
        EXPECT_TRUE(c.calls().empty()) << c.calls().front();
    }
    // On the card's own algorithm the engine verifies under that name.
    Card c;
    c.card->algorithms = {SHA256_RSA};
    c.card->signatures[SHA256_RSA] = boost::make_shared<CardSignature>(c.card->state(), SHA256_RSA);
    const auto engine = c.application->getSignature(SHA256_RSA);
    engine->init(c.channel, app::crypto::ISignature::VERIFY, *c.publicKey());
    EXPECT_TRUE(engine->verify(c.channel, text("abc"), vectors().row(SHA256_RSA).signature));
    // The raw row verifies the DigestInfo itself.
    const auto raw = c.application->getSignature(RSA);
    raw->init(c.channel, app::crypto::ISignature::VERIFY, *c.publicKey());
    // The same signature serves both engines, because an RSA signature of "abc" is computed over
    // its DigestInfo. Here the caller supplies that DigestInfo, whereas the SHA-256 engine builds
    // it from the message.
    EXPECT_TRUE(raw->verify(c.channel, vectors().row(SHA256_RSA).digestInfo, vectors().row(SHA256_RSA).signature));
    EXPECT_TRUE(c.calls().empty());
}

TEST(EnginesTest, VerifyWritesOnlyItsResult)
{
    Card c;
    const auto engine = c.application->getSignature(SHA256_RSA);
    engine->init(c.channel, app::crypto::ISignature::VERIFY, *c.publicKey());
    const qv::Buffer signature = vectors().row(SHA256_RSA).signature;
    // The order matters to the log checks below: the accepted signature is verified first and the
    // rejected one last.
    ASSERT_TRUE(engine->verify(c.channel, text("abc"), signature));
    ASSERT_FALSE(engine->verify(c.channel, text("abd"), signature));
    const std::string log = qvtest::Environment::logMessages();
    // rfind lands on the newest "verified", the one from the rejected signature, so FALSE has to
    // follow it. The search for TRUE starts at the oldest one instead.
    const std::size_t yes = log.rfind("verified");
    ASSERT_NE(std::string::npos, yes);
    EXPECT_NE(std::string::npos, log.find("FALSE", yes));
    EXPECT_NE(std::string::npos, log.find("TRUE", log.find("verified")));
    // Neither data, digest, DigestInfo nor signature reach the log.
    const auto signing = c.application->getSignature(SHA256_RSA);
    signing->init(c.channel, app::crypto::ISignature::SIGN, *c.privateKey());
    const qv::Buffer message = text("a message that stays out of the log");
    signing->sign(c.channel, message);
    const std::string after = qvtest::Environment::logMessages();
    // Each value is looked for both as hex and as raw bytes. Only the first 24 characters are
    // compared, 12 bytes in hex or 24 raw, so a value that was cut short in the log is still
    // found.
    for (const qv::Buffer &secret : {signature, message, c.signature->received})
        for (const std::string &form : {secret.toHex(), std::string(secret.begin(), secret.end())})
            EXPECT_EQ(std::string::npos, after.find(form.substr(0, 24))) << form;
}

TEST(EnginesTest, BadSignaturesAndDataGiveFalseOrAnError)
{
    Card c;
    const auto engine = c.application->getSignature(SHA256_RSA);
    engine->init(c.channel, app::crypto::ISignature::VERIFY, *c.publicKey());
    const qv::Buffer good = vectors().row(SHA256_RSA).signature;
    // The odd lengths sit right beside the valid 128 bytes: shorter has 127, while longer and
    // leadingZero end up with 129. A zero in front leaves the signature's number unchanged, so
    // only its length gives it away.
    qv::Buffer zeros(128), ones(128), longer(good), shorter(good.data(), 127), leadingZero(1);
    // Read as a number, 128 bytes of FF are at least as large as any 1024-bit modulus, which puts
    // this signature out of range.
    std::fill(ones.begin(), ones.end(), 0xFF);
    longer.append(0x00);
    leadingZero.append(good);
    struct Case {
        const char *name;
        qv::Buffer data;
        qv::Buffer signature;
    } cases[] = {
        {"empty signature", text("abc"), qv::Buffer()},
        {"one byte short", text("abc"), shorter},
        {"one byte long", text("abc"), longer},
        {"leading zero byte", text("abc"), leadingZero},
        {"zeros", text("abc"), zeros},
        {"FF bytes", text("abc"), ones},
        {"empty data", qv::Buffer(), good},
        {"empty data and signature", qv::Buffer(), qv::Buffer()},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // Starts false, so an engine that throws and one that returns false both meet the
        // expectation. Only qv::Exception counts as a refusal; another type would fail the test.
        bool verified = false;
        try {
            verified = engine->verify(c.channel, k.data, k.signature);
        } catch (const qv::Exception &) {
        }
        EXPECT_FALSE(verified);
    }
    EXPECT_TRUE(c.calls().empty());
}

TEST(EnginesTest, InitChecksTheKeyAndKeepsTheOtherModesState)
{
    Card c;
    const auto priv = c.privateKey();
    const auto pub = c.publicKey();
    const auto noExponent = c.publicKey(false);
    const auto engine = c.application->getSignature(SHA256_RSA);
    const auto cipher = c.application->getCipher(RSA);
    using S = app::crypto::ISignature;
    using C = app::crypto::ICipher;
    const std::string toPrivate = "Application: failed to cast from IKey to P15RsaPrivateKey";
    const std::string toPublic = "Application: failed to cast from IKey to P15RsaPublicKey";
    const std::string empty = "InvalidData: modulus and public exponent must not be empty";
    // The wording shows which way an init went. Mode 7 with a private key complains about
    // P15RsaPublicKey, so it took the verify path; cipher mode 2 takes the encipher path in the
    // same way.
    struct Case {
        const char *name;
        std::function<void()> call;
        // Shares its name with the helper function. Outside this struct the plain name still means
        // the function, as in the loop below.
        std::string refusal;
    } cases[] = {
        {"sign with a public key", [&] { engine->init(c.channel, S::SIGN, *pub); }, toPrivate},
        {"verify with a private key", [&] { engine->init(c.channel, S::VERIFY, *priv); }, toPublic},
        {"mode 7 verifies", [&] { engine->init(c.channel, S::OperationMode(7), *priv); }, toPublic},
        {"verify without exponent", [&] { engine->init(c.channel, S::VERIFY, *noExponent); }, empty},
        {"decipher with a public key", [&] { cipher->init(c.channel, C::DECIPHER, *pub); }, toPrivate},
        {"encipher with a private key", [&] { cipher->init(c.channel, C::ENCIPHER, *priv); }, toPublic},
        {"mode 2 enciphers", [&] { cipher->init(c.channel, C::OperationMode(2), *priv); }, toPublic},
        {"encipher without exponent", [&] { cipher->init(c.channel, C::ENCIPHER, *noExponent); }, empty},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(k.refusal, refusal(k.call));
    }
    EXPECT_TRUE(c.calls().empty());

    // Verify state survives a sign init and refused inits; the card engine
    // is not touched by verify inits.
    engine->init(c.channel, S::VERIFY, *pub);
    engine->init(c.channel, S::SIGN, *priv);
    // One entry after two inits: the verify init left no trace on the card, the sign init left
    // exactly this.
    EXPECT_EQ(std::vector<std::string>{"signature.init 81 0F01 1024 0"}, c.calls());
    // The returned text is dropped; the helper is used here only to catch the exception, so that
    // the next line can show the earlier public key is still in force.
    refusal([&] { engine->init(c.channel, S::VERIFY, *noExponent); });
    EXPECT_TRUE(engine->verify(c.channel, text("abc"), vectors().row(SHA256_RSA).signature));
    engine->init(c.channel, S::VERIFY, *pub);
    EXPECT_EQ(1u, c.calls().size());
    // Signs with the key from the sign init although a verify init came later, so each mode keeps
    // its own state.
    engine->sign(c.channel, text("abc"));
    EXPECT_EQ(2u, c.calls().size());
}

// The openssl CLI's reading of the bytes with the vectors' private key.
std::string opensslDecrypt(const qv::Buffer &cipherText)
{
    qvtest::TempDir dir;
    const std::string in = dir.path() + "/in", out = dir.path() + "/out";
    {
        // The inner block closes the stream, which writes out its buffer before openssl opens the
        // file.
        std::ofstream file(in, std::ios::binary);
        file.write(reinterpret_cast<const char *>(cipherText.data()), long(cipherText.size()));
    }
    const std::string command = "openssl pkeyutl -decrypt -inkey " + std::string(ENGINE_DATA) + "/rsa1024.pem -in " +
                                in + " -out " + out + " 2>/dev/null";
    // A marker instead of an empty string, since an empty message is a valid plaintext and must be
    // told apart from a failed run. The command needs openssl on the path, and its error output is
    // discarded.
    if (std::system(command.c_str()) != 0)
        return "<refused>";
    std::ifstream file(out, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

TEST(EnginesTest, EncipherOnTheHostIsReadByOpenssl)
{
    Card c;
    const auto cipher = c.application->getCipher(RSA);
    cipher->init(c.channel, app::crypto::ICipher::ENCIPHER, *c.publicKey());
    // The longest message that fits: 128 bytes of modulus less 11 of padding. The 118 bytes tried
    // further down are one too many.
    const std::string message117(117, 'm');
    for (const std::string &message : {std::string(), std::string("secret"), std::string("x"), message117}) {
        SCOPED_TRACE(message.size());
        const qv::Buffer result = cipher->encipher(c.channel, text(message));
        // The result has the modulus's length whatever the message's, even for the empty one.
        EXPECT_EQ(128u, result.size());
        EXPECT_EQ(message, opensslDecrypt(result));
    }
    // PKCS#1 padding is random: two encryptions differ.
    EXPECT_NE(cipher->encipher(c.channel, text("x")), cipher->encipher(c.channel, text("x")));
    // Too long for the modulus: the cryptography API's error passes.
    EXPECT_THROW(cipher->encipher(c.channel, qv::Buffer(118)), qv::Exception);
    EXPECT_TRUE(c.calls().empty());
    EXPECT_EQ(RSA, cipher->getAlgorithm());
}

TEST(EnginesTest, DecipherPassesTheCardsResultThrough)
{
    Card c;
    const auto cipher = c.application->getCipher(RSA);
    cipher->init(c.channel, app::crypto::ICipher::DECIPHER, *c.privateKey());
    EXPECT_EQ(c.cipher->answer, cipher->decipher(c.channel, hex("A1B2")));
    // Changes the object that the card's map also holds, so the engine already initialised returns
    // the new answer without another init. An empty result is passed on, not treated as an error.
    c.cipher->answer = qv::Buffer();
    EXPECT_EQ(qv::Buffer(), cipher->decipher(c.channel, hex("A1B2")));
    EXPECT_EQ((std::vector<std::string>{"cipher.init 81 0F01 1024 1", "cipher.decipher A1B2", "cipher.decipher A1B2"}),
              c.calls());
    // Card errors pass unchanged.
    c.card->failAt("cipher.decipher", 3, p15test::cardFailure(0x6A80));
    EXPECT_THROW(cipher->decipher(c.channel, hex("A1B2")), card::CardException);
}

TEST(EnginesTest, ApplicationHandsOutEnginesAsThePartSays)
{
    const std::string ECDSA = "1.2.840.10045.4.3.2";
    // Each case describes a card by the algorithms it lists and the engines it really supplies,
    // then gives the OID asked for and the expected outcome. The two can disagree, which is what
    // the "listed, no card engine" case needs.
    struct Case {
        const char *name;
        std::vector<std::string> cardList;
        std::vector<std::string> cardEngines;
        bool refuse;
        std::string oid;
        std::string result; // "card" (no entry), "host" (hashing), or the refusal
    } cases[] = {
        {"listed by the card", {SHA256_RSA}, {SHA256_RSA, RSA}, false, SHA256_RSA, "card"},
        {"table row", {}, {RSA}, false, SHA256_RSA, "host"},
        {"raw row", {}, {RSA}, false, RSA, "card"},
        {"not in the table", {}, {RSA}, false, ECDSA, "Application: unsupported signature algorithm"},
        {"listed, no card engine",
         {SHA256_RSA},
         {RSA},
         false,
         SHA256_RSA,
         "Application: failed to get signature algorithm implementation for oid"},
        {"listed, card refuses",
         {SHA256_RSA},
         {RSA},
         true,
         SHA256_RSA,
         "Application: failed to get signature algorithm implementation for oid"},
        {"row, no raw engine",
         {},
         {},
         false,
         SHA256_RSA,
         "Application: failed to get signature algorithm implementation for rsaEncryption"},
        {"row, card refuses raw",
         {},
         {},
         true,
         SHA256_RSA,
         "Application: failed to get signature algorithm implementation for rsaEncryption"},
        {"listed ECDSA on the card", {ECDSA}, {ECDSA}, true, ECDSA, "card"},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        Card c;
        // Removes the raw RSA engine that Card installed; otherwise the cases with no raw engine
        // would find one.
        c.card->signatures.clear();
        c.card->algorithms = k.cardList;
        c.card->refuseUnknown = k.refuse;
        for (const std::string &name : k.cardEngines)
            c.card->signatures[name] = boost::make_shared<CardSignature>(c.card->state(), name);
        // Filled from inside the lambda, so it stays null when getSignature throws.
        boost::shared_ptr<app::crypto::ISignature> engine;
        const std::string refused = refusal([&] { engine = c.application->getSignature(k.oid); });
        // Any result other than the two keywords is itself the expected refusal text, and there is
        // no engine to look at afterwards.
        if (k.result != "card" && k.result != "host") {
            EXPECT_EQ(k.result, refused);
            continue;
        }
        ASSERT_TRUE(engine);
        // A cast to a reference throws when the type is different, so this also checks that the
        // application returned an RsaSignatureEngine.
        const auto &own = dynamic_cast<const RsaSignatureEngine &>(*engine);
        const qv::Buffer input = own.cardInput(text("abc"));
        // cardInput shows what the card would be given without calling it. For "table row" that is
        // the SHA-256 DigestInfo under the raw RSA name; for "listed by the card" it is the 3
        // bytes of "abc" under the SHA-256 OID.
        EXPECT_EQ(k.result == "card" ? text("abc") : vectors().row(k.oid).digestInfo, input);
        EXPECT_EQ(k.result == "card" ? k.oid : RSA, engine->getAlgorithm());
        // A new engine on every call, kept by no one else.
        EXPECT_EQ(1, engine.use_count());
        // The first engine is still alive here, so a different pointer proves a new object and not
        // a reused address.
        EXPECT_NE(engine, c.application->getSignature(k.oid));
    }

    Card c;
    EXPECT_TRUE(c.application->getCipher(RSA));
    EXPECT_EQ("Application: failed to get cipher algorithm implementation for oid",
              refusal([&] { c.application->getCipher(SHA256_RSA); }));
    // Repeats the look-up with the card refusing unknown names; the caller must get the same text
    // either way.
    c.card->refuseUnknown = true;
    EXPECT_EQ("Application: failed to get cipher algorithm implementation for oid",
              refusal([&] { c.application->getCipher(SHA256_RSA); }));
    EXPECT_TRUE(c.application->getKeyPairGenerator(RSA));
    // The trailing blank shows that the OID is compared exactly, without trimming, and the empty
    // string is refused like any other unknown OID.
    for (const std::string &oid : {RSA + " ", SHA256_RSA, std::string()})
        EXPECT_EQ("InvalidData: KeyPairGenerator for given oid not supported",
                  refusal([&] { c.application->getKeyPairGenerator(oid); }));
    EXPECT_TRUE(c.calls().empty());
}

TEST(EnginesTest, RandomIsTheCardsChallengeUnchecked)
{
    Card c;
    const auto random = c.application->getRandom();
    ASSERT_TRUE(random);
    EXPECT_NE(random, c.application->getRandom());
    // A length of zero is not answered on the host: the log below holds "getChallenge 0", so the
    // card is asked even for nothing.
    EXPECT_EQ(qv::Buffer(), random->generateRandom(c.channel, 0));
    EXPECT_EQ(qv::Buffer(300), random->generateRandom(c.channel, 300));
    EXPECT_EQ((std::vector<std::string>{"getChallenge 0", "getChallenge 300"}), c.calls());
    // Two challenges have been fetched by now, so the failure is set for the third, and the card's
    // exception must reach the caller.
    c.card->failAt("getChallenge", 3, p15test::cardFailure(0x6D00));
    EXPECT_THROW(random->generateRandom(c.channel, 8), card::CardException);
}

} // namespace
