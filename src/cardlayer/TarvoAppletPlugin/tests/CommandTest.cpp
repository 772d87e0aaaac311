// The applet's command set through the facade, one table: operation and
// canned answers -> the command APDUs, the result or the error.
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "AppletTestSupport.h"
#include "tarvo/applet/TarvoQVApplet.h"
#include "tarvo/applet/command/AppletCommands.h"

namespace
{

using applettest::counting;
using applettest::Error;
using applettest::hexByte;
using card::iso7816::KeyReference;
using tarvo::qvapplet::TarvoQVApplet;
namespace iso = card::iso7816;
namespace qa = tarvo::qvapplet;

using Call = std::function<qv::Buffer(TarvoQVApplet &, card::IChannel &)>;
using Script = std::vector<std::pair<std::string, std::string>>;

struct Row {
    Row(std::string rowName, Call rowCall, Script rowScript, std::string rowResult, Error rowError = Error::none,
        std::string rowCommand = "", int rowStatus = -1, bool rowSetsMode = true)
        : name(std::move(rowName)), call(std::move(rowCall)), script(std::move(rowScript)),
          result(std::move(rowResult)), error(rowError), command(std::move(rowCommand)), status(rowStatus),
          setsMode(rowSetsMode)
    {
    }

    std::string name;
    Call call;
    Script script;
    std::string result; // hex, when no error is expected
    Error error = Error::none;
    std::string command;  // tag_command of the error
    int status = -1;      // tag_status_code of the error
    bool setsMode = true; // all but select send in mode 0
};

qv::Buffer hex(const std::string &text)
{
    return qv::Buffer::fromHex(text);
}

const KeyReference userPin{false, 0x85};
const KeyReference soPin{false, 0x84};
const KeyReference key3{false, 0x03};

Call none(std::function<void(TarvoQVApplet &, card::IChannel &)> call)
{
    return [call](TarvoQVApplet &applet, card::IChannel &channel) {
        call(applet, channel);
        return qv::Buffer();
    };
}

// A refused applet command: plain card error with its text and status word,
// also for status words that the ISO commands map to subclasses.
Row refused(const std::string &name, Call call, const std::string &command, const std::string &apdu,
            const std::string &status)
{
    return Row{
        name, std::move(call), {{apdu, status}}, "", Error::card, command, static_cast<int>(hex(status).toUInt())};
}

std::vector<Row> rows()
{
    const std::string piece255 = counting(255);
    const std::string aid = applettest::aidHex;
    std::vector<Row> table = {
        {"updateBinary",
         none([](auto &a, auto &c) { a.updateBinary(c, hex("010203"), 5); }),
         {{"00D6000503010203", "9000"}},
         ""},
        {"updateBinaryInPiecesOf255",
         none([](auto &a, auto &c) { a.updateBinary(c, hex(counting(300)), 0x10); }),
         {{"00D60010FF" + piece255, "9000"}, {"00D6010F2D" + counting(45, 255), "9000"}},
         ""},
        {"deleteFile", none([](auto &a, auto &c) { a.deleteFile(c, hex("EF01")); }), {{"00E4020002EF01", "9000"}}, ""},
        {"verify",
         none([](auto &a, auto &c) { a.verify(c, userPin, hex("31323334")); }),
         {{"002000850431323334", "9000"}},
         ""},
        {"verifyWrongPin",
         none([](auto &a, auto &c) { a.verify(c, userPin, hex("31323334")); }),
         {{"002000850431323334", "63C2"}},
         "",
         Error::verification,
         "Verify",
         0x63C2},
        {"changeReferenceDataCurrentThenNew",
         none([](auto &a, auto &c) { a.changeReferenceData(c, soPin, hex("3535"), hex("3636")); }),
         {{"002400840436363535", "9000"}},
         ""},
        {"changeReferenceDataNewOnly",
         none([](auto &a, auto &c) { a.changeReferenceData(c, soPin, hex("3535"), qv::Buffer()); }),
         {{"00240184023535", "9000"}},
         ""},
        {"manageSecurityEnvironment",
         none([](auto &a, auto &c) {
             a.manageSecurityEnvironment(c, iso::MSE_SET, iso::MSE_DIGITAL_SIGNATURE, iso::MSE_FOR_COMPUTATION,
                                         iso::MSE_SM_NONE, hex("8403800300890141"));
         }),
         {{"002241B6088403800300890141", "9000"}},
         ""},
        {"deauthenticatePasswordFourBytes",
         none([](auto &a, auto &c) { a.deauthenticatePassword(c, userPin); }),
         {{"80300085", "9000"}},
         ""},
        {"importPublicRsaKey",
         none([](auto &a, auto &c) { a.importPublicRsaKey(c, key3, hex("EF99")); }),
         {{"8048030002EF99", "9000"}},
         ""},
        {"setApplicationRules",
         none([](auto &a, auto &c) { a.setApplicationRules(c, hex("01AA0284")); }),
         {{"80E800000401AA0284", "9000"}},
         ""},
        {"createPassword",
         none([](auto &a, auto &c) { a.createPassword(c, hex("850F03")); }),
         {{"80A0000003850F03", "9000"}},
         ""},
        {"setFileCreationRules",
         none([](auto &a, auto &c) { a.setFileCreationRules(c, hex("500050FF84")); }),
         {{"80E6000105500050FF84", "9000"}},
         ""},
        {"selectWithFcp",
         [](auto &a, auto &c) { return a.select(c, hex("EF99"), true); },
         {{"00A4020402EF99", "620483020F019000"}},
         "620483020F01",
         Error::none,
         "",
         -1,
         false},
        {"selectWithoutFcpDropsData",
         [](auto &a, auto &c) { return a.select(c, hex("EF99"), false); },
         {{"00A4020C02EF99", "62009000"}},
         "",
         Error::none,
         "",
         -1,
         false},
        {"selectMoreData61",
         [](auto &a, auto &c) { return a.select(c, hex("EF99"), true); },
         {{"00A4020402EF99", "6110"}},
         "",
         Error::none,
         "",
         -1,
         false},
        {"selectMoreData9F",
         [](auto &a, auto &c) { return a.select(c, hex("EF99"), true); },
         {{"00A4020402EF99", "9F20"}},
         "",
         Error::none,
         "",
         -1,
         false},
        {"selectRefused",
         [](auto &a, auto &c) { return a.select(c, hex("EF99"), false); },
         {{"00A4020C02EF99", "6A82"}},
         "",
         Error::card,
         "Select",
         0x6A82,
         false},
        {"selectApplicationWithFcp",
         [aid](auto &a, auto &c) { return a.selectApplication(c, hex(aid), true); },
         {{"00A404040C" + aid + "00", "6F009000"}},
         "6F00"},
        {"selectApplicationWithoutFcp",
         [aid](auto &a, auto &c) { return a.selectApplication(c, hex(aid), false); },
         {{"00A4040C0C" + aid, "9000"}},
         ""},
        {"readBinaryLength",
         [](auto &a, auto &c) { return a.readBinary(c, 0, 3); },
         {{"00B0000003", "0102039000"}},
         "010203"},
        {"readBinaryToTheEnd",
         [](auto &a, auto &c) { return a.readBinary(c, 0, 0); },
         {{"00B00000FF", piece255 + "9000"}, {"00B000FFFF", "AABB9000"}, {"00B00101FF", "6A86"}},
         piece255 + "AABB"},
        {"readBinaryEnds6282",
         [](auto &a, auto &c) { return a.readBinary(c, 0, 0); },
         {{"00B00000FF", "AABB6282"}},
         "AABB"},
        {"createFileDropsAnswer",
         none([](auto &a, auto &c) { a.createFile(c, hex("0101")); }),
         {{"80E00001020101", "AA9000"}},
         ""},
        {"getChallenge",
         [](auto &a, auto &c) { return a.getChallenge(c); },
         {{"0084000008", "01020304050607089000"}},
         "0102030405060708"},
        {"internalAuthenticate",
         [](auto &a, auto &c) { return a.internalAuthenticate(c, hex("0102")); },
         {{"0088000002010200", "AABB9000"}},
         "AABB"},
        {"internalAuthenticateAccessViolation",
         [](auto &a, auto &c) { return a.internalAuthenticate(c, hex("0102")); },
         {{"0088000002010200", "6982"}},
         "",
         Error::accessViolation,
         "InternalAuthenticate",
         0x6982},
        {"decipherOneCommand",
         [](auto &a, auto &c) { return a.decipher(c, hex("AABBCC")); },
         {{"002A808603AABBCC00", "01029000"}},
         "0102"},
        {"decipherChained",
         [](auto &a, auto &c) { return a.decipher(c, hex(counting(300))); },
         {{"102A8086FF" + piece255 + "00", "EE9000"}, {"002A80862D" + counting(45, 255) + "00", "01029000"}},
         "0102"},
        {"getPasswordInfo",
         [](auto &a, auto &c) { return a.getPasswordInfo(c, userPin); },
         {{"80CA0B8500", "85040F0F019000"}},
         "85040F0F01"},
        {"getInfoState",
         [](auto &a, auto &c) { return a.getInfo(c, qa::INFO_STATE); },
         {{"80CA0A0300", "019000"}},
         "01"},
        {"getInfoVersion",
         [](auto &a, auto &c) { return a.getInfo(c, qa::INFO_VERSION); },
         {{"80CA0A0200", "313030359000"}},
         "31303035"},
        {"exportPublicRsaKey",
         [](auto &a, auto &c) { return a.exportPublicRsaKey(c, key3, hex("EF99")); },
         {{"8050030002EF99", "AB9000"}},
         "AB"},
        {"importPrivateRsaKeyDropsAnswer",
         none([](auto &a, auto &c) { a.importPrivateRsaKey(c, key3, qa::CRT_PRIME_P, hex("C0FFEE")); }),
         {{"8042039203C0FFEE", "AB9000"}},
         ""},
        {"generateAsymKeyPair", [](auto &a, auto &c) { return a.generateAsymKeyPair(c); }, {{"00460000", "9000"}}, ""},
        {"deleteKeyObject",
         none(
             [](auto &a, auto &c) {
                 a.deleteKeyObject(c, qa::PUBLIC_KEY_OBJECT, KeyReference{false, 5});
             }),
         {{"80EA00020105", "9000"}},
         ""},
        {"setStateToInitializedDropsAnswer",
         none([](auto &a, auto &c) { a.setStateToInitialized(c); }),
         {{"800200000101", "0102039000"}},
         ""},
        {"createKeyObject",
         none([](auto &a, auto &c) { a.createKeyObject(c, qa::PUBLIC_KEY_OBJECT, key3, 2048, hex("07AA")); }),
         {{"80400002050308000"
           "7AA",
           "9000"}},
         ""},
        // Key and password references reach the applet's commands unchanged.
        {"referenceNumberUnchanged",
         none(
             [](auto &a, auto &c) {
                 a.deleteKeyObject(c, qa::PRIVATE_KEY_OBJECT, KeyReference{true, 0xA5});
             }),
         {{"80EA000101A5", "9000"}},
         ""},
    };
    const std::vector<Row> refusals = {
        refused("createFileRefused", none([](auto &a, auto &c) { a.createFile(c, hex("01")); }), "CreateFile",
                "80E000010101", "6A89"),
        refused("createKeyObjectRefused",
                none([](auto &a, auto &c) { a.createKeyObject(c, qa::PRIVATE_KEY_OBJECT, key3, 1024, qv::Buffer()); }),
                "CreateKeyObject",
                "804000010303"
                "0400",
                "6A80"),
        refused("deleteKeyObjectRefused",
                none([](auto &a, auto &c) { a.deleteKeyObject(c, qa::PRIVATE_KEY_OBJECT, key3); }), "DeleteKeyObject",
                "80EA00010103", "6A88"),
        refused("importPrivateRsaKeyRefused",
                none([](auto &a, auto &c) { a.importPrivateRsaKey(c, key3, qa::CRT_EXPONENT_Q, hex("01")); }),
                "ImportPrivateRSAKey", "804203960101", "6982"),
        refused("importPublicRsaKeyRefused", none([](auto &a, auto &c) { a.importPublicRsaKey(c, key3, hex("EF99")); }),
                "ImportPublicRSAKey", "8048030002EF99", "6A82"),
        refused(
            "exportPublicRsaKeyRefused", [](auto &a, auto &c) { return a.exportPublicRsaKey(c, key3, hex("EF99")); },
            "ExportPublicRSAKey", "8050030002EF99", "6A88"),
        refused("setStateRefusedAsSetStatus", none([](auto &a, auto &c) { a.setStateToInitialized(c); }), "SetStatus",
                "800200000101", "6985"),
        refused("setApplicationRulesRefused", none([](auto &a, auto &c) { a.setApplicationRules(c, hex("01AA")); }),
                "SetApplicationRules",
                "80E8000002"
                "01AA",
                "6700"),
        refused(
            "getInfoRefused", [](auto &a, auto &c) { return a.getInfo(c, qa::INFO_DATA); }, "GetInfo", "80CA0A0600",
            "6D00"),
        refused(
            "getPasswordInfoRefused", [](auto &a, auto &c) { return a.getPasswordInfo(c, soPin); }, "GetInfo",
            "80CA0B8400", "6A88"),
        refused("createPasswordRefused", none([](auto &a, auto &c) { a.createPassword(c, hex("84")); }),
                "CreatePassword", "80A000000184", "63C1"),
        refused("deauthenticatePasswordRefused", none([](auto &a, auto &c) { a.deauthenticatePassword(c, soPin); }),
                "DeauthenticatePassword", "80300084", "6A88"),
        refused("setFileCreationRulesRefused", none([](auto &a, auto &c) { a.setFileCreationRules(c, hex("84")); }),
                "SetFileCreationRules", "80E600010184", "6983"),
        refused(
            "decipherRefused", [](auto &a, auto &c) { return a.decipher(c, hex("AA")); }, "Decipher", "002A808601AA00",
            "6A80"),
        // A refused first piece ends the chain; nothing more is sent.
        refused(
            "decipherFirstPieceRefused", [](auto &a, auto &c) { return a.decipher(c, hex(counting(300))); }, "Decipher",
            "102A8086FF" + piece255 + "00", "6982"),
    };
    table.insert(table.end(), refusals.begin(), refusals.end());
    return table;
}

class CommandTable : public ::testing::TestWithParam<Row>
{
};

TEST_P(CommandTable, SendsTheApdusAndAnswers)
{
    const Row &row = GetParam();
    card::testing::ReleaseLog releases;
    card::testing::ScriptedChannel channel;
    for (const auto &[command, answer] : row.script)
        channel.expect(command, answer);
    channel.setMode(1);
    TarvoQVApplet applet;
    try {
        const qv::Buffer result = row.call(applet, channel);
        EXPECT_EQ(row.error, Error::none) << "no error raised";
        EXPECT_EQ(result.toHex(), row.result);
    } catch (const std::exception &error) {
        EXPECT_EQ(applettest::kindOf(error), row.error) << error.what();
        EXPECT_EQ(applettest::commandOf(error), row.command);
        EXPECT_EQ(applettest::statusOf(error), row.status);
    }
    EXPECT_TRUE(channel.finished());
    EXPECT_EQ(channel.getMode(), row.setsMode ? 0 : 1);
    EXPECT_TRUE(channel.transientBytesWiped());
}

INSTANTIATE_TEST_SUITE_P(Applet, CommandTable, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<Row> &param) { return param.param.name; });

