// Signing on the card over the fake card service, which signs with the
// fixture keys through OpenSSL: the ten types byte for byte against the
// openssl-made signatures or the block OpenSSL recovers, the checks of the
// initialisation, the length limits, the card's refusals and the
// operation's end on every path.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "FakeHub.h"
#include "MechanismTables.h"
#include "MechanismTestSupport.h"
#include "P11Exception.h"
#include "SignMechanism.h"
#include "SignRecoverMechanism.h"
#include "SignTestSupport.h"
#include "TestTokens.h"
#include "qvtest/TestEnvironment.h"

namespace fakehub = p11test::fakehub;
using namespace p11test;
using namespace p11test::sign;
using pkcs11::mechanism::SignMechanism;
using pkcs11::mechanism::SignRecoverMechanism;

namespace
{

// The ASCII bytes of this name are 0x4B and 0x31, so the journal shows the key as "4B31".
const std::string kCardName = "K1";

// Searches the fixtures of the 2048-bit key for the one with this mechanism and message. A miss
// records a test failure without stopping the test and returns an empty signature, so the caller's
// comparison still runs.
Octets fixtureSignature(const std::string &mechanism, const std::string &message)
{
    for (const SignatureVector &v : signaturesOf("rsa2048"))
        if (v.mechanism == mechanism && v.messageId == message)
            return v.signature;
    ADD_FAILURE() << "no fixture " << mechanism << " " << message;
    return {};
}

// Takes the algorithm from the class's own map, so a test only names the type. A type that has no
// row there gets no algorithm set; the vendor-defined case below still gets an object to
// initialise.
std::shared_ptr<SignMechanism> mechanismOf(CK_MECHANISM_TYPE type)
{
    auto m = std::make_shared<SignMechanism>();
    m->setType(type);
    for (const auto &row : SignMechanism::getMechanismMap())
        if (row.first == type)
            m->setAlgorithm(row.second);
    return m;
}

// Each test starts from a reset fake that holds the 2048-bit key under kCardName, with a token and
// a key pair whose modulus matches that key. Tests that need a different announced length make
// their own pair under the same name, so the card still signs with the 2048-bit key.
class SignMechanismTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fakehub::reset();
        // The test environment comes first: the module's log and settings
        // keep the places they first find.
        (void)qvtest::environment();
        token_ = makeToken();
        // A fatal failure here makes googletest skip the test body, so no test runs without its
        // card key.
        ASSERT_TRUE(fakehub::addSignKey(testApplicationPath(), nameBytes(kCardName), pemOf("rsa2048")));
        pair_ = makeKeyPair(kCardName, fixtures().keys.at("rsa2048").modulus);
        // Calls made while the token and the pair were built must not count, since the tests
        // compare exact numbers of calls.
        fakehub::clearJournal();
    }
    void TearDown() override { fakehub::reset(); }

    // Runs a whole operation and returns the signature cut to the length signFinal reports. An
    // exception from any step passes through to the caller, which the scripted refusal test relies
    // on. The default buffer fits a 2048-bit key: 2048 / 8 = 256 bytes.
    Octets signWhole(SignMechanism &m, const std::string &message, CK_ULONG bufferLength = 256)
    {
        CK_MECHANISM mechanism = {m.getType(), nullptr, 0};
        m.signInit(&mechanism, pair_.privateKey, token_);
        // Fed in two parts: the card signs the whole message once.
        const std::size_t half = message.size() / 2;
        // For "abc" the half is 1, so the parts are "a" and "bc"; an empty message gives two
        // updates of length 0, which must be accepted too.
        m.signUpdate(reinterpret_cast<unsigned char *>(const_cast<char *>(message.data())), half);
        m.signUpdate(reinterpret_cast<unsigned char *>(const_cast<char *>(message.data())) + half,
                     message.size() - half);
        Octets signature(bufferLength);
        // Holds the buffer size on the way in and the signature's length on the way out.
        CK_ULONG length = bufferLength;
        m.signFinal(signature.data(), &length);
        signature.resize(length);
        return signature;
    }

    // The fixture has to hold the token and the pair for the whole test: a mechanism does not keep
    // them alive, and its operation ends once they are gone.
    std::shared_ptr<TestToken> token_;
    KeyPair pair_;
};

