// Applet discovery and the applet's services against pcscd, the vpcd readers
// and the card simulator: the card and applet plug-ins as the service's
// plug-in repository loads them, over the slot's APDU channel.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/make_shared.hpp>

#include <boost/exception/diagnostic_information.hpp>
#include <gtest/gtest.h>

#include "card/CardException.h"
#include "card/IAppletPlugin.h"
#include "card/ICardChannel.h"
#include "card/ICardPlugin.h"
#include "card/InitSpec.h"
#include "card/crypto/spec/RsaPrivateCrtKeySpec.h"
#include "card/crypto/spec/RsaPublicKeySpec.h"
#include "card/service/FileCreationParams.h"
#include "card/service/IAsymmetricKeyManagementService.h"
#include "card/service/ICryptographyService.h"
#include "card/service/IFileAccessService.h"
#include "card/service/IFileSystemService.h"
#include "card/service/IPinManagementService.h"
#include "iso24727/application/UninitializedApplication.h"
#include "iso24727/event/EventBus.h"
#include "iso24727/management/APDUChannel.h"
#include "iso24727/management/node/AppletNode.h"
#include "iso24727/management/node/ApplicationNode.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/NodeManager.h"
#include "iso24727/management/node/NodeManagerImpl.h"
#include "iso24727/management/node/NodeSpecification.h"
#include "iso24727/management/plugin/PluginRepository.h"
#include "qv/QVConfiguration.h"
#include "qvtest/Rig.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using iso24727::management::APDUChannel;
using qvtest::rig;
using qvtest::rigCommandCount;

const qvtest::Environment &environment = qvtest::environment();

// The simulator's SO PIN, padded to the applet's 15 bytes.
qv::Buffer soPin()
{
    // The hex text decodes to 8 bytes, so resize appends 7 zero bytes to reach the 15 that
    // verifyPin is given here.
    qv::Buffer value = qv::Buffer::fromHex("3837363534333231");
    value.resize(15, 0x00);
    return value;
}

// Gives each test its own plug-in repository and the card and applet plug-ins it hands out. A test
// calls cardFor for a card object and its channel, then passes both to getApplets and works with
// the applets found.
class AppletRig : public qvtest::RigCardTest<APDUChannel>
{
protected:
    // Runs once, after the last test of the suite, so the profiles the tests insert in reader 0
    // don't leak into other suites. The lone quote after the script name closes one that the
    // string doesn't open, so the opening quote has to come from rig().
    static void TearDownTestSuite()
    {
        // The other rig tests expect the fixture's card.
        rig("rig-card.sh' --reader 0 remove");
        rig("rig-card.sh' --reader 0 insert iso7816");
    }

    void SetUp() override
    {
        repository = std::make_unique<iso24727::management::plugin::PluginRepository>(
            qv::QVConfiguration::getLibraryLocationPath());
        // The size is asserted before element 0 is taken, so a missing library ends the test here
        // instead of indexing an empty list. A second plug-in of the same kind fails it too, since
        // the choice would then be ambiguous.
        const auto cardPlugins = repository->getPlugins("card");
        ASSERT_EQ(cardPlugins.size(), 1u);
        cards = boost::dynamic_pointer_cast<card::ICardPlugin>(cardPlugins[0]);
        const auto appletPlugins = repository->getPlugins("applet");
        ASSERT_EQ(appletPlugins.size(), 1u);
        applets = boost::dynamic_pointer_cast<card::IAppletPlugin>(appletPlugins[0]);
        // The casts give null when a plug-in lacks the expected interface, and this one check
        // covers both.
        ASSERT_TRUE(cards && applets);
    }

    // The plug-in pointers go before the repository that handed them out, so that nothing held
    // here outlives it. The base class takes down its own state last.
    void TearDown() override
    {
        cards.reset();
        applets.reset();
        repository.reset();
        RigCardTest::TearDown();
    }

    // The card of that profile in reader 0 and the card object the card
    // plug-in makes of it.
    boost::shared_ptr<card::ICard> cardFor(const std::string &profile, boost::shared_ptr<APDUChannel> &channel)
    {
        // The channel is an out parameter because the caller needs it for every later call on the
        // card. When the insertion fails it is null and so is the result, so callers check just
        // the card object.
        channel = insert(0, profile);
        if (!channel)
            return {};
        return cards->createCard(*channel, channel->getATR());
    }