// A slot channel answers 65535 whatever is asked; pieces stay at 255 bytes,
// so a 2048-bit cryptogram behind its prefix byte goes as two commands.
TEST(Decipher, ChannelWithoutLimitStillChainsAt255)
{
    card::testing::ScriptedChannel scripted;
    const std::string cryptogram = "00" + counting(256, 1);
    scripted.expect("102A8086FF" + cryptogram.substr(0, 510) + "00", "9000")
        .expect("002A808602" + cryptogram.substr(510) + "00", "C0DE9000");
    applettest::UnlimitedChannel channel(scripted);
    TarvoQVApplet applet;
    EXPECT_EQ(applet.decipher(channel, hex(cryptogram)).toHex(), "C0DE");
    EXPECT_TRUE(scripted.finished());
}

struct ChainCase {
    std::uint16_t chunk;
    std::size_t length;
    std::vector<std::string> heads; // CLA INS P1 P2 Lc of each command
};

class DecipherChain : public ::testing::TestWithParam<ChainCase>
{
};

TEST_P(DecipherChain, SplitsIntoPieces)
{
    const ChainCase &chain = GetParam();
    const std::string data = counting(chain.length);
    card::testing::ScriptedChannel channel;
    std::size_t at = 0;
    for (std::size_t i = 0; i < chain.heads.size(); ++i) {
        const std::size_t piece = hex(chain.heads[i].substr(8)).toUInt();
        channel.expect(chain.heads[i] + data.substr(2 * at, 2 * piece) + "00",
                       i + 1 == chain.heads.size() ? "AB9000" : "9000");
        at += piece;
    }
    EXPECT_EQ(qa::command::DecipherCommand{chain.chunk}(channel, hex(data)).toHex(), "AB");
    EXPECT_TRUE(channel.finished());
}

