// RSA decryption by the card over the fake card service, which deciphers
// with the fixture keys through OpenSSL, and verify-recover on the host
// with OpenSSL-made raw signatures and malformed blocks.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FakeHub.h"
#include "MechanismTestSupport.h"
#include "RSADecryptMechanism.h"
#include "TestTokens.h"
#include "VerifyRecoverMechanism.h"

using pkcs11::mechanism::RSADecryptMechanism;
using pkcs11::mechanism::VerifyRecoverMechanism;
using namespace p11test;

namespace
{

// The bytes are ASCII for "KEY1". SetUp puts the fixture key on the fake card under this name and
// privateKey() gives it to the key objects, so both sides must use the same constant for a
// decipher call to find its key.
const fakehub::Bytes kCardName = {'K', 'E', 'Y', '1'};

// Gives an empty string when the file cannot be opened, so a wrong path shows only later, where
// the text is used.
std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string pemOf(const std::string &key)
{
    return readFile(std::string(TARVOPKCS11_MECHANISM_DATA) + "/" + key + ".pem");
}

// The cryptograms of data/crypt/vectors.txt by key.
struct Cryptogram {
    Octets plain;
    Octets cryptogram;
};
// Reads whitespace-separated lines of kind, key name, plain text and cryptogram, the last two in
// hex, and returns the first "rsa" line of the key. A file that cannot be opened ends in the same
// exception as a missing key.
Cryptogram cryptogramOf(const std::string &key)
{
    std::ifstream in(std::string(TARVOPKCS11_CRYPT_DATA) + "/vectors.txt");
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string kind, name, plain, cryptogram;
        fields >> kind >> name >> plain >> cryptogram;
        if (kind == "rsa" && name == key)
            return {fromHex(plain), fromHex(cryptogram)};
    }
    throw std::runtime_error("no cryptogram of " + key);
}

// Sets up a mechanism as a token's table entry would hold it, with type, algorithm and info filled
// in before any init call. The at() throws if M does not offer CKM_RSA_PKCS, so a dropped map
// entry fails at once.
template <class M> std::shared_ptr<M> entryOf(CK_FLAGS flags)
{
    auto entry = std::make_shared<M>();
    entry->setType(CKM_RSA_PKCS);
    entry->setAlgorithm(M::getMechanismMap().at(CKM_RSA_PKCS));
    CK_MECHANISM_INFO info{0, 0, 0};
    entry->setMechanismInfo(M::lookupMechanismInfo(info, flags, CKM_RSA_PKCS));
    return entry;
}

std::shared_ptr<pkcs11::P11Object> privateKey(const Octets &modulus)
{
    // An empty modulus is one whose bytes were released.
    auto object = makeObject({
        {CKA_CLASS, ulongValue(CKO_PRIVATE_KEY)},
        {CKA_KEY_TYPE, ulongValue(CKK_RSA)},
        {CKA_MODULUS, modulus.empty() ? Octets{0x01} : modulus},
    });
    // The attribute stays on the object but has no value, which is a different case from a key
    // created without CKA_MODULUS. The one-byte placeholder above is there only to be freed.
    if (modulus.empty())
        object->getAttribute(CKA_MODULUS)->freeValue();
    // The decipher call names the key on the card by this string; its hex form is what the journal
    // shows as argument 2.
    object->setCardName(std::string(kCardName.begin(), kCardName.end()));
    return object;
}

std::shared_ptr<pkcs11::P11Object> privateKey(const std::string &key)
{
    return privateKey(fixtures().keys.at(key).modulus);
}