    // A node manager with the plug-ins of the library directory, watching
    // the readers itself: the fixture's channels and reader context go first.
    std::unique_ptr<iso24727::management::node::NodeManager> watchingNodeManager()
    {
        // Channels are dropped before the context, and the shared instance is released after both.
        // The reader configuration is rewritten while no instance is held here, and the manager is
        // built after that, so it starts on the new configuration.
        channels.clear();
        context.reset();
        ifd::IFDContext::releaseInstance();
        qvtest::useRigReaders("  ProviderMonitoringInterval 1\n");
        const std::string libraries = qv::QVConfiguration::getLibraryLocationPath();
        // The manager gets a factory and builds a repository of its own, apart from the fixture's.
        // The lambda holds a copy of the path, as it may run after this function has returned.
        return std::make_unique<iso24727::management::node::NodeManager>(
            boost::make_shared<iso24727::event::EventBus>(), [libraries] {
                return std::unique_ptr<iso24727::management::plugin::IPluginRepository>(
                    new iso24727::management::plugin::PluginRepository(libraries));
            });
    }

    // The bodies of the two long tests are void members, so that an ASSERT can return from them
    // while the TEST_F wrapper catches boost exceptions around the whole run.
    void servicesReachTheApplet();
    void initialiseAndUse();

    // Declared ahead of the two plug-in pointers: members are destroyed in reverse order, so the
    // pointers would go first even if TearDown had not reset them.
    std::unique_ptr<iso24727::management::plugin::PluginRepository> repository;
    boost::shared_ptr<card::ICardPlugin> cards;
    boost::shared_ptr<card::IAppletPlugin> applets;
};

TEST_F(AppletRig, DiscoveryOnEachProfileWithItsCommandCount)
{
    // One row for each card profile. The initialised value isn't looked at when no applet is
    // expected, as in the javacard row.
    struct Case {
        const char *profile;
        std::size_t applets;
        bool initialised;
        unsigned commands; // sent by getApplets
    };
    for (const Case &c :
         {Case{"qvapplet", 1, true, 4}, Case{"qvapplet-empty", 1, false, 4}, Case{"javacard", 0, false, 1}}) {
        SCOPED_TRACE(c.profile);
        boost::shared_ptr<APDUChannel> channel;
        const auto cardObject = cardFor(c.profile, channel);
        ASSERT_TRUE(cardObject);
        // Counted from here, after cardFor, so that commands sent while the card was inserted and
        // its object made stay out of the difference.
        const unsigned before = rigCommandCount(0);
        const auto found = applets->getApplets(*channel, cardObject);
        EXPECT_EQ(rigCommandCount(0) - before, c.commands);
        ASSERT_EQ(found.size(), c.applets);
        // The javacard row ends here; the checks below index element 0.
        if (found.empty())
            continue;
        EXPECT_EQ(found[0]->isInitialized(), c.initialised);
        EXPECT_EQ(found[0]->getName(), c.initialised ? "TarvoQVApplet" : "Uninitialized Applet");
        EXPECT_EQ(found[0]->getVersion(), "1.0 Build 05");
        // Eight bytes are expected: 01 02 and then the six characters of the text, 51 56 2D 50 31
        // 35.
        EXPECT_EQ(found[0]->getInfoData().toHex(), "0102" + qv::Buffer("QV-P15", 6).toHex());
    }
}

TEST_F(AppletRig, ServicesReachTheApplet)
{
    // A boost::exception need not derive from std::exception, and GoogleTest would then report
    // just an unknown exception. Catching it here puts the details attached to it into the failure
    // message.
    try {
        servicesReachTheApplet();
    } catch (const boost::exception &error) {
        ADD_FAILURE() << boost::diagnostic_information(error);
    }
}

