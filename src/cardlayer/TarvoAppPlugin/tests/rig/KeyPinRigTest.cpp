// The PKCS#15 application's keys, PINs and token information on the
// simulator's pkcs15 card, through the test card plug-in: what the card
// holds afterwards, as openssl, pyasn1 and another PC/SC client see it, and
// the commands each call sends, read from the simulator's log.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdio>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <gtest/gtest.h>

#include "app/ApplicationException.h"
#include "app/object/IApplicationInfo.h"
#include "app/object/IKey.h"
#include "app/object/IPin.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/fs/DirectoryFiles.h"
#include "app/pkcs15/fs/ODF.h"
#include "app/pkcs15/object/AbstractP15Key.h"
#include "card/CardException.h"
#include "card/ICardPlugin.h"
#include "card/crypto/spec/RsaPrivateCrtKeySpec.h"
#include "card/crypto/spec/RsaPublicKeySpec.h"
#include "card/service/IAsymmetricKeyManagementService.h"
#include "card/service/IFileAccessService.h"
#include "plugin/Info.h"
#include "qvtest/Rig.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"
#include "rig/ConnectionChannel.h"

#include "RigFiles.h"
#include "TestCardRig.h"

namespace
{

using card::testing::ConnectionChannel;
using namespace rigfiles;

const qvtest::Environment &environment = qvtest::environment();
const std::string AID("\xA0\x00\x00\x00\x63PKCS-15", 12);
const std::string SELECT_AID = "00A4040C0C" + qv::Buffer(AID.data(), AID.size()).toHex();
// SHA-256's DigestInfo head.
const std::string SHA256_INFO = "3031300D060960864801650304020105000420";

std::vector<std::string> linesOf(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::string byteHex(unsigned int n)
{
    char text[4];
    std::snprintf(text, sizeof text, "%02X", n & 0xFF);
    return text;
}

std::string hex4(std::size_t n)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04zX", n);
    return text;
}

// Neither the bytes nor their hexadecimal text in either case.
void expectNotLogged(const std::string &log, const qv::Buffer &secret, const std::string &what)
{
    std::string lower = secret.toHex();
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const std::string binary(reinterpret_cast<const char *>(secret.data()), secret.size());
    for (const std::string &form : {binary, secret.toHex(), lower})
        EXPECT_EQ(log.find(form), std::string::npos) << what;
}

class KeyPinRig : public rigcard::TestCardRigBase
{
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(loadPlugin());
        insertCard("pkcs15");
    }
    void insertCard(const std::string &profile)
    {
        ASSERT_NO_FATAL_FAILURE(insertTestCard(profile));
        card_->selectApplication(*channel_, AID);
        seen_ = qvtest::rigLoggedCommands(0).size();
    }
    // Commands through another PC/SC client: this program lets the card go
    // first and connects again afterwards. The answers, one line each.
    std::vector<std::string> transmitElsewhere(const std::string &commands)
    {
        channels.clear();
        channel_.reset();
        const std::vector<std::string> answers =
            linesOf(run("/usr/bin/python3 '" RIG_SCRIPTS "/../tests/rig/pcsc_tool.py' transmit '" +
                        qvtest::rigReaderName(0) + "' " + SELECT_AID + " " + commands));
        channel_ = connect(0);
        card_->selectApplication(*channel_, AID);
        seen_ = qvtest::rigLoggedCommands(0).size();
        return answers;
    }
    // The commands sent since the last call, in short: "select <id>",
    // "read <offset> <Le>", "update <offset> <Lc>", "create <id>",
    // "activate", "delete <id>", "put <P1P2>", "genkey <P1P2>", "response",
    // "delkey <P1P2>", "verify <P1P2> <Lc>", "change <P1P2>", "reset <P1P2>".
    std::vector<std::string> sentShapes()
    {
        const auto all = qvtest::rigLoggedCommands(0);
        std::vector<std::string> shapes;
        for (std::size_t i = seen_; i < all.size(); ++i) {
            const std::string &c = all[i];
            const std::string ins = c.substr(2, 2);
            const std::string p1p2 = c.substr(4, 4);
            const std::string lc = c.size() > 8 ? c.substr(8, 2) : "";
            if (ins == "A4")
                shapes.push_back("select " + (c.size() > 10 ? c.substr(10) : c.substr(4, 2)));
            else if (ins == "B0")
                shapes.push_back("read " + p1p2 + " " + lc);
            else if (ins == "D6")
                shapes.push_back("update " + p1p2 + " " + lc);
            else if (ins == "E0")
                shapes.push_back("create " + c.substr(c.size() - 4));
            else if (ins == "44")
                shapes.push_back("activate");
            else if (ins == "E4")
                shapes.push_back("delete " + c.substr(10));
            else if (ins == "DB")
                shapes.push_back("put " + p1p2);
            else if (ins == "46")
                shapes.push_back("genkey " + p1p2);
            else if (ins == "C0")
                shapes.push_back("response");
            else if (ins == "E5")
                shapes.push_back("delkey " + p1p2);
            else if (ins == "20")
                shapes.push_back("verify " + p1p2 + (lc.empty() ? "" : " " + lc));
            else if (ins == "24")
                shapes.push_back("change " + p1p2);
            else if (ins == "2C")
                shapes.push_back("reset " + p1p2);
            else
                shapes.push_back(c);
        }
        seen_ = all.size();
        return shapes;
    }
    boost::shared_ptr<app::pkcs15::P15Application> newApplication(const std::string &config = "")
    {
        return boost::make_shared<app::pkcs15::P15Application>(card_, "label", config);
    }
};

