// The signature and digest entry functions through the module's function
// table, over the fake card service: signatures equal to the openssl-made
// fixtures, single-part calls that feed their data once, the length
// conventions, key look-ups and their codes, each session's own operation,
// and digests equal to the known answers of coreutils and openssl.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "EntryTestSupport.h"
#include "MechanismTestSupport.h"
#include "P11Session.h"
#include "ReleaseRecorder.h"
#include "SignMechanism.h"
#include "SignTestSupport.h"
#include "qv/Allocator.h"

namespace fakehub = p11test::fakehub;
using namespace p11test;
using namespace p11test::sign;
using p11test::entrytest::EntryFixture;
using p11test::entrytest::kUserPin;

namespace
{

// SetUp puts the fake card's key and the PKCS#11 key pair under this one name; the two have to
// agree.
const std::string kCardName = "K1";

// PKCS#11 takes non-const pointers even for input. The result points into the string, so the
// string must outlive the call; a temporary made in the call's own argument list does. An empty
// string gives a pointer that is not NULL.
CK_BYTE_PTR bytes(const std::string &text)
{
    return reinterpret_cast<CK_BYTE_PTR>(const_cast<char *>(text.data()));
}

// A missing fixture fails the test here and returns no bytes, which cannot equal a 256-byte
// signature.
Octets fixtureSignature(const std::string &mechanism, const std::string &message)
{
    for (const SignatureVector &v : signaturesOf("rsa2048"))
        if (v.mechanism == mechanism && v.messageId == message)
            return v.signature;
    ADD_FAILURE() << "no fixture " << mechanism << " " << message;
    return {};
}

// Gives each test a started module, a session logged in as the user and an RSA key pair held as
// token objects. The card's content is set before start(), the objects are added after the login,
// and the journal is cleared last.
class SignEntryTest : public EntryFixture
{
protected:
    void SetUp() override
    {
        // The mechanism tests' tokens may have read another configuration.
        pkcs11::Configuration::destroyInstance();
        EntryFixture::SetUp();
        addCardReaders(false);
        // The card offers the algorithm of each row in the signing map, so that no mechanism is
        // missing for want of support on the card.
        std::vector<std::string> algorithms;
        for (const auto &row : pkcs11::mechanism::SignMechanism::getMechanismMap())
            algorithms.push_back(row.second);
        fakehub::setAlgorithms(appPath(0, APP_1), algorithms);
        addPins();
        ASSERT_TRUE(fakehub::addSignKey(appPath(0, APP_1), nameBytes(kCardName), pemOf("rsa2048")));
        // A fatal failure inside start() returns from start() alone; this wrapper makes SetUp stop
        // as well.
        ASSERT_NO_FATAL_FAILURE(start());
        session_ = open();
        // The private key below has CKA_PRIVATE set and can be used only while the user is logged
        // in.
        ASSERT_EQ(f_->C_Login(session_, CKU_USER, bytes(kUserPin), kUserPin.size()), CKR_OK);
        pair_ = makeKeyPair(kCardName, fixtures().keys.at("rsa2048").modulus, true,
                            {{CKA_PRIVATE, {CK_TRUE}}, {CKA_SIGN, {CK_TRUE}}, {CKA_SIGN_RECOVER, {CK_TRUE}}});
        // As token objects the keys belong to no session, so a second session can sign with the
        // same handle.
        token()->adoptObject(pair_.privateKey);
        token()->adoptObject(pair_.publicKey);
        key_ = pair_.privateKey->getHandle();
        // Drops the calls made by the start and the login, so that the tests count from zero.
        fakehub::clearJournal();
    }
    void TearDown() override
    {
        // Lets go of the key objects before the base class takes the module down.
        pair_ = KeyPair();
        EntryFixture::TearDown();
    }
    // For mechanisms without a parameter. It returns the code unchecked, because many callers
    // expect a refusal.
    CK_RV signInit(CK_SESSION_HANDLE session, CK_MECHANISM_TYPE type, CK_OBJECT_HANDLE key)
    {
        CK_MECHANISM mechanism = {type, nullptr, 0};
        return f_->C_SignInit(session, &mechanism, key);
    }
    // Follows the two-call convention: a NULL buffer asks for the length, the second call signs.
    // Both calls pass the data, so a query that fed it would spoil the signature. The checks are
    // EXPECT because ASSERT cannot be used in a function that returns a value.
    Octets sign(CK_SESSION_HANDLE session, const std::string &data)
    {
        CK_ULONG length = 0;
        EXPECT_EQ(f_->C_Sign(session, bytes(data), data.size(), nullptr, &length), CKR_OK);
        Octets signature(length);
        EXPECT_EQ(f_->C_Sign(session, bytes(data), data.size(), signature.data(), &length), CKR_OK);
        signature.resize(length);
        return signature;
    }

