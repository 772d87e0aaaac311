// Key-pair DIDs through the card-application connection on the card rig: the
// node manager with its detection test plug-ins, the generic card
// application over the plug-in's application (container-name calls
// recorded), the plug-in's keys and engines, pcscd and the simulator's RSA
// keys (profile iso7816: user PIN 81 "1234"). Keys come from `openssl
// genpkey` or from the card; what the card makes is checked with the openssl
// command line.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "../dids/DidRig.h"
#include "../manager/PluginKeys.h"
#include "MarkerBuilder.h"
#include "OpensslKeys.h"
#include "isotest/Raised.h"
#include "qvtest/Command.h"
#include "qvtest/KeyNumbers.h"
#include "qvtest/TempDir.h"

namespace
{

using namespace didrig;

const char kCryptoProtocol[] = "1.0.24727.3.0.0.2";
const char kSha256WithRsa[] = "1.2.840.113549.1.1.11";

qv::Buffer readFile(const std::string &path)
{
    const std::string bytes = qvtest::readFileBytes(path);
    return qv::Buffer(bytes.data(), bytes.size());
}

std::string str(const qv::Buffer &value)
{
    return std::string(reinterpret_cast<const char *>(value.data()), value.size());
}

using isotest::Raised;
using isotest::raisedBy;

// The generic card application with its container-name calls recorded
// instead of carried out (these tests put no data objects on the card).
class CryptoApplication : public iso24727::application::CardApplication
{
public:
    using CardApplication::CardApplication;
    void createContainerName(card::IChannel &, const std::string &keyName, const char *containerName) override
    {
        calls.push_back("create " + hexEncodeName(keyName) + " " + (containerName ? containerName : "(null)"));
    }
    void adjustContainerName(card::IChannel &, const std::string &oldName, const std::string &newName) override
    {
        calls.push_back("adjust " + hexEncodeName(oldName) + " " + hexEncodeName(newName));
    }
    void deleteContainerName(card::IChannel &, const std::string &keyName) override
    {
        calls.push_back("delete " + hexEncodeName(keyName));
    }
    std::vector<std::string> calls;
};

using Commands = std::vector<std::string>;

class ConnectionCryptoRigTest : public ::testing::Test, protected DidRig
{
protected:
    static void TearDownTestSuite() { leaveDefaultCard(); }
    void SetUp() override
    {
        // 4B31 and 4B32 let any caller sign and decipher: the card is the
        // only guard. 4B32 has no key on the card.
        extraSettings = "keys=4B31:30,4B32:31\nkeyrules.4B31=04:always\nkeyrules.4B32=04:always\n";
        ASSERT_EQ(start(), "");
        const auto detected = detectedNode();
        ASSERT_TRUE(detected);
        crypto_ = boost::make_shared<CryptoApplication>(application_->getApplication());
        crypto_->addObserver(bus_);
        node_ = boost::make_shared<ApplicationNode>(detected->getParent(), crypto_, nullptr);
    }
    void TearDown() override
    {
        connections_.reset();
        node_.reset();
        crypto_.reset();
        stop();
    }
    std::string path(const char *name) const { return dir_.path() + "/" + name; }
    // A key made by openssl, as an import marker of both parts.
    keypairtest::Marker opensslKey(const std::string &didName, int bits)
    {
        return keypairtest::importMarkerOfNewKey(path("key.pem"), didName, bits);
    }
    keypairtest::Described describe(CardApplicationConnection &connection, const std::string &didName)
    {
        std::string protocol, secondProtocol;
        qv::Buffer marker, second;
        connection.getDIDContents(didName, protocol, marker, secondProtocol, second);
        EXPECT_EQ(protocol, kCryptoProtocol);
        return keypairtest::decode(marker);
    }
    bool opensslVerifies(const std::string &publicPem, const qv::Buffer &data, const qv::Buffer &signature)
    {
        return keypairtest::opensslVerdict(dir_.path(), publicPem, data, signature).find("Verified OK") !=
               std::string::npos;
    }
    // GENERATE ASYMMETRIC KEY PAIR of 1024 bits at a reference, sent bare.
    std::uint16_t generateOnCard(const CardApplicationConnection &connection, const std::string &reference)
    {
        return (*connection.getChannel() << card::Apdu(qv::Buffer::fromHex("004600" + reference + "02040000"))).getSW();
    }

