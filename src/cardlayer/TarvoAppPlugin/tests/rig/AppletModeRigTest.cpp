// The PKCS#15 application in applet mode on the simulator's empty applet,
// initialised here: the real card, applet and application plug-ins as the
// service's plug-in repository loads them from the library directory, over
// the slot's APDU channel. What the card holds afterwards is checked with
// the openssl CLI.
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "app/IApplication.h"
#include "app/IApplicationPlugin.h"
#include "app/object/ICardObjectRepository.h"
#include "card/CardException.h"
#include "card/IAppletPlugin.h"
#include "card/ICardPlugin.h"
#include "card/InitSpec.h"
#include "iso24727/management/APDUChannel.h"
#include "iso24727/management/plugin/PluginRepository.h"
#include "qv/QVConfiguration.h"
#include "qvtest/CopyFile.h"
#include "qvtest/Rig.h"
#include "qvtest/StagedHub.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"

#include "RigFiles.h"

namespace
{

using iso24727::management::APDUChannel;
using namespace rigfiles;

const qvtest::Environment &environment = qvtest::environment();
const std::string AID("\xA0\x00\x00\x00\x63PKCS-15", 12);
const std::string SO_PIN = "87654321";
const std::string USER_PIN = "56789";
const std::string AID_HEX = "A000000063504B43532D3135";

std::int16_t triesAfterRefusal(const app::object::IPin &pin, card::IChannel &channel, const std::string &value)
{
    try {
        pin.authenticate(channel, bytes(value));
    } catch (const card::VerificationException &e) {
        return e.retryCounter;
    }
    return 99;
}

class AppletModeRig : public qvtest::RigCardTest<APDUChannel>
{
protected:
    static void SetUpTestSuite() { qvtest::useRigReaders("  ProviderMonitoringInterval 1\n"); }
    static void TearDownTestSuite()
    {
        // The other rig tests expect the fixture's card.
        qvtest::rig("rig-card.sh' --reader 0 remove");
        qvtest::rig("rig-card.sh' --reader 0 insert iso7816");
    }
    void TearDown() override
    {
        application.reset();
        applet.reset();
        cardObject.reset();
        repository.reset();
        RigCardTest::TearDown();
    }

    template <class Plugin> boost::shared_ptr<Plugin> onlyPlugin(const std::string &type)
    {
        const auto found = repository->getPlugins(type);
        EXPECT_EQ(found.size(), 1u) << type;
        return found.size() == 1 ? boost::dynamic_pointer_cast<Plugin>(found[0]) : boost::shared_ptr<Plugin>();
    }

    void initialiseAndDiscover();
    void useTheApplication();
    void signThroughTheService();