class CardDecrypt : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // State left by an earlier test has to go before makeToken() connects, and the key is put
        // on after that. The journal is cleared last so that the tests count only calls of their
        // own.
        fakehub::reset();
        token_ = makeToken();
        ASSERT_TRUE(fakehub::setDecipherKey(testApplicationPath(), kCardName, pemOf("rsa1024")));
        mechanism_ = entryOf<RSADecryptMechanism>(CKF_DECRYPT);
        fakehub::clearJournal();
    }
    void TearDown() override { fakehub::reset(); }

    // Keeps the key in key_ because the mechanism does not keep it alive: once the last outside
    // reference is gone, decryptUpdate reports that no operation is active.
    void start(const std::shared_ptr<pkcs11::P11Object> &key)
    {
        key_ = key;
        mechanism_->decryptInit(&record_, key_, token_);
    }
    // The size of out is the room offered. Success shrinks out to the reported length; a failure
    // leaves its size alone, so a test can compare the whole filler and see that nothing was
    // written.
    CK_RV decrypt(const Octets &in, Octets &out)
    {
        CK_ULONG length = out.size();
        const CK_RV rv = rvOf(
            [&] { mechanism_->decryptUpdate(const_cast<unsigned char *>(in.data()), in.size(), out.data(), &length); });
        if (rv == CKR_OK)
            out.resize(length);
        else if (rv == CKR_BUFFER_TOO_SMALL)
            lastNeeded_ = length;
        return rv;
    }

    CK_MECHANISM record_{CKM_RSA_PKCS, nullptr, 0};
    std::shared_ptr<TestToken> token_;
    std::shared_ptr<pkcs11::P11Object> key_;
    std::shared_ptr<RSADecryptMechanism> mechanism_;
    CK_ULONG lastNeeded_ = 0;
};

TEST_F(CardDecrypt, OneDecipherCallWithTheKeysCardNameGivesTheOpenSslMessage)
{
    for (const std::string key : {"rsa1024", "rsa2048"}) {
        SCOPED_TRACE(key);
        // Replaces the key behind the same card name, so the second round deciphers with rsa2048
        // although SetUp put rsa1024 there.
        ASSERT_TRUE(fakehub::setDecipherKey(testApplicationPath(), kCardName, pemOf(key)));
        fakehub::clearJournal();
        start(privateKey(key));
        const Cryptogram c = cryptogramOf(key);
        // The length announced is the modulus length, 128 or 256 bytes here. PKCS #1 v1.5 padding
        // takes at least 11 of them, so the message itself is shorter and decrypt() cuts out down
        // to it.
        EXPECT_EQ(mechanism_->getUpdateOutputLength(c.cryptogram.size()), c.cryptogram.size());
        EXPECT_EQ(mechanism_->getOutputLength(c.cryptogram.size()), c.cryptogram.size());
        Octets out(c.cryptogram.size(), 0xEE);
        ASSERT_EQ(decrypt(c.cryptogram, out), CKR_OK);
        EXPECT_EQ(out, c.plain);

        const auto calls = fakehub::journal();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].function, "Decipher");
        // 4B 45 59 31 is "KEY1" in hex.
        EXPECT_EQ(calls[0].arguments.at(2), "4B455931");
        EXPECT_EQ(calls[0].result, 0);

        // The update has already delivered the whole message, so the final call sets the length
        // from 1 to 0 and leaves the byte alone. It also ends the operation, which is why a second
        // final call is refused.
        unsigned char untouched = 0xEE;
        CK_ULONG length = 1;
        mechanism_->decryptFinal(&untouched, &length);
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(untouched, 0xEE);
        EXPECT_EQ(rvOf([&] { mechanism_->decryptFinal(&untouched, &length); }), CKR_OPERATION_NOT_INITIALIZED);
    }
}

