// The applet service object: its description read at construction, its
// look-up by name and the operations it forwards or composes.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/exception_ptr.hpp>
#include <boost/make_shared.hpp>
#include <boost/smart_ptr/bad_weak_ptr.hpp>
#include <boost/throw_exception.hpp>
#include <gtest/gtest.h>

#include "AppletTestSupport.h"
#include "card/UnsupportedInterfaceException.h"
#include "card/service/KeyRef.h"
#include "card/service/PinRef.h"
#include "qvtest/TestEnvironment.h"
#include "tarvo/applet/AppletStateException.h"
#include "tarvo/applet/TarvoQVAppletService.h"

namespace
{

using applettest::counting;
using applettest::Error;
using card::service::KeyRef;
using card::service::PinRef;
using tarvo::qvapplet::TarvoQVApplet;
using tarvo::qvapplet::TarvoQVAppletService;

const qvtest::Environment &environment = qvtest::environment();

qv::Buffer hex(const std::string &text)
{
    return qv::Buffer::fromHex(text);
}

// The three GET INFO commands of a construction, with their answers.
void describe(card::testing::ScriptedChannel &channel, const std::string &state = "019000",
              const std::string &version = "313030359000", const std::string &info = "C0FFEE9000")
{
    channel.expect("80CA0A0300", state).expect("80CA0A0200", version).expect("80CA0A0600", info);
}

boost::shared_ptr<TarvoQVAppletService> make(card::IChannel &channel)
{
    return boost::shared_ptr<TarvoQVAppletService>(
        new TarvoQVAppletService(channel, new TarvoQVApplet(), applettest::aidBytes()));
}

struct Description {
    std::string name;
    std::string state, version, info; // answers
    bool initialised;
    std::string appletName;
    std::string versionText;
    std::string infoData;
};

class Construction : public ::testing::TestWithParam<Description>
{
};

TEST_P(Construction, ReadsStateVersionAndInfo)
{
    const Description &row = GetParam();
    card::testing::ScriptedChannel channel;
    describe(channel, row.state, row.version, row.info);
    const auto applet = make(channel);
    EXPECT_TRUE(channel.finished());
    EXPECT_EQ(applet->isInitialized(), row.initialised);
    EXPECT_EQ(applet->getName(), row.appletName);
    EXPECT_EQ(applet->getVersion(), row.versionText);
    EXPECT_EQ(applet->getVersion().size(), 12u);
    EXPECT_EQ(applet->getInfoData().toHex(), row.infoData);
    EXPECT_EQ(applet->getAID().toHex(), applettest::aidHex);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Applet, Construction,
    ::testing::Values(
        Description{"initialised", "019000", "313030359000", "C0FFEE9000", true, "TarvoQVApplet", "1.0 Build 05",
                    "C0FFEE"},
        Description{"stateZero", "009000", "313030359000", "9000", false, "Uninitialized Applet", "1.0 Build 05", ""},
        Description{"stateTwo", "02019000", "313030359000", "AA9000", false, "Uninitialized Applet", "1.0 Build 05",
                    "AA"},
        Description{"emptyState", "9000", "313030359000", "AA9000", false, "Uninitialized Applet", "1.0 Build 05",
                    "AA"},
        Description{"shortVersion", "019000", "31329000", "AA9000", true, "TarvoQVApplet", "1.2 Build \0\0"s, "AA"},
        Description{"emptyVersion", "019000", "9000", "AA9000", true, "TarvoQVApplet", "\0.\0 Build \0\0"s, "AA"},
        Description{"infoRefused", "019000", "313030359000", "6A88", true, "TarvoQVApplet", "1.0 Build 05", ""}),
    [](const ::testing::TestParamInfo<Description> &param) { return param.param.name; });

TEST(Construction, RefusedStateOrVersionLeavesTheConstructor)
{
    for (const auto &[script, status] : std::vector<std::pair<std::vector<std::pair<std::string, std::string>>, int>>{
             {{{"80CA0A0300", "6D00"}}, 0x6D00}, {{{"80CA0A0300", "019000"}, {"80CA0A0200", "6A88"}}, 0x6A88}}) {
        card::testing::ScriptedChannel channel;
        for (const auto &[command, answer] : script)
            channel.expect(command, answer);
        try {
            make(channel);
            ADD_FAILURE() << "constructed";
        } catch (const card::CardException &error) {
            EXPECT_EQ(applettest::commandOf(error), "GetInfo");
            EXPECT_EQ(applettest::statusOf(error), status);
        }
        EXPECT_TRUE(channel.finished());
    }
}

TEST(Construction, ChannelFailureOfInfoDataIsSwallowed)
{
    card::testing::ScriptedChannel channel;
    channel.expect("80CA0A0300", "019000").expect("80CA0A0200", "313030359000").expectFailure("80CA0A0600");
    EXPECT_TRUE(make(channel)->getInfoData().empty());
}

TEST(Description, FixedValues)
{
    card::testing::ScriptedChannel channel;
    describe(channel);
    const auto applet = make(channel);
    EXPECT_EQ(applet->getFamily(), "TARVOQVAPPSTD");
    EXPECT_EQ(applet->getManufacturer(), "Tarvo");
    EXPECT_EQ(applet->getAlgorithms(), std::vector<std::string>{"1.2.840.113549.1.1.1"});
    EXPECT_EQ(applet->getPinLengthLimits().minLength, 4);
    EXPECT_EQ(applet->getPinLengthLimits().maxLength, 15);
    EXPECT_FALSE(applet->isFlagSet());
}

TEST(LookUp, SixNamesOneObject)
{
    card::testing::ScriptedChannel channel;
    describe(channel);
    const boost::shared_ptr<card::IApplet> applet = make(channel);
    const std::vector<std::string> names{"Applet",
                                         "FileAccessService",
                                         "FileSystemService",
                                         "CryptographyService",
                                         "PinManagementService",
                                         "AsymmetricKeyManagementService"};
    EXPECT_EQ(applet->getInterfaceNames(), names);
    for (const auto &name : names) {
        EXPECT_TRUE(applet->hasInterface(name)) << name;
        EXPECT_EQ(dynamic_cast<card::IApplet *>(applet->getInterface(name).get()), applet.get()) << name;
    }
    const auto pins =
        boost::dynamic_pointer_cast<card::service::IPinManagementService>(applet->getInterface("PinManagementService"));
    ASSERT_TRUE(pins);
    EXPECT_EQ(applet.use_count(), 2);
    for (const char *name : {"Card", "CardManagementService", "AppletManagementService", "applet"}) {
        EXPECT_FALSE(applet->hasInterface(name)) << name;
        EXPECT_THROW(applet->getInterface(name), card::UnsupportedInterfaceException) << name;
    }
}

TEST(LookUp, ObjectWithoutOwnerThrowsBadWeakPtr)
{
    card::testing::ScriptedChannel channel;
    describe(channel);
    TarvoQVAppletService applet(channel, new TarvoQVApplet(), applettest::aidBytes());
    try {
        applet.getInterface("Applet");
        ADD_FAILURE() << "no exception";
    } catch (const boost::bad_weak_ptr &error) {
        EXPECT_STREQ(error.what(), "tr1::bad_weak_ptr");
    }
}

// Forwarding operations: each sends its one command.
struct Forward {
    std::string name;
    std::function<qv::Buffer(TarvoQVAppletService &, card::IChannel &)> call;
    std::vector<std::pair<std::string, std::string>> script;
    std::string result;
};

const PinRef userPin{0x05, 0, {}};
const PinRef soPin{0x04, 0, {}};

class Forwarding : public ::testing::TestWithParam<Forward>
{
};

TEST_P(Forwarding, SendsItsCommand)
{
    const Forward &row = GetParam();
    card::testing::ReleaseLog releases;
    card::testing::ScriptedChannel channel;
    describe(channel);
    const auto applet = make(channel);
    for (const auto &[command, answer] : row.script)
        channel.expect(command, answer);
    EXPECT_EQ(row.call(*applet, channel).toHex(), row.result);
    EXPECT_TRUE(channel.finished());
    EXPECT_TRUE(channel.transientBytesWiped());
}

template <class F> std::function<qv::Buffer(TarvoQVAppletService &, card::IChannel &)> nothing(F f)
{
    return [f](TarvoQVAppletService &s, card::IChannel &c) {
        f(s, c);
        return qv::Buffer();
    };
}

KeyRef keyNumber(std::uint16_t number)
{
    KeyRef key;
    key.keyNumber = number;
    return key;
}

INSTANTIATE_TEST_SUITE_P(
    Applet, Forwarding,
    ::testing::Values(
        Forward{"selectTwice",
                nothing([](auto &s, auto &c) {
                    s.select(c);
                    s.select(c);
                }),
                {{"00A4040C0C"s + applettest::aidHex, "6F009000"}, {"00A4040C0C"s + applettest::aidHex, "9000"}},
                ""},
        Forward{
            "readFile", [](auto &s, auto &c) { return s.readFile(c, 0x102, 2); }, {{"00B0010202", "AABB9000"}}, "AABB"},
        Forward{"selectFile",
                nothing([](auto &s, auto &c) { s.selectFile(c, hex("5015")); }),
                {{"00A4020C025015", "62009000"}},
                ""},
        Forward{"updateFile",
                nothing([](auto &s, auto &c) { s.updateFile(c, hex("0102"), 7); }),
                {{"00D60007020102", "9000"}},
                ""},
        Forward{"deleteFile",
                nothing([](auto &s, auto &c) { s.deleteFile(c, hex("5015")); }),
                {{"00E40200025015", "9000"}},
                ""},
        Forward{"verifyPin",
                nothing([](auto &s, auto &c) { s.verifyPin(c, userPin, hex("31323334")); }),
                {{"002000850431323334", "9000"}},
                ""},
        Forward{"changePinCurrentFirst",
                nothing([](auto &s, auto &c) { s.changePin(c, userPin, hex("3535"), hex("3131")); }),
                {{"002400850431313535", "9000"}},
                ""},
        Forward{"unblockPinNewValueOnly",
                nothing([](auto &s, auto &c) { s.unblockPin(c, userPin, hex("3535")); }),
                {{"00240185023535", "9000"}},
                ""},
        Forward{"deauthenticatePin",
                nothing([](auto &s, auto &c) { s.deauthenticatePin(c, soPin); }),
                {{"80300004", "9000"}},
                ""},
        Forward{"deletePrivateKey",
                nothing([](auto &s, auto &c) { s.deletePrivateKey(c, keyNumber(0x83)); }),
                {{"80EA00010183", "9000"}},
                ""},
        Forward{"deletePublicKey",
                nothing([](auto &s, auto &c) { s.deletePublicKey(c, keyNumber(0x83)); }),
                {{"80EA00020183", "9000"}},
                ""},
        Forward{"generateKeyPair",
                nothing([](auto &s, auto &c) { s.generateKeyPair(c, keyNumber(0x83), keyNumber(0x83)); }),
                {{"002241B6088403800300890141", "9000"}, {"00460000", "9000"}},
                ""},
        Forward{"challengeOfNothing", [](auto &s, auto &c) { return s.getChallenge(c, 0); }, {}, ""},
        Forward{"challengeOf20",
                [](auto &s, auto &c) { return s.getChallenge(c, 20); },
                {{"0084000008", counting(8, 0) + "9000"},
                 {"0084000008", counting(8, 8) + "9000"},
                 {"0084000008", counting(8, 16) + "9000"}},
                counting(20)},
        Forward{"challengeAfterEmptyAnswers",
                [](auto &s, auto &c) { return s.getChallenge(c, 3); },
                {{"0084000008", "9000"},
                 {"0084000008", "9000"},
                 {"0084000008", "0102030405060708"
                                "9000"}},
                "010203"}),
    [](const ::testing::TestParamInfo<Forward> &param) { return param.param.name; });

TEST(Challenge, ThreeEmptyAnswersInARowEndIt)
{
    card::testing::ScriptedChannel channel;
    describe(channel);
    const auto applet = make(channel);
    channel.expect("0084000008", "01029000");
    for (int i = 0; i < 3; ++i)
        channel.expect("0084000008", "9000");
    try {
        applet->getChallenge(channel, 8);
        ADD_FAILURE() << "no exception";
    } catch (const card::CardException &error) {
        EXPECT_EQ(applettest::kindOf(error), Error::card);
        EXPECT_EQ(applettest::commandOf(error), "GetChallenge");
        EXPECT_EQ(applettest::errorTextOf(error), "no challenge bytes from the card");
    }
    EXPECT_TRUE(channel.finished());
}

TEST(Challenge, RefusalPassesThrough)
{
    card::testing::ScriptedChannel channel;
    describe(channel);
    const auto applet = make(channel);
    channel.expect("0084000008", "6985");
    try {
        applet->getChallenge(channel, 8);
        ADD_FAILURE() << "no exception";
    } catch (const card::CardException &error) {
        EXPECT_EQ(applettest::commandOf(error), "GetChallenge");
        EXPECT_EQ(applettest::statusOf(error), 0x6985);
    }
}

struct BadKeyPair {
    std::uint16_t publicNumber, privateNumber;
    std::string text;
    int data; // -1: none
};

class KeyPairRefusal : public ::testing::TestWithParam<BadKeyPair>
{
};

TEST_P(KeyPairRefusal, NothingIsSent)
{
    const BadKeyPair &row = GetParam();
    card::testing::ScriptedChannel channel;
    describe(channel);
    const auto applet = make(channel);
    const std::size_t before = channel.sent().size();
    try {
        applet->generateKeyPair(channel, keyNumber(row.publicNumber), keyNumber(row.privateNumber));
        ADD_FAILURE() << "no exception";
    } catch (const card::InvalidDataException &error) {
        EXPECT_EQ(applettest::errorTextOf(error), row.text);
        const std::uint32_t *data = boost::get_error_info<card::tag_error_data>(error);
        EXPECT_EQ(data ? static_cast<int>(*data) : -1, row.data);
    }
    EXPECT_EQ(channel.sent().size(), before);
}

INSTANTIATE_TEST_SUITE_P(Applet, KeyPairRefusal,
                         ::testing::Values(BadKeyPair{0x83, 0x84, "public and private key references must be equal",
                                                      -1},
                                           BadKeyPair{0x23, 0x23, "invalid key number", 0x23},
                                           BadKeyPair{0x43, 0x43, "invalid key number", 0x43},
                                           BadKeyPair{0x183, 0x183, "invalid key number", 0x183}));

// readPublicKey: export into EF99, select it, read it whole, parse it.
struct PublicKeyFile {
    std::string name;
    std::string content;
    std::string exponent, modulus; // expected
    std::string error;             // expected refusal text
};

class ReadPublicKey : public ::testing::TestWithParam<PublicKeyFile>
{
};

TEST_P(ReadPublicKey, ParsesTheTransferFile)
{
    const PublicKeyFile &row = GetParam();
    card::testing::ReleaseLog releases;
    card::testing::ScriptedChannel channel;
    describe(channel);
    const auto applet = make(channel);
    channel.expect("8050830002EF99", "9000").expect("00A4020C02EF99", "9000");
    std::size_t offset = 0;
    const std::size_t length = row.content.size() / 2;
    while (offset < length) {
        const std::size_t piece = std::min<std::size_t>(255, length - offset);
        channel.expect("00B0" + applettest::hexByte(offset >> 8) + applettest::hexByte(offset & 0xFF) + "FF",
                       row.content.substr(2 * offset, 2 * piece) + "9000");
        offset += piece;
    }
    channel.expect("00B0" + applettest::hexByte(offset >> 8) + applettest::hexByte(offset & 0xFF) + "FF", "6A86");
    try {
        const auto key = applet->readPublicKey(channel, keyNumber(0x83));
        EXPECT_TRUE(row.error.empty()) << "no refusal";
        EXPECT_EQ(key.first.toHex(), row.exponent);
        EXPECT_EQ(key.second.toHex(), row.modulus);
    } catch (const card::InvalidDataException &error) {
        EXPECT_EQ(applettest::errorTextOf(error), row.error);
    }
    EXPECT_TRUE(channel.finished());
    EXPECT_TRUE(channel.transientBytesWiped());
}

const std::string modulus = "C1" + counting(255, 2);

INSTANTIATE_TEST_SUITE_P(
    Applet, ReadPublicKey,
    ::testing::Values(PublicKeyFile{"rsa2048", "81820100" + modulus + "8203010001", "010001", modulus, ""},
                      PublicKeyFile{"exponentFirst",
                                    "8203010001"
                                    "8102C1C3",
                                    "010001", "C1C3", ""},
                      PublicKeyFile{"noExponent", "81820100" + modulus, "", "", "public exponent not present"},
                      PublicKeyFile{"noModulus", "8203010001", "", "", "modulus not present"},
                      PublicKeyFile{"truncated",
                                    "818201"
                                    "00C1",
                                    "", "", "modulus not present"}),
    [](const ::testing::TestParamInfo<PublicKeyFile> &param) { return param.param.name; });

TEST(AppletStateException, TextCopyAndClone)
{
    try {
        BOOST_THROW_EXCEPTION(card::AppletStateException() << card::tag_error_text("applet is already initialized"));
    } catch (const card::AppletStateException &error) {
        const card::AppletStateException copy(error);
        EXPECT_STREQ(copy.what(), "invalid applet state");
        EXPECT_EQ(applettest::errorTextOf(copy), "applet is already initialized");
        const boost::exception_ptr cloned = boost::current_exception();
        try {
            boost::rethrow_exception(cloned);
        } catch (const card::AppletStateException &again) {
            EXPECT_EQ(applettest::errorTextOf(again), "applet is already initialized");
            EXPECT_NE(boost::get_error_info<boost::throw_file>(again), nullptr);
        }
    }
}

// The PIN values never reach the trace, which is on in this program.
TEST(Secrecy, PinValuesStayOutOfTheTrace)
{
    qvtest::Environment::clearLog();
    const std::string pin = "3947261835";
    const std::string newPin = "5172839406";
    const std::string puk = "8630517294";
    card::testing::ScriptedChannel channel;
    describe(channel);
    const auto applet = make(channel);
    channel.expect("0020008505" + pin, "9000")
        .expect("002400850A" + pin + newPin, "9000")
        .expect("0020008405" + puk, "9000")
        .expect("0024018505" + pin, "9000");
    applet->verifyPin(channel, userPin, hex(pin));
    applet->changePin(channel, userPin, hex(newPin), hex(pin));
    applet->verifyPin(channel, soPin, hex(puk));
    applet->unblockPin(channel, userPin, hex(pin));
    EXPECT_TRUE(channel.finished());
    const std::string log = qvtest::Environment::logMessages();
    ASSERT_NE(log.find("TarvoQVApplet"), std::string::npos) << "tracing is off";
    for (const std::string &secret : {pin, newPin, puk}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(log.find(hex(secret).toHex(" ")), std::string::npos) << secret;
    }
}

} // namespace