TEST_F(SignMechanismTest, OpenSslMadeTheSameSignaturesForEveryFixtureType)
{
    const auto vectors = signaturesOf("rsa2048");
    // With no vectors the loop below would check nothing and still pass.
    ASSERT_FALSE(vectors.empty());
    for (const SignatureVector &v : vectors) {
        SCOPED_TRACE(v.mechanism + " " + v.messageId);
        auto m = mechanismOf(typeNamed(v.mechanism));
        // Before initialisation no key is known, so the default of 512 bytes is reported; the same
        // value after the signature shows that the key's 256 was dropped.
        EXPECT_EQ(m->getOutputLength(0), 512u);
        fakehub::clearJournal();
        EXPECT_EQ(signWhole(*m, messageFor(v.messageId)), v.signature);
        // One Sign: the key's DID by its hexadecimal name, the raw RSA
        // algorithm and the DigestInfo as message.
        const auto journal = fakehub::journal();
        // Fatal, because the next lines index the first entry.
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0].function, "Sign");
        EXPECT_EQ(journal[0].arguments[2], "4B31");
        EXPECT_EQ(journal[0].arguments[3], "1.2.840.113549.1.1.1");
        EXPECT_EQ(fromHex(journal[0].arguments[4]), v.digestInfo);
        // The operation is over and back to its defaults.
        EXPECT_EQ(m->getOutputLength(0), 512u);
        // Even an update without data is refused once the operation has ended.
        EXPECT_EQ(rvOf([&] { m->signUpdate(nullptr, 0); }), CKR_OPERATION_NOT_INITIALIZED);
    }
}

TEST_F(SignMechanismTest, EveryHashAndSignTypeRecoversToTheKnownDigestInfo)
{
    const auto key = opensslKey("rsa2048");
    // Walks the map itself, so a type added there is tested as well, provided the prefix and
    // digest tables know it.
    for (const auto &row : SignMechanism::getMechanismMap()) {
        // The raw type puts no DigestInfo around its input; the next test covers it.
        if (row.first == CKM_RSA_PKCS)
            continue;
        for (const std::string message : {"empty", "abc"}) {
            SCOPED_TRACE(std::to_string(row.first) + " " + message);
            auto m = mechanismOf(row.first);
            const Octets signature = signWhole(*m, messageFor(message));
            ASSERT_EQ(signature.size(), 256u);
            // The expected block is the type's fixed prefix followed by the bare digest. For
            // SHA-256 that is 19 + 32 = 51 bytes.
            Octets expected = digestInfoPrefix(row.first);
            const Octets &digest = knownDigests().at({digestTypeOf(row.first), message});
            expected.insert(expected.end(), digest.begin(), digest.end());
            EXPECT_EQ(recover(key.get(), signature), expected);
        }
    }
}

TEST_F(SignMechanismTest, RawTypeSignsTheDataUnchangedUpToTheModulus)
{
    const auto key = opensslKey("rsa2048");
    auto m = mechanismOf(CKM_RSA_PKCS);
    // The string copies the 19 prefix bytes within this one expression, so the pointer need not
    // outlive it.
    std::string info(reinterpret_cast<const char *>(digestInfoPrefix(CKM_SHA256_RSA_PKCS).data()), 19);
    const Octets &digest = knownDigests().at({CKM_SHA256, "abc"});
    info.append(digest.begin(), digest.end());
    const Octets signature = signWhole(*m, info);
    EXPECT_EQ(recover(key.get(), signature), Octets(info.begin(), info.end()));
    // PKCS #1 v1.5 signatures hold no random part, so signing a ready-made DigestInfo raw gives
    // the same bytes as the hash-and-sign type gives for "abc".
    EXPECT_EQ(signature, fixtureSignature("CKM_SHA256_RSA_PKCS", "abc"));

    // A 1024-bit partner: 128 bytes are taken, the 129th ends the operation.
    auto small = makeKeyPair(kCardName, fixtures().keys.at("rsa1024").modulus);
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    m->signInit(&mechanism, small.privateKey, token_);
    EXPECT_EQ(m->getOutputLength(0), 128u);
    Octets block(128, 0x5A);
    m->signUpdate(block.data(), 100);
    m->signUpdate(block.data(), 28);
    // The limit applies to the sum of the parts, 100 + 28 + 1 = 129, not to the single part of one
    // byte.
    EXPECT_EQ(rvOf([&] { m->signUpdate(block.data(), 1); }), CKR_DATA_LEN_RANGE);
    EXPECT_EQ(m->getOutputLength(0), 512u);
    CK_ULONG length = 512;
    Octets out(512);
    EXPECT_EQ(rvOf([&] { m->signFinal(out.data(), &length); }), CKR_OPERATION_NOT_INITIALIZED);
    // The one call is that of signWhole above; the overlong input never reached the card.
    EXPECT_EQ(fakehub::callCount("Sign"), 1u);

    // Hash-and-sign types collect without limit.
    auto hashing = mechanismOf(CKM_SHA1_RSA_PKCS);
    CK_MECHANISM sha1 = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    hashing->signInit(&sha1, small.privateKey, token_);
    // 32 times the 128 bytes at which the raw type stops for this key.
    Octets large(4096, 0x11);
    EXPECT_EQ(rvOf([&] { hashing->signUpdate(large.data(), large.size()); }), CKR_OK);
}