    std::unique_ptr<iso24727::management::plugin::PluginRepository> repository;
    boost::shared_ptr<APDUChannel> channel;
    boost::shared_ptr<card::ICard> cardObject;
    boost::shared_ptr<card::IApplet> applet;
    boost::shared_ptr<app::IApplication> application;
    // The openssl files of the test, kept for the run through the service.
    qvtest::TempDir dir;
};

// The empty applet initialised as the card-application layer does it, then
// found again and the PKCS#15 application discovered inside it.
void AppletModeRig::initialiseAndDiscover()
{
    repository =
        std::make_unique<iso24727::management::plugin::PluginRepository>(qv::QVConfiguration::getLibraryLocationPath());
    // Only the maker's plug-ins: the test card plug-in is not installed there.
    const auto cards = onlyPlugin<card::ICardPlugin>("card");
    const auto applets = onlyPlugin<card::IAppletPlugin>("applet");
    const auto applications = onlyPlugin<app::IApplicationPlugin>("application");
    ASSERT_TRUE(cards && applets && applications);

    channel = insert(0, "qvapplet-empty");
    ASSERT_TRUE(channel);
    cardObject = cards->createCard(*channel, channel->getATR());
    ASSERT_TRUE(cardObject);
    auto found = applets->getApplets(*channel, cardObject);
    ASSERT_EQ(found.size(), 1u);
    ASSERT_FALSE(found[0]->isInitialized());
    // Nothing to find before the applet holds its PKCS#15 structure.
    EXPECT_TRUE(applications->getApplications(cardObject, found[0], *channel).empty());
    found[0]->initialize(*channel, card::InitSpec(bytes(SO_PIN), bytes("Rig token"), 4, 15, 3, "QV0002"));

    found = applets->getApplets(*channel, cardObject);
    ASSERT_EQ(found.size(), 1u);
    applet = found[0];
    ASSERT_TRUE(applet->isInitialized());
    const auto inside = applications->getApplications(cardObject, applet, *channel);
    ASSERT_EQ(inside.size(), 1u);
    application = inside[0];
    EXPECT_EQ(application->getAID(), AID);
}

TEST_F(AppletModeRig, Pkcs15ApplicationOnAnInitialisedApplet)
{
    try {
        initialiseAndDiscover();
        if (!HasFatalFailure())
            useTheApplication();
        if (!HasFatalFailure())
            signThroughTheService();
    } catch (const boost::exception &error) {
        ADD_FAILURE() << boost::diagnostic_information(error);
    }
}

void AppletModeRig::useTheApplication()
{
    const auto repositoryOf = boost::dynamic_pointer_cast<app::object::ICardObjectRepository>(application);
    const auto factory = boost::dynamic_pointer_cast<app::object::ICardObjectFactory>(application);
    ASSERT_TRUE(repositoryOf && factory);

    // The objects of a fresh applet: the two PINs, nothing else.
    const auto info = repositoryOf->getApplicationInfo(*channel);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->getSerialNumber(), "QV0002");
    EXPECT_EQ(*info->getLabel(), "Rig token");
    const auto pins = repositoryOf->getPins(*channel);
    ASSERT_EQ(pins.size(), 2u);
    std::map<unsigned char, boost::shared_ptr<app::object::IPin>> byReference;
    for (const auto &pin : pins)
        byReference[*pin->getPinReference()] = pin;
    ASSERT_EQ(byReference.size(), 2u);
    const auto &officer = *byReference.begin()->second;
    const auto &user = *byReference.rbegin()->second;
    EXPECT_NE(officer.getPinFlags() & app::object::IPin::SO_PIN, 0);
    EXPECT_EQ(user.getPinFlags() & app::object::IPin::SO_PIN, 0);
    EXPECT_TRUE(repositoryOf->getCertificates(*channel).empty());
    EXPECT_TRUE(repositoryOf->getPrivateKeys(*channel).empty());
    EXPECT_TRUE(repositoryOf->getPublicKeys(*channel).empty());
    EXPECT_TRUE(repositoryOf->getDataObjects(*channel).empty());

    // The user PIN comes blocked; the officer sets it, then it verifies and
    // changes.
    EXPECT_EQ(user.getPinInfo(*channel).first, 0);
    EXPECT_EQ(triesAfterRefusal(user, *channel, "1234"), -1);
    EXPECT_THROW(user.unblock(*channel, bytes("1234")), card::CardException);
    officer.authenticate(*channel, bytes(SO_PIN));
    user.unblock(*channel, bytes("1234"));
    officer.deauthenticate(*channel);
    user.authenticate(*channel, bytes("1234"));
    EXPECT_EQ(user.getPinInfo(*channel).first, 3);
    user.change(*channel, bytes("1234"), bytes(USER_PIN));
    EXPECT_EQ(triesAfterRefusal(user, *channel, "1234"), 2);
    user.authenticate(*channel, bytes(USER_PIN));
    EXPECT_EQ(user.getPinInfo(*channel).first, 3);

