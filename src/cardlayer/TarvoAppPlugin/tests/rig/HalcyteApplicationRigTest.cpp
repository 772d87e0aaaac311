// The PKCS#15 application on the simulator's personalised halcyte32 card in
// card mode: the node manager with the real repository loading
// tarvocardplugin.so (its Halcyte rows) and tarvoappplugin.so from a library
// directory of the test's own, the stand-in test card plug-in not installed.
// The profile's user PIN is set to six digits (the maker's default has
// three, which the PIN objects' minimum length refuses); the key files are
// left out, as the personalisation leaves them, so the application creates
// its own. Checked with the openssl CLI.
#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <gtest/gtest.h>

#include "app/AccessControl.h"
#include "app/IApplication.h"
#include "app/crypto/Engines.h"
#include "app/object/IApplicationInfo.h"
#include "app/object/ICardObjectRepository.h"
#include "app/object/ICertificate.h"
#include "app/object/IKey.h"
#include "app/object/IPin.h"
#include "card/CardException.h"
#include "card/ICard.h"
#include "ifd/IFDContext.h"
#include "iso24727/ConnectionShareability.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/application/CardApplication.h"
#include "iso24727/event/EventBus.h"
#include "iso24727/management/connection/CardApplicationConnection.h"
#include "iso24727/management/connection/CardApplicationConnectionManager.h"
#include "iso24727/management/connection/HandlePool.h"
#include "iso24727/management/node/ApplicationNode.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/NodeManager.h"
#include "iso24727/management/node/NodeManagerImpl.h"
#include "iso24727/management/node/NodeSpecification.h"
#include "iso24727/management/node/SlotNode.h"
#include "iso24727/management/plugin/PluginRepository.h"
#include "qvtest/CopyFile.h"
#include "qvtest/Rig.h"
#include "qvtest/StagedHub.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"

#include "RigFiles.h"

namespace
{

using iso24727::management::node::ApplicationNode;
using iso24727::management::node::CardNode;
using iso24727::management::node::INode;
using iso24727::management::node::NodeManager;
using iso24727::management::node::SlotNode;
using rigfiles::bytes;
using rigfiles::run;

const qvtest::Environment &environment = qvtest::environment();
const std::string AID_HEX = "A000000063504B43532D3135";
const std::string RSA = "1.2.840.113549.1.1.1";
const std::string SHA256_RSA = "1.2.840.113549.1.1.11";
const std::string USER_PIN = "135790";
const std::string SO_PIN = "87654321";

class AllNodes : public iso24727::management::node::NodeSpecification
{
public:
    bool matches(const boost::shared_ptr<INode> &) const override { return true; }
};

// The nodes once an application node is among them (the node manager may
// still be detecting the card), or after ten seconds whatever there is.
std::vector<boost::shared_ptr<INode>> nodesWithApplication(NodeManager &manager)
{
    std::vector<boost::shared_ptr<INode>> nodes;
    for (int i = 0; i < 200; ++i) {
        nodes = manager.getImpl()->find(AllNodes());
        for (const auto &node : nodes)
            if (boost::dynamic_pointer_cast<ApplicationNode>(node))
                return nodes;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return nodes;
}

qvtest::RigResult rig(const std::string &arguments)
{
    return qvtest::rig(arguments, true);
}

qv::Buffer fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes(content);
}

void writeFile(const std::string &path, const qv::Buffer &content)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(content.data()), static_cast<std::streamsize>(content.size()));
}

// The parts of an openssl key file, by rsa_parts.py's names.
std::map<std::string, qv::Buffer> rsaParts(const std::string &key)
{
    std::map<std::string, qv::Buffer> parts;
    std::istringstream lines(run("/usr/bin/python3 '" CARD_TESTS "/rig/rsa_parts.py' '" + key + "'"));
    for (std::string line; std::getline(lines, line);)
        parts[line.substr(0, line.find(' '))] = qv::Buffer::fromHex(line.substr(line.find(' ') + 1));
    return parts;
}

