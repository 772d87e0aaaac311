// Key-pair DIDs over the test application plug-in's key objects and engines
// on the rig's card, checked with the openssl command line: a key made by
// `openssl genpkey` imported through a crypto marker, signatures verified and
// cipher texts made and read by `openssl pkeyutl`, a pair generated on the
// card.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <thread>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include "../manager/PluginKeys.h"
#include "MarkerBuilder.h"
#include "OpensslKeys.h"
#include "ifd/IFDException.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/application/protocol/GenericCryptography.h"
#include "iso24727/management/APDUChannel.h"
#include "isotest/FakeObjects.h"
#include "qvtest/Command.h"
#include "qvtest/KeyNumbers.h"
#include "qvtest/Rig.h"
#include "qvtest/TempDir.h"

namespace
{

using iso24727::application::protocol::GenericCryptography;
using namespace std::chrono_literals;

// The PKCS #1 object identifier for sha256WithRSAEncryption. RigApplication resolves such
// identifiers to an engine in getSignature.
const char kSha256WithRsa[] = "1.2.840.113549.1.1.11";

// The plug-in's engines and key objects over the fake application's lists.
struct RigApplication : isotest::FakeApplication {
    boost::shared_ptr<app::crypto::ISignature> getSignature(const std::string &oid) const override
    {
        const testkeys::Hash *hash = testkeys::hashOf(oid);
        return hash ? boost::make_shared<testkeys::Signature>(*hash) : nullptr;
    }
    boost::shared_ptr<app::crypto::ICipher> getCipher(const std::string &oid) const override
    {
        // The identifier is rsaEncryption of PKCS #1, the only one answered with a cipher; others
        // get null.
        return oid == "1.2.840.113549.1.1.1" ? boost::make_shared<testkeys::Cipher>() : nullptr;
    }
    boost::shared_ptr<app::crypto::IKeyPairGenerator> getKeyPairGenerator(const std::string &) const override
    {
        // The identifier is ignored, so a generator is returned for whatever algorithm is asked.
        return boost::make_shared<testkeys::KeyPairGenerator>();
    }
    void readCardObject(card::IChannel &channel, app::object::ICardObject &object) const override
    {
        testkeys::readKey(channel, object);
    }
    void writeCardObject(card::IChannel &channel, const app::object::ICardObject &object) const override
    {
        testkeys::writeKey(channel, object);
    }
    boost::shared_ptr<app::object::IPublicKey>
    createPublicKey(app::object::IPublicKey::PublicKeyType, const std::vector<app::AccessControlRule> &) const override
    {
        // The key type and the access rules passed in are dropped: the key starts with an empty
        // rule list and takes the next free reference.
        return boost::make_shared<testkeys::PublicKey>(nextReference++, std::vector<app::AccessControlRule>());
    }
    boost::shared_ptr<app::object::IPrivateKey>
    createPrivateKey(app::object::IPrivateKey::PrivateKeyType,
                     const std::vector<app::AccessControlRule> &) const override
    {
        return boost::make_shared<testkeys::PrivateKey>(nextReference++, std::vector<app::AccessControlRule>());
    }
    // Shared by public and private keys, so the two halves of a pair never get the same reference:
    // the first key created gets 0x20, the second 0x21. It is mutable because the create methods
    // are const. Each test has its own RigApplication, so the numbering starts again at 0x20.
    mutable unsigned char nextReference = 0x20;
};

// Satisfies the container-name parameter of write while leaving the card untouched, so these calls
// add no instruction bytes to the recorded ones.
struct NoContainers : GenericCryptography::ContainerNames {
    void createContainerName(card::IChannel &, const std::string &, const char *) override {}
    void adjustContainerName(card::IChannel &, const std::string &, const std::string &) override {}
    void deleteContainerName(card::IChannel &, const std::string &) override {}
};

// Passes commands on and keeps their instruction bytes.
class CountingChannel : public card::IChannel
{
public:
    // Keeps only a reference, so the inner channel must outlive this object.
    explicit CountingChannel(card::IChannel &inner) : m_inner(inner) {}
    card::IChannel &setMode(int mode) override
    {
        // Returns this wrapper and not the inner channel; commands chained after setMode would
        // otherwise bypass the recording.
        m_inner.setMode(mode);
        return *this;
    }
    card::Response operator<<(const card::Apdu &apdu) const override
    {
        // Recorded before the command is passed on, so one whose transmission throws is still in
        // the list.
        sent.push_back(apdu.getIns());
        return m_inner << apdu;
    }
    std::uint16_t getMaxResponseLength(std::uint16_t wanted) const override
    {
        return m_inner.getMaxResponseLength(wanted);
    }
    std::uint16_t getMaxCommandLength(std::uint16_t wanted) const override
    {
        return m_inner.getMaxCommandLength(wanted);
    }
    std::string getProtocol() const override { return m_inner.getProtocol(); }
    std::uint8_t getLogicalChannel() const override { return m_inner.getLogicalChannel(); }
    int getMode() const override { return m_inner.getMode(); }
    const std::string getProperty(const std::string &key) const override { return m_inner.getProperty(key); }
    const std::map<std::string, std::string> &getProperties() const override { return m_inner.getProperties(); }

