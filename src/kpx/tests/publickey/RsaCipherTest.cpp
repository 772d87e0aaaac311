// RSA encryption through the Cipher engine, both directions against
// OpenSSL.
#include <cstring>

#include <cryptopp/cryptlib.h>
#include <gtest/gtest.h>

#include "PublicKeyTestSupport.h"

using namespace cryptoapi;
using namespace pktest;

namespace
{

std::string description(const std::exception &e)
{
    std::string what = e.what();
    auto at = what.find("Description: ");
    return at == std::string::npos ? what : what.substr(at + 13);
}

qv::Buffer run(Cipher &cipher, const qv::Buffer &input)
{
    unsigned int len = 0;
    unsigned char *out = cipher.doFinal(len, input.data(), static_cast<unsigned int>(input.size()));
    qv::Buffer result(out, len);
    DestroyBuffer(out);
    return result;
}

struct OaepCase {
    const char *name;
    const char *md;
    unsigned int blockSize2048;
};

// GoogleTest would print the raw bytes otherwise, padding included.
void PrintTo(const OaepCase &c, std::ostream *os)
{
    *os << c.name;
}

} // namespace

class RsaOaepTest : public ::testing::TestWithParam<OaepCase>
{
};

TEST_P(RsaOaepTest, BothDirectionsWithOpenSsl)
{
    const OaepCase &c = GetParam();
    auto pub = rsaPublic("rsa2048");
    auto priv = rsaPrivate("rsa2048");
    std::unique_ptr<Cipher> cipher(Cipher::getInstance(c.name));

    cipher->init(Cipher::DECRYPT_MODE, priv.get());
    EXPECT_EQ(cipher->getBlockSize(), 256u);
    EXPECT_EQ(str(run(*cipher, vec(std::string("rsa2048.oaep.") + c.md))), str(vec("message")));

    cipher->init(Cipher::ENCRYPT_MODE, pub.get());
    EXPECT_EQ(cipher->getBlockSize(), c.blockSize2048);
    qv::Buffer ciphertext = run(*cipher, vec("message"));
    ASSERT_EQ(ciphertext.size(), 256u);
    TempFile in(ciphertext), out;
    ASSERT_TRUE(openssl(std::string("pkeyutl -decrypt -inkey ") + dataPath("rsa2048.pem") + " -in " + in.path() +
                        " -out " + out.path() + " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:" + c.md +
                        " -pkeyopt rsa_mgf1_md:" + c.md));
    EXPECT_EQ(str(out.read()), str(vec("message")));
}

INSTANTIATE_TEST_SUITE_P(Digests, RsaOaepTest,
                         ::testing::Values(OaepCase{"RSAES//OAEP/SHA1", "sha1", 256 - 42},
                                           OaepCase{"RSAES//OAEP/SHA224", "sha224", 256 - 58},
                                           OaepCase{"RSAES//OAEP/SHA256", "sha256", 256 - 66},
                                           OaepCase{"RSAES//OAEP/SHA384", "sha384", 256 - 98},
                                           OaepCase{"RSAES//OAEP/SHA512", "sha512", 256 - 130}));

TEST(RsaCipher, Pkcs1BothDirectionsWithOpenSsl)
{
    auto pub = rsaPublic("rsa1024");
    auto priv = rsaPrivate("rsa1024");
    std::unique_ptr<Cipher> cipher(Cipher::getInstance("1.2.840.113549.1.1.1"));
    cipher->init(Cipher::DECRYPT_MODE, priv.get());
    EXPECT_EQ(str(run(*cipher, vec("rsa1024.pkcs1enc"))), str(vec("message")));

    cipher->init(Cipher::ENCRYPT_MODE, pub.get());
    qv::Buffer ciphertext = run(*cipher, vec("message"));
    TempFile in(ciphertext), out;
    ASSERT_TRUE(openssl("pkeyutl -decrypt -inkey " + dataPath("rsa1024.pem") + " -in " + in.path() + " -out " +
                        out.path() + " -pkeyopt rsa_padding_mode:pkcs1"));
    EXPECT_EQ(str(out.read()), str(vec("message")));
}