// Fetches three services by name from the applet and drives each over the basic channel, then
// repeats the file access over a logical one. The services take the channel as an argument of each
// call, which is why the same objects can serve both channels.
void AppletRig::servicesReachTheApplet()
{
    boost::shared_ptr<APDUChannel> channel;
    const auto cardObject = cardFor("qvapplet", channel);
    ASSERT_TRUE(cardObject);
    const auto found = applets->getApplets(*channel, cardObject);
    ASSERT_EQ(found.size(), 1u);
    const auto files =
        boost::dynamic_pointer_cast<card::service::IFileAccessService>(found[0]->getInterface("FileAccessService"));
    const auto pins = boost::dynamic_pointer_cast<card::service::IPinManagementService>(
        found[0]->getInterface("PinManagementService"));
    const auto crypto =
        boost::dynamic_pointer_cast<card::service::ICryptographyService>(found[0]->getInterface("CryptographyService"));
    // A null pointer stands for a service that is missing as well as for one of another type.
    ASSERT_TRUE(files && pins && crypto);

    // A file written and read back: one command each (EF 4005 is free).
    const qv::Buffer content = qv::Buffer::fromHex("3003020101A003040142");
    // The expected 3 is one command each for selecting, updating and reading; the content is 10
    // bytes and fits a single command both ways.
    unsigned before = rigCommandCount(0);
    files->selectFile(*channel, qv::Buffer::fromHex("4005"));
    files->updateFile(*channel, content, 0);
    EXPECT_EQ(files->readFile(*channel, 0, static_cast<std::uint16_t>(content.size())), content);
    EXPECT_EQ(rigCommandCount(0) - before, 3u);

    // The SO PIN verified and deauthenticated; EF.TokenInfo follows it.
    const card::service::PinRef so{0x84, 0, {}};
    // The update of this file has to pass while the PIN is verified and fail once it is
    // deauthenticated, so the order of these calls is the test.
    pins->verifyPin(*channel, so, soPin());
    files->selectFile(*channel, qv::Buffer::fromHex("5032"));
    files->updateFile(*channel, qv::Buffer::fromHex("30"), 0);
    pins->deauthenticatePin(*channel, so);
    // The same byte at the same offset was accepted just before. The deauthentication is the one
    // step between, so the refusal shows that the PIN's state was really dropped on the card.
    EXPECT_THROW(files->updateFile(*channel, qv::Buffer::fromHex("30"), 0), card::CardException);

    // A challenge of 20 bytes: three GET CHALLENGE commands.
    before = rigCommandCount(0);
    // The service has to split the request and join the parts. The size check would catch a last
    // part that is lost or not cut to the 20 bytes asked for.
    EXPECT_EQ(crypto->getChallenge(*channel, 20).size(), 20u);
    EXPECT_EQ(rigCommandCount(0) - before, 3u);

    // Once more over a logical channel opened through the card service.
    const boost::shared_ptr<card::ICardChannel> logical =
        cardObject->openChannel(channel, card::ICard::LOGICAL_CHANNEL);
    ASSERT_TRUE(logical);
    // Number 0 is the basic channel, so a 0 here would mean that no further channel was opened and
    // the rest would prove nothing.
    ASSERT_NE(logical->getLogicalChannel(), 0);
    // Each logical channel has its own current application, so the applet has to be selected again
    // before its files can be reached over this one.
    found[0]->select(*logical);
    files->selectFile(*logical, qv::Buffer::fromHex("4005"));
    // Differs from what the basic channel wrote to the same file, so reading back the old content
    // can't pass for success.
    const qv::Buffer other = qv::Buffer::fromHex("0102030405");
    files->updateFile(*logical, other, 0);
    EXPECT_EQ(files->readFile(*logical, 0, 5), other);
    logical->close();
}

// Discovery of this profile takes 4 commands, as the test of the command counts shows. Removing
// the card after 1 or 3 of them hits it early and just before its last command.
TEST_F(AppletRig, CardRemovedDuringDiscovery)
{
    for (const char *after : {"1", "3"}) {
        SCOPED_TRACE(after);
        boost::shared_ptr<APDUChannel> channel;
        const auto cardObject = cardFor("qvapplet", channel);
        ASSERT_TRUE(cardObject);
        // Armed after cardFor, so that the count starts with the commands of getApplets. A failing
        // script would leave the card in place, hence the assertion on its exit code.
        ASSERT_EQ(rig(std::string("rig-card.sh' --reader 0 remove-after ") + after), 0);
        // An exception is demanded rather than an empty list: a card that was pulled must not look
        // like a card without the applet.
        EXPECT_THROW(applets->getApplets(*channel, cardObject), card::ChannelException);
    }
}

// A specification that accepts whatever it is given, so that find returns nodes of different kinds
// and the caller picks by type and path.
class AnyNode : public iso24727::management::node::NodeSpecification
{
public:
    bool matches(const boost::shared_ptr<iso24727::management::node::INode> &) const override { return true; }
};