    boost::shared_ptr<CryptoApplication> crypto_;
    qvtest::TempDir dir_;
};

TEST_F(ConnectionCryptoRigTest, ImportedOpensslKeyThroughTheConnection)
{
    const auto connection = connect(7, iso24727::sharedChannel);
    ASSERT_TRUE(connection);
    keypairtest::Marker marker = opensslKey("\x4B\x01", 2048);
    ASSERT_FALSE(marker.didName.empty());
    marker.containerName = std::string("imported-container");
    const std::string name = hexEncodeName("\x4B\x01");
    connection->createDID(name, kCryptoProtocol, {marker.encode()}, "", qv::Buffer());
    EXPECT_EQ(crypto_->calls, (Commands{"create " + name + " imported-container"}));

    const auto described = describe(*connection, name);
    EXPECT_EQ(described.modulus, marker.modulus);
    EXPECT_EQ(described.exponent, marker.exponent);
    keypairtest::writePublicPem(path("pub.pem"), described);

    // Not authenticated: 15 before the card is asked to sign or decipher.
    const qv::Buffer data = text("signed through the connection");
    newCommands();
    EXPECT_EQ(raisedBy([&] { connection->sign(name, kSha256WithRsa, data); }).code,
              API_SECURITY_CONDITION_NOT_SATISFIED);
    EXPECT_EQ(newCommands(), (Commands{"A4"}));
    qvtest::writeFileBytes(path("plain"), text("enciphered by openssl"));
    ASSERT_TRUE(qvtest::commandSucceeds("openssl pkeyutl -encrypt -pubin -inkey " + path("pub.pem") + " -in " +
                                        path("plain") + " -out " + path("cipher")));
    const qv::Buffer cipherText = readFile(path("cipher"));
    EXPECT_EQ(raisedBy([&] { connection->decipher(name, cipherText); }).code, API_SECURITY_CONDITION_NOT_SATISFIED);
    EXPECT_EQ(newCommands(), (Commands{"A4"}));

    // Encipher needs no authentication; openssl reads what it made.
    qvtest::writeFileBytes(path("cipher2"), connection->encipher(name, text("enciphered on the host")));
    EXPECT_EQ(qvtest::runCommand("openssl pkeyutl -decrypt -inkey " + path("key.pem") + " -in " + path("cipher2")),
              "enciphered on the host");

    qv::Buffer response;
    ASSERT_TRUE(connection->authenticate(kPin, text("1234"), response));
    // Another connection of the client's shared channel, the PIN cached:
    // the reselection, one VERIFY, the signature commands, one
    // deauthentication.
    const auto other = connect(7, iso24727::sharedChannel);
    ASSERT_TRUE(other);
    newCommands();
    const qv::Buffer signature = other->sign(name, kSha256WithRsa, data);
    EXPECT_EQ(newCommands(), (Commands{"A4", "20", "22", "2A", "20FF"}));
    EXPECT_TRUE(opensslVerifies(path("pub.pem"), data, signature));
    // "1.2.840.113549.1.1.1" hands the message to the card unchanged: a
    // DigestInfo of a hash the card does not know (MD2 of "abc", RFC 1319)
    // and plain data, each recovered by openssl as it was sent.
    for (const qv::Buffer &message :
         {qv::Buffer::fromHex("3020300C06082A864886F70D020205000410DA853B0D3F88D99B30283A69E6DED6BB"),
          text("plain data")}) {
        newCommands();
        qvtest::writeFileBytes(path("raw.sig"), other->sign(name, "1.2.840.113549.1.1.1", message));
        EXPECT_EQ(newCommands(), (Commands{"A4", "20", "22", "2A", "20FF"}));
        ASSERT_TRUE(qvtest::commandSucceeds("openssl pkeyutl -verifyrecover -pubin -inkey " + path("pub.pem") +
                                            " -in " + path("raw.sig") + " -out " + path("raw.out")));
        EXPECT_EQ(readFile(path("raw.out")), message);
    }

    EXPECT_EQ(str(connection->decipher(name, cipherText)), "enciphered by openssl");

    // A verdict, not an error, and no authentication needed.
    const auto stranger = connect(8, iso24727::sharedChannel);
    EXPECT_TRUE(stranger->verifySignature(name, kSha256WithRsa, data, signature));
    qv::Buffer forged = signature;
    forged[10] ^= 0x01;
    EXPECT_FALSE(stranger->verifySignature(name, kSha256WithRsa, data, forged));
    EXPECT_FALSE(stranger->verifySignature(name, kSha256WithRsa, text("other data"), signature));

    const Raised unknown = raisedBy([&] { connection->sign(name, "1.2.3.4", data); });
    EXPECT_EQ(unknown.code, API_PROTOCOL_NOT_RECOGNIZED);
    EXPECT_EQ(unknown.cause, "");
    // The card refuses what is no cipher text of the key.
    qv::Buffer garbage = cipherText;
    garbage[0] ^= 0xFF;
    EXPECT_EQ(raisedBy([&] { connection->decipher(name, garbage); }).code, API_INTERNAL_ERROR);

    connection->deleteDID(name);
    EXPECT_EQ(crypto_->calls, (Commands{"create " + name + " imported-container", "delete " + name}));
    EXPECT_EQ(raisedBy([&] { connection->sign(name, kSha256WithRsa, data); }).code, API_NAMED_ENTITY_NOT_FOUND);
}

TEST_F(ConnectionCryptoRigTest, PairGeneratedOnTheCardSigns)
{
    const auto connection = connect(7, iso24727::sharedChannel);
    ASSERT_TRUE(connection);
    keypairtest::Marker marker;
    marker.didName = "\x4B\x02";
    marker.info = keypairtest::Marker::GENERATE;
    marker.modulusBits = 2048;
    const std::string name = hexEncodeName("\x4B\x02");
    newCommands();
    connection->createDID(name, kCryptoProtocol, {marker.encode()}, "", qv::Buffer());
    const Commands sent = newCommands();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "46"), 1) << ::testing::PrintToString(sent);
    // No container name asked for: the application makes one.
    EXPECT_EQ(crypto_->calls, (Commands{"create " + name + " "}));

    const auto described = describe(*connection, name);
    EXPECT_EQ(described.modulus.size(), 256u);
    keypairtest::writePublicPem(path("generated.pem"), described);
    qv::Buffer response;
    ASSERT_TRUE(connection->authenticate(kPin, text("1234"), response));
    const qv::Buffer data = text("generated on the card");
    EXPECT_TRUE(opensslVerifies(path("generated.pem"), data, connection->sign(name, kSha256WithRsa, data)));
}