app::AccessControlRule userRule()
{
    return {app::AccessControlRule::READ | app::AccessControlRule::UPDATE,
            app::SecurityConditionPtr(new app::AuthIdSecurityCondition(qv::Buffer::fromHex("05")))};
}

// A 2048-bit key from openssl genrsa imported as a private and a public key;
// the simulator signs with the private one (the commands sent by another
// PC/SC client) and openssl accepts the signature with the original public
// key. The simulator refuses CRT values that do not agree with p, q and the
// exponent, so the signature shows every part reached its place. A new
// application object lists both keys and reads the public one back; then
// both are deleted.
TEST_F(KeyPinRig, RsaKeyImportedSignsListedReadAndDeleted)
{
    const qvtest::TempDir dir;
    const std::string key = dir.path() + "/key.pem";
    const std::string pub = dir.path() + "/pub.pem";
    ASSERT_EQ(run("openssl genrsa -out '" + key + "' 2048 2>/dev/null"), "");
    ASSERT_EQ(run("openssl rsa -in '" + key + "' -pubout -out '" + pub + "' 2>/dev/null"), "");
    std::map<std::string, qv::Buffer> parts;
    for (const std::string &line : linesOf(run("/usr/bin/python3 '" CARD_TESTS "/rig/rsa_parts.py' '" + key + "'")))
        parts[line.substr(0, line.find(' '))] = qv::Buffer::fromHex(line.substr(line.find(' ') + 1));
    ASSERT_EQ(parts.size(), 9u);
    environment.clearLog();

    auto application = newApplication();
    auto privateObject = application->createPrivateKey(0, {userRule()});
    auto &privateKey = dynamic_cast<app::object::IPrivateRSAKey &>(*privateObject);
    privateKey.setLabel("rig key");
    privateKey.setId(qv::Buffer::fromHex("0A"));
    privateKey.setPublicExponent(parts["e"]);
    privateKey.setCrtComponents(parts["p"], parts["q"], parts["dp"], parts["dq"], parts["pinv"], parts["qinv"]);
    application->writeCardObject(*channel_, *privateObject);
    const card::service::KeyRef reference =
        dynamic_cast<const app::pkcs15::object::AbstractP15Key &>(*privateObject).getKeyReference();
    const std::string ref = byteHex(reference.keyNumber);
    const std::string file = reference.fileId.toHex();
    const auto &entries = application->getEncodedEntries(app::pkcs15::fs::P15File::EF_PrKDF);
    ASSERT_EQ(entries.size(), 1u);
    const std::size_t entry = entries[0].encoded.size();
    // EF.ODF and the empty EF.PrKDF read once, the key file looked for (not
    // there), the selection of EF.PrKDF, the probe, the entry write, the key
    // file and the seven parts.
    EXPECT_EQ(sentShapes(),
              (std::vector<std::string>{
                  "select 5031", "read 0000 00", "select 4001", "read 0000 02", "select " + file, "select 4001",
                  "read " + hex4(entry + 1) + " 01", "update 0000 " + hex4(entry + 2).substr(2), "create " + file,
                  "activate", "put " + ref + "92", "put " + ref + "93", "put " + ref + "94", "put " + ref + "95",
                  "put " + ref + "96", "put " + ref + "97", "put " + ref + "82"}));
    // The CRT parts left host memory once the card had them.
    EXPECT_TRUE(privateKey.getP().empty());
    EXPECT_TRUE(privateKey.getQInv().empty());
    EXPECT_EQ(privateKey.getModulusLength(), 2048);

    auto publicObject = application->createPublicKey(0, {});
    auto &publicKey = dynamic_cast<app::object::IPublicRSAKey &>(*publicObject);
    publicKey.setLabel("rig key");
    publicKey.setId(qv::Buffer::fromHex("0A"));
    publicKey.setModulus(parts["n"]);
    publicKey.setPublicExponent(parts["e"]);
    application->writeCardObject(*channel_, *publicObject);
    const card::service::KeyRef publicReference =
        dynamic_cast<const app::pkcs15::object::AbstractP15Key &>(*publicObject).getKeyReference();
    // Written on its own: the simulator's key object beside the pair's.
    const std::string publicRef = byteHex(publicReference.keyNumber | 0x40);
    const std::size_t publicEntry =
        application->getEncodedEntries(app::pkcs15::fs::P15File::EF_PuKDF)[0].encoded.size();
    // The key file looked for, then the 256-byte modulus in a chain of two
    // commands.
    EXPECT_EQ(sentShapes(),
              (std::vector<std::string>{
                  "select 4002", "read 0000 02", "select " + publicReference.fileId.toHex(), "select 4002",
                  "read " + hex4(publicEntry + 1) + " 01", "update 0000 " + hex4(publicEntry + 2).substr(2),
                  "create " + publicReference.fileId.toHex(), "activate", "put " + publicRef + "81",
                  "put " + publicRef + "81", "put " + publicRef + "82"}));

    // With tracing on, no key byte reached the log: the primes and the
    // private exponent, in binary and in hexadecimal (the import traces
    // nothing here at all).
    {
        const std::string log = qvtest::Environment::logMessages();
        for (const char *name : {"p", "q", "d", "dp", "dq"})
            expectNotLogged(log, parts[name], name);
    }

    // The signature, by another PC/SC client: VERIFY of the user PIN,
    // MANAGE SECURITY ENVIRONMENT, PERFORM SECURITY OPERATION.
    const std::string message = dir.path() + "/message";
    writeFile(message, bytes("signed on the rig"));
    ASSERT_EQ(run("openssl dgst -sha256 -binary -out '" + dir.path() + "/digest' '" + message + "'"), "");
    const qv::Buffer digest = fileBytes(dir.path() + "/digest");
    ASSERT_EQ(digest.size(), 32u);
    const std::vector<std::string> answers =
        transmitElsewhere("0020008508" + bytes("1234").toHex() + "00000000 002241B6038401" + ref + " 002A9E9A33" +
                          SHA256_INFO + digest.toHex() + "00");
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_EQ(answers[1], "9000");
    EXPECT_EQ(answers[2], "9000");
    ASSERT_EQ(answers[3].size(), 2 * 256 + 4);
    ASSERT_EQ(answers[3].substr(512), "9000");
    writeFile(dir.path() + "/signature", qv::Buffer::fromHex(answers[3].substr(0, 512)));
    EXPECT_EQ(run("openssl pkeyutl -verify -pubin -inkey '" + pub + "' -in '" + dir.path() + "/digest' -sigfile '" +
                  dir.path() + "/signature' -pkeyopt digest:sha256"),
              "Signature Verified Successfully\n");

    // A new application object lists both; reading the public key sends
    // only readPublicKey's commands.
    application = newApplication();
    auto privateKeys = application->getPrivateKeys(*channel_);
    auto publicKeys = application->getPublicKeys(*channel_);
    ASSERT_EQ(privateKeys.size(), 1u);
    ASSERT_EQ(publicKeys.size(), 1u);
    EXPECT_EQ(*privateKeys[0]->getLabel(), "rig key");
    EXPECT_EQ(privateKeys[0]->getId(), qv::Buffer::fromHex("0A"));
    EXPECT_EQ(dynamic_cast<app::object::IPrivateRSAKey &>(*privateKeys[0]).getModulusLength(), 2048);
    sentShapes();
    application->readCardObject(*channel_, *publicKeys[0]);
    EXPECT_EQ(sentShapes(), (std::vector<std::string>{"genkey 01" + publicRef, "response"}));
    auto &listed = dynamic_cast<app::object::IPublicRSAKey &>(*publicKeys[0]);
    EXPECT_EQ(listed.getModulus(), parts["n"]);
    EXPECT_EQ(listed.getPublicExponent(), parts["e"]);

    application->deleteCardObject(*channel_, *publicKeys[0]);
    application->deleteCardObject(*channel_, *privateKeys[0]);
    EXPECT_TRUE(application->getPrivateKeys(*channel_).empty());
    EXPECT_TRUE(application->getPublicKeys(*channel_).empty());
    // Neither key nor key file is left.
    const std::vector<std::string> gone =
        transmitElsewhere("004601" + publicRef + "00 004601" + ref + "00 00A4020C02" + file);
    EXPECT_EQ(gone, (std::vector<std::string>{"9000", "6A88", "6A88", "6A82"}));
}