    std::size_t count(std::uint8_t ins) const
    {
        return static_cast<std::size_t>(std::count(sent.begin(), sent.end(), ins));
    }
    // Mutable because operator<< is const. Tests clear it just before the step they measure, since
    // it otherwise holds everything sent since SetUp.
    mutable std::vector<std::uint8_t> sent;

private:
    card::IChannel &m_inner;
};

qv::Buffer readFile(const std::string &path)
{
    const std::string bytes = qvtest::readFileBytes(path);
    return qv::Buffer(bytes.data(), bytes.size());
}

std::string str(const qv::Buffer &value)
{
    return std::string(reinterpret_cast<const char *>(value.data()), value.size());
}

class KeyPairRigTest : public qvtest::RigTerminalTest
{
protected:
    void SetUp() override
    {
        qvtest::RigTerminalTest::SetUp();
        // A fatal failure in the base SetUp only returns from that function, so it has to be
        // checked here before terminal_ is used.
        if (HasFatalFailure())
            return;
        // A fresh card: no keys, no PIN verified.
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert iso7816", true), 0);
        // The inserted card may not be reachable at once. Up to 100 attempts with 50 ms pauses
        // wait about five seconds, plus the time the attempts take. Only IFDException leads to
        // another attempt; other exceptions end SetUp.
        for (int i = 0; i < 100 && !apdu; ++i) {
            try {
                apdu = boost::make_shared<iso24727::management::APDUChannel>(terminal_->connect(1, false, false));
            } catch (const ifd::IFDException &) {
                std::this_thread::sleep_for(50ms);
            }
        }
        // After 100 failed attempts apdu is still empty, and the next line would dereference it.
        ASSERT_TRUE(apdu);
        channel.reset(new CountingChannel(*apdu));
    }
    void verifyUserPin()
    {
        // An ISO 7816 VERIFY with reference 0x81 and eight data bytes: the PIN digits in ASCII,
        // filled up with FF. It goes through the counting channel, so 0x20 is recorded too.
        const card::Response answer = *channel << card::Apdu(qv::Buffer::fromHex("002000810831323334FFFFFFFF"));
        ASSERT_EQ(answer.getSW(), 0x9000);
    }
    std::string path(const char *name) const { return dir.path() + "/" + name; }
    keypairtest::Described describe(GenericCryptography &did)
    {
        std::string protocol, protocol2;
        qv::Buffer marker, second;
        // Both protocol names and the second marker are discarded; only the first marker is
        // decoded.
        did.describe(*channel, protocol, marker, protocol2, second);
        return keypairtest::decode(marker);
    }
    std::string opensslVerifies(const std::string &publicPem, const qv::Buffer &data, const qv::Buffer &signature)
    {
        return keypairtest::opensslVerdict(dir.path(), publicPem, data, signature);
    }

