// The application's signature, cipher and random engines on the simulator's
// pkcs15 card through the test card plug-in: a key made by openssl is put on
// the card with the card's own commands; signatures made through the
// application verify with `openssl dgst -verify`, cipher texts of `openssl
// pkeyutl -encrypt` are deciphered, and the commands of each call are read
// from the simulator's log.
#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <gtest/gtest.h>

#include "app/ApplicationException.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/object/P15RsaPrivateKey.h"
#include "app/pkcs15/object/P15RsaPublicKey.h"
#include "card/CardException.h"
#include "card/ICardPlugin.h"
#include "plugin/Info.h"
#include "qvtest/Rig.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"
#include "rig/ConnectionChannel.h"

#include "TestCardRig.h"

namespace
{

using app::pkcs15::P15Application;
using card::testing::ConnectionChannel;

const qvtest::Environment &environment = qvtest::environment();
// Names both the raw signature row and the cipher in the calls below.
const std::string RSA = "1.2.840.113549.1.1.1";

// Runs a shell command and returns its standard output. A non-zero exit status gives "<failed>"
// instead of the output, and a pipe that cannot be opened gives an empty string.
std::string run(const std::string &command)
{
    std::string out;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char block[4096];
    // With an item size of 1, fread returns a byte count, so a short last block is appended at its
    // true length.
    for (std::size_t n; (n = fread(block, 1, sizeof block, pipe)) > 0;)
        out.append(block, n);
    return pclose(pipe) == 0 ? out : "<failed>";
}

void writeFile(const std::string &path, const qv::Buffer &bytes)
{
    // The temporary stream is closed at the end of the statement, so the data is on file before
    // openssl is started to read it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), long(bytes.size()));
}

qv::Buffer readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return qv::Buffer(reinterpret_cast<const unsigned char *>(text.data()), text.size());
}

// Python's %x prints no leading zero, so a number can have an odd count of digits: 65537 arrives
// as "10001" and becomes "010001", three whole bytes.
qv::Buffer evenHex(std::string hex)
{
    if (hex.size() % 2)
        hex = "0" + hex;
    return qv::Buffer::fromHex(hex);
}

std::string textOf(const app::ApplicationException &e)
{
    // get_error_info returns a null pointer when the exception carries no text; that becomes an
    // empty string, which the refusal test counts as a failure.
    const char *const *t = boost::get_error_info<app::tag_error_text>(e);
    return t ? *t : "";
}