// The card-mode capacity of 18 key pairs loaded from fixtures (entries made
// with pyasn1) is listed; one more private key is refused before anything is
// written.
TEST_F(KeyPinRig, FullKeyDirectoriesListedAndOneMoreKeyRefused)
{
    const qvtest::TempDir dir;
    ASSERT_EQ(run("/usr/bin/python3 '" CARD_TESTS "/rig/make_key_fixtures.py' '" + dir.path() + "'"), "");
    const std::string key = dir.path() + "/key.pem";
    ASSERT_EQ(run("openssl genrsa -out '" + key + "' 1024 2>/dev/null"), "");
    std::map<std::string, qv::Buffer> parts;
    for (const std::string &line : linesOf(run("/usr/bin/python3 '" CARD_TESTS "/rig/rsa_parts.py' '" + key + "'")))
        parts[line.substr(0, line.find(' '))] = qv::Buffer::fromHex(line.substr(line.find(' ') + 1));
    insertCard("pkcs15:" + dir.path() + "/settings");

    auto application = newApplication();
    const auto privateKeys = application->getPrivateKeys(*channel_);
    const auto publicKeys = application->getPublicKeys(*channel_);
    ASSERT_EQ(privateKeys.size(), 18u);
    ASSERT_EQ(publicKeys.size(), 18u);
    for (unsigned int n = 1; n <= 18; ++n) {
        SCOPED_TRACE(n);
        const auto &privateKey = dynamic_cast<app::object::IPrivateRSAKey &>(*privateKeys[n - 1]);
        const auto &publicKey = dynamic_cast<app::object::IPublicRSAKey &>(*publicKeys[n - 1]);
        EXPECT_EQ(*privateKey.getLabel(), "key " + std::to_string(n));
        EXPECT_EQ(publicKey.getId(), qv::Buffer::fromHex(byteHex(n)));
        const unsigned short bits = n <= 6 ? 1024 : n <= 12 ? 1536 : 2048;
        EXPECT_EQ(privateKey.getModulusLength(), bits);
        EXPECT_EQ(publicKey.getModulusLength(), bits);
        EXPECT_EQ(dynamic_cast<const app::pkcs15::object::AbstractP15Key &>(privateKey).getKeyReference().keyNumber,
                  0x80 | n);
        EXPECT_EQ(privateKey.getPath(), qv::Buffer::fromHex("0F" + byteHex(n)));
    }
    sentShapes();

    auto object = application->createPrivateKey(0, {userRule()});
    auto &privateKey = dynamic_cast<app::object::IPrivateRSAKey &>(*object);
    privateKey.setPublicExponent(parts["e"]);
    privateKey.setCrtComponents(parts["p"], parts["q"], parts["dp"], parts["dq"], parts["pinv"], parts["qinv"]);
    try {
        application->writeCardObject(*channel_, *object);
        ADD_FAILURE() << "a 19th key was written";
    } catch (const app::ApplicationException &e) {
        const char *const *text = boost::get_error_info<app::tag_error_text>(e);
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(*text, "maximum number of private keys reached");
    }
    // EF.PrKDF read again first; nothing written.
    for (const std::string &shape : sentShapes())
        EXPECT_TRUE(shape.rfind("select", 0) == 0 || shape.rfind("read", 0) == 0) << shape;
    EXPECT_EQ(application->getPrivateKeys(*channel_).size(), 18u);
}