// The card node of the card in reader 0; null when there is none.
boost::shared_ptr<iso24727::management::node::CardNode>
cardNodeOfReader0(iso24727::management::node::NodeManager &manager)
{
    boost::shared_ptr<iso24727::management::node::CardNode> cardNode;
    // Nodes of other types drop out at the cast, and cards in other readers at the reader name in
    // the path. If several match, the last one wins.
    for (const auto &node : manager.getImpl()->find(AnyNode()))
        if (auto found = boost::dynamic_pointer_cast<iso24727::management::node::CardNode>(node))
            if (found->getPath().find("Virtual PCD 00 00") != std::string::npos)
                cardNode = found;
    return cardNode;
}

// The (last) applet node under a card node; null when there is none.
boost::shared_ptr<iso24727::management::node::AppletNode>
appletNodeUnder(const iso24727::management::node::CardNode &cardNode)
{
    boost::shared_ptr<iso24727::management::node::AppletNode> appletNode;
    // Children that aren't applet nodes are passed over.
    for (const auto &child : cardNode.getChildren())
        if (auto found = boost::dynamic_pointer_cast<iso24727::management::node::AppletNode>(child))
            appletNode = found;
    return appletNode;
}

// The node manager with the real plug-ins from the library directory makes
// the applet node of the simulator's applet under the card's node.
TEST_F(AppletRig, NodeManagerMakesTheAppletNode)
{
    using iso24727::management::node::AppletNode;
    using iso24727::management::node::CardNode;
    // The card goes in before the manager exists, so that the manager meets it when it first looks
    // at the readers. The channel insert returns is just tested for null, as watchingNodeManager
    // clears the fixture's channels next.
    ASSERT_TRUE(insert(0, "qvapplet"));
    auto manager = watchingNodeManager();
    const boost::shared_ptr<CardNode> cardNode = cardNodeOfReader0(*manager);
    ASSERT_TRUE(cardNode);
    const boost::shared_ptr<AppletNode> appletNode = appletNodeUnder(*cardNode);
    ASSERT_TRUE(appletNode);
    EXPECT_EQ(appletNode->getApplet()->getName(), "TarvoQVApplet");
    EXPECT_TRUE(appletNode->getApplet()->isInitialized());
    // The manager goes before the shared reader instance it works with. The plain reader
    // configuration is then written back, without the monitoring line, for the tests that follow.
    manager.reset();
    ifd::IFDContext::releaseInstance();
    qvtest::useRigReaders();
}

// Output of a shell command line; fails the test when it exits otherwise
// than with 0.
std::string shell(const std::string &command)
{
    // Just the standard output is collected; error output goes where the test's own goes. If the
    // pipe can't be opened, the failure is recorded and an empty string returned.
    std::string output;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << command;
        return output;
    }
    char block[4096];
    // Appends by the count fread returned, so zero bytes in the output survive; a count of 0 at
    // the end of output ends the loop.
    for (std::size_t n; (n = fread(block, 1, sizeof block, pipe)) > 0;)
        output.append(block, n);
    // pclose returns the wait status, which is 0 just for a normal exit with code 0. The check
    // doesn't abort, so the caller still gets the output for its own message.
    EXPECT_EQ(pclose(pipe), 0) << command;
    return output;
}