class EngineRig : public rigcard::TestCardRigBase
{
protected:
    void SetUp() override
    {
        // An ASSERT inside a helper only leaves that helper. The wrapper makes SetUp stop as well,
        // so no application is built on a card that was not inserted.
        ASSERT_NO_FATAL_FAILURE(loadPlugin());
        ASSERT_NO_FATAL_FAILURE(insertTestCard("pkcs15"));
        application_ = boost::make_shared<P15Application>(card_, "Tarvo PKCS#15 Application", "");
        // The application is constructed directly, not discovered, so the fixture has to select it
        // before the engines send commands.
        application_->select(*channel_);
    }
    void TearDown() override
    {
        // The application was built on the base class's card_, so it is released before the base
        // class cleans up.
        application_.reset();
        TestCardRigBase::TearDown();
    }
    void send(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2, const qv::Buffer &data)
    {
        const card::Response answer = channel_->setMode(0) << card::Apdu(cla, ins, p1, p2, data);
        ASSERT_EQ(answer.getSW(), 0x9000);
    }
    // PUT DATA of one key part, chained in 255-byte pieces.
    void put(std::uint8_t reference, std::uint8_t tag, const qv::Buffer &value)
    {
        // A 256-byte modulus goes out as 255 bytes with class 10, then 1 byte with class 00 that
        // ends the chain. A 3-byte exponent fits in one command with class 00, and an empty value
        // sends nothing.
        for (std::size_t done = 0; done < value.size();) {
            const std::size_t n = std::min<std::size_t>(value.size() - done, 255);
            const bool last = done + n == value.size();
            send(last ? 0x00 : 0x10, 0xDB, reference, tag, qv::Buffer(value.data() + done, n));
            done += n;
        }
    }
    // A 2048-bit key by openssl, its parts put at reference 81; the user
    // PIN that guards the simulator's keys verified.
    void importKey()
    {
        keyPath_ = dir_.path() + "/key.pem";
        pubPath_ = dir_.path() + "/pub.pem";
        // The two openssl commands are joined with &&, so a failure of either one yields
        // "<failed>".
        ASSERT_NE("<failed>", run("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + keyPath_ +
                                  " 2>/dev/null && openssl pkey -in " + keyPath_ + " -pubout -out " + pubPath_));
        std::istringstream parts(
            run("python3 -c \"import sys; from cryptography.hazmat.primitives import serialization as s; "
                "k = s.load_pem_private_key(open(sys.argv[1], 'rb').read(), None).private_numbers(); "
                "print('%x %x %x %x' % (k.public_numbers.n, k.public_numbers.e, k.p, k.q))\" " +
                keyPath_));
        std::string n, e, p, q;
        parts >> n >> e >> p >> q;
        // The parts are extracted in the order n, e, p, q, so checking q covers all four. A
        // "<failed>" output would fill n alone and leave q empty.
        ASSERT_FALSE(q.empty());
        modulus_ = evenHex(n);
        exponent_ = evenHex(e);
        // The reference 81 must stay the same as the key number set in privateKey(), or the
        // engines would address another key.
        put(0x81, 0x81, modulus_);
        put(0x81, 0x82, exponent_);
        put(0x81, 0x92, evenHex(p));
        put(0x81, 0x93, evenHex(q));
        // The user PIN of the card's key store.
        const card::Response answer = channel_->setMode(0)
                                      << card::Apdu(qv::Buffer::fromHex("00200085083132333400000000"));
        ASSERT_EQ(answer.getSW(), 0x9000);
        // sent() hands over the commands logged since its last call. Dropping them here lets the
        // tests count just the commands of their own calls.
        sent();
    }
    // Builds a key object in memory that points at the imported key; it sends no command. The cast
    // to the concrete class gives access to setKeyReference, and keySize is in bits.
    boost::shared_ptr<app::pkcs15::object::P15RsaPrivateKey> privateKey()
    {
        auto key = boost::dynamic_pointer_cast<app::pkcs15::object::P15RsaPrivateKey>(application_->createPrivateKey(
            0, {app::AccessControlRule(
                   app::AccessControlRule::READ,
                   app::SecurityConditionPtr(new app::AuthIdSecurityCondition(qv::Buffer::fromHex("01"))))}));
        card::service::KeyRef reference;
        reference.keyNumber = 0x81;
        reference.keySize = 2048;
        key->setKeyReference(reference);
        return key;
    }

    boost::shared_ptr<P15Application> application_;
    qvtest::TempDir dir_;
    // These and the two buffers below stay empty until importKey() has run, so a test calls it
    // first.
    std::string keyPath_, pubPath_;
    qv::Buffer modulus_, exponent_;
};

// Each row of the application's table whose digest OpenSSL 3.0 has: the
// card signs what the engine hands it (two commands), openssl verifies; the
// engine verifies on the host without a command.
TEST_F(EngineRig, SignaturesOfEveryRowVerifyWithOpenssl)
{
    importKey();
    const auto key = privateKey();
    auto publicKey =
        boost::dynamic_pointer_cast<app::pkcs15::object::P15RsaPublicKey>(application_->createPublicKey(0, {}));
    publicKey->setModulus(modulus_);
    publicKey->setPublicExponent(exponent_);
    const std::string messagePath = dir_.path() + "/message", signaturePath = dir_.path() + "/signature";
    const qv::Buffer message = qv::Buffer::fromHex("7369676E6564206F6E207468652073696D756C61746F72");
    writeFile(messagePath, message);
    const struct {
        const char *oid;
        const char *digest;
    } rows[] = {{"1.2.840.113549.1.1.4", "md5"},     {"1.2.840.113549.1.1.5", "sha1"},
                {"1.2.840.113549.1.1.14", "sha224"}, {"1.2.840.113549.1.1.11", "sha256"},
                {"1.2.840.113549.1.1.12", "sha384"}, {"1.2.840.113549.1.1.13", "sha512"},
                {"1.3.36.3.3.1.2", "ripemd160"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.oid);
        const auto engine = application_->getSignature(row.oid);
        engine->init(*channel_, app::crypto::ISignature::SIGN, *key);
        const qv::Buffer signature = engine->sign(*channel_, message);
        // Reading the log here also empties it, so the check after verify() sees nothing but what
        // verification sent.
        const std::vector<std::string> commands = sent();
        ASSERT_EQ(2u, commands.size());
        // The three data bytes are tag 84, length 1 and key reference 81. They are the same for
        // every row, so this command does not tell the card which digest is used.
        EXPECT_EQ("002241B6038401"
                  "81",
                  commands[0]);
        // Compared up to the four header bytes, because the length and data that follow vary with
        // the digest.
        EXPECT_EQ("002A9E9A", commands[1].substr(0, 8));
        writeFile(signaturePath, signature);
        EXPECT_EQ("Verified OK\n", run(std::string("openssl dgst -") + row.digest + " -verify " + pubPath_ +
                                       " -signature " + signaturePath + " " + messagePath));
        // The same engine object is initialised again, this time for verifying with the public
        // key.
        engine->init(*channel_, app::crypto::ISignature::VERIFY, *publicKey);
        EXPECT_TRUE(engine->verify(*channel_, message, signature));
        EXPECT_TRUE(sent().empty());
    }
    // The raw row: the card signs the bytes as given.
    const auto raw = application_->getSignature(RSA);
    raw->init(*channel_, app::crypto::ISignature::SIGN, *key);
    writeFile(signaturePath, raw->sign(*channel_, message));
    const std::string recovered =
        run("openssl pkeyutl -verifyrecover -pubin -inkey " + pubPath_ + " -in " + signaturePath);
    // Recovery with the public key strips the padding and returns the signed content. It equals
    // the message itself, which shows that no digest was made on the way.
    EXPECT_EQ(std::string(message.begin(), message.end()), recovered);
}