TEST_F(CardDecrypt, LengthsAreCheckedAgainstTheModulusWithoutLeadingZerosBeforeAnyCall)
{
    const Cryptogram c = cryptogramOf("rsa1024");
    Octets padded = fixtures().keys.at("rsa1024").modulus;
    // The value is now 130 bytes long but still a 128-byte modulus. A 130-byte cryptogram would
    // pass a check against the raw attribute size, and the third case below expects it to be
    // refused.
    padded.insert(padded.begin(), 2, 0x00);
    struct Case {
        const char *what;
        Octets modulus;
        std::size_t cryptogramLength;
        CK_RV expected;
    } cases[] = {
        {"127 bytes", fixtures().keys.at("rsa1024").modulus, 127, CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"129 bytes", fixtures().keys.at("rsa1024").modulus, 129, CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"130 bytes, modulus with two zero bytes", padded, 130, CKR_ENCRYPTED_DATA_LEN_RANGE},
        {"empty modulus", Octets(), 128, CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        start(privateKey(k.modulus));
        // With 256 bytes of room the output buffer cannot be the reason for a refusal.
        Octets in(k.cryptogramLength, 0x42), out(256);
        EXPECT_EQ(decrypt(in, out), k.expected);
        EXPECT_EQ(fakehub::callCount("Decipher"), 0u);
    }

    // The padded modulus still counts 128 bytes and deciphers.
    start(privateKey(padded));
    // The argument 7 has no influence once the modulus is known: 130 bytes less two leading zeros
    // give 128.
    EXPECT_EQ(mechanism_->getUpdateOutputLength(7), 128u);
    Octets out(128);
    ASSERT_EQ(decrypt(c.cryptogram, out), CKR_OK);
    EXPECT_EQ(out, c.plain);
}

TEST_F(CardDecrypt, AKeyWithoutModulusSendsAnyLengthAndReportsTheInputLength)
{
    // CKA_MODULUS is absent here, not empty. An empty value is refused as
    // CKR_ATTRIBUTE_VALUE_INVALID, while an absent one just leaves nothing to check the length
    // against.
    auto key = makeObject({{CKA_CLASS, ulongValue(CKO_PRIVATE_KEY)}, {CKA_KEY_TYPE, ulongValue(CKK_RSA)}});
    key->setCardName("KEY1");
    start(key);
    EXPECT_EQ(mechanism_->getUpdateOutputLength(77), 77u);
    // The 77 filler bytes are no real cryptogram, so the answer is queued instead of computed; out
    // then shrinks from 77 to 3 bytes.
    fakehub::queueDecipherAnswer(testApplicationPath(), 0, {1, 2, 3});
    Octets in(77, 0x42), out(77);
    ASSERT_EQ(decrypt(in, out), CKR_OK);
    EXPECT_EQ(out, (Octets{1, 2, 3}));
    EXPECT_EQ(fakehub::callCount("Decipher"), 1u);
}

TEST_F(CardDecrypt, AnAnswerLongerThanTheRoomIsNeverCopiedAndARetryDeciphersAgain)
{
    start(privateKey("rsa1024"));
    const Octets cryptogram(128, 0x42);
    // One answer is queued for each of the three attempts. The long one is needed twice because
    // the mechanism does not keep the answer that failed to fit, and the retry asks the card
    // again.
    const Octets longAnswer(133, 0x5A), shortAnswer = {0x01};
    fakehub::queueDecipherAnswer(testApplicationPath(), 0, longAnswer);
    fakehub::queueDecipherAnswer(testApplicationPath(), 0, longAnswer);
    fakehub::queueDecipherAnswer(testApplicationPath(), 0, shortAnswer);
    // The room lies inside a larger block: nothing behind it may change.
    Octets block(140, 0xEE);
    // The room is given as 128 although the block has 140 bytes. Copying the 133-byte answer would
    // change 5 bytes behind the room, and the filler check would show it, as it would a partial
    // copy inside the room.
    CK_ULONG length = 128;
    EXPECT_EQ(rvOf([&] {
                  mechanism_->decryptUpdate(const_cast<unsigned char *>(cryptogram.data()), 128, block.data(), &length);
              }),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 133u);
    EXPECT_EQ(block, Octets(140, 0xEE));

    // No new start() comes before this: CKR_BUFFER_TOO_SMALL leaves the operation active, and so
    // does a successful update, as the third attempt shows.
    Octets out(133);
    ASSERT_EQ(decrypt(cryptogram, out), CKR_OK);
    EXPECT_EQ(out, longAnswer);
    out.assign(128, 0);
    ASSERT_EQ(decrypt(cryptogram, out), CKR_OK);
    EXPECT_EQ(out, shortAnswer);
    EXPECT_EQ(fakehub::callCount("Decipher"), 3u);
}

TEST_F(CardDecrypt, RefusalsOfTheServiceAreConvertedAndEndTheOperation)
{
    const Cryptogram c = cryptogramOf("rsa1024");
    struct Case {
        const char *what;
        int code;
        CK_RV expected;
    } cases[] = {
        {"security condition", API_SECURITY_CONDITION_NOT_SATISFIED, CKR_USER_NOT_LOGGED_IN},
        {"not implemented", API_NOT_IMPLEMENTED, CKR_FUNCTION_NOT_SUPPORTED},
        {"unknown DID", API_NAMED_ENTITY_NOT_FOUND, CKR_DEVICE_ERROR},
        {"bad block", API_INCORRECT_PARAMETER, CKR_ARGUMENTS_BAD},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        // Needed in each round, since the refusal before it ended the operation. The second
        // decrypt() below proves that end by getting CKR_OPERATION_NOT_INITIALIZED without a
        // further queued answer.
        start(privateKey("rsa1024"));
        fakehub::queueDecipherAnswer(testApplicationPath(), k.code, {});
        Octets out(128);
        EXPECT_EQ(decrypt(c.cryptogram, out), k.expected);
        EXPECT_EQ(decrypt(c.cryptogram, out), CKR_OPERATION_NOT_INITIALIZED);
    }

    // A DID the application does not have.
    auto stranger = privateKey("rsa1024");
    // Only the card name differs from a working key. No answer is queued, so the fake itself has
    // to fail the lookup, and the journal confirms that the call reached it.
    stranger->setCardName("NONE");
    start(stranger);
    Octets none(128);
    EXPECT_EQ(decrypt(c.cryptogram, none), CKR_DEVICE_ERROR);
    ASSERT_FALSE(fakehub::journal().empty());
    EXPECT_EQ(fakehub::journal().back().result, API_NAMED_ENTITY_NOT_FOUND);

    // A cryptogram of another key does not decipher: the fake answers 2.
    start(privateKey("rsa1024"));
    Octets out(128);
    Octets other = c.cryptogram;
    // One flipped bit is enough to spoil the padding after deciphering, while the length stays at
    // 128 and passes the check made before the call.
    other[5] ^= 0x01;
    EXPECT_EQ(decrypt(other, out), CKR_ARGUMENTS_BAD);
}

TEST_F(CardDecrypt, APulledCardGivesDeviceRemovedAndARestartedServiceDeviceError)
{
    const Cryptogram c = cryptogramOf("rsa1024");
    start(privateKey("rsa1024"));
    // Comes after start(), so the loss is first met by the decipher call itself. The removal
    // further down is placed after its start() for the same reason.
    fakehub::restartService();
    Octets out(128, 0xEE);
    EXPECT_EQ(decrypt(c.cryptogram, out), CKR_DEVICE_ERROR);
    EXPECT_EQ(out, Octets(128, 0xEE));

    // The old token goes before the service forgets its connection.
    token_.reset();
    fakehub::reset();
    token_ = makeToken();
    // The reset calls for the same preparation as in SetUp. The mechanism object is reused, and
    // start() hands it the new token.
    ASSERT_TRUE(fakehub::setDecipherKey(testApplicationPath(), kCardName, pemOf("rsa1024")));
    start(privateKey("rsa1024"));
    fakehub::removePath(testCardPath());
    EXPECT_EQ(decrypt(c.cryptogram, out), CKR_DEVICE_REMOVED);
    EXPECT_EQ(out, Octets(128, 0xEE));
}

TEST_F(CardDecrypt, InitChecksItsArgumentsAndTheKey)
{
    auto key = privateKey("rsa1024");
    // A valid RSA mechanism, but not the CKM_RSA_PKCS this entry was set up for, so the record's
    // type must match the entry.
    CK_MECHANISM other{CKM_RSA_X_509, nullptr, 0};
    EXPECT_EQ(rvOf([&] { mechanism_->decryptInit(nullptr, key, token_); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(rvOf([&] { mechanism_->decryptInit(&record_, nullptr, token_); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(rvOf([&] { mechanism_->decryptInit(&record_, key, nullptr); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(rvOf([&] { mechanism_->decryptInit(&other, key, token_); }), CKR_MECHANISM_INVALID);
    EXPECT_EQ(rvOf([&] { mechanism_->decryptInit(&record_, publicKey("rsa1024"), token_); }),
              CKR_KEY_TYPE_INCONSISTENT);
    // CKK_RSA is 0, so these bytes are all zero as well, but two of them are not a whole CK_ULONG.
    // The value must be refused for its size and not read as RSA.
    auto notRsa =
        makeObject({{CKA_CLASS, ulongValue(CKO_PRIVATE_KEY)}, {CKA_KEY_TYPE, Octets{0, 0}}, {CKA_MODULUS, {1}}});
    EXPECT_EQ(rvOf([&] { mechanism_->decryptInit(&record_, notRsa, token_); }), CKR_KEY_TYPE_INCONSISTENT);

    // A token or key that went away ends what the operation can do.
    start(key);
    // Both references have to go, the fixture's and the local one, before the key object is
    // destroyed.
    key_.reset();
    key.reset();
    Octets in(128, 1), out(128);
    EXPECT_EQ(decrypt(in, out), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(fakehub::callCount("Decipher"), 0u);
}

// --- Verify-recover --------------------------------------------------------

class VerifyRecover : public ::testing::TestWithParam<RawVector>
{
protected:
    void SetUp() override
    {
        mechanism_ = entryOf<VerifyRecoverMechanism>(CKF_VERIFY_RECOVER);
        key_ = publicKey(GetParam().key);
        mechanism_->verifyRecoverInit(&record_, key_, token_);
    }
    // Unlike decrypt() above, this stores the reported length in needed_ whatever the result. The
    // size of out is the room and is cut down only on success.
    CK_RV recover(const Octets &signature, Octets &out)
    {
        CK_ULONG length = out.size();
        const CK_RV rv = rvOf([&] {
            mechanism_->verifyRecover(const_cast<unsigned char *>(signature.data()), signature.size(), out.data(),
                                      &length);
        });
        if (rv == CKR_OK)
            out.resize(length);
        needed_ = length;
        return rv;
    }

    CK_MECHANISM record_{CKM_RSA_PKCS, nullptr, 0};
    // Made by the member initialiser, before SetUp runs and passes it to the init call.
    std::shared_ptr<TestToken> token_ = makeToken();
    std::shared_ptr<pkcs11::P11Object> key_;
    std::shared_ptr<VerifyRecoverMechanism> mechanism_;
    CK_ULONG needed_ = 0;
};

TEST_P(VerifyRecover, RecoversTheSignedDataAndHonoursTheRoom)
{
    const RawVector &v = GetParam();
    // The argument is ignored while an operation is active; the answer is the modulus length,
    // which an RSA signature has too.
    EXPECT_EQ(mechanism_->getOutputLength(0), v.signature.size());
    // Empty data has no smaller room to try, and size() - 1 would wrap round to a huge unsigned
    // number.
    if (!v.data.empty()) {
        Octets small(v.data.size() - 1);
        ASSERT_EQ(recover(v.signature, small), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(needed_, v.data.size());
    }
    // Exactly enough room, even 0 bytes for empty data, where out.data() may be null. The
    // CKR_BUFFER_TOO_SMALL before it has not ended the operation, so no new init is needed.
    Octets out(v.data.size());
    ASSERT_EQ(recover(v.signature, out), CKR_OK);
    EXPECT_EQ(out, v.data);
    // The recovery ended the operation.
    EXPECT_EQ(mechanism_->getOutputLength(0), 0u);
    EXPECT_EQ(recover(v.signature, out), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_P(VerifyRecover, AWrongSignatureLengthEndsTheOperation)
{
    // Drops the first byte, leaving the signature one byte short of the modulus. Such a length
    // ends the operation, unlike a lack of room, so even the correct signature is then turned
    // away.
    Octets shorter(GetParam().signature.begin() + 1, GetParam().signature.end()), out(512);
    EXPECT_EQ(recover(shorter, out), CKR_SIGNATURE_LEN_RANGE);
    EXPECT_EQ(recover(GetParam().signature, out), CKR_OPERATION_NOT_INITIALIZED);
}

INSTANTIATE_TEST_SUITE_P(RawSignatures, VerifyRecover, ::testing::ValuesIn(fixtures().raws));

TEST(VerifyRecoverBlocks, OnlyTheStrictSignatureBlockRecoversAnythingElseIsAnInvalidSignature)
{
    auto token = makeToken();
    CK_MECHANISM record{CKM_RSA_PKCS, nullptr, 0};
    // Without this an empty fixture list would skip the loop and let the test pass with nothing
    // checked.
    ASSERT_FALSE(fixtures().badBlocks.empty());
    for (const BadBlockVector &v : fixtures().badBlocks) {
        SCOPED_TRACE(v.key + " " + v.name);
        auto mechanism = entryOf<VerifyRecoverMechanism>(CKF_VERIFY_RECOVER);
        mechanism->verifyRecoverInit(&record, publicKey(v.key), token);
        // The room exceeds what these keys can yield, so only the block can cause the refusal, and
        // the intact filler shows that no part of a bad block is handed out.
        Octets out(512, 0xEE);
        CK_ULONG length = out.size();
        EXPECT_EQ(rvOf([&] {
                      mechanism->verifyRecover(const_cast<unsigned char *>(v.signature.data()), v.signature.size(),
                                               out.data(), &length);
                  }),
                  CKR_SIGNATURE_INVALID);
        EXPECT_EQ(out, Octets(512, 0xEE));
        EXPECT_EQ(mechanism->getOutputLength(0), 0u);
    }
}

TEST(VerifyRecoverBlocks, TheModulusLengthLeavesLeadingZerosOutAndAPrivateKeyIsRefused)
{
    auto token = makeToken();
    CK_MECHANISM record{CKM_RSA_PKCS, nullptr, 0};
    const RawVector &v = fixtures().raws.front();
    auto attributes = publicKeyAttributes(v.key);
    // Relies on publicKeyAttributes() putting the modulus third. If that order changes, the zero
    // byte lands in another attribute.
    attributes[2].value.insert(attributes[2].value.begin(), 0x00);
    auto mechanism = entryOf<VerifyRecoverMechanism>(CKF_VERIFY_RECOVER);
    EXPECT_EQ(mechanism->getOutputLength(0), 0u);
    CK_ULONG length = 0;
    unsigned char byte = 0;
    EXPECT_EQ(rvOf([&] { mechanism->verifyRecover(&byte, 1, &byte, &length); }), CKR_OPERATION_NOT_INITIALIZED);
    // The refused init leaves the mechanism usable: the same object accepts the public key next.
    EXPECT_EQ(rvOf([&] { mechanism->verifyRecoverInit(&record, privateKey("rsa1024"), token); }),
              CKR_KEY_TYPE_INCONSISTENT);

    // The key object is a temporary that the caller drops after this statement, yet the recovery
    // below succeeds. The decrypt mechanism behaves differently and needs its caller to hold the
    // key.
    mechanism->verifyRecoverInit(&record, makeObject(attributes), token);
    EXPECT_EQ(mechanism->getOutputLength(0), v.signature.size());
    Octets out(v.signature.size());
    length = out.size();
    mechanism->verifyRecover(const_cast<unsigned char *>(v.signature.data()), v.signature.size(), out.data(), &length);
    out.resize(length);
    EXPECT_EQ(out, v.data);
}

} // namespace