TEST_F(SignMechanismTest, InitialisationChecksAndWhatTheyLeave)
{
    auto publicOnly = makeObject(publicKeyAttributes("rsa2048"));
    auto noType = makeObject({{CKA_CLASS, ulongValue(CKO_PRIVATE_KEY)}});
    auto ecKey = makeObject({{CKA_CLASS, ulongValue(CKO_PRIVATE_KEY)}, {CKA_KEY_TYPE, ulongValue(CKK_EC)}});
    unsigned char parameter[2] = {1, 2};
    struct Case {
        const char *what;
        // The type the mechanism object stands for. The caller's type is in the structure below,
        // and the two differ only in the "other type" case.
        CK_MECHANISM_TYPE entryType;
        CK_MECHANISM mechanism;
        bool nullMechanism;
        std::shared_ptr<pkcs11::P11Object> key;
        bool withToken;
        CK_RV expected;
    };
    // Each case breaks one condition and keeps the others valid, so the returned code can be tied
    // to that one check.
    const std::vector<Case> cases = {
        {"null mechanism",
         CKM_SHA256_RSA_PKCS,
         {CKM_SHA256_RSA_PKCS, nullptr, 0},
         true,
         pair_.privateKey,
         true,
         CKR_ARGUMENTS_BAD},
        {"no key", CKM_SHA256_RSA_PKCS, {CKM_SHA256_RSA_PKCS, nullptr, 0}, false, nullptr, true, CKR_ARGUMENTS_BAD},
        {"no token",
         CKM_SHA256_RSA_PKCS,
         {CKM_SHA256_RSA_PKCS, nullptr, 0},
         false,
         pair_.privateKey,
         false,
         CKR_ARGUMENTS_BAD},
        {"other type",
         CKM_SHA256_RSA_PKCS,
         {CKM_SHA1_RSA_PKCS, nullptr, 0},
         false,
         pair_.privateKey,
         true,
         CKR_MECHANISM_INVALID},
        {"vendor-defined entry",
         CKM_VENDOR_DEFINED,
         {CKM_VENDOR_DEFINED, nullptr, 0},
         false,
         pair_.privateKey,
         true,
         CKR_MECHANISM_INVALID},
        {"public key",
         CKM_SHA256_RSA_PKCS,
         {CKM_SHA256_RSA_PKCS, nullptr, 0},
         false,
         publicOnly,
         true,
         CKR_KEY_TYPE_INCONSISTENT},
        {"no key type",
         CKM_SHA256_RSA_PKCS,
         {CKM_SHA256_RSA_PKCS, nullptr, 0},
         false,
         noType,
         true,
         CKR_KEY_TYPE_INCONSISTENT},
        {"EC key",
         CKM_SHA256_RSA_PKCS,
         {CKM_SHA256_RSA_PKCS, nullptr, 0},
         false,
         ecKey,
         true,
         CKR_KEY_TYPE_INCONSISTENT},
        {"parameter without length",
         CKM_SHA256_RSA_PKCS,
         {CKM_SHA256_RSA_PKCS, parameter, 0},
         false,
         pair_.privateKey,
         true,
         CKR_MECHANISM_PARAM_INVALID},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto m = mechanismOf(c.entryType);
        // signInit takes a pointer to a structure that is not const, while the case is const.
        CK_MECHANISM mechanism = c.mechanism;
        EXPECT_EQ(rvOf([&] {
                      m->signInit(c.nullMechanism ? nullptr : &mechanism, c.key,
                                  c.withToken ? std::shared_ptr<pkcs11::P11Token>(token_) : nullptr);
                  }),
                  c.expected);
        // No operation runs afterwards.
        unsigned char byte = 1;
        EXPECT_EQ(rvOf([&] { m->signUpdate(&byte, 1); }), CKR_OPERATION_NOT_INITIALIZED);
    }
    // Each refusal above was decided without a call to the card service.
    EXPECT_EQ(fakehub::callCount(), 0u);

    // A key without partner signs with the default length.
    auto lone = makeKeyPair(kCardName, {}, false);
    auto m = mechanismOf(CKM_SHA256_RSA_PKCS);
    // The same parameter pointer that was refused with length 0 is accepted with its true length
    // of 2, and the mechanism keeps that length.
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, parameter, sizeof(parameter)};
    m->signInit(&mechanism, lone.privateKey, token_);
    EXPECT_EQ(m->getOutputLength(0), 512u);
    EXPECT_EQ(m->getMechanism().ulParameterLen, sizeof(parameter));
}

