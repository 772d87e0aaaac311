// The applet's composed operations: access-rule conversion, engine getters,
// PIN information, key import, file and key-object creation, the two RSA
// engines and the initialisation of an empty applet.
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "AppletTestSupport.h"
#include "card/InitSpec.h"
#include "card/crypto/spec/RsaPrivateCrtKeySpec.h"
#include "card/crypto/spec/RsaPublicKeySpec.h"
#include "card/service/FileCreationParams.h"
#include "card/service/KeyRef.h"
#include "card/service/PinRef.h"
#include "card/util/TLV.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"
#include "tarvo/applet/AppletStateException.h"
#include "tarvo/applet/TarvoQVAppletService.h"

namespace
{

using applettest::counting;
using card::service::AccessControlRule;
using card::service::KeyRef;
using card::service::PinRef;
using card::service::SecurityConditionPtr;
using tarvo::qvapplet::TarvoQVApplet;
using tarvo::qvapplet::TarvoQVAppletService;
using namespace std::string_literals;

const qvtest::Environment &environment = qvtest::environment();

qv::Buffer hex(const std::string &text)
{
    return qv::Buffer::fromHex(text);
}

boost::shared_ptr<TarvoQVAppletService> make(card::testing::ScriptedChannel &channel, bool initialised = true)
{
    channel.expect("80CA0A0300", initialised ? "019000" : "009000")
        .expect("80CA0A0200", "313030359000")
        .expect("80CA0A0600", "9000");
    return boost::shared_ptr<TarvoQVAppletService>(
        new TarvoQVAppletService(channel, new TarvoQVApplet(), applettest::aidBytes()));
}

KeyRef keyNumber(std::uint16_t number, std::uint16_t size = 0)
{
    KeyRef key;
    key.keyNumber = number;
    key.keySize = size;
    return key;
}

// Condition trees.
SecurityConditionPtr pin(std::uint8_t number, bool global = false)
{
    return boost::make_shared<card::service::PinRefSecurityCondition>(
        PinRef{number, global ? std::uint8_t(1) : std::uint8_t(0), {}});
}
SecurityConditionPtr always()
{
    return boost::make_shared<card::service::AlwaysSecurityCondition>();
}
SecurityConditionPtr never()
{
    return boost::make_shared<card::service::NeverSecurityCondition>();
}
SecurityConditionPtr anyOf(std::vector<SecurityConditionPtr> conditions)
{
    return boost::make_shared<card::service::OrSecurityCondition>(std::move(conditions));
}
SecurityConditionPtr allOf(std::vector<SecurityConditionPtr> conditions)
{
    return boost::make_shared<card::service::AndSecurityCondition>(std::move(conditions));
}
SecurityConditionPtr inverse(SecurityConditionPtr condition)
{
    return boost::make_shared<card::service::NotSecurityCondition>(std::move(condition));
}

constexpr std::uint16_t READ = AccessControlRule::READ;
constexpr std::uint16_t UPDATE = AccessControlRule::UPDATE;
constexpr std::uint16_t EXECUTE = AccessControlRule::EXECUTE;
constexpr std::uint16_t DELETE = AccessControlRule::DELETE;

// ---------------------------------------------------------------------------
// Access rules -> rule list, seen through createFile for each object kind.

struct RuleCase {
    std::string name;
    int kind; // 0 data object, 1 public key, 2 private key
    std::vector<AccessControlRule> rules;
    std::string ruleList; // expected; empty with a refusal
    std::string refusal;
};

class RuleConversion : public ::testing::TestWithParam<RuleCase>
{
};

TEST_P(RuleConversion, GivesTheRuleListOrRefuses)
{
    const RuleCase &row = GetParam();
    card::testing::ScriptedChannel channel;
    const auto applet = make(channel);
    std::unique_ptr<card::service::IFileCreationParams> params;
    std::string head;
    if (row.kind == 0) {
        params = std::make_unique<card::service::DataObjectCreateParams>(row.rules);
        head = "80E00001" + applettest::hexByte(4 + row.ruleList.size() / 2) + "C0010100";
    } else {
        const KeyRef key = keyNumber(0x83, 2048);
        if (row.kind == 1)
            params = std::make_unique<card::service::PublicKeyCreateParams>(row.rules, key);
        else
            params = std::make_unique<card::service::PrivateKeyCreateParams>(row.rules, key);
        head = "804000" + applettest::hexByte(row.kind == 1 ? 2 : 1) +
               applettest::hexByte(3 + row.ruleList.size() / 2) + "830800";
    }
    const std::size_t before = channel.sent().size();
    if (row.refusal.empty())
        channel.expect(head + row.ruleList, "9000");
    try {
        applet->createFile(channel, *params, hex("C001"), 0x100);
        EXPECT_TRUE(row.refusal.empty()) << "accepted";
    } catch (const card::InvalidDataException &error) {
        EXPECT_EQ(applettest::errorTextOf(error), row.refusal);
        EXPECT_EQ(channel.sent().size(), before) << "sent before the refusal";
    }
    EXPECT_TRUE(channel.finished());
}

const char notAnd[] = "TarvoQVApplet does not support AndSecurityCondition";
const char notNot[] = "TarvoQVApplet does not support NotSecurityCondition";
const char notNever[] = "TarvoQVApplet does not support NeverSecurityCondition";
const char noCondition[] = "TarvoQVApplet does not support an empty security condition";

INSTANTIATE_TEST_SUITE_P(
    Applet, RuleConversion,
    ::testing::Values(
        // The example of two PINs: read and update under either, delete under 4.
        RuleCase{"twoPins", 0, {{READ | UPDATE, anyOf({pin(4), pin(5)})}, {DELETE, pin(4)}}, "07840685", ""},
        RuleCase{"dataObjectModes", 0, {{READ, pin(5)}, {UPDATE, pin(4)}, {DELETE, pin(4)}}, "03840485", ""},
        RuleCase{"readAlwaysUpdateUser",
                 0,
                 {{READ, always()}, {UPDATE, pin(5)}},
                 "0285"
                 "04AA",
                 ""},
        RuleCase{"alwaysOnly", 0, {{READ | UPDATE | DELETE, always()}}, "07AA", ""},
        RuleCase{"orOfAlwaysAndPin",
                 0,
                 {{READ, anyOf({always(), pin(5)})}},
                 "0485"
                 "04AA",
                 ""},
        RuleCase{"globalBeforeLocal",
                 0,
                 {{READ, pin(4)}, {UPDATE, pin(5, true)}},
                 "0205"
                 "0484",
                 ""},
        RuleCase{"samePinMerged", 0, {{READ, pin(5)}, {UPDATE, pin(5)}, {READ, pin(5)}}, "0685", ""},
        RuleCase{
            "ascendingWhateverTheOrder", 0, {{READ, pin(6)}, {UPDATE, pin(5)}, {DELETE, pin(4)}}, "018402850486", ""},
        RuleCase{"nestedOr", 0, {{UPDATE, anyOf({anyOf({pin(5)}), pin(4)})}}, "02840285", ""},
        RuleCase{"publicKeyTakesDataValues", 1, {{READ, always()}, {UPDATE | DELETE, pin(4)}}, "038404AA", ""},
        RuleCase{"privateKeyAll", 2, {{EXECUTE | UPDATE | DELETE, pin(5)}}, "3F85", ""},
        RuleCase{"privateKeyExecute", 2, {{EXECUTE, pin(5)}, {UPDATE, pin(4)}, {DELETE, pin(4)}}, "38840785", ""},
        RuleCase{"privateKeyAlways", 2, {{EXECUTE, always()}}, "07AA", ""},
        RuleCase{"andRefused", 0, {{READ, allOf({pin(4), pin(5)})}}, "", notAnd},
        RuleCase{"andBelowOrRefused", 0, {{READ, pin(4)}, {UPDATE, anyOf({pin(5), allOf({pin(4)})})}}, "", notAnd},
        RuleCase{"notRefused", 0, {{READ, inverse(pin(5))}}, "", notNot},
        RuleCase{"neverRefused", 1, {{READ, never()}}, "", notNever},
        RuleCase{
            "privateKeyReadRefused", 2, {{READ, always()}}, "", "access mode readable not allowed for private key"},
        RuleCase{"publicKeyExecuteRefused",
                 1,
                 {{EXECUTE, always()}},
                 "",
                 "access mode executable not allowed for public key"},
        RuleCase{"dataObjectExecuteRefused",
                 0,
                 {{UPDATE, pin(5)}, {EXECUTE, pin(5)}},
                 "",
                 "access mode executable not allowed for data object"},
        // A rule made without a condition, and an OR with an empty member.
        RuleCase{"emptyConditionRefused", 0, {{READ, nullptr}}, "", noCondition},
        RuleCase{"emptyAfterAPinRefused", 1, {{READ, pin(5)}, {UPDATE, nullptr}}, "", noCondition},
        RuleCase{"defaultRuleRefused", 2, {AccessControlRule()}, "", noCondition},
        RuleCase{"emptyOrMemberRefused", 0, {{READ, anyOf({pin(5), nullptr})}}, "", noCondition},
        RuleCase{"emptyNestedOrMemberRefused", 2, {{EXECUTE, anyOf({anyOf({nullptr}), pin(4)})}}, "", noCondition}),
    [](const ::testing::TestParamInfo<RuleCase> &param) { return param.param.name; });

// ---------------------------------------------------------------------------
// createFile without rules and its refusals.

TEST(CreateFile, DefaultsAndIgnoredArguments)
{
    card::testing::ScriptedChannel channel;
    const auto applet = make(channel);
    channel.expect("80E0000106C00103E807AA", "9000")
        .expect("8040000205030400"
                "07AA",
                "9000");
    applet->createFile(channel, card::service::DataObjectCreateParams(), hex("C001"), 1000);
    // The key's number and size come from the key reference, not the file
    // id and size given.
    applet->createFile(channel, card::service::PublicKeyCreateParams({}, keyNumber(3, 1024)), hex("C001"), 1000);
    EXPECT_TRUE(channel.finished());
}

class OddParams final : public card::service::IFileCreationParams
{
public:
    explicit OddParams(int kind) : kind_(kind) {}
    int getType() const override { return kind_; }

private:
    int kind_;
};

TEST(CreateFile, RefusalsSendNothing)
{
    card::testing::ScriptedChannel channel;
    const auto applet = make(channel);
    const std::size_t before = channel.sent().size();
    const card::service::PrivateKeyCreateParams noRules({}, keyNumber(3, 2048));
    const OddParams unknown(3), dataObject(0), publicKey(1), privateKey(2);
    const std::vector<std::pair<const card::service::IFileCreationParams *, std::string>> rows{
        {&noRules, "Creation of private key without access rule not allowed"},
        {&unknown, "Unknown card object type"},
        {&dataObject, "Failed to cast to DataObjectCreateParams"},
        {&publicKey, "Failed to cast to PublicKeyCreateParams"},
        {&privateKey, "Failed to cast to PrivateKeyCreateParams"}};
    for (const auto &[params, text] : rows) {
        try {
            applet->createFile(channel, *params, hex("C001"), 10);
            ADD_FAILURE() << text;
        } catch (const card::InvalidDataException &error) {
            EXPECT_EQ(applettest::errorTextOf(error), text);
        }
    }
    EXPECT_EQ(channel.sent().size(), before);
}

// ---------------------------------------------------------------------------
// Engine getters.

TEST(Getters, RsaOnlyAndANewEngineEachCall)
{
    card::testing::ScriptedChannel channel;
    const auto applet = make(channel);
    const auto first = applet->getCipher("1.2.840.113549.1.1.1");
    const auto second = applet->getCipher("1.2.840.113549.1.1.1");
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(first->getAlgorithm(), "1.2.840.113549.1.1.1");
    const auto signature = applet->getSignature("1.2.840.113549.1.1.1");
    EXPECT_NE(signature.get(), applet->getSignature("1.2.840.113549.1.1.1").get());
    EXPECT_EQ(signature->getAlgorithm(), "1.2.840.113549.1.1.1");
    const std::vector<std::pair<bool, std::string>> refused{
        {true, "RSA"}, {false, "1.2.840.113549.1.1.5"}, {true, "1.2.840.113549.1.1.1 "}, {false, ""}};
    for (const auto &[cipher, name] : refused) {
        try {
            if (cipher)
                applet->getCipher(name);
            else
                applet->getSignature(name);
            ADD_FAILURE() << name;
        } catch (const card::service::UnsupportedAlgorithmException &error) {
            const std::string *algorithm = boost::get_error_info<card::service::tag_algorithm>(error);
            ASSERT_NE(algorithm, nullptr);
            EXPECT_EQ(*algorithm, name);
        }
    }
    for (const auto &[call, text] : std::vector<std::pair<std::function<void()>, std::string>>{
             {[&] { applet->getMessageDigest("2.16.840.1.101.3.4.2.1"); }, "getMessageDigest not supported"},
             {[&] { applet->getAuthentication("1.2.840.113549.1.1.1"); }, "getAuthentication not supported"}}) {
        try {
            call();
            ADD_FAILURE() << text;
        } catch (const card::OperationNotSupportedException &error) {
            EXPECT_EQ(applettest::errorTextOf(error), text);
        }
    }
    EXPECT_TRUE(channel.finished());
}

// ---------------------------------------------------------------------------
// PIN information.

struct PinInfoCase {
    std::string name;
    PinRef pin;
    std::string command, answer;
    int value1, value2; // -1: refused
};

class PinInformation : public ::testing::TestWithParam<PinInfoCase>
{
};

TEST_P(PinInformation, ReadsBytesTwoAndThree)
{
    const PinInfoCase &row = GetParam();
    card::testing::ScriptedChannel channel;
    const auto applet = make(channel);
    channel.expect(row.command, row.answer);
    try {
        const auto info = applet->getPinInfo(channel, row.pin);
        EXPECT_EQ(info.value1, row.value1);
        EXPECT_EQ(info.value2, row.value2);
    } catch (const card::InvalidDataException &error) {
        EXPECT_EQ(row.value1, -1);
        EXPECT_EQ(applettest::errorTextOf(error), "invalid get info (pwd) response size");
    }
    EXPECT_TRUE(channel.finished());
}

INSTANTIATE_TEST_SUITE_P(
    Applet, PinInformation,
    ::testing::Values(PinInfoCase{"userPin", PinRef{5, 0, {}}, "80CA0B0500", "854F03030F9000", 3, 3},
                      PinInfoCase{"globalSameByte", PinRef{5, 1, {}}, "80CA0B0500", "854F00030F9000", 0, 3},
                      PinInfoCase{"exactlyFive", PinRef{4, 0, {}}, "80CA0B0400", "0102FF80059000", 0xFF, 0x80},
                      PinInfoCase{"four", PinRef{4, 0, {}}, "80CA0B0400", "010203049000", -1, -1},
                      PinInfoCase{"none", PinRef{4, 0, {}}, "80CA0B0400", "9000", -1, -1}),
    [](const ::testing::TestParamInfo<PinInfoCase> &param) { return param.param.name; });

TEST(PinInformation, RefusalPassesThrough)
{
    card::testing::ScriptedChannel channel;
    const auto applet = make(channel);
    channel.expect("80CA0B0500", "6A88");
    try {
        applet->getPinInfo(channel, PinRef{5, 0, {}});
        ADD_FAILURE() << "accepted";
    } catch (const card::CardException &error) {
        EXPECT_EQ(applettest::statusOf(error), 0x6A88);
    }
}

// ---------------------------------------------------------------------------
// Key import.

struct CrtCase {
    std::string name;
    std::string p, q;
    bool swapped;
};

class WritePrivateKey : public ::testing::TestWithParam<CrtCase>
{
};

TEST_P(WritePrivateKey, SmallerPrimeFirst)
{
    const CrtCase &row = GetParam();
    card::testing::ReleaseLog releases;
    card::testing::ScriptedChannel channel;
    const auto applet = make(channel);
    const std::string qInv = "A1A2", dp = "B1B2", dq = "C1C2", pInv = "D1D2";
    const card::crypto::spec::RsaPrivateCrtKeySpec spec(hex(row.p), hex(row.q), hex(qInv), hex(dp), hex(dq), hex(pInv),
                                                        hex("010001"));
    const auto command = [](const std::string &component, const std::string &value) {
        return "804283" + component + applettest::hexByte(value.size() / 2) + value;
    };
    channel.expect(command("92", row.swapped ? row.q : row.p), "9000")
        .expect(command("93", row.swapped ? row.p : row.q), "9000")
        .expect(command("94", row.swapped ? pInv : qInv), "9000")
        .expect(command("95", row.swapped ? dq : dp), "9000")
        .expect(command("96", row.swapped ? dp : dq), "9000");
    applet->writePrivateKey(channel, keyNumber(0x83), spec);
    EXPECT_TRUE(channel.finished());
    EXPECT_TRUE(channel.transientBytesWiped());
}

INSTANTIATE_TEST_SUITE_P(Applet, WritePrivateKey,
                         ::testing::Values(CrtCase{"pGreater", "F1F3", "E1E3", true},
                                           CrtCase{"pLess", "E1E3", "F1F3", false},
                                           CrtCase{"equal", "E1E3", "E1E3", false},
                                           CrtCase{"pLongerWithLeadingZero", "00E1E3", "F1F3", false},
                                           CrtCase{"pLonger", "01E1E3", "F1F3", true}),
                         [](const ::testing::TestParamInfo<CrtCase> &param) { return param.param.name; });

TEST(WritePrivateKey, FailingComponentStopsTheSequence)
{
    card::testing::ScriptedChannel channel;
    const auto applet = make(channel);
    const card::crypto::spec::RsaPrivateCrtKeySpec spec(hex("E1"), hex("F1"), hex("A1"), hex("B1"), hex("C1"),
                                                        hex("D1"), hex("03"));
    channel.expect("8042839201E1", "9000").expect("8042839301F1", "6A80");
    EXPECT_THROW(applet->writePrivateKey(channel, keyNumber(0x83), spec), card::CardException);
    EXPECT_TRUE(channel.finished());
}

TEST(WriteKey, WrongSpecsRefusedBeforeSending)
{
    card::testing::ScriptedChannel channel;
    const auto applet = make(channel);
    const std::size_t before = channel.sent().size();
    class OtherPrivate final : public card::crypto::spec::PrivateKeySpec
    {
    };
    class OtherPublic final : public card::crypto::spec::PublicKeySpec
    {
    };
    try {
        applet->writePrivateKey(channel, keyNumber(3), OtherPrivate());
        ADD_FAILURE();
    } catch (const card::InvalidDataException &error) {
        EXPECT_EQ(applettest::errorTextOf(error), "invalid key spec: RsaPrivateCrtKeySpec expected");
    }
    try {
        applet->writePublicKey(channel, keyNumber(3), OtherPublic());
        ADD_FAILURE();
    } catch (const card::InvalidDataException &error) {
        EXPECT_EQ(applettest::errorTextOf(error), "invalid key spec: RsaPublicKeySpec expected");
    }
    EXPECT_EQ(channel.sent().size(), before);
}

TEST(WritePublicKey, TransferFileLayout)
{
    card::testing::ReleaseLog releases;
    card::testing::ScriptedChannel channel;
    const auto applet = make(channel);
    const std::string modulus = "C1" + counting(255, 2);
    const std::string content = "81820100" + modulus + "82820003010001";
    ASSERT_EQ(content.size() / 2, 267u);
    channel.expect("00A4020C02EF99", "9000")
        .expect("00D60000FF" + content.substr(0, 510), "9000")
        .expect("00D600FF0C" + content.substr(510), "9000")
        .expect("8048830002EF99", "9000");
    applet->writePublicKey(channel, keyNumber(0x83), card::crypto::spec::RsaPublicKeySpec(hex(modulus), hex("010001")));
    EXPECT_TRUE(channel.finished());
    EXPECT_TRUE(channel.transientBytesWiped());
}

// ---------------------------------------------------------------------------
// RSA engines.

TEST(SignatureEngine, SendsMseThenInternalAuthenticate)
{
    card::testing::ReleaseLog releases;
    card::testing::ScriptedChannel channel;
    const auto applet = make(channel);
    const auto engine = applet->getSignature("1.2.840.113549.1.1.1");
    const std::string digestInfo = "3031300D060960864801650304020105000420" + counting(32);
    channel.expect("002241A409840380020089022313", "9000")
        .expect("0088000033" + digestInfo + "00", "5152539000")
        .expect("002241A4098403800500890223"
                "13",
                "9000")
        .expect("0088000001AA00", "619000");
    engine->init(channel, keyNumber(2), card::crypto::ISignature::SIGN_MODE);
    EXPECT_EQ(engine->sign(channel, hex(digestInfo)).toHex(), "515253");
    engine->init(channel, keyNumber(0x85), card::crypto::ISignature::SIGN_MODE);
    EXPECT_EQ(engine->sign(channel, hex("AA")).toHex(), "61");
    EXPECT_TRUE(channel.finished());
    EXPECT_TRUE(channel.transientBytesWiped());
}

TEST(CipherEngine, PrefixesTheCryptogramAndChains)
{
    card::testing::ReleaseLog releases;
    card::testing::ScriptedChannel channel;
    const auto applet = make(channel);
    const auto engine = applet->getCipher("1.2.840.113549.1.1.1");
    const std::string cryptogram = counting(256, 7);
    const std::string data = "81" + cryptogram; // 257 bytes
    channel
        .expect("002241B8098403800300890211"
                "30",
                "9000")
        .expect("102A8086FF" + data.substr(0, 510) + "00", "9000")
        .expect("002A808602" + data.substr(510) + "00", "C0FFEE9000");
    engine->init(channel, keyNumber(3), card::crypto::ICipher::DECIPHER_MODE);
    EXPECT_EQ(engine->decipher(channel, hex(cryptogram)).toHex(), "C0FFEE");
    EXPECT_TRUE(channel.finished());
    EXPECT_TRUE(channel.transientBytesWiped());
}

TEST(Engines, RefusalsKeepTheEarlierKey)
{
    card::testing::ScriptedChannel channel;
    const auto applet = make(channel);
    const auto signature = applet->getSignature("1.2.840.113549.1.1.1");
    const auto cipher = applet->getCipher("1.2.840.113549.1.1.1");
    const auto text = [](const std::exception &error) { return applettest::errorTextOf(error); };
    // Before init nothing is sent.
    try {
        signature->sign(channel, hex("AA"));
        ADD_FAILURE();
    } catch (const card::InvalidDataException &error) {
        EXPECT_EQ(text(error), "RsaSignatureEngine must be initialized");
    }
    try {
        cipher->decipher(channel, hex("AA"));
        ADD_FAILURE();
    } catch (const card::InvalidDataException &error) {
        EXPECT_EQ(text(error), "RsaCipherEngine must be initialized");
    }
    signature->init(channel, keyNumber(2), card::crypto::ISignature::SIGN_MODE);
    cipher->init(channel, keyNumber(2), card::crypto::ICipher::DECIPHER_MODE);
    for (const auto &[call, expected] : std::vector<std::pair<std::function<void()>, std::string>>{
             {[&] { signature->init(channel, keyNumber(7), card::crypto::ISignature::VERIFY_MODE); },
              "rsa verify not supported"},
             {[&] { signature->verify(channel, hex("AA")); }, "rsa verify not supported"},
             {[&] { cipher->init(channel, keyNumber(7), card::crypto::ICipher::ENCIPHER_MODE); },
              "rsa encipher not supported"},
             {[&] { cipher->encipher(channel, hex("AA")); }, "rsa encipher not supported"}}) {
        try {
            call();
            ADD_FAILURE() << expected;
        } catch (const card::OperationNotSupportedException &error) {
            EXPECT_EQ(text(error), expected);
        }
    }
    for (const std::uint16_t bad : {0x22, 0x42, 0x162, 0x102}) {
        try {
            signature->init(channel, keyNumber(bad), card::crypto::ISignature::SIGN_MODE);
            ADD_FAILURE() << bad;
        } catch (const card::InvalidDataException &error) {
            EXPECT_EQ(text(error), "invalid key number");
            EXPECT_EQ(*boost::get_error_info<card::tag_error_data>(error), bad);
        }
        EXPECT_THROW(cipher->init(channel, keyNumber(bad), card::crypto::ICipher::DECIPHER_MODE),
                     card::InvalidDataException);
    }
    EXPECT_TRUE(channel.sent().size() == 3u); // the construction only
    channel
        .expect("002241A4098403800200890223"
                "13",
                "9000")
        .expect("0088000001AA00", "019000");
    channel.expect("002241B8098403800200890211"
                   "30",
                   "6A88");
    EXPECT_EQ(signature->sign(channel, hex("AA")).toHex(), "01");
    // A refused security environment stops before the decipher.
    try {
        cipher->decipher(channel, hex("AA"));
        ADD_FAILURE();
    } catch (const card::CardException &error) {
        EXPECT_EQ(applettest::statusOf(error), 0x6A88);
    }
    EXPECT_TRUE(channel.finished());
}

// ---------------------------------------------------------------------------
// Initialisation.

const std::string zeros11 = "0000000000000000000000";

// The command sequence for SO PIN 31..38, label "ABC", serial "1234",
// lengths 4 and 15, retry counter 3: every command up to SetState.
std::vector<std::string> goldenInitialisation()
{
    return {"80A0000003844F03",
            "002401840F3132333435363738"
            "00000000000000",
            "80A0000005854F030184",
            "002401850F37353832" + zeros11,
            "80E800000403840385",
            "80E60001140D010D80840D010D80850D810DFFAAC001C03FAA",
            "80E000010850320145"
            "04AA0284",
            "80E00001065031006404AA",
            "80E000010A400107D004AA02840285",
            "80E00001064002"
            "07D006AA",
            "80E000010A400300FF04AA02840285",
            "80E00001064004"
            "0FA006AA",
            "80E00001064005"
            "03E806AA",
            "80E00001065033006406AA",
            "80E00001064200"
            "07D006AA",
            "80E00001069999"
            "00FF06AA",
            "80E00001064201002004AA",
            "80E0000106EF99012C06AA",
            "00A4020C025031",
            "00D6000028A006300404024001A106300404024002A406300404024004A706300404024005A806300404024003",
            "00A4020C024003",
            "00D600006F"
            "3035"
            "3012800C534F2050494E202850554B29030206C0"
            "3003040104"
            "A11A3018030304CD100A010102010402010802010F80020084040100"
            "3034"
            "30118008557365722050494E030206C0040104"
            "3003040105"
            "A11A3018030304C4100A010102010402010802010F80020085040100"
            "0000",
            "00A4020C025032",
            "00D600001D"
            "30190201020404313233340C055461727"
            "66F800341424303020560"
            "0000",
            "800200000101"};
}

const std::string blockingVerify = "002000850F39363834" + zeros11;

card::InitSpec spec(const std::string &soPin = "3132333435363738", std::uint8_t minLength = 4,
                    std::uint8_t maxLength = 15, std::uint8_t retries = 3)
{
    return card::InitSpec(hex(soPin), hex("414243"), minLength, maxLength, retries, "1234");
}

void writeSettings(const std::string &block)
{
    std::ofstream(environment.userConfigDir() + "/Quorvane.conf", std::ios::trunc) << block;
}

class Initialisation : public ::testing::Test
{
protected:
    void SetUp() override { std::remove((environment.userConfigDir() + "/Quorvane.conf").c_str()); }
    void TearDown() override { std::remove((environment.userConfigDir() + "/Quorvane.conf").c_str()); }
};

TEST_F(Initialisation, GoldenSequenceThenBlockedPin)
{
    card::testing::ReleaseLog releases;
    card::testing::ScriptedChannel channel;
    const auto applet = make(channel, false);
    ASSERT_FALSE(applet->isInitialized());
    for (const std::string &command : goldenInitialisation())
        channel.expect(command, "9000");
    channel.expect(blockingVerify, "63C2").expect(blockingVerify, "63C1").expect(blockingVerify, "63C0");
    channel.expect(blockingVerify, "6983");
    applet->initialize(channel, spec());
    EXPECT_TRUE(channel.finished());
    EXPECT_TRUE(channel.transientBytesWiped());
    EXPECT_TRUE(applet->isInitialized());
    EXPECT_EQ(applet->getName(), "Uninitialized Applet");
    // A second call is refused without a command.
    const std::size_t before = channel.sent().size();
    try {
        applet->initialize(channel, spec());
        ADD_FAILURE();
    } catch (const card::AppletStateException &error) {
        EXPECT_EQ(applettest::errorTextOf(error), "applet is already initialized");
    }
    EXPECT_EQ(channel.sent().size(), before);
}

TEST_F(Initialisation, AlreadyInitialisedSendsNothing)
{
    card::testing::ScriptedChannel channel;
    const auto applet = make(channel, true);
    EXPECT_THROW(applet->initialize(channel, spec()), card::AppletStateException);
    EXPECT_EQ(channel.sent().size(), 3u);
}

// The checks, in order, before anything is sent.
struct CheckCase {
    std::string name;
    std::string soPin;
    int minLength, maxLength, retries;
    std::string text; // empty: the maximum's refusal, without a text
    int data;
};

class InitialisationCheck : public Initialisation, public ::testing::WithParamInterface<CheckCase>
{
};

TEST_P(InitialisationCheck, RefusedBeforeSending)
{
    const CheckCase &row = GetParam();
    card::testing::ScriptedChannel channel;
    const auto applet = make(channel, false);
    try {
        applet->initialize(channel,
                           spec(row.soPin, static_cast<std::uint8_t>(row.minLength),
                                static_cast<std::uint8_t>(row.maxLength), static_cast<std::uint8_t>(row.retries)));
        ADD_FAILURE() << "accepted";
    } catch (const card::InvalidDataException &error) {
        EXPECT_EQ(applettest::errorTextOf(error), row.text);
        const std::uint32_t *data = boost::get_error_info<card::tag_error_data>(error);
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(static_cast<int>(*data), row.data);
    }
    EXPECT_EQ(channel.sent().size(), 3u);
    EXPECT_FALSE(applet->isInitialized());
}

INSTANTIATE_TEST_SUITE_P(
    Applet, InitialisationCheck,
    ::testing::Values(CheckCase{"minimumLow", "31323334", 3, 15, 3, "invalid minimum password length", 3},
                      CheckCase{"minimumHigh", "31323334", 16, 2, 16, "invalid minimum password length", 16},
                      CheckCase{"maximumLow", "31323334", 4, 3, 16, "", 3},
                      CheckCase{"maximumHigh", "31323334", 4, 16, 16, "", 16},
                      CheckCase{"retryCounter", "31323334", 4, 15, 16, "invalid retry counter size", 16},
                      CheckCase{"soPinShort", "313233", 4, 15, 3, "invalid SO Pin size", 3},
                      CheckCase{"soPinLong", "31323334353637", 4, 6, 3, "invalid SO Pin size", 7},
                      CheckCase{"minimumAboveMaximum", "3132333435", 8, 5, 3, "invalid SO Pin size", 5}),
    [](const ::testing::TestParamInfo<CheckCase> &param) { return param.param.name; });

// The VERIFY loop of the last step: answers and what comes of them.
struct BlockingCase {
    std::string name;
    int retries;
    std::vector<std::string> answers; // "fail": a transport failure
    bool blocked;
    bool channelFailure;
};

class Blocking : public Initialisation, public ::testing::WithParamInterface<BlockingCase>
{
};

TEST_P(Blocking, EndsBlockedOrReports)
{
    const BlockingCase &row = GetParam();
    card::testing::ScriptedChannel channel;
    const auto applet = make(channel, false);
    const std::string length = applettest::hexByte(row.retries);
    for (std::string command : goldenInitialisation()) {
        if (command == "80A0000003844F03")
            command = "80A0000003844F" + length;
        else if (command == "80A0000005854F030184")
            command = "80A0000005854F" + length + "0184";
        channel.expect(command, "9000");
    }
    for (const std::string &answer : row.answers) {
        if (answer == "fail")
            channel.expectFailure(blockingVerify);
        else
            channel.expect(blockingVerify, answer);
    }
    try {
        applet->initialize(channel, spec("3132333435363738", 4, 15, static_cast<std::uint8_t>(row.retries)));
        EXPECT_TRUE(row.blocked) << "reported success";
    } catch (const card::AppletStateException &error) {
        EXPECT_FALSE(row.blocked);
        EXPECT_FALSE(row.channelFailure);
        EXPECT_EQ(applettest::errorTextOf(error), "user PIN could not be blocked");
    } catch (const card::ChannelException &) {
        EXPECT_TRUE(row.channelFailure);
    }
    EXPECT_TRUE(channel.finished());
    EXPECT_EQ(applet->isInitialized(), row.blocked);
}

INSTANTIATE_TEST_SUITE_P(Applet, Blocking,
                         ::testing::Values(BlockingCase{"countsDown", 3, {"63C2", "63C1", "63C0", "6983"}, true, false},
                                           BlockingCase{"blockedAtOnce", 3, {"6983"}, true, false},
                                           BlockingCase{"retryZero", 0, {"63C0", "6983"}, true, false},
                                           BlockingCase{
                                               "acceptedThenBlocked", 3, {"9000", "63C0", "6983"}, true, false},
                                           BlockingCase{"otherStatusThenBlocked", 1, {"6A80", "6983"}, true, false},
                                           BlockingCase{"boundReached", 1, {"9000", "63C1", "9000"}, false, false},
                                           BlockingCase{"boundOfAccepts", 0, {"9000", "9000"}, false, false},
                                           BlockingCase{"transportFailure", 3, {"63C2", "fail"}, false, true}),
                         [](const ::testing::TestParamInfo<BlockingCase> &param) { return param.param.name; });

TEST_F(Initialisation, TokenInfoFieldsFollowTheSpec)
{
    card::testing::ScriptedChannel channel;
    const auto applet = make(channel, false);
    // An empty label gives 80 00; a long serial long-form lengths, and the
    // content takes two UPDATE BINARY commands.
    const std::string serial(250, 'S');
    const card::InitSpec init(hex("31323334"), qv::Buffer(), 4, 15, 0, serial);
    const std::string content = "3082010D"
                                "020102"
                                "0481FA" +
                                qv::Buffer(serial.data(), serial.size()).toHex() +
                                "0C05546172766F"
                                "8000"
                                "03020560"
                                "0000";
    ASSERT_EQ(content.size() / 2, 275u);
    std::vector<std::string> commands = goldenInitialisation();
    commands[0] = "80A0000003844F00";
    commands[1] = "002401840F31323334" + zeros11;
    commands[2] = "80A0000005854F000184";
    commands[commands.size() - 2] = "00D60000FF" + content.substr(0, 510);
    commands.insert(commands.end() - 1,
                    "00D600FF" + applettest::hexByte(content.size() / 2 - 255) + content.substr(510));
    for (const std::string &command : commands)
        channel.expect(command, "9000");
    channel.expect(blockingVerify, "6983");
    applet->initialize(channel, init);
    EXPECT_TRUE(channel.finished());
}

// The two password settings of "Quorvane.conf".
struct SettingCase {
    std::string name;
    std::string block;
    std::string userPin, blockingPin; // padded hex; empty: refused
    std::string refusal;
};

class Settings : public Initialisation, public ::testing::WithParamInterface<SettingCase>
{
};

TEST_P(Settings, ReadAtEachCall)
{
    const SettingCase &row = GetParam();
    writeSettings(row.block);
    card::testing::ScriptedChannel channel;
    const auto applet = make(channel, false);
    if (row.refusal.empty()) {
        for (std::string command : goldenInitialisation()) {
            if (command.rfind("002401850F", 0) == 0)
                command = "002401850F" + row.userPin;
            channel.expect(command, "9000");
        }
        channel.expect("002000850F" + row.blockingPin, "6983");
    }
    try {
        applet->initialize(channel, spec());
        EXPECT_TRUE(row.refusal.empty());
    } catch (const card::InvalidDataException &error) {
        EXPECT_EQ(applettest::errorTextOf(error), row.refusal);
        EXPECT_EQ(channel.sent().size(), 3u);
    }
    EXPECT_TRUE(channel.finished());
}

const char badUser[] = "invalid setting CardManagement.AppletUserPin";
const char badBlocking[] = "invalid setting CardManagement.AppletBlockingPin";

INSTANTIATE_TEST_SUITE_P(
    Applet, Settings,
    ::testing::Values(
        SettingCase{"defaults", "", "37353832" + zeros11, "39363834" + zeros11, ""},
        SettingCase{"otherBlock", "IFD\n{\n}\n", "37353832" + zeros11, "39363834" + zeros11, ""},
        SettingCase{"both", "CardManagement\n{\n  AppletUserPin 313233343536\n  AppletBlockingPin 39\n}\n",
                    "313233343536000000000000000000", "39" + zeros11 + "000000", ""},
        SettingCase{"fifteenBytes", "CardManagement\n{\n  AppletUserPin " + counting(15, 1) + "\n}\n", counting(15, 1),
                    "39363834" + zeros11, ""},
        SettingCase{"sixteenBytes", "CardManagement\n{\n  AppletUserPin " + counting(16, 1) + "\n}\n", "", "", badUser},
        SettingCase{"oddDigits", "CardManagement\n{\n  AppletBlockingPin 393\n}\n", "", "", badBlocking},
        SettingCase{"notHex", "CardManagement\n{\n  AppletUserPin 37zz\n}\n", "", "", badUser},
        SettingCase{"empty", "CardManagement\n{\n  AppletBlockingPin \"\"\n}\n", "", "", badBlocking},
        // Padding makes these two equal: the PIN could never be blocked.
        SettingCase{"equalAfterPadding", "CardManagement\n{\n  AppletUserPin 3132\n  AppletBlockingPin 313200\n}\n", "",
                    "", badBlocking}),
    [](const ::testing::TestParamInfo<SettingCase> &param) { return param.param.name; });

// The directory contents as a third party reads them: the authentication
// directory through openssl asn1parse, EF.TokenInfo through the TLV reader.
TEST_F(Initialisation, ContentsParse)
{
    card::testing::ScriptedChannel channel;
    const auto applet = make(channel, false);
    for (const std::string &command : goldenInitialisation())
        channel.expect(command, "9000");
    channel.expect(blockingVerify, "6983");
    applet->initialize(channel, spec());
    const std::vector<qv::Buffer> &sent = channel.sent();
    const auto contentAfter = [&sent](const std::string &select) {
        for (std::size_t i = 0; i + 1 < sent.size(); ++i)
            if (sent[i].toHex() == select)
                return qv::Buffer(sent[i + 1].data() + 5, sent[i + 1].size() - 5);
        return qv::Buffer();
    };
    qvtest::TempDir dir;
    const qv::Buffer aodf = contentAfter("00A4020C024003");
    ASSERT_EQ(aodf.size(), 111u);
    std::ofstream(dir.path() + "/aodf", std::ios::binary)
        .write(reinterpret_cast<const char *>(aodf.data()), static_cast<std::streamsize>(aodf.size() - 2));
    std::string parsed;
    if (FILE *pipe = popen(("openssl asn1parse -inform DER -in " + dir.path() + "/aodf").c_str(), "r")) {
        char block[4096];
        for (std::size_t n; (n = fread(block, 1, sizeof block, pipe)) > 0;)
            parsed.append(block, n);
        EXPECT_EQ(pclose(pipe), 0) << parsed;
    }
    // Two PIN objects of 53 and 52 bytes, authIds 04 and 05, the second
    // naming 04 as its parent; the last element is the second padChar.
    for (const char *expected : {"0:d=0  hl=2 l=  53 cons: SEQUENCE", "55:d=0  hl=2 l=  52 cons: SEQUENCE",
                                 "24:d=2  hl=2 l=   1 prim: OCTET STRING      [HEX DUMP]:04",
                                 "73:d=2  hl=2 l=   1 prim: OCTET STRING      [HEX DUMP]:04",
                                 "78:d=2  hl=2 l=   1 prim: OCTET STRING      [HEX DUMP]:05",
                                 "106:d=3  hl=2 l=   1 prim: OCTET STRING      [HEX DUMP]:00"})
        EXPECT_NE(parsed.find(expected), std::string::npos) << expected << "\n" << parsed;

    const qv::Buffer info = contentAfter("00A4020C025032");
    card::util::TLV tokenInfo;
    tokenInfo.ReadTLVStream(qv::Buffer(info.data(), info.size() - 2));
    ASSERT_EQ(tokenInfo.getTag(), 0x30u);
    std::vector<std::pair<std::uint32_t, std::string>> children;
    for (const card::util::TLV *child = tokenInfo.getFirstChild(); child; child = child->getNextSibling())
        children.emplace_back(child->getTag(), child->getContents().toHex());
    const std::vector<std::pair<std::uint32_t, std::string>> expected{
        {0x02, "02"}, {0x04, "31323334"}, {0x0C, "546172766F"}, {0x80, "414243"}, {0x03, "0560"}};
    EXPECT_EQ(children, expected);
}

// The SO PIN, the two password values and the key components never reach
// the trace.
TEST_F(Initialisation, SecretsStayOutOfTheTrace)
{
    qvtest::Environment::clearLog();
    card::testing::ScriptedChannel channel;
    const auto applet = make(channel, false);
    for (const std::string &command : goldenInitialisation())
        channel.expect(command, "9000");
    channel.expect(blockingVerify, "6983");
    applet->initialize(channel, spec());
    const std::string p = "E1E2E3E4E5E6E7E8", q = "F1F2F3F4F5F6F7F8", qInv = "A1A2A3A4A5A6A7A8",
                      dp = "B1B2B3B4B5B6B7B8", dq = "C1C2C3C4C5C6C7C8", pInv = "D1D2D3D4D5D6D7D8";
    for (int i = 0; i < 5; ++i)
        channel.answerAny(hex("9000"));
    applet->writePrivateKey(
        channel, keyNumber(0x83),
        card::crypto::spec::RsaPrivateCrtKeySpec(hex(p), hex(q), hex(qInv), hex(dp), hex(dq), hex(pInv), hex("03")));
    const std::string log = qvtest::Environment::logMessages();
    ASSERT_NE(log.find("TarvoQVApplet"), std::string::npos) << "tracing is off";
    for (const std::string &secret : {"3132333435363738"s, "37353832"s, "39363834"s, p, q, qInv, dp, dq, pInv}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(log.find(hex(secret).toHex(" ")), std::string::npos) << secret;
    }
}

} // namespace