// How the test card keeps a reference's two keys in the simulator's key
// objects: a generated pair together; its public key moved aside when its
// private key goes, so a private key written to the reference later signs
// (the simulator would refuse it, 6A80, beside another pair's modulus); a
// public key written alone never joins the private key of its reference.
TEST_F(KeyPinRig, KeyObjectsOfOneReferenceStayApart)
{
    const qvtest::TempDir dir;
    const std::string key = dir.path() + "/key.pem";
    const std::string pub = dir.path() + "/pub.pem";
    ASSERT_EQ(run("openssl genrsa -out '" + key + "' 1024 2>/dev/null"), "");
    ASSERT_EQ(run("openssl rsa -in '" + key + "' -pubout -out '" + pub + "' 2>/dev/null"), "");
    std::map<std::string, qv::Buffer> parts;
    for (const std::string &line : linesOf(run("/usr/bin/python3 '" CARD_TESTS "/rig/rsa_parts.py' '" + key + "'")))
        parts[line.substr(0, line.find(' '))] = qv::Buffer::fromHex(line.substr(line.find(' ') + 1));
    const auto keys = boost::dynamic_pointer_cast<card::service::IAsymmetricKeyManagementService>(card_);
    ASSERT_TRUE(keys);
    card::service::KeyRef reference;
    reference.keyNumber = 0x85;
    reference.keySize = 1024;
    const auto command = [this](const std::string &hex) {
        return channel_->setMode(0) << card::Apdu(qv::Buffer::fromHex(hex));
    };

    // A pair generated on the card.
    const card::Response generated = command("0046008502040000");
    ASSERT_EQ(generated.getSW(), 0x9000);
    sentShapes();
    const auto pair = keys->readPublicKey(*channel_, reference);
    EXPECT_EQ(sentShapes(), (std::vector<std::string>{"genkey 01C5", "genkey 0185"}));
    EXPECT_NE(generated.getData().toHex().find(pair.second.toHex()), std::string::npos);
    keys->deletePrivateKey(*channel_, reference);
    EXPECT_EQ(sentShapes(),
              (std::vector<std::string>{"delkey 0285", "genkey 0185", "put C581", "put C582", "delkey 0185"}));
    EXPECT_EQ(keys->readPublicKey(*channel_, reference), pair);
    EXPECT_EQ(sentShapes(), (std::vector<std::string>{"genkey 01C5"}));

    // A private key written to the reference now, and a public key of
    // another modulus written alone beside it: the private key signs.
    keys->writePrivateKey(*channel_, reference,
                          card::crypto::spec::RsaPrivateCrtKeySpec(parts["p"], parts["q"], parts["qinv"], parts["dp"],
                                                                   parts["dq"], parts["pinv"], parts["e"]));
    keys->writePublicKey(*channel_, reference, card::crypto::spec::RsaPublicKeySpec(pair.second, pair.first));
    writeFile(dir.path() + "/message", bytes("one reference, two objects"));
    ASSERT_EQ(run("openssl dgst -sha256 -binary -out '" + dir.path() + "/digest' '" + dir.path() + "/message'"), "");
    const qv::Buffer digest = fileBytes(dir.path() + "/digest");
    ASSERT_EQ(command("0020008508" + bytes("1234").toHex() + "00000000").getSW(), 0x9000);
    ASSERT_EQ(command("002241B603840185").getSW(), 0x9000);
    const card::Response signature = command("002A9E9A33" + SHA256_INFO + digest.toHex() + "00");
    ASSERT_EQ(signature.getSW(), 0x9000);
    writeFile(dir.path() + "/signature", signature.getData());
    EXPECT_EQ(run("openssl pkeyutl -verify -pubin -inkey '" + pub + "' -in '" + dir.path() + "/digest' -sigfile '" +
                  dir.path() + "/signature' -pkeyopt digest:sha256"),
              "Signature Verified Successfully\n");
    EXPECT_EQ(keys->readPublicKey(*channel_, reference), pair);
}