    // An openssl key and a certificate of it made by openssl req -x509.
    const std::string key = dir.path() + "/key.pem";
    const std::string pub = dir.path() + "/pub.pem";
    const std::string der = dir.path() + "/cert.der";
    ASSERT_EQ(run("openssl genrsa -out '" + key + "' 2048 2>/dev/null"), "");
    ASSERT_EQ(run("openssl rsa -in '" + key + "' -pubout -out '" + pub + "' 2>/dev/null"), "");
    ASSERT_EQ(run("openssl req -x509 -key '" + key + "' -subj /CN=Applet -days 1 -outform DER -out '" + der +
                  "' 2>/dev/null"),
              "");
    const qv::Buffer certificateValue = fileBytes(der);
    ASSERT_FALSE(certificateValue.empty());
    {
        auto certificate = factory->createCertificate(0, {});
        certificate->setLabel("applet certificate");
        certificate->setId(qv::Buffer::fromHex("0A"));
        certificate->setValue(certificateValue);
        repositoryOf->writeCardObject(*channel, *certificate);
    }

    // The key imported under the user PIN, with its public key.
    std::map<std::string, qv::Buffer> parts;
    std::istringstream lines(run("/usr/bin/python3 '" CARD_TESTS "/rig/rsa_parts.py' '" + key + "'"));
    for (std::string line; std::getline(lines, line);)
        parts[line.substr(0, line.find(' '))] = qv::Buffer::fromHex(line.substr(line.find(' ') + 1));
    ASSERT_EQ(parts.size(), 9u);
    // A private key is never readable on the applet.
    const app::AccessControlRule userRule(
        app::AccessControlRule::AccessMode(app::AccessControlRule::UPDATE | app::AccessControlRule::EXECUTE),
        app::SecurityConditionPtr(new app::AuthIdSecurityCondition(user.getId())));
    {
        auto privateObject = factory->createPrivateKey(0, {userRule});
        auto &privateKey = dynamic_cast<app::object::IPrivateRSAKey &>(*privateObject);
        privateKey.setLabel("applet key");
        privateKey.setId(qv::Buffer::fromHex("0A"));
        privateKey.setPublicExponent(parts["e"]);
        privateKey.setCrtComponents(parts["p"], parts["q"], parts["dp"], parts["dq"], parts["pinv"], parts["qinv"]);
        repositoryOf->writeCardObject(*channel, *privateObject);
        EXPECT_TRUE(privateKey.getP().empty());
        auto publicObject = factory->createPublicKey(0, {});
        auto &publicKey = dynamic_cast<app::object::IPublicRSAKey &>(*publicObject);
        publicKey.setLabel("applet key");
        publicKey.setId(qv::Buffer::fromHex("0A"));
        publicKey.setModulus(parts["n"]);
        publicKey.setPublicExponent(parts["e"]);
        repositoryOf->writeCardObject(*channel, *publicObject);
    }

    // A 1024-bit pair generated on the applet into two new objects.
    {
        auto privateObject = factory->createPrivateKey(0, {userRule});
        auto publicObject = factory->createPublicKey(0, {});
        privateObject->setLabel("generated");
        publicObject->setLabel("generated");
        // Its DID name in the service.
        privateObject->setId(qv::Buffer::fromHex("0B"));
        publicObject->setId(qv::Buffer::fromHex("0B"));
        dynamic_cast<app::object::IPrivateRSAKey &>(*privateObject).setModulusLength(1024);
        dynamic_cast<app::object::IPublicRSAKey &>(*publicObject).setModulusLength(1024);
        const auto generator = application->getKeyPairGenerator("1.2.840.113549.1.1.1");
        ASSERT_TRUE(generator);
        generator->generate(*channel, privateObject, publicObject);
    }