TEST_F(SignMechanismTest, CardRefusalsEndTheOperationWithTheirCodes)
{
    struct Case {
        const char *what;
        // The result the fake service gives for the Sign call.
        int code;
        // Also fails the query for the card. This tells the two cases with code 4 apart: when the
        // query succeeds the result is CKR_DEVICE_ERROR, and when it fails too it is
        // CKR_DEVICE_REMOVED.
        bool removeCard;
        CK_RV expected;
    };
    const std::vector<Case> cases = {
        {"PIN not verified", 15, false, CKR_USER_NOT_LOGGED_IN},
        {"not served", 19, false, CKR_FUNCTION_NOT_SUPPORTED},
        {"no such DID", 10, false, CKR_DEVICE_ERROR},
        {"no engine", 14, false, CKR_GENERAL_ERROR},
        {"connection lost", 4, false, CKR_DEVICE_ERROR},
        {"card pulled", 4, true, CKR_DEVICE_REMOVED},
        {"service restarted", 3, false, CKR_DEVICE_ERROR},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto m = mechanismOf(CKM_SHA256_RSA_PKCS);
        CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        m->signInit(&mechanism, pair_.privateKey, token_);
        unsigned char data[] = {'a', 'b', 'c'};
        m->signUpdate(data, 3);
        // Set only after the update, since the card is first asked to sign in signFinal.
        fakehub::failCall("Sign", c.code);
        if (c.removeCard)
            fakehub::failCall("PathObjectCapabilities", 10);
        Octets signature(256, 0xEE);
        CK_ULONG length = 256;
        EXPECT_EQ(rvOf([&] { m->signFinal(signature.data(), &length); }), c.expected);
        // A refusal reports length 0 and leaves the buffer alone, unlike a buffer that is too
        // small, where the needed length comes back and the operation goes on.
        EXPECT_EQ(length, 0u);
        EXPECT_EQ(signature, Octets(256, 0xEE));
        EXPECT_EQ(rvOf([&] { m->signFinal(signature.data(), &length); }), CKR_OPERATION_NOT_INITIALIZED);
        // Otherwise a failure scripted for this case, such as the pulled card's, could reach the
        // next one.
        fakehub::clearFailures();
    }
    // A key whose refusal the service scripts.
    fakehub::setSignRefusal(testApplicationPath(), nameBytes(kCardName), 15);
    auto m = mechanismOf(CKM_SHA1_RSA_PKCS);
    EXPECT_EQ(rvOf([&] { signWhole(*m, "abc"); }), CKR_USER_NOT_LOGGED_IN);
}