// The profile's two PINs: verification, a wrong value with the tries left,
// the PIN information cached within the waiting time, a change, and an
// unblock once the security officer's PIN is verified.
TEST_F(KeyPinRig, PinsVerifiedChangedAndUnblocked)
{
    const qvtest::TempDir dir;
    const std::string config = dir.path() + "/tarvoappplugin.conf";
    {
        FILE *f = std::fopen(config.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("[WaitingTime]\nReselect = 0\nPinInfo = 600000\n", f);
        std::fclose(f);
        ::chmod(config.c_str(), 0600);
    }
    environment.clearLog();
    auto application = newApplication(config);
    const auto pins = application->getPins(*channel_);
    ASSERT_EQ(pins.size(), 2u);
    std::map<std::string, boost::shared_ptr<app::object::IPin>> byLabel;
    for (const auto &pin : pins)
        byLabel[*pin->getLabel()] = pin;
    ASSERT_EQ(byLabel.count("User PIN"), 1u);
    ASSERT_EQ(byLabel.count("SO PIN (PUK)"), 1u);
    const auto &user = *byLabel["User PIN"];
    const auto &officer = *byLabel["SO PIN (PUK)"];
    EXPECT_EQ(*user.getPinReference(), 0x85);
    EXPECT_EQ(*officer.getPinReference(), 0x84);
    // The maker's initialisation: lengths 4, 8 and 8, pad character 00.
    for (const app::object::IPin *pin : {&user, &officer}) {
        EXPECT_EQ(pin->getMinLength(), 4);
        EXPECT_EQ(pin->getStoredLength(), 8);
        EXPECT_EQ(*pin->getMaxLength(), 8);
        EXPECT_EQ(*pin->getPadChar(), qv::Buffer::fromHex("00"));
    }
    sentShapes();

    // The value padded to the maximum length with the pad character.
    user.authenticate(*channel_, bytes("1234"));
    EXPECT_EQ(sent(), (std::vector<std::string>{"0020008508" + bytes("1234").toHex() + "00000000"}));
    try {
        user.authenticate(*channel_, bytes("9371"));
        ADD_FAILURE() << "a wrong PIN verified";
    } catch (const card::VerificationException &e) {
        EXPECT_EQ(e.retryCounter, 2);
    }
    sentShapes();
    auto info = user.getPinInfo(*channel_);
    EXPECT_EQ(info.first, 2);
    EXPECT_EQ(info.second, 3);
    EXPECT_EQ(sentShapes(), (std::vector<std::string>{"verify 0085"}));
    info = user.getPinInfo(*channel_);
    EXPECT_EQ(info.first, 2);
    EXPECT_TRUE(sentShapes().empty());

    // change(channel, current, new): the card takes the current value first.
    user.change(*channel_, bytes("1234"), bytes("5678"));
    EXPECT_EQ(sent(), (std::vector<std::string>{"0024008510" + bytes("1234").toHex() + "00000000" +
                                                bytes("5678").toHex() + "00000000"}));
    user.authenticate(*channel_, bytes("5678"));
    info = user.getPinInfo(*channel_);
    EXPECT_EQ(info.first, 3);

    // Blocked by three wrong values, unblocked by the officer.
    std::vector<std::int16_t> left;
    for (int i = 0; i < 4; ++i) {
        try {
            user.authenticate(*channel_, bytes("8264"));
        } catch (const card::VerificationException &e) {
            left.push_back(e.retryCounter);
        }
    }
    EXPECT_EQ(left, (std::vector<std::int16_t>{2, 1, 0, -1}));
    EXPECT_THROW(user.unblock(*channel_, bytes("2468")), card::CardException);
    officer.authenticate(*channel_, bytes("87654321"));
    sentShapes();
    user.unblock(*channel_, bytes("2468"));
    EXPECT_EQ(sentShapes(), (std::vector<std::string>{"reset 0285"}));
    user.authenticate(*channel_, bytes("2468"));
    info = user.getPinInfo(*channel_);
    EXPECT_EQ(info.first, 3);
    EXPECT_EQ(info.second, 3);
    user.deauthenticate(*channel_);
    EXPECT_EQ(sentShapes(), (std::vector<std::string>{"verify 0085 08", "verify 0085", "verify FF85"}));

    // With tracing on, no value reached the log, alone or padded.
    const std::string log = qvtest::Environment::logMessages();
    EXPECT_FALSE(log.empty());
    for (const std::string value : {"1234", "9371", "5678", "8264", "87654321", "2468"}) {
        qv::Buffer padded = bytes(value);
        while (padded.size() < 8)
            padded.append(static_cast<unsigned char>(0));
        expectNotLogged(log, bytes(value), value);
        expectNotLogged(log, padded, value);
    }
}

// The profile's token information read, its label changed and read back by
// a new application object; pyasn1 decodes the file to the values set. A
// token information with a component after preferredLanguage keeps it.
TEST_F(KeyPinRig, TokenInfoReadAndWritten)
{
    auto application = newApplication();
    const auto files = boost::dynamic_pointer_cast<card::service::IFileAccessService>(card_);
    ASSERT_TRUE(files);
    application->getODF()->getFileId(*channel_, *files, app::pkcs15::fs::P15File::EF_TokenInfo);
    sentShapes();
    auto info = application->getApplicationInfo(*channel_);
    ASSERT_TRUE(info);
    const std::size_t size = application->getEncodedEntries(app::pkcs15::fs::P15File::EF_TokenInfo)[0].encoded.size();
    // The selection, the head, and the chunk that completes the value.
    // This channel reports a response length above 255, so the reader's one
    // chunk is the rest of the file, which the test card reads in 256-byte
    // commands: the 400-byte file takes one more.
    const std::vector<std::string> read = sentShapes();
    ASSERT_EQ(read.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(read.begin(), read.begin() + 2),
              (std::vector<std::string>{"select 5032", "read 0000 02"}));
    EXPECT_EQ(read[2].substr(0, 10), "read 0002 ");
    EXPECT_EQ(info->getSerialNumber(), "5156000000000001");
    EXPECT_EQ(*info->getManufacturerId(), "Tarvo");
    EXPECT_EQ(*info->getLabel(), "QV PKCS15");

    info->setLabel("rig token label");
    application->writeCardObject(*channel_, *info);
    const std::size_t grown = size + 6;
    EXPECT_EQ(sentShapes(), (std::vector<std::string>{"select 5032", "read " + hex4(grown + 1) + " 01",
                                                      "update 0000 " + hex4(grown + 2).substr(2)}));
    EXPECT_EQ(*newApplication()->getApplicationInfo(*channel_)->getLabel(), "rig token label");
    const std::vector<std::string> answers = transmitElsewhere("00A4020C025032 00B0000000");
    ASSERT_EQ(answers.size(), 3u);
    const std::string file = answers[2].substr(0, answers[2].size() - 4);
    EXPECT_EQ(run("/usr/bin/python3 '" CARD_TESTS "/rig/decode_token_info.py' " + file),
              "2\n5156000000000001\nTarvo\nrig token label\n0110\n-\n");

    // A component after preferredLanguage, loaded from a fixture: kept.
    const qvtest::TempDir dir;
    const std::string head = "020100"
                             "0410" +
                             bytes("5156000000000001").toHex() + "0C05" + bytes("Tarvo").toHex() + "8009" +
                             bytes("QV PKCS15").toHex() +
                             "03020560"
                             "1302656E";
    const std::string tail = "850107";
    const std::string value = "30" + hex4((head.size() + tail.size()) / 2).substr(2) + head + tail;
    writeFile(dir.path() + "/tokeninfo.der", qv::Buffer::fromHex(value));
    writeFile(dir.path() + "/settings", bytes("file 5032 tokeninfo.der\n"));
    info.reset();
    application.reset();
    insertCard("pkcs15:" + dir.path() + "/settings");
    application = newApplication();
    info = application->getApplicationInfo(*channel_);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info->getPreferredLanguage(), "en");
    info->setLabel("relabelled");
    application->writeCardObject(*channel_, *info);
    const std::vector<std::string> rewritten = transmitElsewhere("00A4020C025032 00B0000000");
    ASSERT_EQ(rewritten.size(), 3u);
    EXPECT_EQ(run("/usr/bin/python3 '" CARD_TESTS "/rig/decode_token_info.py' " +
                  rewritten[2].substr(0, rewritten[2].size() - 4)),
              "0\n5156000000000001\nTarvo\nrelabelled\n0110\n" + tail + "\n");
}

} // namespace