void writeFile(const std::string &path, const qv::Buffer &bytes)
{
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before a shell command reads it. Truncation matters because names such as der and signature
    // are reused with content of other lengths.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

qv::Buffer readBytes(const std::string &path)
{
    // A file that can't be opened gives an empty buffer and no failure, so the caller has to check
    // the size, as is done for the cryptogram.
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string bytes = text.str();
    return qv::Buffer(bytes.data(), bytes.size());
}

// A PEM public key from the modulus and exponent, by python3 cryptography.
void writePublicPem(const std::string &path, const std::pair<qv::Buffer, qv::Buffer> &key)
{
    // RSAPublicNumbers takes the exponent first and the modulus second, so key.first has to be the
    // exponent and key.second the modulus. That is the order readPublicKey returns: the import
    // test finds n in stored.second. Both travel as hex text and are parsed with base 16.
    shell("/usr/bin/python3 -c 'import sys; from cryptography.hazmat.primitives.asymmetric import rsa; "
          "from cryptography.hazmat.primitives import serialization as s; "
          "k = rsa.RSAPublicNumbers(int(sys.argv[1], 16), int(sys.argv[2], 16)).public_key(); "
          "open(sys.argv[3], \"wb\").write(k.public_bytes(s.Encoding.PEM, s.PublicFormat.SubjectPublicKeyInfo))' " +
          key.first.toHex() + " " + key.second.toHex() + " " + path);
}

template <class Service>
boost::shared_ptr<Service> serviceOf(const boost::shared_ptr<card::IApplet> &applet, const char *name)
{
    // Null when the applet lacks the service or it has another type; callers test the pointers
    // together.
    return boost::dynamic_pointer_cast<Service>(applet->getInterface(name));
}

// An empty applet initialised with the values the card-application layer
// fills in, then used as the PKCS#15 layer uses it.
TEST_F(AppletRig, InitialiseEmptyAppletThenUseIt)
{
    try {
        initialiseAndUse();
    } catch (const boost::exception &error) {
        ADD_FAILURE() << boost::diagnostic_information(error);
    }
}

void AppletRig::initialiseAndUse()
{
    qvtest::TempDir dir;
    // The log is searched for secrets at the end, so it has to start empty and hold just this run.
    qvtest::Environment::clearLog();
    boost::shared_ptr<APDUChannel> channel;
    const auto cardObject = cardFor("qvapplet-empty", channel);
    ASSERT_TRUE(cardObject);
    auto found = applets->getApplets(*channel, cardObject);
    ASSERT_EQ(found.size(), 1u);
    ASSERT_FALSE(found[0]->isInitialized());
    // The SO PIN goes into the InitSpec without padding; for verifyPin it is padded to 15 bytes
    // further down.
    const qv::Buffer soValue = qv::Buffer::fromHex("3837363534333231");
    const card::InitSpec spec(soValue, qv::Buffer("Rig token", 9), 4, 15, 3, "QV0001");
    unsigned before = rigCommandCount(0);
    found[0]->initialize(*channel, spec);
    // Steps 3 to 13 are 25 commands; the retry counter 3 takes 4 VERIFY.
    EXPECT_EQ(rigCommandCount(0) - before, 25u + 4u);
    // The applet object itself has to change state, without a new detection.
    EXPECT_TRUE(found[0]->isInitialized());
    before = rigCommandCount(0);
    // The second attempt has to be refused on the host: it throws, and the unchanged count shows
    // that no command reached the card.
    EXPECT_THROW(found[0]->initialize(*channel, spec), card::CardException);
    EXPECT_EQ(rigCommandCount(0), before);

    // At the next detection the applet reports itself initialised.
    found = applets->getApplets(*channel, cardObject);
    ASSERT_EQ(found.size(), 1u);
    const auto applet = found[0];
    EXPECT_TRUE(applet->isInitialized());
    EXPECT_EQ(applet->getName(), "TarvoQVApplet");
    applet->select(*channel);
    const auto files = serviceOf<card::service::IFileAccessService>(applet, "FileAccessService");
    const auto fileSystem = serviceOf<card::service::IFileSystemService>(applet, "FileSystemService");
    const auto pins = serviceOf<card::service::IPinManagementService>(applet, "PinManagementService");
    const auto keys =
        serviceOf<card::service::IAsymmetricKeyManagementService>(applet, "AsymmetricKeyManagementService");
    const auto crypto = serviceOf<card::service::ICryptographyService>(applet, "CryptographyService");
    ASSERT_TRUE(files && fileSystem && pins && keys && crypto);

    // The PKCS#15 structure, read back and parsed by openssl.
    for (const auto &[fileId, length, expected] : std::vector<std::tuple<const char *, std::uint16_t, const char *>>{
             {"5031", 40, "cont [ 8 ]"},
             {"4003", 109, "55:d=0  hl=2 l=  52 cons: SEQUENCE"},
             {"5032", 0, "UTF8STRING        :Tarvo"}}) {
        files->selectFile(*channel, qv::Buffer::fromHex(fileId));
        qv::Buffer content = files->readFile(*channel, 0, length ? length : 200);
        // Cuts the 200 bytes read to the DER object: tag byte, length byte and the number of bytes
        // the latter gives. A length byte of 0x30 would leave 2 + 48 = 50 bytes. This holds for
        // the one-byte form of the length, below 128.
        if (!length)
            content.resize(2 + content[1]);
        writeFile(dir.path() + "/der", content);
        const std::string parsed = shell("openssl asn1parse -inform DER -in " + dir.path() + "/der");
        EXPECT_NE(parsed.find(expected), std::string::npos) << fileId << "\n" << parsed;
    }

    // The user PIN is blocked; the SO PIN sets it.
    const card::service::PinRef user{0x05, 0, {}};
    const card::service::PinRef so{0x04, 0, {}};
    EXPECT_EQ(pins->getPinInfo(*channel, user).value1, 0);
    qv::Buffer userValue = qv::Buffer::fromHex("31323334");
    userValue.resize(15, 0x00);
    // Written out instead of using EXPECT_THROW because the exception's counter is checked too: a
    // blocked PIN is reported as -1, not as 0 tries left.
    try {
        pins->verifyPin(*channel, user, userValue);
        ADD_FAILURE() << "blocked PIN verified";
    } catch (const card::VerificationException &error) {
        EXPECT_EQ(error.retryCounter, -1);
    }
    qv::Buffer soPadded(soValue);
    soPadded.resize(15, 0x00);
    // The user PIN can be set just while the SO PIN is verified. The SO PIN is dropped again
    // afterwards, so that the accesses below rest on the user PIN alone.
    pins->verifyPin(*channel, so, soPadded);
    pins->unblockPin(*channel, user, userValue);
    pins->deauthenticatePin(*channel, so);

    // A data object readable by anyone and writable under the user PIN.
    using Rule = card::service::AccessControlRule;
    // Shared by the rules of the data object and of the private keys below, which thereby hang on
    // the same user PIN.
    const auto userCondition = boost::make_shared<card::service::PinRefSecurityCondition>(user);
    const card::service::DataObjectCreateParams dataObject(
        {{Rule::READ, boost::make_shared<card::service::AlwaysSecurityCondition>()}, {Rule::UPDATE, userCondition}});
    fileSystem->createFile(*channel, dataObject, qv::Buffer::fromHex("0D90"), 16);
    files->selectFile(*channel, qv::Buffer::fromHex("0D90"));
    // A new file reads as zeros, and without a PIN, which covers the READ rule.
    EXPECT_EQ(files->readFile(*channel, 0, 4).toHex(), "00000000");
    EXPECT_THROW(files->updateFile(*channel, qv::Buffer::fromHex("CAFE"), 0), card::CardException);
    // The update refused a line earlier passes after this. No later step verifies the user PIN
    // again, so the key import, signing and deciphering below depend on it staying verified.
    pins->verifyPin(*channel, user, userValue);
    files->updateFile(*channel, qv::Buffer::fromHex("CAFE"), 0);
    EXPECT_EQ(files->readFile(*channel, 0, 2).toHex(), "CAFE");

    // An imported key, both orders of its primes, signs a DigestInfo that
    // openssl verifies against the public key stored beside it.
    shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + dir.path() + "/key.pem 2>/dev/null");
    // Prints eight numbers in the order the stream reads them. The helper h pads to whole bytes,
    // as fromHex needs: 65537 has 17 bits, so (17 + 7) // 8 = 3 bytes and the text is 010001. The
    // inverse of p modulo q is computed here because the private key carries just that of q modulo
    // p.
    std::istringstream parts(
        shell("/usr/bin/python3 -c 'import sys; from cryptography.hazmat.primitives import serialization as s; "
              "k = s.load_pem_private_key(open(sys.argv[1], \"rb\").read(), None).private_numbers(); "
              "h = lambda v: \"%0*X\" % (2 * ((v.bit_length() + 7) // 8), v); "
              "print(h(k.p), h(k.q), h(k.iqmp), h(k.dmp1), h(k.dmq1), h(pow(k.p, -1, k.q)), "
              "h(k.public_numbers.e), h(k.public_numbers.n))' " +
              dir.path() + "/key.pem"));
    std::string p, q, qInv, dp, dq, pInv, e, n;
    parts >> p >> q >> qInv >> dp >> dq >> pInv >> e >> n;
    // n is the last value extracted, so it is empty if any of the eight is missing.
    ASSERT_FALSE(n.empty());
    const auto hex = [](const std::string &text) { return qv::Buffer::fromHex(text); };
    // A 19-byte DigestInfo header for SHA-256 followed by 32 bytes of AA, 51 in all. No hash is
    // computed; the signature just needs a well-formed value.
    const std::string digestInfo = "3031300D060960864801650304020105000420" + std::string(64, 'A');
    writeFile(dir.path() + "/digestinfo", hex(digestInfo));
    for (const bool pFirst : {true, false}) {
        SCOPED_TRACE(pFirst);
        card::service::KeyRef key;
        // A number for each pass, so that the second key is created beside the first and doesn't
        // replace it.
        key.keyNumber = pFirst ? 0x81 : 0x82;
        key.keySize = 1024;
        const std::vector<Rule> keyRules{{Rule::EXECUTE | Rule::UPDATE | Rule::DELETE, userCondition}};
        fileSystem->createFile(*channel, card::service::PrivateKeyCreateParams(keyRules, key), qv::Buffer(), 0);
        fileSystem->createFile(*channel, card::service::PublicKeyCreateParams({}, key), qv::Buffer(), 0);
        // Swapping the primes means swapping what belongs to them: dp with dq, and qInv with pInv.
        // Both specs describe the same key, so n and e are the same in both passes.
        const card::crypto::spec::RsaPrivateCrtKeySpec crt =
            pFirst ? card::crypto::spec::RsaPrivateCrtKeySpec(hex(p), hex(q), hex(qInv), hex(dp), hex(dq), hex(pInv),
                                                              hex(e))
                   : card::crypto::spec::RsaPrivateCrtKeySpec(hex(q), hex(p), hex(pInv), hex(dq), hex(dp), hex(qInv),
                                                              hex(e));
        before = rigCommandCount(0);
        keys->writePrivateKey(*channel, key, crt);
        EXPECT_EQ(rigCommandCount(0) - before, 5u);
        before = rigCommandCount(0);
        keys->writePublicKey(*channel, key, card::crypto::spec::RsaPublicKeySpec(hex(n), hex(e)));
        EXPECT_EQ(rigCommandCount(0) - before, 3u); // SELECT, one UPDATE BINARY, import
        const auto stored = keys->readPublicKey(*channel, key);
        EXPECT_EQ(stored.second, hex(n));
        const auto engine = crypto->getSignature("1.2.840.113549.1.1.1");
        // Done before the count is taken, so the 2 commands expected below are those of sign
        // alone.
        engine->init(*channel, key, card::crypto::ISignature::SIGN_MODE);
        before = rigCommandCount(0);
        writeFile(dir.path() + "/signature", engine->sign(*channel, hex(digestInfo)));
        EXPECT_EQ(rigCommandCount(0) - before, 2u);
        // Verification uses the public key read back from the card, not key.pem, so the pair as
        // stored on the card is what is tested.
        writePublicPem(dir.path() + "/public.pem", stored);
        shell("openssl pkeyutl -verify -pubin -inkey " + dir.path() + "/public.pem -in " + dir.path() +
              "/digestinfo -sigfile " + dir.path() + "/signature");
    }

    // A generated 2048-bit key deciphers an openssl cryptogram over a card
    // channel of the card service and over the slot channel.
    card::service::KeyRef generated;
    generated.keyNumber = 0x83;
    generated.keySize = 2048;
    fileSystem->createFile(*channel, card::service::PrivateKeyCreateParams({{Rule::EXECUTE, userCondition}}, generated),
                           qv::Buffer(), 0);
    fileSystem->createFile(*channel, card::service::PublicKeyCreateParams({}, generated), qv::Buffer(), 0);
    keys->generateKeyPair(*channel, generated, generated);
    writePublicPem(dir.path() + "/generated.pem", keys->readPublicKey(*channel, generated));
    writeFile(dir.path() + "/plain", qv::Buffer("rig secret", 10));
    // pkeyutl pads with PKCS #1 v1.5 by default, so decipher has to strip the padding to return
    // the 10 bytes.
    shell("openssl pkeyutl -encrypt -pubin -inkey " + dir.path() + "/generated.pem -in " + dir.path() + "/plain -out " +
          dir.path() + "/cryptogram");
    const qv::Buffer cryptogram = readBytes(dir.path() + "/cryptogram");
    // A 2048-bit modulus gives 2048 / 8 = 256 bytes, one more than a short command can carry,
    // which is why deciphering needs chained commands.
    ASSERT_EQ(cryptogram.size(), 256u);
    const auto cipher = crypto->getCipher("1.2.840.113549.1.1.1");
    // Initialised over the slot channel but used over the logical one first, then over the slot
    // channel again without another init.
    cipher->init(*channel, generated, card::crypto::ICipher::DECIPHER_MODE);
    const boost::shared_ptr<card::ICardChannel> logical =
        cardObject->openChannel(channel, card::ICard::LOGICAL_CHANNEL);
    ASSERT_TRUE(logical);
    applet->select(*logical);
    before = rigCommandCount(0);
    EXPECT_EQ(cipher->decipher(*logical, cryptogram), qv::Buffer("rig secret", 10));
    EXPECT_EQ(rigCommandCount(0) - before, 3u); // MSE and two chained commands
    logical->close();
    EXPECT_EQ(cipher->decipher(*channel, cryptogram), qv::Buffer("rig secret", 10));

    // With tracing on, neither the SO PIN, the two password values nor the
    // key components reach the trace.
    const std::string log = qvtest::Environment::logMessages();
    // Without this check the searches below would pass on an empty log and prove nothing.
    ASSERT_NE(log.find("TarvoQVApplet"), std::string::npos) << "tracing is off";
    for (const std::string &secret : {std::string("3837363534333231"), std::string("37353832"), std::string("39363834"),
                                      p, q, qInv, dp, dq, pInv}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        // The same bytes are looked for in the spaced form of a dump as well: CAFE would also be
        // sought as CA FE.
        EXPECT_EQ(log.find(hex(secret).toHex(" ")), std::string::npos) << secret;
    }
}