    qvtest::TempDir dir;
    boost::shared_ptr<iso24727::management::APDUChannel> apdu;
    // Declared after apdu and so destroyed before it, which keeps the wrapper's reference valid.
    std::unique_ptr<CountingChannel> channel;
    boost::shared_ptr<RigApplication> application = boost::make_shared<RigApplication>();
    NoContainers containers;
};

// Gives the code of a FrameworkException, or -1 when the call returns normally, so an expected
// refusal that doesn't happen fails the comparison. Other exceptions pass through to the test.
int codeOf(const std::function<void()> &call)
{
    try {
        call();
    } catch (const iso24727::FrameworkException &e) {
        return e.code;
    }
    return -1;
}

TEST_F(KeyPairRigTest, ImportedOpensslKeySignsDeciphersEnciphersAndVerifies)
{
    const keypairtest::Marker marker = keypairtest::importMarkerOfNewKey(path("key.pem"), "\x4B\x01", 2048);
    ASSERT_FALSE(marker.didName.empty());

    GenericCryptography created(application, "\x4B\x01", marker.encode(), qv::Buffer(), *channel);
    created.write(*channel, containers);
    // DIDGet of a DID read afresh from the card: the same modulus and exponent.
    auto publicKey = boost::dynamic_pointer_cast<testkeys::PublicKey>(created.publicKey());
    auto privateKey = boost::dynamic_pointer_cast<testkeys::PrivateKey>(created.privateKey());
    ASSERT_TRUE(publicKey && privateKey);
    // These new objects carry only reference and id, no key material, so the values described
    // below can't be left over from the import.
    auto cardPublic =
        boost::make_shared<testkeys::PublicKey>(publicKey->reference, std::vector<app::AccessControlRule>());
    auto cardPrivate =
        boost::make_shared<testkeys::PrivateKey>(privateKey->reference, std::vector<app::AccessControlRule>());
    // The same two bytes as the DID name "\x4B\x01" used for the import.
    cardPublic->id = cardPrivate->id = qv::Buffer::fromHex("4B01");
    GenericCryptography did(application, cardPrivate, cardPublic);
    const auto described = describe(did);
    EXPECT_EQ(described.modulus, marker.modulus);
    EXPECT_EQ(described.exponent, marker.exponent);
    // Built from the described values, so the openssl checks below also test what was read back.
    keypairtest::writePublicPem(path("pub.pem"), described);

    const qv::Buffer data = isotest::bytes("signed through the key-pair DID");
    // Without the user PIN the card refuses: 15 with the card's text.
    EXPECT_EQ(codeOf([&] { did.sign(*channel, kSha256WithRsa, data); }), API_SECURITY_CONDITION_NOT_SATISFIED);
    verifyUserPin();
    // Drops the VERIFY and all earlier commands, so that the exact comparison below sees only
    // those of sign.
    channel->sent.clear();
    const qv::Buffer signature = did.sign(*channel, kSha256WithRsa, data);
    // One MANAGE SECURITY ENVIRONMENT, one PERFORM SECURITY OPERATION.
    EXPECT_EQ(channel->sent, (std::vector<std::uint8_t>{0x22, 0x2A}));
    EXPECT_NE(opensslVerifies(path("pub.pem"), data, signature).find("Verified OK"), std::string::npos);
    EXPECT_TRUE(did.verifySignature(*channel, kSha256WithRsa, data, signature));
    qv::Buffer forged = signature;
    // One flipped bit is enough; a 2048-bit signature has 256 bytes, so index 10 is in range.
    forged[10] ^= 0x01;
    EXPECT_FALSE(did.verifySignature(*channel, kSha256WithRsa, data, forged));
    // An algorithm the plug-in does not offer.
    EXPECT_EQ(codeOf([&] { did.sign(*channel, "1.2.3.4", data); }), API_PROTOCOL_NOT_RECOGNIZED);

    qvtest::writeFileBytes(path("plain"), isotest::bytes("enciphered by openssl"));
    ASSERT_TRUE(qvtest::commandSucceeds("openssl pkeyutl -encrypt -pubin -inkey " + path("pub.pem") + " -in " +
                                        path("plain") + " -out " + path("cipher")));
    EXPECT_EQ(str(did.decipher(*channel, readFile(path("cipher")))), "enciphered by openssl");

    // The opposite direction: openssl deciphers with the original key file, which succeeds only if
    // the DID enciphered with the matching public key.
    qvtest::writeFileBytes(path("cipher2"), did.encipher(*channel, isotest::bytes("enciphered on the host")));
    EXPECT_EQ(qvtest::runCommand("openssl pkeyutl -decrypt -inkey " + path("key.pem") + " -in " + path("cipher2")),
              "enciphered on the host");
}

TEST_F(KeyPairRigTest, PairGeneratedOnTheCardSigns)
{
    keypairtest::Marker marker;
    marker.didName = "\x4B\x02";
    // The marker carries a size and no key values; the pair comes from the card.
    marker.info = keypairtest::Marker::GENERATE;
    marker.modulusBits = 2048;
    GenericCryptography did(application, "\x4B\x02", marker.encode(), qv::Buffer(), *channel);
    // Cleared after construction, so front() below is the first command that write sends.
    channel->sent.clear();
    did.write(*channel, containers);
    // One GENERATE ASYMMETRIC KEY PAIR; the GET RESPONSE of its long answer.
    EXPECT_EQ(channel->count(0x46), 1u);
    EXPECT_EQ(channel->sent.front(), 0x46);
    const auto described = describe(did);
    // 2048 bits are 256 bytes; a modulus kept with a leading zero byte would have 257.
    EXPECT_EQ(described.modulus.size(), 256u);
    keypairtest::writePublicPem(path("generated.pem"), described);
    verifyUserPin();
    const qv::Buffer data = isotest::bytes("generated on the card");
    const qv::Buffer signature = did.sign(*channel, kSha256WithRsa, data);
    EXPECT_NE(opensslVerifies(path("generated.pem"), data, signature).find("Verified OK"), std::string::npos);
}

TEST_F(KeyPairRigTest, RandomFromGetChallenge)
{
    testkeys::Random random;
    channel->sent.clear();
    const qv::Buffer first = random.generateRandom(*channel, 16);
    EXPECT_EQ(first.size(), 16u);
    // The second call runs inside this check. Two equal 16-byte values would be practically
    // impossible from a working generator.
    EXPECT_NE(first, random.generateRandom(*channel, 16));
    // Exactly one GET CHALLENGE per call, so 16 bytes arrive in a single command.
    EXPECT_EQ(channel->sent, (std::vector<std::uint8_t>{0x84, 0x84}));
}

} // namespace