TEST(RsaCipher, BlockAndOutputSizes)
{
    auto pub = rsaPublic("rsa1024");
    auto priv = rsaPrivate("rsa1024");
    std::unique_ptr<Cipher> cipher(Cipher::getInstance("1.2.840.113549.1.1.1"));
    cipher->init(Cipher::ENCRYPT_MODE, pub.get());
    EXPECT_EQ(cipher->getBlockSize(), 117u);
    EXPECT_EQ(cipher->getOutputSize(117), 128u);
    EXPECT_EQ(cipher->getOutputSize(118), 0u);
    cipher->init(Cipher::DECRYPT_MODE, priv.get());
    EXPECT_EQ(cipher->getBlockSize(), 128u);
    EXPECT_EQ(cipher->getOutputSize(128), 117u);
    EXPECT_EQ(cipher->getOutputSize(100), 0u);

    std::unique_ptr<Cipher> oaep(Cipher::getInstance("RSAES//OAEP/SHA512"));
    oaep->init(Cipher::ENCRYPT_MODE, pub.get());
    EXPECT_EQ(oaep->getBlockSize(), 0u);
    unsigned int len = 0;
    EXPECT_THROW(oaep->update(vec("message").data(), 1, len), IllegalBlockSizeException);
}

// A key too short for the padding carries no message, not even an empty
// one: the library would pad that past the end of its block.
TEST(RsaCipher, KeyTooShortForThePaddingCarriesNoMessage)
{
    std::unique_ptr<KeyFactory> factory(KeyFactory::getInstance("2.5.8.1.1"));
    auto rsa1024 = rsaPublic("rsa1024");
    RSAPublicKeySpec tinySpec(hex("C5"), hex("03"));
    std::unique_ptr<PublicKey> tiny(factory->generatePublic(&tinySpec));
    // 3 * 5 with e = d = 3.
    RSAPrivateCrtKeySpec tinyPrivateSpec(hex("0F"), hex("03"), hex("03"), hex("05"), hex("03"), hex("03"), hex("01"),
                                         hex("02"));
    std::unique_ptr<PrivateKey> tinyPrivate(factory->generatePrivate(&tinyPrivateSpec));
    struct Row {
        const char *name;
        Cipher::OpMode mode;
        const Key *key;
        qv::Buffer input;
    } rows[] = {{"RSAES//OAEP/SHA512", Cipher::ENCRYPT_MODE, rsa1024.get(), qv::Buffer()},
                {"RSAES//OAEP/SHA1", Cipher::ENCRYPT_MODE, tiny.get(), qv::Buffer()},
                {"1.2.840.113549.1.1.1", Cipher::ENCRYPT_MODE, tiny.get(), qv::Buffer()},
                {"1.2.840.113549.1.1.1", Cipher::DECRYPT_MODE, tinyPrivate.get(), hex("02")}};
    for (const Row &row : rows) {
        std::unique_ptr<Cipher> cipher(Cipher::getInstance(row.name));
        cipher->init(row.mode, row.key);
        EXPECT_EQ(cipher->getBlockSize(), row.mode == Cipher::ENCRYPT_MODE ? 0u : 1u) << row.name;
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                run(*cipher, row.input);
                ADD_FAILURE() << row.name;
            } catch (const InvalidKeyException &e) {
                EXPECT_EQ(description(e), "RSA key too short for this padding");
            }
        }
    }
}