// Keys whose rules let anyone sign: the card's refusal for want of the PIN
// is 15 with the card's text, its other errors are 20.
TEST_F(ConnectionCryptoRigTest, CardErrorsThroughTheConnection)
{
    const auto connection = connect(7, iso24727::sharedChannel);
    ASSERT_TRUE(connection);
    ASSERT_EQ(generateOnCard(*connection, "30"), 0x9000);
    const std::string onCard = "4B31", missing = "4B32";
    const qv::Buffer data = text("refused");
    const qv::Buffer cipherText = qv::Buffer::fromHex(std::string(256, '1'));
    qv::Buffer response;
    newCommands();
    // Authenticated or not: the channel takes the PIN off the card after
    // each call, and these keys ask for nothing.
    for (const bool authenticated : {false, true}) {
        if (authenticated) {
            ASSERT_TRUE(connection->authenticate(kPin, text("1234"), response));
        }
        struct Case {
            std::string did;
            bool sign;
            int code;
            const char *cause;
        } const cases[] = {
            {onCard, true, API_SECURITY_CONDITION_NOT_SATISFIED, "security status not satisfied"},
            {onCard, false, API_SECURITY_CONDITION_NOT_SATISFIED, "security status not satisfied"},
            // MANAGE SECURITY ENVIRONMENT answers 6A88.
            {missing, true, API_INTERNAL_ERROR, ""},
            {missing, false, API_INTERNAL_ERROR, ""},
        };
        for (const Case &c : cases) {
            SCOPED_TRACE(c.did + (c.sign ? " sign" : " decipher") + (authenticated ? " after DIDAuthenticate" : ""));
            const Raised raised = raisedBy([&] {
                if (c.sign)
                    connection->sign(c.did, kSha256WithRsa, data);
                else
                    connection->decipher(c.did, cipherText);
            });
            EXPECT_EQ(raised.code, c.code);
            EXPECT_NE(raised.cause.find(c.cause), std::string::npos) << raised.cause;
            const Commands sent = newCommands();
            EXPECT_EQ(std::count(sent.begin(), sent.end(), "22"), 1) << ::testing::PrintToString(sent);
        }
    }
}