// A PEM public key of the modulus and exponent, by python3 cryptography.
std::string writePem(const std::string &path, const qv::Buffer &modulus, const qv::Buffer &exponent)
{
    return run("/usr/bin/python3 -c \"import sys; from cryptography.hazmat.primitives.asymmetric import rsa; "
               "from cryptography.hazmat.primitives import serialization as s; "
               "k = rsa.RSAPublicNumbers(int(sys.argv[2], 16), int(sys.argv[1], 16)).public_key(); "
               "open(sys.argv[3], 'wb').write(k.public_bytes(s.Encoding.PEM, "
               "s.PublicFormat.SubjectPublicKeyInfo))\" " +
               modulus.toHex() + " " + exponent.toHex() + " '" + path + "'");
}

app::AccessControlRule userRule()
{
    return {app::AccessControlRule::READ | app::AccessControlRule::UPDATE,
            app::SecurityConditionPtr(new app::AuthIdSecurityCondition(qv::Buffer::fromHex("05")))};
}

class HalcyteApplicationRig : public ::testing::Test
{
protected:
    // One card for the whole program: the cases run in order on it.
    static void SetUpTestSuite()
    {
        qvtest::useRigReaders("  ProviderMonitoringInterval 1\n");
        libraries_ = new qvtest::TempDir;
        ASSERT_EQ(rig("rig-pcscd.sh' start"), 0);
        for (const char *name : {"tarvocardplugin", "tarvoappplugin"})
            for (const char *suffix : {".so", ".plugin", ".conf"})
                qvtest::copyFile(std::string(PLUGIN_DIR) + "/" + name + suffix,
                                 libraries_->path() + "/" + name + suffix);
        ASSERT_EQ(rig("rig-card.sh' --reader 0 insert halcyte32:user-pin=" + USER_PIN + ",so-pin=" + SO_PIN +
                      ",no-key-files"),
                  0);
        const std::string directory = libraries_->path();
        manager_ = new NodeManager(boost::make_shared<iso24727::event::EventBus>(), [directory] {
            return std::unique_ptr<iso24727::management::plugin::IPluginRepository>(
                new iso24727::management::plugin::PluginRepository(directory));
        });
    }
    static void TearDownTestSuite()
    {
        delete manager_;
        manager_ = nullptr;
        ifd::IFDContext::releaseInstance();
        delete libraries_;
        rig("rig-card.sh' --reader 0 remove");
        rig("rig-card.sh' --reader 0 insert iso7816");
    }
    void SetUp() override
    {
        const std::string slot = "\\\\localhost\\" + qvtest::rigReaderName(0) + "\\1";
        for (const auto &node : nodesWithApplication(*manager_))
            if (auto found = boost::dynamic_pointer_cast<CardNode>(node))
                if (found->getPath().compare(0, slot.size() + 1, slot + "\\") == 0)
                    card_ = found;
        ASSERT_TRUE(card_);
        for (const auto &child : card_->getChildren())
            if (auto node = boost::dynamic_pointer_cast<ApplicationNode>(child))
                if (auto wrapper =
                        boost::dynamic_pointer_cast<iso24727::application::CardApplication>(node->getApplication()))
                    if (qv::Buffer(reinterpret_cast<const unsigned char *>(wrapper->getApplication()->getAID().data()),
                                   wrapper->getApplication()->getAID().size())
                            .toHex() == AID_HEX)
                        application_ = wrapper->getApplication();
        ASSERT_TRUE(application_);
        repository_ = boost::dynamic_pointer_cast<app::object::ICardObjectRepository>(application_);
        factory_ = boost::dynamic_pointer_cast<app::object::ICardObjectFactory>(application_);
        ASSERT_TRUE(repository_ && factory_);
        const auto slotNode = boost::dynamic_pointer_cast<SlotNode>(card_->getParent());
        ASSERT_TRUE(slotNode);
        channel_ = card_->getCard()->openChannel(slotNode->getAPDUChannel(true), card::ICard::BASIC_CHANNEL);
        ASSERT_TRUE(channel_);
        application_->select(*channel_);
    }
    boost::shared_ptr<app::object::IPin> pin(const std::string &label)
    {
        for (const auto &found : repository_->getPins(*channel_))
            if (*found->getLabel() == label)
                return found;
        return {};
    }
    // openssl's verdict on a SHA-256 signature of `message` under the PEM
    // public key.
    std::string opensslVerifies(const std::string &pem, const qv::Buffer &message, const qv::Buffer &signature)
    {
        writeFile(dir_.path() + "/message", message);
        writeFile(dir_.path() + "/signature", signature);
        return run("openssl dgst -sha256 -verify '" + pem + "' -signature '" + dir_.path() + "/signature' '" +
                   dir_.path() + "/message'");
    }