TEST_F(EngineRig, CipherRandomAndRefusals)
{
    importKey();
    const auto key = privateKey();
    const std::string plainPath = dir_.path() + "/plain", cipherPath = dir_.path() + "/cipher";
    const qv::Buffer plain = qv::Buffer::fromHex("656E6369706865726564206279206F70656E73736C");
    writeFile(plainPath, plain);
    ASSERT_NE("<failed>",
              run("openssl pkeyutl -encrypt -pubin -inkey " + pubPath_ + " -in " + plainPath + " -out " + cipherPath));
    const auto cipher = application_->getCipher(RSA);
    cipher->init(*channel_, app::crypto::ICipher::DECIPHER, *key);
    // The result is the short plain text and not a 256-byte block, so the padding has been removed
    // by the time decipher() returns.
    EXPECT_EQ(plain, cipher->decipher(*channel_, readFile(cipherPath)));
    // One environment and a chain of two: 00 and 256 bytes of cipher text.
    const std::vector<std::string> commands = sent();
    ASSERT_EQ(3u, commands.size());
    EXPECT_EQ("002241B8038401"
              "81",
              commands[0]);
    // A leading 00 and 256 bytes of cipher text make 257 bytes: 255 (FF) in the chained command
    // and 2 in the last. The prefix compared here reaches as far as that leading 00.
    EXPECT_EQ("102A8086FF00", commands[1].substr(0, 12));
    EXPECT_EQ("002A808602", commands[2].substr(0, 10));

    // Enciphered on the host, read by openssl with the private key.
    auto publicKey =
        boost::dynamic_pointer_cast<app::pkcs15::object::P15RsaPublicKey>(application_->createPublicKey(0, {}));
    publicKey->setModulus(modulus_);
    publicKey->setPublicExponent(exponent_);
    cipher->init(*channel_, app::crypto::ICipher::ENCIPHER, *publicKey);
    // Encryption padding is random, so the cipher text differs from run to run; it is checked by
    // decrypting it and not by comparing bytes.
    writeFile(cipherPath, cipher->encipher(*channel_, plain));
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(std::string(plain.begin(), plain.end()),
              run("openssl pkeyutl -decrypt -inkey " + keyPath_ + " -in " + cipherPath));

    // The card's challenge: 256 bytes a command, nothing for 0.
    const auto random = application_->getRandom();
    EXPECT_EQ(0u, random->generateRandom(*channel_, 0).size());
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(300u, random->generateRandom(*channel_, 300).size());
    // 300 bytes are 256 + 44: the length 00 asks for 256 and 2C for the remaining 44.
    EXPECT_EQ((std::vector<std::string>{"0084000000", "008400002C"}), sent());

    // Names the card refuses become the application's refusals.
    for (const auto &call : {std::function<void()>([&] { application_->getSignature("1.2.840.10045.4.3.2"); }),
                             std::function<void()>([&] { application_->getCipher("1.2.840.113549.1.1.7"); })}) {
        // The next line after call() is reached only if nothing was thrown. An exception of
        // another type is not caught here and fails the test too.
        try {
            call();
            ADD_FAILURE() << "no refusal";
        } catch (const app::ApplicationException &e) {
            EXPECT_FALSE(textOf(e).empty());
        }
    }
    // Both names are refused before anything is sent to the card.
    EXPECT_TRUE(sent().empty());
}

} // namespace