    CK_SESSION_HANDLE session_ = 0;
    KeyPair pair_;
    CK_OBJECT_HANDLE key_ = 0;
};

// Uses no fixture, since SignEntryTest starts the module in SetUp. The rows show the order of the
// checks: a NULL mechanism or length pointer is reported even before the module is found not
// initialised.
TEST(SignEntryChecks, BeforeInitialize)
{
    // The test environment comes first: the module's log and settings keep
    // the places they first find.
    writeOrganizerConfiguration();
    CK_FUNCTION_LIST_PTR f = nullptr;
    // PKCS#11 allows this call before C_Initialize.
    ASSERT_EQ(C_GetFunctionList(&f), CKR_OK);
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE data[4] = {1, 2, 3, 4};
    CK_ULONG length = 4;
    struct Case {
        const char *what;
        CK_RV got;
        CK_RV expected;
    };
    // The calls run here, row by row, while the list is built; the loop below only compares the
    // stored codes. The handles 1 are made up, as no call gets as far as looking them up.
    const std::vector<Case> cases = {
        {"SignInit NULL", f->C_SignInit(1, nullptr, 1), CKR_ARGUMENTS_BAD},
        {"SignInit", f->C_SignInit(1, &mechanism, 1), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"SignRecoverInit NULL", f->C_SignRecoverInit(1, nullptr, 1), CKR_ARGUMENTS_BAD},
        {"SignUpdate", f->C_SignUpdate(1, data, 4), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"SignFinal", f->C_SignFinal(1, data, &length), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"SignFinal NULL length", f->C_SignFinal(1, data, nullptr), CKR_ARGUMENTS_BAD},
        {"Sign", f->C_Sign(1, data, 4, data, &length), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"Sign NULL length", f->C_Sign(1, data, 4, data, nullptr), CKR_ARGUMENTS_BAD},
        {"SignRecover", f->C_SignRecover(1, data, 4, data, &length), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"DigestInit NULL", f->C_DigestInit(1, nullptr), CKR_ARGUMENTS_BAD},
        {"DigestInit", f->C_DigestInit(1, &mechanism), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"DigestUpdate", f->C_DigestUpdate(1, data, 4), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"DigestKey", f->C_DigestKey(1, 1), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"DigestFinal", f->C_DigestFinal(1, data, &length), CKR_CRYPTOKI_NOT_INITIALIZED},
        {"Digest NULL length", f->C_Digest(1, data, 4, data, nullptr), CKR_ARGUMENTS_BAD},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.expected) << c.what;
    // The refused calls left the caller's length as it was.
    EXPECT_EQ(length, 4u);
}

// Signs every rsa2048 fixture twice, first in one part and then in several, and compares both
// results with the same stored signature.
TEST_F(SignEntryTest, SingleAndMultiPartSignaturesEqualOpenSsls)
{
    // The ten types are offered for signing on the card.
    for (const auto &row : pkcs11::mechanism::SignMechanism::getMechanismMap()) {
        CK_MECHANISM_INFO info;
        ASSERT_EQ(f_->C_GetMechanismInfo(slot_, row.first, &info), CKR_OK) << row.first;
        // Masks the two flags so that others the module may report do not matter.
        EXPECT_EQ(info.flags & (CKF_SIGN | CKF_HW), CKF_SIGN | CKF_HW) << row.first;
    }
    for (const SignatureVector &v : signaturesOf("rsa2048")) {
        SCOPED_TRACE(v.mechanism + " " + v.messageId);
        const std::string message = messageFor(v.messageId);
        ASSERT_EQ(signInit(session_, typeNamed(v.mechanism), key_), CKR_OK);
        // Cleared after the init, so the counts below cover just the two C_Sign calls made by
        // sign().
        fakehub::clearJournal();
        EXPECT_EQ(sign(session_, message), v.signature);
        // A length query makes no remote call; the signature exactly one.
        EXPECT_EQ(fakehub::callCount(), 1u);
        EXPECT_EQ(fakehub::callCount("Sign"), 1u);

        ASSERT_EQ(signInit(session_, typeNamed(v.mechanism), key_), CKR_OK);
        // Parts of 7 bytes, of 1000 for the long messages.
        const std::size_t part = message.size() < 1000 ? 7 : 1000;
        // std::min shortens the last part: 20 bytes go in as 7, 7 and 6. An empty message makes no
        // update at all, so the final step follows the init directly.
        for (std::size_t at = 0; at < message.size(); at += part)
            ASSERT_EQ(f_->C_SignUpdate(session_, bytes(message) + at, std::min(part, message.size() - at)), CKR_OK);
        CK_ULONG length = 0;
        ASSERT_EQ(f_->C_SignFinal(session_, nullptr, &length), CKR_OK);
        EXPECT_EQ(length, 256u);
        Octets signature(length);
        // One byte short. The refusal writes the needed 256 back and keeps the operation, so the
        // next call succeeds with the same variable and without feeding the message again.
        length = 255;
        EXPECT_EQ(f_->C_SignFinal(session_, signature.data(), &length), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, 256u);
        ASSERT_EQ(f_->C_SignFinal(session_, signature.data(), &length), CKR_OK);
        EXPECT_EQ(signature, v.signature);
        // The finished signature ended the operation, which neither the length query nor the short
        // buffer had done.
        EXPECT_EQ(f_->C_SignFinal(session_, signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    }
}

// The signature itself shows whether a refused call fed its data: had one done so, the hash would
// cover "abcabc" and the result would differ from the fixture for "abc".
TEST_F(SignEntryTest, SinglePartCallsFeedTheirDataOnce)
{
    const Octets expected = fixtureSignature("CKM_SHA256_RSA_PKCS", "abc");
    ASSERT_EQ(signInit(session_, CKM_SHA256_RSA_PKCS, key_), CKR_OK);
    Octets signature(256, 0);
    CK_ULONG length = 0;
    // Too short (0 included), then a NULL length pointer: nothing fed,
    // nothing written, the operation kept.
    EXPECT_EQ(f_->C_Sign(session_, bytes("abc"), 3, signature.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 256u);
    length = 100;
    EXPECT_EQ(f_->C_Sign(session_, bytes("abc"), 3, signature.data(), &length), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(f_->C_Sign(session_, bytes("abc"), 3, signature.data(), nullptr), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_SignFinal(session_, signature.data(), nullptr), CKR_ARGUMENTS_BAD);
    length = 256;
    ASSERT_EQ(f_->C_Sign(session_, bytes("abc"), 3, signature.data(), &length), CKR_OK);
    EXPECT_EQ(signature, expected);
    // The refused calls before it did not reach the card.
    EXPECT_EQ(fakehub::callCount("Sign"), 1u);

    // The empty message, with or without a data pointer.
    ASSERT_EQ(signInit(session_, CKM_SHA256_RSA_PKCS, key_), CKR_OK);
    length = 256;
    // NULL is accepted here because the length is 0; the same pointer with a length of 3 is
    // refused below.
    ASSERT_EQ(f_->C_Sign(session_, nullptr, 0, signature.data(), &length), CKR_OK);
    EXPECT_EQ(signature, fixtureSignature("CKM_SHA256_RSA_PKCS", "empty"));
    ASSERT_EQ(signInit(session_, CKM_SHA1_RSA_PKCS, key_), CKR_OK);
    // sign() passes a pointer that is not NULL for the empty string, which covers the other form.
    EXPECT_EQ(sign(session_, ""), fixtureSignature("CKM_SHA1_RSA_PKCS", "empty"));

    // A NULL pointer with a length ends the operation.
    ASSERT_EQ(signInit(session_, CKM_SHA1_RSA_PKCS, key_), CKR_OK);
    // Unlike a NULL length pointer, which keeps the operation, bad data ends it, as the next call
    // shows.
    EXPECT_EQ(f_->C_Sign(session_, nullptr, 3, signature.data(), &length), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_Sign(session_, bytes("abc"), 3, signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
}

// After each refused update C_SignFinal serves as the probe: CKR_OPERATION_NOT_INITIALIZED means
// the operation is gone. That is why every step starts with a new init.
TEST_F(SignEntryTest, UpdateRulesAndTheCardsRefusal)
{
    CK_BYTE data[3] = {'a', 'b', 'c'};
    CK_ULONG length = 256;
    Octets signature(256);
    EXPECT_EQ(f_->C_SignUpdate(session_, data, 3), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f_->C_SignFinal(session_, signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(signInit(session_, CKM_SHA256_RSA_PKCS, key_), CKR_OK);
    // An empty part is an error here, although C_Sign accepts an empty message.
    EXPECT_EQ(f_->C_SignUpdate(session_, data, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_SignFinal(session_, signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    ASSERT_EQ(signInit(session_, CKM_SHA256_RSA_PKCS, key_), CKR_OK);
    EXPECT_EQ(f_->C_SignUpdate(session_, nullptr, 3), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_SignFinal(session_, signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);

    // CKM_RSA_PKCS: the 257th byte ends the operation.
    ASSERT_EQ(signInit(session_, CKM_RSA_PKCS, key_), CKR_OK);
    // 256 bytes are as many as the 2048-bit modulus has. The update takes them all, and one more
    // byte is out of range.
    Octets block(256, 0x33);
    ASSERT_EQ(f_->C_SignUpdate(session_, block.data(), block.size()), CKR_OK);
    EXPECT_EQ(f_->C_SignUpdate(session_, data, 1), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(f_->C_SignFinal(session_, signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);

    // The card refuses: the code of its answer, the operation ended.
    ASSERT_EQ(signInit(session_, CKM_SHA256_RSA_PKCS, key_), CKR_OK);
    // The fake card answers 15, which the module reports as CKR_USER_NOT_LOGGED_IN even though
    // this session did log in. The code therefore comes from the card's answer, not from the
    // session's state.
    fakehub::failCall("Sign", 15);
    EXPECT_EQ(f_->C_Sign(session_, data, 3, signature.data(), &length), CKR_USER_NOT_LOGGED_IN);
    EXPECT_EQ(f_->C_SignFinal(session_, signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
}

// Goes through the reasons for refusing a key at the init, then through a key that another session
// owns, and last through the state after a logout.
TEST_F(SignEntryTest, KeyLookUpsAndTheirCodes)
{
    // Counts on no object having a handle 1000 above the key's.
    EXPECT_EQ(signInit(session_, CKM_SHA256_RSA_PKCS, key_ + 1000), CKR_KEY_HANDLE_INVALID);
    // A type not offered for signing.
    EXPECT_EQ(signInit(session_, CKM_SHA256, key_), CKR_MECHANISM_INVALID);
    EXPECT_EQ(signInit(session_, CKM_SHA256_RSA_PKCS_PSS, key_), CKR_MECHANISM_INVALID);
    // The public key is no signing key.
    EXPECT_EQ(signInit(session_, CKM_SHA256_RSA_PKCS, pair_.publicKey->getHandle()), CKR_KEY_TYPE_INCONSISTENT);
    // CKA_SIGN FALSE; CKA_SIGN_RECOVER FALSE for sign-recover.
    auto refusing = makeKeyPair(kCardName, fixtures().keys.at("rsa2048").modulus, true,
                                {{CKA_SIGN, {CK_FALSE}}, {CKA_SIGN_RECOVER, {CK_FALSE}}});
    token()->adoptObject(refusing.privateKey);
    EXPECT_EQ(signInit(session_, CKM_SHA256_RSA_PKCS, refusing.privateKey->getHandle()),
              CKR_KEY_FUNCTION_NOT_PERMITTED);
    CK_MECHANISM raw = {CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(f_->C_SignRecoverInit(session_, &raw, refusing.privateKey->getHandle()), CKR_KEY_FUNCTION_NOT_PERMITTED);

    // A session object of another session of the token signs.
    const CK_SESSION_HANDLE other = open();
    // The key belongs to the other session, yet session_ finds it by its handle and the card signs
    // with it.
    auto sessionPair = makeKeyPair(kCardName, fixtures().keys.at("rsa2048").modulus);
    pkcs11::P11Organizer::instance(false)->getSession(other)->addObject(sessionPair.privateKey);
    ASSERT_EQ(signInit(session_, CKM_SHA1_RSA_PKCS, sessionPair.privateKey->getHandle()), CKR_OK);
    EXPECT_EQ(sign(session_, "abc"), fixtureSignature("CKM_SHA1_RSA_PKCS", "abc"));

    // Logged out, the private key counts as absent; the public one signs
    // nothing either way.
    ASSERT_EQ(f_->C_Logout(session_), CKR_OK);
    // The same code as for an unknown handle, so a caller cannot tell a hidden key from a missing
    // one.
    EXPECT_EQ(signInit(session_, CKM_SHA256_RSA_PKCS, key_), CKR_KEY_HANDLE_INVALID);
    EXPECT_EQ(f_->C_SignRecoverInit(session_, &raw, key_), CKR_KEY_HANDLE_INVALID);
    // The one call is the signature with the other session's key; all refusals were decided before
    // the card was asked.
    EXPECT_EQ(fakehub::callCount("Sign"), 1u);
}

// The updates cross (first, second, second, first) and the finals come in the opposite order of
// the inits. The two mechanisms differ, so data or state that slipped into the other session would
// show in a signature.
TEST_F(SignEntryTest, EachSessionSignsOnItsOwn)
{
    const CK_SESSION_HANDLE second = open();
    ASSERT_EQ(signInit(session_, CKM_SHA256_RSA_PKCS, key_), CKR_OK);
    ASSERT_EQ(signInit(second, CKM_SHA512_RSA_PKCS, key_), CKR_OK);
    const std::string message = messageFor("448");
    const std::size_t half = message.size() / 2;
    ASSERT_EQ(f_->C_SignUpdate(session_, bytes(message), half), CKR_OK);
    ASSERT_EQ(f_->C_SignUpdate(second, bytes(message), half), CKR_OK);
    ASSERT_EQ(f_->C_SignUpdate(second, bytes(message) + half, message.size() - half), CKR_OK);
    ASSERT_EQ(f_->C_SignUpdate(session_, bytes(message) + half, message.size() - half), CKR_OK);
    Octets first(256), other(256);
    CK_ULONG length = 256;
    ASSERT_EQ(f_->C_SignFinal(second, other.data(), &length), CKR_OK);
    // The length goes in as the buffer's size and comes out as the signature's, so it is set anew
    // for the second call.
    length = 256;
    ASSERT_EQ(f_->C_SignFinal(session_, first.data(), &length), CKR_OK);
    EXPECT_EQ(first, fixtureSignature("CKM_SHA256_RSA_PKCS", "448"));
    EXPECT_EQ(other, fixtureSignature("CKM_SHA512_RSA_PKCS", "448"));
}

// Compares C_SignRecover with C_Sign on the same input, then takes the input back out of the
// signature with the OpenSSL key.
TEST_F(SignEntryTest, SignRecoverGivesTheBytesOfSign)
{
    const auto key = opensslKey("rsa2048");
    const std::string input = "recover me";
    // CKM_RSA_PKCS does not hash, so the signature holds the input itself and can give it back.
    ASSERT_EQ(signInit(session_, CKM_RSA_PKCS, key_), CKR_OK);
    const Octets signature = sign(session_, input);
    CK_MECHANISM raw = {CKM_RSA_PKCS, nullptr, 0};
    ASSERT_EQ(f_->C_SignRecoverInit(session_, &raw, key_), CKR_OK);
    CK_ULONG length = 0;
    ASSERT_EQ(f_->C_SignRecover(session_, bytes(input), input.size(), nullptr, &length), CKR_OK);
    EXPECT_EQ(length, 256u);
    Octets recovered(length);
    // Too short on purpose. The refusal sets the length to 256 and keeps the operation, so the
    // next call needs no reset.
    length = 10;
    EXPECT_EQ(f_->C_SignRecover(session_, bytes(input), input.size(), recovered.data(), &length), CKR_BUFFER_TOO_SMALL);
    ASSERT_EQ(f_->C_SignRecover(session_, bytes(input), input.size(), recovered.data(), &length), CKR_OK);
    EXPECT_EQ(recovered, signature);
    EXPECT_EQ(recover(key.get(), recovered), Octets(input.begin(), input.end()));
    EXPECT_EQ(f_->C_SignRecover(session_, bytes(input), input.size(), recovered.data(), &length),
              CKR_OPERATION_NOT_INITIALIZED);
}

// Digests each message in one call and again in parts. The single-part round passes the same data
// three times, to the query, the refused call and the real one, and the digest is right only if
// just the last one feeds it.
TEST_F(SignEntryTest, DigestsEqualTheKnownAnswers)
{
    for (const auto &known : knownDigests()) {
        SCOPED_TRACE(std::to_string(known.first.first) + " " + known.first.second);
        const std::string message = messageFor(known.first.second);
        CK_MECHANISM mechanism = {known.first.first, nullptr, 0};
        ASSERT_EQ(f_->C_DigestInit(session_, &mechanism), CKR_OK);
        CK_ULONG length = 0;
        ASSERT_EQ(f_->C_Digest(session_, bytes(message), message.size(), nullptr, &length), CKR_OK);
        EXPECT_EQ(length, known.second.size());
        Octets digest(length);
        // One byte too few, for example 31 for SHA-256's 32.
        length = digest.size() - 1;
        EXPECT_EQ(f_->C_Digest(session_, bytes(message), message.size(), digest.data(), &length), CKR_BUFFER_TOO_SMALL);
        // An empty message goes in as NULL with length 0, which is accepted.
        ASSERT_EQ(
            f_->C_Digest(session_, message.empty() ? nullptr : bytes(message), message.size(), digest.data(), &length),
            CKR_OK);
        EXPECT_EQ(digest, known.second);

        // In parts of 1000 bytes.
        ASSERT_EQ(f_->C_DigestInit(session_, &mechanism), CKR_OK);
        // 2500 bytes would go in as 1000, 1000 and 500; an empty message makes no update.
        for (std::size_t at = 0; at < message.size(); at += 1000)
            ASSERT_EQ(
                f_->C_DigestUpdate(session_, bytes(message) + at, std::min<std::size_t>(1000, message.size() - at)),
                CKR_OK);
        // A length of 0 with a real buffer is refused, and the needed size written back serves the
        // next call.
        length = 0;
        EXPECT_EQ(f_->C_DigestFinal(session_, digest.data(), &length), CKR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, known.second.size());
        ASSERT_EQ(f_->C_DigestFinal(session_, digest.data(), &length), CKR_OK);
        EXPECT_EQ(digest, known.second);
        EXPECT_EQ(f_->C_DigestFinal(session_, digest.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    }
    // The digests are computed without the card: no remote call was made since SetUp cleared the
    // journal.
    EXPECT_EQ(fakehub::callCount(), 0u);
}

// Covers when a digest may start, what ends it, what C_DigestKey accepts, and two sessions
// digesting side by side.
TEST_F(SignEntryTest, DigestRulesAndDigestKey)
{
    CK_MECHANISM sha256 = {CKM_SHA256, nullptr, 0};
    // A signing mechanism, which C_DigestInit does not take. Its refusal leaves nothing running,
    // so the init after it succeeds.
    CK_MECHANISM unoffered = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE data[3] = {'a', 'b', 'c'};
    Octets digest(32);
    CK_ULONG length = 32;
    EXPECT_EQ(f_->C_DigestUpdate(session_, data, 3), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(f_->C_DigestInit(session_, &unoffered), CKR_MECHANISM_INVALID);
    ASSERT_EQ(f_->C_DigestInit(session_, &sha256), CKR_OK);
    EXPECT_EQ(f_->C_DigestInit(session_, &sha256), CKR_OPERATION_ACTIVE);
    // An empty part ends the digest, just as it ends a signature.
    EXPECT_EQ(f_->C_DigestUpdate(session_, data, 0), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(f_->C_DigestFinal(session_, digest.data(), &length), CKR_OPERATION_NOT_INITIALIZED);

    // A secret key's value digests as the same bytes would; a private key
    // or an unknown handle leaves the digest running.
    auto secret = makeObject({{CKA_CLASS, ulongValue(CKO_SECRET_KEY)},
                              {CKA_KEY_TYPE, ulongValue(CKK_GENERIC_SECRET)},
                              {CKA_VALUE, {'a', 'b', 'c'}}});
    // A secret key without CKA_VALUE has no bytes to digest and is refused like the private key.
    auto noValue = makeObject({{CKA_CLASS, ulongValue(CKO_SECRET_KEY)}});
    pkcs11::P11Organizer::instance(false)->getSession(session_)->addObject(secret);
    pkcs11::P11Organizer::instance(false)->getSession(session_)->addObject(noValue);
    ASSERT_EQ(f_->C_DigestInit(session_, &sha256), CKR_OK);
    // Three refusals in a row. Had one of them fed bytes or ended the digest, the final result
    // could not equal the known answer for "abc".
    EXPECT_EQ(f_->C_DigestKey(session_, key_), CKR_KEY_INDIGESTIBLE);
    EXPECT_EQ(f_->C_DigestKey(session_, noValue->getHandle()), CKR_KEY_INDIGESTIBLE);
    EXPECT_EQ(f_->C_DigestKey(session_, key_ + 1000), CKR_KEY_HANDLE_INVALID);
    ASSERT_EQ(f_->C_DigestKey(session_, secret->getHandle()), CKR_OK);
    ASSERT_EQ(f_->C_DigestFinal(session_, digest.data(), &length), CKR_OK);
    EXPECT_EQ(digest, (knownDigests().at({CKM_SHA256, "abc"})));

    // Each session digests on its own.
    const CK_SESSION_HANDLE second = open();
    // Another type than the first session's, so a mix-up of the two would show in the length as
    // well as in the bytes.
    CK_MECHANISM sha1 = {CKM_SHA_1, nullptr, 0};
    ASSERT_EQ(f_->C_DigestInit(session_, &sha256), CKR_OK);
    ASSERT_EQ(f_->C_DigestInit(second, &sha1), CKR_OK);
    ASSERT_EQ(f_->C_DigestUpdate(second, data, 3), CKR_OK);
    ASSERT_EQ(f_->C_DigestUpdate(session_, data, 3), CKR_OK);
    Octets sha1Digest(20);
    CK_ULONG sha1Length = 20;
    ASSERT_EQ(f_->C_DigestFinal(second, sha1Digest.data(), &sha1Length), CKR_OK);
    length = 32;
    ASSERT_EQ(f_->C_DigestFinal(session_, digest.data(), &length), CKR_OK);
    EXPECT_EQ(sha1Digest, (knownDigests().at({CKM_SHA_1, "abc"})));
    EXPECT_EQ(digest, (knownDigests().at({CKM_SHA256, "abc"})));
}

// Every block released during the calls is wiped first, and the collected
// data's storage (4096 bytes for 3000 bytes of data) is among them, however
// the operation ends.
TEST_F(SignEntryTest, CollectedDataIsWipedOnEveryPath)
{
    const std::string data(3000, 'w');
    Octets signature(256);
    CK_ULONG length = 256;
    struct Case {
        const char *what;
        std::function<CK_RV()> end;
        CK_RV expected;
    };
    // The steps are stored as functions and run in the loop, each against a fresh operation. In
    // &(length = 256) the assignment yields the variable itself, so the length is reset and its
    // address passed in one expression.
    const std::vector<Case> cases = {
        {"signed", [&] { return f_->C_SignFinal(session_, signature.data(), &(length = 256)); }, CKR_OK},
        {"card refused",
         [&] {
             fakehub::failCall("Sign", 15);
             return f_->C_SignFinal(session_, signature.data(), &(length = 256));
         },
         CKR_USER_NOT_LOGGED_IN},
        {"empty part", [&] { return f_->C_SignUpdate(session_, bytes(data), 0); }, CKR_ARGUMENTS_BAD},
        {"replaced by a new one", [&] { return signInit(session_, CKM_SHA1_RSA_PKCS, key_); }, CKR_OK},
        {"session closed", [&] { return f_->C_CloseSession(session_); }, CKR_OK},
    };
    // The order matters: "session closed" must stay last, as every round begins with an init on
    // session_. The round after "replaced by a new one" finds that operation still running;
    // C_SignInit replaces it, where C_DigestInit would answer CKR_OPERATION_ACTIVE.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(signInit(session_, CKM_SHA256_RSA_PKCS, key_), CKR_OK);
        ASSERT_EQ(f_->C_SignUpdate(session_, bytes(data), data.size()), CKR_OK);
        {
            // Cleared after the update, so blocks released while the data was collected do not
            // count.
            std::lock_guard<std::mutex> guard(releases().lock);
            releases().sizes.clear();
            releases().dirty = 0;
        }
        // The hook is in place for the ending step alone, which keeps the test's own releases out
        // of the record.
        qv::detail::releaseHook().store(&recordRelease);
        const CK_RV got = c.end();
        qv::detail::releaseHook().store(nullptr);
        EXPECT_EQ(got, c.expected);
        std::lock_guard<std::mutex> guard(releases().lock);
        EXPECT_EQ(releases().dirty, 0u);
        // Without this check the test would also pass if the collected data were not released at
        // all.
        EXPECT_NE(std::find(releases().sizes.begin(), releases().sizes.end(), 4096u), releases().sizes.end());
        // The failure set by "card refused" must not carry over into the next round.
        fakehub::clearFailures();
    }
}

// A card pulled between the init and the final step: the token and its
// sessions are gone; a pull the final step meets at the card is
// CKR_DEVICE_REMOVED and ends the operation.
TEST_F(SignEntryTest, CardPulledDuringAnOperation)
{
    // The first half uses a session of its own and leaves the fake card's paths in place; only the
    // calls fail.
    const CK_SESSION_HANDLE second = open();
    ASSERT_EQ(signInit(second, CKM_SHA256_RSA_PKCS, key_), CKR_OK);
    ASSERT_EQ(f_->C_SignUpdate(second, bytes("abc"), 3), CKR_OK);
    Octets signature(256);
    CK_ULONG length = 256;
    // With the signature failing with 4 and PathObjectCapabilities with 10, the module reports the
    // card as removed.
    fakehub::failCall("Sign", 4);
    fakehub::failCall("PathObjectCapabilities", 10);
    EXPECT_EQ(f_->C_SignFinal(second, signature.data(), &length), CKR_DEVICE_REMOVED);
    // The session outlives the failure, so the code speaks of the operation and not of the session
    // handle.
    EXPECT_EQ(f_->C_SignFinal(second, signature.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
    fakehub::clearFailures();

    ASSERT_EQ(signInit(session_, CKM_SHA256_RSA_PKCS, key_), CKR_OK);
    ASSERT_EQ(f_->C_SignUpdate(session_, bytes("abc"), 3), CKR_OK);
    // The card's path goes first, then the notices follow, the two applications before the card.
    fakehub::removePath(cardPath(0));
    fakehub::notify(6, appPath(0, APP_1));
    fakehub::notify(6, appPath(0, MANAGEMENT));
    fakehub::notify(4, cardPath(0));
    // The notices are delivered apart from this thread. Without the wait, of up to 5000 ms, the
    // final step could run while the session still exists.
    ASSERT_TRUE(fakehub::waitUntilDelivered(5000));
    length = 256;
    // The session was dropped together with its token, so its handle fails before any operation is
    // looked at.
    EXPECT_EQ(f_->C_SignFinal(session_, signature.data(), &length), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(f_->C_Sign(session_, bytes("abc"), 3, signature.data(), &length), CKR_SESSION_HANDLE_INVALID);
    // The one call is the failed signature of the first half; after the pull the card was not
    // asked again.
    EXPECT_EQ(fakehub::callCount("Sign"), 1u);
}

} // namespace