    static qvtest::TempDir *libraries_;
    static NodeManager *manager_;
    static std::string userPin_;
    boost::shared_ptr<CardNode> card_;
    boost::shared_ptr<app::IApplication> application_;
    boost::shared_ptr<app::object::ICardObjectRepository> repository_;
    boost::shared_ptr<app::object::ICardObjectFactory> factory_;
    boost::shared_ptr<card::IChannel> channel_;
    qvtest::TempDir dir_;
};

qvtest::TempDir *HalcyteApplicationRig::libraries_ = nullptr;
NodeManager *HalcyteApplicationRig::manager_ = nullptr;
std::string HalcyteApplicationRig::userPin_ = USER_PIN;

// The card plug-in's Halcyte row names the card; the application is found on
// it and lists the personalisation's objects: the two PINs of EF.AODF, the
// token information, and no certificate or key.
TEST_F(HalcyteApplicationRig, ApplicationFoundAndObjectsListed)
{
    EXPECT_NE(card_->getCard()->getName().find("Halcyte"), std::string::npos) << card_->getCard()->getName();
    const auto user = pin("User PIN");
    const auto officer = pin("SO PIN (PUK)");
    ASSERT_TRUE(user && officer);
    EXPECT_EQ(*user->getPinReference(), 0x85);
    EXPECT_EQ(*officer->getPinReference(), 0x84);
    EXPECT_EQ(user->getMinLength(), 4);
    EXPECT_EQ(*user->getMaxLength(), 8);
    const auto info = repository_->getApplicationInfo(*channel_);
    ASSERT_TRUE(info);
    EXPECT_EQ(*info->getLabel(), "HALCYTE32");
    EXPECT_EQ(*info->getManufacturerId(), "Tarvo");
    EXPECT_TRUE(repository_->getCertificates(*channel_).empty());
    EXPECT_TRUE(repository_->getPrivateKeys(*channel_).empty());
    EXPECT_TRUE(repository_->getPublicKeys(*channel_).empty());
}

// A wrong user PIN costs a try, which the PIN information shows; the right
// one restores the counter; a change to another value of 4 to 8 digits takes,
// and the old value no longer verifies.
TEST_F(HalcyteApplicationRig, UserPinVerifiedAndChanged)
{
    const auto user = pin("User PIN");
    ASSERT_TRUE(user);
    try {
        user->authenticate(*channel_, bytes("000000"));
        ADD_FAILURE() << "a wrong PIN verified";
    } catch (const card::VerificationException &e) {
        EXPECT_EQ(e.retryCounter, 2);
    }
    auto info = user->getPinInfo(*channel_);
    EXPECT_EQ(info.first, 2);
    EXPECT_EQ(info.second, 3);
    user->authenticate(*channel_, bytes(userPin_));
    EXPECT_EQ(user->getPinInfo(*channel_).first, 3);

    const std::string next = "2468";
    user->change(*channel_, bytes(userPin_), bytes(next));
    userPin_ = next;
    user->authenticate(*channel_, bytes(next));
    EXPECT_THROW(user->authenticate(*channel_, bytes(USER_PIN)), card::VerificationException);
    user->authenticate(*channel_, bytes(next));
    EXPECT_EQ(user->getPinInfo(*channel_).first, 3);
}