INSTANTIATE_TEST_SUITE_P(Applet, DecipherChain,
                         ::testing::Values(ChainCase{100, 250, {"102A808664", "102A808664", "002A808632"}},
                                           ChainCase{100, 100, {"002A808664"}},
                                           ChainCase{100, 101, {"102A808664", "002A808601"}},
                                           ChainCase{1, 2, {"102A808601", "002A808601"}}));

TEST(Decipher, ChunkOfZeroIsRefusedBeforeSending)
{
    card::testing::ScriptedChannel channel;
    EXPECT_THROW(qa::command::DecipherCommand{0}(channel, hex("AA")), card::InvalidDataException);
    EXPECT_TRUE(channel.sent().empty());
}

TEST(GetInfo, PasswordFormCarriesTheReferenceOtherFormsDoNot)
{
    card::testing::ScriptedChannel channel;
    channel.expect("80CA0B8500", "9000").expect("80CA0A0300", "9000").expect("80CA0A0700", "9000");
    qa::command::GetInfoCommand info;
    info(channel, 11, 0x85);
    info(channel, 3, 0x85);
    info(channel, 7, 0x99);
    EXPECT_TRUE(channel.finished());
}

TEST(Commands, ChannelFailurePassesThrough)
{
    card::testing::ScriptedChannel channel;
    channel.expectFailure("80CA0A0300");
    TarvoQVApplet applet;
    EXPECT_THROW(applet.getInfo(channel, qa::INFO_STATE), card::ChannelException);
}

} // namespace