TEST_F(SignMechanismTest, LongerSignatureThanAnnouncedIsNeverWrittenPastTheBuffer)
{
    // The partner claims 1024 bits; the card's key has 2048.
    auto claimed = makeKeyPair(kCardName, fixtures().keys.at("rsa1024").modulus);
    auto m = mechanismOf(CKM_SHA256_RSA_PKCS);
    CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
    m->signInit(&mechanism, claimed.privateKey, token_);
    unsigned char data[] = {'a', 'b', 'c'};
    m->signUpdate(data, 3);
    EXPECT_EQ(m->getOutputLength(0), 128u);
    // The fill pattern reveals a write past the announced 128 bytes, and the 16 spare bytes one
    // past the real 256.
    Octets out(256 + 16, 0xEE);
    CK_ULONG length = 128;
    EXPECT_EQ(rvOf([&] { m->signFinal(out.data(), &length); }), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(out, Octets(256 + 16, 0xEE));
    // The operation is still open and now announces the length the card really returned.
    EXPECT_EQ(m->getOutputLength(0), 256u);
    // The retry signs the same data again.
    length = 256;
    m->signFinal(out.data(), &length);
    out.resize(length);
    EXPECT_EQ(out, fixtureSignature("CKM_SHA256_RSA_PKCS", "abc"));
    // The first signature was not kept: the retry asks the card a second time.
    EXPECT_EQ(fakehub::callCount("Sign"), 2u);
}

TEST_F(SignMechanismTest, GoneTokenOrKeyEndsTheOperation)
{
    auto m = mechanismOf(CKM_SHA1_RSA_PKCS);
    CK_MECHANISM mechanism = {CKM_SHA1_RSA_PKCS, nullptr, 0};
    {
        // This pair dies with the block, which leaves the mechanism without its key.
        auto pair = makeKeyPair(kCardName, fixtures().keys.at("rsa2048").modulus);
        m->signInit(&mechanism, pair.privateKey, token_);
    }
    unsigned char data[] = {'a'};
    // The update still succeeds without the key; only signFinal notices the loss. A lost token,
    // tested below, already stops the update.
    m->signUpdate(data, 1);
    Octets out(256);
    CK_ULONG length = 256;
    EXPECT_EQ(rvOf([&] { m->signFinal(out.data(), &length); }), CKR_OPERATION_NOT_INITIALIZED);

    auto other = mechanismOf(CKM_SHA1_RSA_PKCS);
    {
        auto token = makeToken();
        other->signInit(&mechanism, pair_.privateKey, token);
    }
    EXPECT_EQ(rvOf([&] { other->signUpdate(data, 1); }), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(rvOf([&] { other->signFinal(out.data(), &length); }), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(fakehub::callCount("Sign"), 0u);
}

TEST_F(SignMechanismTest, SignRecoverGivesTheBytesOfSign)
{
    const auto key = opensslKey("rsa2048");
    const std::string input = "recovered by openssl";
    auto sign = mechanismOf(CKM_RSA_PKCS);
    const Octets signature = signWhole(*sign, input);

    SignRecoverMechanism recovering;
    recovering.setType(CKM_RSA_PKCS);
    // Set by hand, since mechanismOf builds only SignMechanism objects.
    recovering.setAlgorithm(pkcs11::mechanism::oid::RSA_PKCS);
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    recovering.signRecoverInit(&mechanism, pair_.privateKey, token_);
    Octets data(input.begin(), input.end());
    Octets out(256);
    CK_ULONG length = out.size();
    recovering.signRecover(data.data(), data.size(), out.data(), &length);
    out.resize(length);
    EXPECT_EQ(out, signature);
    EXPECT_EQ(recover(key.get(), out), data);

    // A too-small buffer keeps the operation without this input.
    auto claimed = makeKeyPair(kCardName, fixtures().keys.at("rsa1024").modulus);
    // The finished operation above does not prevent a new one on the same object.
    recovering.signRecoverInit(&mechanism, claimed.privateKey, token_);
    Octets again(256);
    length = 128;
    EXPECT_EQ(rvOf([&] { recovering.signRecover(data.data(), data.size(), again.data(), &length); }),
              CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 256u);
    // The caller passes the data again. Had the refused call kept its 20 bytes, 40 would be signed
    // here and the signature would differ.
    recovering.signRecover(data.data(), data.size(), again.data(), &length);
    EXPECT_EQ(again, signature);
}

} // namespace