// A certificate made by openssl req -x509 stored, listed by the next call and
// read back byte for byte.
TEST_F(HalcyteApplicationRig, CertificateStoredAndReadBack)
{
    const std::string der = dir_.path() + "/cert.der";
    ASSERT_EQ(run("openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=Halcyte -days 1 -keyout /dev/null -outform DER "
                  "-out '" +
                  der + "' 2>/dev/null"),
              "");
    const qv::Buffer value = fileBytes(der);
    ASSERT_FALSE(value.empty());
    std::string serial = run("openssl x509 -inform DER -noout -serial -in '" + der + "'");
    serial = serial.substr(serial.find('=') + 1, serial.find('\n') - serial.find('=') - 1);
    if (serial.size() % 2)
        serial = "0" + serial;
    if (std::stoi(serial.substr(0, 1), nullptr, 16) >= 8)
        serial = "00" + serial;

    auto certificate = factory_->createCertificate(app::object::ICertificate::CertificateType(0), {});
    certificate->setLabel("halcyte certificate");
    certificate->setValue(value);
    dynamic_cast<app::object::IX509Certificate &>(*certificate).setSerialNumber(qv::Buffer::fromHex(serial));
    repository_->writeCardObject(*channel_, *certificate);

    const auto listed = repository_->getCertificates(*channel_);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(*listed[0]->getLabel(), "halcyte certificate");
    repository_->readCardObject(*channel_, *listed[0]);
    EXPECT_EQ(listed[0]->getValue(), value);
    writeFile(dir_.path() + "/back.der", listed[0]->getValue());
    EXPECT_EQ(run("openssl x509 -inform DER -noout -subject -in '" + dir_.path() + "/back.der'"),
              "subject=CN = Halcyte\n");
}

// Under the user PIN: a 1024-bit pair generated on the card, its public key
// read back, and a 2048-bit openssl key imported; the card's SHA-256
// signatures with both verify with openssl.
TEST_F(HalcyteApplicationRig, KeysGeneratedAndImportedSignaturesVerified)
{
    const auto user = pin("User PIN");
    ASSERT_TRUE(user);
    user->authenticate(*channel_, bytes(userPin_));
    const qv::Buffer message = bytes("signed by the halcyte card");

    // Generated on the card.
    auto privateKey = factory_->createPrivateKey(app::object::IPrivateKey::PrivateKeyType(0), {userRule()});
    auto publicKey = factory_->createPublicKey(app::object::IPublicKey::PublicKeyType(0), {});
    dynamic_cast<app::object::IPrivateRSAKey &>(*privateKey).setModulusLength(1024);
    dynamic_cast<app::object::IPublicRSAKey &>(*publicKey).setModulusLength(1024);
    privateKey->setLabel("generated");
    publicKey->setLabel("generated");
    application_->getKeyPairGenerator(RSA)->generate(*channel_, privateKey, publicKey);
    auto publicKeys = repository_->getPublicKeys(*channel_);
    ASSERT_EQ(publicKeys.size(), 1u);
    ASSERT_EQ(repository_->getPrivateKeys(*channel_).size(), 1u);
    repository_->readCardObject(*channel_, *publicKeys[0]);
    const auto &listed = dynamic_cast<app::object::IPublicRSAKey &>(*publicKeys[0]);
    ASSERT_EQ(listed.getModulus().size(), 128u);
    const std::string generatedPem = dir_.path() + "/generated.pem";
    ASSERT_EQ(writePem(generatedPem, listed.getModulus(), listed.getPublicExponent()), "");
    auto engine = application_->getSignature(SHA256_RSA);
    ASSERT_TRUE(engine);
    engine->init(*channel_, app::crypto::ISignature::SIGN, *privateKey);
    EXPECT_EQ(opensslVerifies(generatedPem, message, engine->sign(*channel_, message)), "Verified OK\n");

    // Imported from openssl.
    const std::string key = dir_.path() + "/key.pem", pub = dir_.path() + "/pub.pem";
    ASSERT_EQ(run("openssl genrsa -out '" + key + "' 2048 2>/dev/null"), "");
    ASSERT_EQ(run("openssl rsa -in '" + key + "' -pubout -out '" + pub + "' 2>/dev/null"), "");
    auto parts = rsaParts(key);
    ASSERT_EQ(parts.size(), 9u);
    auto imported = factory_->createPrivateKey(app::object::IPrivateKey::PrivateKeyType(0), {userRule()});
    auto &rsaKey = dynamic_cast<app::object::IPrivateRSAKey &>(*imported);
    rsaKey.setLabel("imported");
    rsaKey.setId(qv::Buffer::fromHex("0B"));
    rsaKey.setPublicExponent(parts["e"]);
    rsaKey.setCrtComponents(parts["p"], parts["q"], parts["dp"], parts["dq"], parts["pinv"], parts["qinv"]);
    repository_->writeCardObject(*channel_, *imported);
    EXPECT_EQ(repository_->getPrivateKeys(*channel_).size(), 2u);
    engine = application_->getSignature(SHA256_RSA);
    engine->init(*channel_, app::crypto::ISignature::SIGN, *imported);
    EXPECT_EQ(opensslVerifies(pub, message, engine->sign(*channel_, message)), "Verified OK\n");
}