    // Everything listed again from the card by a cleared application.
    application->clearCache();
    const auto certificates = repositoryOf->getCertificates(*channel);
    ASSERT_EQ(certificates.size(), 1u);
    EXPECT_EQ(*certificates[0]->getLabel(), "applet certificate");
    repositoryOf->readCardObject(*channel, *certificates[0]);
    EXPECT_EQ(certificates[0]->getValue(), certificateValue);
    const auto privateKeys = repositoryOf->getPrivateKeys(*channel);
    const auto publicKeys = repositoryOf->getPublicKeys(*channel);
    ASSERT_EQ(privateKeys.size(), 2u);
    ASSERT_EQ(publicKeys.size(), 2u);
    EXPECT_EQ(*privateKeys[0]->getLabel(), "applet key");
    EXPECT_EQ(*privateKeys[1]->getLabel(), "generated");
    EXPECT_EQ(dynamic_cast<app::object::IPrivateRSAKey &>(*privateKeys[0]).getModulusLength(), 2048);
    EXPECT_EQ(dynamic_cast<app::object::IPrivateRSAKey &>(*privateKeys[1]).getModulusLength(), 1024);
    for (const auto &publicKey : publicKeys)
        repositoryOf->readCardObject(*channel, *publicKey);
    EXPECT_EQ(dynamic_cast<app::object::IPublicRSAKey &>(*publicKeys[0]).getModulus(), parts["n"]);
    const auto &generated = dynamic_cast<app::object::IPublicRSAKey &>(*publicKeys[1]);
    EXPECT_EQ(generated.getModulus().size(), 128u);
    const std::string generatedPem = dir.path() + "/generated.pem";
    ASSERT_EQ(run("python3 -c 'import sys; from cryptography.hazmat.primitives.asymmetric import rsa; "
                  "from cryptography.hazmat.primitives import serialization as s; "
                  "k = rsa.RSAPublicNumbers(int(sys.argv[1], 16), int(sys.argv[2], 16)).public_key(); "
                  "open(sys.argv[3], \"wb\").write(k.public_bytes(s.Encoding.PEM, "
                  "s.PublicFormat.SubjectPublicKeyInfo))' " +
                  generated.getPublicExponent().toHex() + " " + generated.getModulus().toHex() + " '" + generatedPem +
                  "'"),
              "");

    // SHA-256 signatures by the applet with either key, verified by openssl.
    const std::string message = dir.path() + "/message";
    writeFile(message, bytes("signed by the applet"));
    for (std::size_t i = 0; i < privateKeys.size(); ++i) {
        SCOPED_TRACE(i);
        const auto signature = application->getSignature("1.2.840.113549.1.1.11");
        ASSERT_TRUE(signature);
        signature->init(*channel, app::crypto::ISignature::SIGN, *privateKeys[i]);
        writeFile(dir.path() + "/signature", signature->sign(*channel, bytes("signed by the applet")));
        EXPECT_EQ(run("openssl dgst -sha256 -verify '" + (i ? generatedPem : pub) + "' -signature '" + dir.path() +
                      "/signature' '" + message + "'"),
                  "Verified OK\n");
    }
    user.deauthenticate(*channel);

    // Blocked again for the run through the service.
    std::vector<std::int16_t> left;
    for (int i = 0; i < 4; ++i)
        left.push_back(triesAfterRefusal(user, *channel, "8264"));
    EXPECT_EQ(left, (std::vector<std::int16_t>{2, 1, 0, -1}));
}

// The service's libraries with the maker's plug-ins and their descriptors
// (hard links), without the test plug-ins; runtime/run for the service.
void stageMakersHub(const std::string &stage, const std::string &runtime)
{
    namespace fs = boost::filesystem;
    for (fs::directory_iterator it(LIBRARY_DIR), end; it != end; ++it) {
        const std::string name = it->path().filename().string();
        const bool wanted = name == "cardhub" || name == "pcscplug.so" || name.compare(0, 5, "tarvo") == 0 ||
                            (name.compare(0, 3, "lib") == 0 && name.find(".so") != std::string::npos);
        if (!wanted || !fs::is_regular_file(it->path()))
            continue;
        boost::system::error_code ec;
        fs::create_hard_link(it->path(), fs::path(stage) / name, ec);
        if (ec)
            qvtest::copyFile(it->path().string(), stage + "/" + name);
    }
    fs::create_directories(runtime + "/run");
    fs::permissions(runtime + "/run", fs::owner_all);
}