TEST(RsaCipher, OneBlockAtMost)
{
    auto pub = rsaPublic("rsa1024");
    std::unique_ptr<Cipher> cipher(Cipher::getInstance("1.2.840.113549.1.1.1"));
    cipher->init(Cipher::ENCRYPT_MODE, pub.get());
    qv::Buffer block;
    block.resize(117, 0x33);
    unsigned int len = 0;
    EXPECT_EQ(cipher->update(block.data(), 100, len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(run(*cipher, block.get(100, 17)).size(), 128u);
    qv::Buffer more;
    more.resize(118, 1);
    try {
        run(*cipher, more);
        FAIL() << "118 bytes taken";
    } catch (const IllegalBlockSizeException &e) {
        EXPECT_EQ(description(e), "too much data for RSA block");
    }
}

// Every doFinal ends its message: the next starts empty, also when the
// block came through update and doFinal has no input of its own.
TEST(RsaCipher, MessagesAreIndependent)
{
    auto pub = rsaPublic("rsa1024");
    auto priv = rsaPrivate("rsa1024");
    std::unique_ptr<Cipher> enc(Cipher::getInstance("1.2.840.113549.1.1.1"));
    std::unique_ptr<Cipher> dec(Cipher::getInstance("1.2.840.113549.1.1.1"));
    enc->init(Cipher::ENCRYPT_MODE, pub.get());
    dec->init(Cipher::DECRYPT_MODE, priv.get());
    const char *texts[] = {"first", "second message", ""};
    for (const char *text : texts) {
        qv::Buffer plain(text, std::strlen(text));
        qv::Buffer ciphertext = run(*enc, plain);
        unsigned int len = 0;
        EXPECT_EQ(dec->update(ciphertext.data(), static_cast<unsigned int>(ciphertext.size()), len), nullptr);
        unsigned char *out = dec->doFinal(len);
        EXPECT_EQ(out ? std::string(reinterpret_cast<char *>(out), len) : std::string(), text);
        DestroyBuffer(out);
    }
}

TEST(RsaCipher, DecryptRefusesBlocksOfOtherLengthsAndBadPadding)
{
    auto priv = rsaPrivate("rsa1024");
    std::unique_ptr<Cipher> cipher(Cipher::getInstance("1.2.840.113549.1.1.1"));
    cipher->init(Cipher::DECRYPT_MODE, priv.get());
    const qv::Buffer &good = vec("rsa1024.pkcs1enc");
    EXPECT_THROW(run(*cipher, good.get(1, 127)), IllegalBlockSizeException);
    qv::Buffer bad(good);
    bad.data()[0] ^= 0x01;
    EXPECT_THROW(run(*cipher, bad), CryptoPP::Exception);
    // Neither failure leaks into the next message.
    EXPECT_EQ(str(run(*cipher, good)), str(vec("message")));
}

TEST(RsaCipher, CopyingDoFinalChecksTheCapacity)
{
    auto pub = rsaPublic("rsa1024");
    std::unique_ptr<Cipher> cipher(Cipher::getInstance("1.2.840.113549.1.1.1"));
    cipher->init(Cipher::ENCRYPT_MODE, pub.get());
    unsigned char out[128];
    try {
        cipher->doFinal(out, 127, vec("message").data(), 5);
        FAIL();
    } catch (const ShortBufferException &e) {
        EXPECT_EQ(description(e), "Output buffer too short to store the result");
    }
    EXPECT_EQ(cipher->doFinal(out, 128, vec("message").data(), 5), 128u);
}

TEST(RsaCipher, KeysAndSettings)
{
    auto pub = rsaPublic("rsa1024");
    auto priv = rsaPrivate("rsa1024");
    std::unique_ptr<KeyFactory> factory(KeyFactory::getInstance("2.5.8.1.1"));
    RSAPrivateKeySpec plainSpec(vec("rsa1024.n"), vec("rsa1024.d"));
    std::unique_ptr<PrivateKey> plain(factory->generatePrivate(&plainSpec));
    std::unique_ptr<Cipher> cipher(Cipher::getInstance("1.2.840.113549.1.1.1"));

    cipher->init(Cipher::ENCRYPT_MODE, pub.get());
    try {
        cipher->init(Cipher::DECRYPT_MODE, plain.get());
        FAIL();
    } catch (const InvalidKeyException &e) {
        EXPECT_EQ(description(e), "This implementation supports now only keys based on CRT");
    }
    EXPECT_EQ(cipher->getBlockSize(), 0u); // nothing left of the earlier init
    unsigned int len = 0;
    EXPECT_THROW(cipher->doFinal(len), qv::IllegalStateException);
    try {
        cipher->init(Cipher::DECRYPT_MODE, pub.get());
        FAIL();
    } catch (const InvalidKeyException &e) {
        EXPECT_EQ(description(e), "decryption mode requires RSAPrivateKey");
    }
    EXPECT_THROW(cipher->init(Cipher::ENCRYPT_MODE, priv.get()), InvalidKeyException);
    try {
        cipher->setPadding("NOPADDING");
        FAIL();
    } catch (const NoSuchPaddingException &e) {
        EXPECT_EQ(description(e), "Not supported for now");
    }
    EXPECT_THROW(cipher->getParameters(), NoSuchPaddingException);
    unsigned int ivLen = 7;
    EXPECT_EQ(cipher->getIV(ivLen), nullptr);
    EXPECT_EQ(ivLen, 0u);
}

TEST(RsaCipher, CallersRandomIsNeitherUsedNorTaken)
{
    auto pub = rsaPublic("rsa1024");
    auto random = std::make_unique<SecureRandom>();
    std::unique_ptr<Cipher> cipher(Cipher::getInstance("RSAES//OAEP/SHA1"));
    cipher->init(Cipher::ENCRYPT_MODE, pub.get(), random.get());
    EXPECT_EQ(run(*cipher, vec("message")).size(), 128u);
    unsigned char bytes[4];
    random->nextBytes(bytes, sizeof bytes); // still alive and ours
}