// A halcyte32 card as personalised with the maker's three-digit default user
// PIN, through the service's DIDs: presenting the default is refused by the
// PIN object's minimum length (code 2) before any VERIFY reaches the card;
// the security officer then sets a four-digit user PIN without the old one
// (DIDUpdate with one value, an unblock under the SO PIN), which verifies.
TEST(HalcyteDefaultPinRig, DefaultUserPinRefusedUntilTheOfficerSetsOne)
{
    qvtest::useRigReaders("  ProviderMonitoringInterval 1\n");
    const qvtest::TempDir libraries;
    ASSERT_EQ(rig("rig-pcscd.sh' start"), 0);
    for (const char *name : {"tarvocardplugin", "tarvoappplugin"})
        for (const char *suffix : {".so", ".plugin", ".conf"})
            qvtest::copyFile(std::string(PLUGIN_DIR) + "/" + name + suffix, libraries.path() + "/" + name + suffix);
    ASSERT_EQ(rig("rig-card.sh' --reader 0 insert halcyte32:so-pin=" + SO_PIN), 0);
    const std::string directory = libraries.path();
    {
        NodeManager manager(boost::make_shared<iso24727::event::EventBus>(), [directory] {
            return std::unique_ptr<iso24727::management::plugin::IPluginRepository>(
                new iso24727::management::plugin::PluginRepository(directory));
        });
        boost::shared_ptr<ApplicationNode> application;
        for (const auto &node : nodesWithApplication(manager))
            if (auto found = boost::dynamic_pointer_cast<ApplicationNode>(node))
                if (found->getPath().size() > AID_HEX.size() &&
                    found->getPath().compare(found->getPath().size() - AID_HEX.size(), AID_HEX.size(), AID_HEX) == 0)
                    application = found;
        ASSERT_TRUE(application);
        using namespace iso24727::management::connection;
        const auto connections = boost::make_shared<CardApplicationConnectionManager>(boost::make_shared<HandlePool>());
        const unsigned long handle =
            connections->createConnection(7, manager.getCardStateObserver(), application, iso24727::sharedChannel);
        const auto connection =
            boost::dynamic_pointer_cast<CardApplicationConnection>(connections->getConnection(7, handle));
        ASSERT_TRUE(connection);
        const std::vector<std::string> dids = connection->getDIDList("");
        // The PIN DIDs are named by their authIds in EF.AODF.
        const std::string user = "05", officer = "04";
        ASSERT_NE(std::find(dids.begin(), dids.end(), user), dids.end()) << ::testing::PrintToString(dids);
        ASSERT_NE(std::find(dids.begin(), dids.end(), officer), dids.end()) << ::testing::PrintToString(dids);

        qv::Buffer response;
        const std::size_t mark = qvtest::rigLoggedCommands(0).size();
        try {
            connection->authenticate(user, qv::Buffer::fromHex("343937"), response);
            ADD_FAILURE() << "the three-digit default was presented";
        } catch (const iso24727::FrameworkException &e) {
            EXPECT_EQ(e.code, 2);
        }
        const auto logged = qvtest::rigLoggedCommands(0);
        for (std::size_t i = mark; i < logged.size(); ++i)
            EXPECT_NE(logged[i].substr(2, 2), "20") << logged[i];

        EXPECT_TRUE(connection->authenticate(officer, bytes(SO_PIN), response));
        connection->updateDID(user, {bytes("2580")}, qv::Buffer());
        EXPECT_TRUE(connection->authenticate(user, bytes("2580"), response));
        connections->closeConnection(7, handle);
    }
    ifd::IFDContext::releaseInstance();
    rig("rig-card.sh' --reader 0 remove");
    rig("rig-card.sh' --reader 0 insert iso7816");
}