// The same card through cardhub and the C interface: the user PIN, blocked
// again, set under the SO PIN, presented and changed; a signature by the
// imported key that openssl checks; the certificate read and another stored
// and read back.
void AppletModeRig::signThroughTheService()
{
    application.reset();
    applet.reset();
    cardObject.reset();
    repository.reset();
    channel.reset();
    channels.clear();
    context.reset();
    ifd::IFDContext::releaseInstance();
    const qvtest::TempDir stage, runtime;
    stageMakersHub(stage.path(), runtime.path());
    const std::string message = dir.path() + "/message", signature = dir.path() + "/service-signature";
    writeFile(message, bytes("signed through the service"));
    // The caller's sanitizer options, with every report of the client and
    // the service going to a file of the test.
    std::string sanitizers;
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char *given = std::getenv(name);
        sanitizers += std::string(" ") + name + "='" + (given && *given ? std::string(given) + ":" : "") +
                      "log_path=" + dir.path() + "/sanitizer'";
    }
    const std::string output =
        run("env LD_LIBRARY_PATH='" + stage.path() + "' XDG_RUNTIME_DIR='" + runtime.path() + "/run'" + sanitizers +
            " '" APPLET_CLIENT "' " + SO_PIN + " 2468 135790 '" + dir.path() + "' 2>&1");
    // Each step's code; the blocked PIN and the old value are wrong UADs.
    std::map<std::string, std::string> codes;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(": ") != std::string::npos)
            codes[line.substr(0, line.rfind(": "))] = line.substr(line.rfind(": ") + 2);
    const std::pair<const char *, const char *> expected[] = {
        {"Initialize", "0"},
        {"CardApplicationPath", "0"},
        {"CardApplicationConnect", "0"},
        {"DIDList 04 05 0A 0B", "0"},
        {"DIDAuthenticate 05 blocked", "24"},
        {"DIDAuthenticate 04", "0"},
        {"DIDUpdate 05 set", "0"},
        {"DIDDeAuthenticate 04", "0"},
        {"DIDAuthenticate 05", "0"},
        {"DIDUpdate 05 change", "0"},
        {"DIDAuthenticate 05 old value", "24"},
        {"DIDAuthenticate 05 changed", "0"},
        {"Sign 0A", "0"},
        {"DataSetSelect certificates", "0"},
        {"DSIList 0A", "0"},
        {"DSIRead 0A", "0"},
        {"DSICreate 0C", "0"},
        {"DSIRead 0C", "0"},
        {"DIDDeAuthenticate 05", "0"},
        {"CardApplicationDisconnect", "0"},
        {"Terminate", "0"},
    };
    for (const auto &step : expected)
        EXPECT_EQ(codes[step.first], step.second) << step.first << "\n" << output;
    EXPECT_EQ(codes.size(), std::size(expected)) << output;
    EXPECT_EQ(qvtest::stopStagedHub(stage.path()), 1);
    for (boost::filesystem::directory_iterator it(dir.path()), end; it != end; ++it)
        EXPECT_NE(it->path().filename().string().compare(0, 9, "sanitizer"), 0)
            << run("cat '" + it->path().string() + "'");
    // The certificate stored here and the one stored through the service,
    // byte for byte.
    const qv::Buffer certificateValue = fileBytes(dir.path() + "/cert.der");
    EXPECT_EQ(fileBytes(dir.path() + "/0A.der"), certificateValue);
    EXPECT_EQ(fileBytes(dir.path() + "/0C.der"), certificateValue);
    EXPECT_EQ(run("openssl dgst -sha256 -verify '" + dir.path() + "/pub.pem' -signature '" + signature + "' '" +
                  message + "'"),
              "Verified OK\n");
}

} // namespace