// The card-application layer's way: the node manager gives the empty
// applet its stand-in application, whose init fills the InitSpec and calls
// initialize over a connection of its own; the next detection finds the
// applet initialised.
TEST_F(AppletRig, InitialiseThroughTheUninitialisedApplication)
{
    using iso24727::management::node::AppletNode;
    using iso24727::management::node::ApplicationNode;
    using iso24727::management::node::CardNode;
    ASSERT_TRUE(insert(0, "qvapplet-empty"));
    auto manager = watchingNodeManager();
    const boost::shared_ptr<CardNode> cardNode = cardNodeOfReader0(*manager);
    ASSERT_TRUE(cardNode);
    const boost::shared_ptr<AppletNode> appletNode = appletNodeUnder(*cardNode);
    ASSERT_TRUE(appletNode);
    ASSERT_FALSE(appletNode->getApplet()->isInitialized());
    ASSERT_FALSE(appletNode->getChildren().empty());
    const auto applicationNode = boost::dynamic_pointer_cast<ApplicationNode>(appletNode->getChildren().at(0));
    ASSERT_TRUE(applicationNode);
    const auto application =
        boost::dynamic_pointer_cast<iso24727::application::UninitializedApplication>(applicationNode->getApplication());
    ASSERT_TRUE(application);
    {
        // The connection lives in a block of its own so that this pointer is gone before the
        // channels, the context and the reader instance are released below.
        const auto connection = connect(0);
        ASSERT_TRUE(connection);
        try {
            // Nothing has selected the applet on this new connection yet, so that has to happen
            // before init sends its commands.
            application->reselect(*connection);
            application->init(*connection, qv::Buffer("Rig token", 9), qv::Buffer::fromHex("3837363534333231"), "");
        } catch (const boost::exception &error) {
            ADD_FAILURE() << boost::diagnostic_information(error);
        }
        // The applet object held by the node has to show the new state at once. The detection
        // after it goes straight through the plug-in, so the test needn't wait for the manager to
        // notice a change.
        EXPECT_TRUE(appletNode->getApplet()->isInitialized());
        const auto found = applets->getApplets(*connection, cardNode->getCard());
        ASSERT_EQ(found.size(), 1u);
        EXPECT_TRUE(found[0]->isInitialized());
        EXPECT_EQ(found[0]->getName(), "TarvoQVApplet");
    }
    // Connecting filled the fixture's channels and context again, so they go first, then the
    // manager, and the shared instance last. The plain reader configuration is restored after
    // that.
    channels.clear();
    context.reset();
    manager.reset();
    ifd::IFDContext::releaseInstance();
    qvtest::useRigReaders();
}

} // namespace