TEST_F(ConnectionCryptoRigTest, DescribeReadsTheCardOnceAndRandomComesFromTheCard)
{
    const auto connection = connect(7, iso24727::sharedChannel);
    ASSERT_TRUE(connection);
    ASSERT_EQ(generateOnCard(*connection, "30"), 0x9000);
    const std::string name = "4B31";
    newCommands();
    const auto first = describe(*connection, name);
    EXPECT_EQ(first.modulus.size(), 128u);
    EXPECT_EQ(newCommands(), (Commands{"A4", "46"}));
    const auto second = describe(*connection, name);
    EXPECT_EQ(second.modulus, first.modulus);
    EXPECT_EQ(newCommands(), (Commands{"A4"}));

    // GetRandom: what GET CHALLENGE gives, no authentication asked.
    const auto stranger = connect(8, iso24727::sharedChannel);
    newCommands();
    const qv::Buffer random = stranger->getRandom(16);
    EXPECT_EQ(random.size(), 16u);
    EXPECT_NE(random, stranger->getRandom(16));
    EXPECT_EQ(newCommands(), (Commands{"A4", "84", "A4", "84"}));
}

// With tracing on, neither the PIN nor any private part of an imported key
// nor a deciphered text reaches the log, in plain or hexadecimal form.
TEST_F(ConnectionCryptoRigTest, NoSecretInTheLog)
{
    keypairtest::Marker marker = opensslKey("\x4B\x03", 1024);
    ASSERT_FALSE(marker.didName.empty());
    qvtest::Environment::clearLog();
    const auto connection = connect(7, iso24727::sharedChannel);
    ASSERT_TRUE(connection);
    const std::string name = hexEncodeName("\x4B\x03");
    connection->createDID(name, kCryptoProtocol, {marker.encode()}, "", qv::Buffer());
    const auto described = describe(*connection, name);
    keypairtest::writePublicPem(path("pub.pem"), described);
    qvtest::writeFileBytes(path("plain"), text("a deciphered secret"));
    ASSERT_TRUE(qvtest::commandSucceeds("openssl pkeyutl -encrypt -pubin -inkey " + path("pub.pem") + " -in " +
                                        path("plain") + " -out " + path("cipher")));
    qv::Buffer response;
    ASSERT_TRUE(connection->authenticate(kPin, text("1234"), response));
    EXPECT_FALSE(connection->authenticate(kSo, text("86420000"), response));
    connection->sign(name, kSha256WithRsa, text("data"));
    EXPECT_EQ(str(connection->decipher(name, readFile(path("cipher")))), "a deciphered secret");

    const std::string log = qvtest::Environment::logMessages();
    ASSERT_NE(log.find("getDids"), std::string::npos) << "tracing is off";
    ASSERT_NE(log.find("Modulus"), std::string::npos) << "the marker's public values are not traced";
    const std::vector<std::pair<const char *, std::string>> secrets = {
        {"PIN", "1234"},
        {"wrong SO PIN", "86420000"},
        {"p", marker.p},
        {"q", marker.q},
        {"d", marker.d},
        {"dp", marker.dp},
        {"dq", marker.dq},
        {"coefficient", marker.coefficient},
        {"plain text", "a deciphered secret"},
    };
    for (const auto &secret : secrets) {
        EXPECT_EQ(log.find(secret.second), std::string::npos) << secret.first;
        // In hexadecimal, sixteen bytes are enough to spot a key part.
        const std::string piece = secret.second.substr(0, 16);
        for (const std::string separator : {"", " ", ":"}) {
            std::string upper = text(piece).toHex(separator);
            if (!separator.empty())
                upper.pop_back();
            std::string lower = upper;
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            for (const std::string &form : {upper, lower})
                EXPECT_EQ(log.find(form), std::string::npos) << secret.first << " as " << form;
        }
    }
}

} // namespace