// End to end: after the application generated a 1024-bit pair on the card
// (in this process), the real cardhub, started by the C interface from a
// library directory holding the build's libraries, tarvocardplugin and
// tarvoappplugin, serves a C client in a process of its own: the user PIN
// presented, a signature by the key-pair DID that openssl verifies, the PIN
// changed by DIDUpdate and the new value presented.
TEST(HalcyteHubRig, CClientSignsAndChangesThePinThroughCardhub)
{
    namespace fs = boost::filesystem;
    qvtest::useRigReaders("  ProviderMonitoringInterval 1\n");
    const qvtest::TempDir stage, runtime, work;
    ASSERT_EQ(rig("rig-pcscd.sh' start"), 0);
    for (fs::directory_iterator it(LIBRARY_DIR), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        const bool wanted = name == "cardhub" || name == "pcscplug.so" || name.rfind("tarvocardplugin.", 0) == 0 ||
                            name.rfind("tarvoappplugin.", 0) == 0 ||
                            (name.rfind("lib", 0) == 0 && name.find(".so") != std::string::npos);
        if (wanted && fs::is_regular_file(it->path()))
            qvtest::copyFile(it->path().string(), stage.path() + "/" + name);
    }
    fs::create_directories(runtime.path() + "/run");
    fs::permissions(runtime.path() + "/run", fs::owner_all);
    ASSERT_EQ(
        rig("rig-card.sh' --reader 0 insert halcyte32:user-pin=" + USER_PIN + ",so-pin=" + SO_PIN + ",no-key-files"),
        0);

    // The pair, through the node manager of this process.
    const std::string pem = work.path() + "/public.pem";
    {
        const std::string directory = stage.path();
        NodeManager manager(boost::make_shared<iso24727::event::EventBus>(), [directory] {
            return std::unique_ptr<iso24727::management::plugin::IPluginRepository>(
                new iso24727::management::plugin::PluginRepository(directory));
        });
        boost::shared_ptr<app::IApplication> application;
        boost::shared_ptr<CardNode> cardNode;
        for (const auto &node : nodesWithApplication(manager))
            if (auto found = boost::dynamic_pointer_cast<ApplicationNode>(node))
                if (auto wrapper =
                        boost::dynamic_pointer_cast<iso24727::application::CardApplication>(found->getApplication())) {
                    application = wrapper->getApplication();
                    cardNode = boost::dynamic_pointer_cast<CardNode>(found->getParent());
                }
        ASSERT_TRUE(application && cardNode);
        const auto slotNode = boost::dynamic_pointer_cast<SlotNode>(cardNode->getParent());
        ASSERT_TRUE(slotNode);
        const auto channel =
            cardNode->getCard()->openChannel(slotNode->getAPDUChannel(true), card::ICard::BASIC_CHANNEL);
        application->select(*channel);
        const auto repository = boost::dynamic_pointer_cast<app::object::ICardObjectRepository>(application);
        const auto factory = boost::dynamic_pointer_cast<app::object::ICardObjectFactory>(application);
        ASSERT_TRUE(repository && factory);
        for (const auto &pin : repository->getPins(*channel))
            if (*pin->getLabel() == "User PIN")
                pin->authenticate(*channel, bytes(USER_PIN));
        // Signing with the key needs the user PIN: the service puts the
        // cached PIN back on the card for the key's EXECUTE rule.
        const app::AccessControlRule signRule(
            app::AccessControlRule::EXECUTE,
            app::SecurityConditionPtr(new app::AuthIdSecurityCondition(qv::Buffer::fromHex("05"))));
        auto privateKey =
            factory->createPrivateKey(app::object::IPrivateKey::PrivateKeyType(0), {userRule(), signRule});
        auto publicKey = factory->createPublicKey(app::object::IPublicKey::PublicKeyType(0), {});
        dynamic_cast<app::object::IPrivateRSAKey &>(*privateKey).setModulusLength(1024);
        dynamic_cast<app::object::IPublicRSAKey &>(*publicKey).setModulusLength(1024);
        privateKey->setLabel("hub key");
        publicKey->setLabel("hub key");
        // The key-pair DID is named by the pair's identifier.
        privateKey->setId(qv::Buffer::fromHex("0C"));
        publicKey->setId(qv::Buffer::fromHex("0C"));
        application->getKeyPairGenerator(RSA)->generate(*channel, privateKey, publicKey);
        const auto listed = repository->getPublicKeys(*channel);
        ASSERT_EQ(listed.size(), 1u);
        repository->readCardObject(*channel, *listed[0]);
        const auto &rsaKey = dynamic_cast<app::object::IPublicRSAKey &>(*listed[0]);
        ASSERT_EQ(writePem(pem, rsaKey.getModulus(), rsaKey.getPublicExponent()), "");
    }
    ifd::IFDContext::releaseInstance();

    const std::string message = work.path() + "/message", signature = work.path() + "/signature";
    writeFile(message, bytes("signed through cardhub by the halcyte card"));
    const std::size_t mark = qvtest::rigLoggedCommands(0).size();
    const std::string output =
        run("env LD_LIBRARY_PATH='" + stage.path() + "' XDG_RUNTIME_DIR='" + runtime.path() + "/run' '" + HUB_CLIENT +
            "' " + AID_HEX + " " + USER_PIN + " 97531 '" + message + "' '" + signature + "' 2>&1");
    EXPECT_EQ(qvtest::stopStagedHub(stage.path()), 1);
    std::string commands;
    const auto logged = qvtest::rigLoggedCommands(0);
    for (std::size_t i = mark; i < logged.size(); ++i)
        commands += logged[i].substr(0, 16) + "\n";
    SCOPED_TRACE(commands);
    EXPECT_NE(output.find("  0C 1.0.24727.3.0.0.2\n"), std::string::npos) << output;
    for (const char *step : {"Initialize: 0", "CardApplicationConnect: 0", "DIDList: 0", "DIDAuthenticate 05: 0",
                             "Sign: 0", "DIDUpdate 05: 0", "CardApplicationDisconnect: 0", "Terminate: 0"})
        EXPECT_NE(output.find(std::string(step) + "\n"), std::string::npos) << step << "\n" << output;
    // Both presentations answered 0: the old value before the change, the
    // new one after it.
    std::size_t presented = 0;
    for (std::size_t at = output.find("DIDAuthenticate 05: 0\n"); at != std::string::npos;
         at = output.find("DIDAuthenticate 05: 0\n", at + 1))
        ++presented;
    EXPECT_EQ(presented, 2u) << output;
    EXPECT_EQ(run("openssl dgst -sha256 -verify '" + pem + "' -signature '" + signature + "' '" + message + "'"),
              "Verified OK\n")
        << output;
    EXPECT_EQ(output.find(USER_PIN), std::string::npos);
    rig("rig-card.sh' --reader 0 remove");
    rig("rig-card.sh' --reader 0 insert iso7816");
}

} // namespace
