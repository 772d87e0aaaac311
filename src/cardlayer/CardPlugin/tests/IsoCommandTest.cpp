#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandTestSupport.h"
#include "card/iso7816/command/AppendRecordCommand.h"
#include "card/iso7816/command/ChangeReferenceDataCommand.h"
#include "card/iso7816/command/CreateFileCommand.h"
#include "card/iso7816/command/DecipherCommand.h"
#include "card/iso7816/command/DeleteFileCommand.h"
#include "card/iso7816/command/EncipherCommand.h"
#include "card/iso7816/command/ExternalAuthenticateCommand.h"
#include "card/iso7816/command/GeneralAuthenticateCommand.h"
#include "card/iso7816/command/GenerateAsymmetricKeyPairCommand.h"
#include "card/iso7816/command/GetChallengeCommand.h"
#include "card/iso7816/command/InternalAuthenticateCommand.h"
#include "card/iso7816/command/ManageChannelCommand.h"
#include "card/iso7816/command/ManageSecurityEnvironmentCommand.h"
#include "card/iso7816/command/MutualAuthenticateCommand.h"
#include "card/iso7816/command/ReadBinaryCommand.h"
#include "card/iso7816/command/ReadRecordCommand.h"
#include "card/iso7816/command/SelectCommand.h"
#include "card/iso7816/command/UpdateBinaryCommand.h"
#include "card/iso7816/command/UpdateRecordCommand.h"
#include "card/iso7816/command/VerifyCommand.h"

namespace
{

using namespace card::iso7816;
using namespace card::iso7816::command;
using card::IChannel;
using card::testing::Kind;
using card::testing::raisedBy;
using card::testing::ReleaseLog;
using card::testing::ScriptedChannel;

qv::Buffer hex(const std::string &text)
{
    return qv::Buffer::fromHex(text);
}

// n bytes counting up from `first`, as hex.
std::string run(std::size_t n, unsigned first = 0)
{
    qv::Buffer b(n);
    for (std::size_t i = 0; i < n; ++i)
        b[i] = static_cast<unsigned char>(first + i);
    return b.toHex();
}

qv::Buffer oneByte(std::uint8_t value)
{
    return qv::Buffer(&value, 1);
}

struct Exchange {
    std::string command;
    std::string response;
};

struct Row {
    const char *name;
    const char *command; // name attached to its errors
    std::vector<Exchange> script;
    std::function<qv::Buffer(const IChannel &)> call;
    std::string result;
};

const KeyReference global3{true, 3};
const KeyReference local3{false, 3};
const KeyReference global25{true, 0x25};
const KeyReference local25{false, 0x25};
const std::string aid = "A000000003";

std::vector<Row> apduRows()
{
    auto none = [](auto f) {
        return [f](const IChannel &c) {
            f(c);
            return qv::Buffer();
        };
    };
    return {
        {"select by name, no answer data",
         "Select",
         {{"00A4040C05" + aid, "9000"}},
         [](const IChannel &c) { return SelectCommand()(c, SELECT_BY_DF_NAME, OCCURRENCE_FIRST, INFO_NONE, hex(aid)); },
         ""},
        {"select by name with FCI",
         "Select",
         {{"00A4040005" + aid + "00", "6F009000"}},
         [](const IChannel &c) { return SelectCommand()(c, SELECT_BY_DF_NAME, OCCURRENCE_FIRST, INFO_FCI, hex(aid)); },
         "6F00"},
        {"select parent sends no reference",
         "Select",
         {{"00A4030C", "9000"}},
         [](const IChannel &c) {
             return SelectCommand()(c, SELECT_PARENT_DF, OCCURRENCE_FIRST, INFO_NONE, hex("3F00"));
         },
         ""},
        {"select parent with FCP",
         "Select",
         {{"00A4030400", "62009000"}},
         [](const IChannel &c) {
             return SelectCommand()(c, SELECT_PARENT_DF, OCCURRENCE_FIRST, INFO_FCP, hex("3F00"));
         },
         "6200"},
        {"select next, empty reference",
         "Select",
         {{"00A4000E", "9000"}},
         [](const IChannel &c) {
             return SelectCommand()(c, SELECT_BY_FILE_ID, OCCURRENCE_NEXT, INFO_NONE, qv::Buffer());
         },
         ""},
        {"select answered 61xx",
         "Select",
         {{"00A4040005" + aid + "00", "6120"}},
         [](const IChannel &c) { return SelectCommand()(c, SELECT_BY_DF_NAME, OCCURRENCE_FIRST, INFO_FCI, hex(aid)); },
         ""},
        {"select answered 9Fxx",
         "Select",
         {{"00A4040005" + aid + "00", "9F10"}},
         [](const IChannel &c) { return SelectCommand()(c, SELECT_BY_DF_NAME, OCCURRENCE_FIRST, INFO_FCI, hex(aid)); },
         ""},
        {"read record by number",
         "ReadRecordCommand",
         {{"00B2021C20", "AABB9000"}},
         [](const IChannel &c) { return ReadRecordCommand()(c, 0x102, RECORD_NUMBER, 0x20, 3); },
         "AABB"},
        {"read record of 256 bytes asks Le 00",
         "ReadRecordCommand",
         {{"00B2010400", "9000"}},
         [](const IChannel &c) { return ReadRecordCommand()(c, 1, RECORD_NUMBER, 256, 0); },
         ""},
        {"update record",
         "UpdateRecordCommand",
         {{"00DC0504020102", "9000"}},
         none([](const IChannel &c) { UpdateRecordCommand()(c, 5, RECORD_NUMBER, hex("0102"), 0); }),
         ""},
        {"append record",
         "AppendRecord",
         {{"00E20010020102", "9000"}},
         none([](const IChannel &c) { AppendRecordCommand()(c, hex("0102"), 2); }),
         ""},
        {"create file",
         "CreateFile",
         {{"00E0010002620A", "9000"}},
         none([](const IChannel &c) { CreateFileCommand()(c, 0x01, 0x00, hex("620A")); }),
         ""},
        {"delete file by id",
         "DeleteFile",
         {{"00E40000022F01", "9000"}},
         none([](const IChannel &c) { DeleteFileCommand()(c, SELECT_BY_FILE_ID, OCCURRENCE_FIRST, hex("2F01")); }),
         ""},
        {"delete current file",
         "DeleteFile",
         {{"00E40000", "9000"}},
         none([](const IChannel &c) { DeleteFileCommand()(c, SELECT_BY_FILE_ID, OCCURRENCE_FIRST, qv::Buffer()); }),
         ""},
        {"verify global",
         "Verify",
         {{"002000030431323334", "9000"}},
         none([](const IChannel &c) { VerifyCommand()(c, global3, hex("31323334")); }),
         ""},
        {"verify local",
         "Verify",
         {{"002000830431323334", "9000"}},
         none([](const IChannel &c) { VerifyCommand()(c, local3, hex("31323334")); }),
         ""},
        {"verify keeps five bits of the number",
         "Verify",
         {{"00200005023132", "9000"}},
         none([](const IChannel &c) { VerifyCommand()(c, global25, hex("3132")); }),
         ""},
        {"verify local, five bits",
         "Verify",
         {{"00200085023132", "9000"}},
         none([](const IChannel &c) { VerifyCommand()(c, local25, hex("3132")); }),
         ""},
        {"change reference data, reset form",
         "ChangeReferenceData",
         {{"00240103023536", "9000"}},
         none([](const IChannel &c) { ChangeReferenceDataCommand()(c, global3, hex("3536"), qv::Buffer()); }),
         ""},
        {"change reference data, current then new",
         "ChangeReferenceData",
         {{"002400830431323536", "9000"}},
         none([](const IChannel &c) { ChangeReferenceDataCommand()(c, local3, hex("3536"), hex("3132")); }),
         ""},
        {"manage security environment SET",
         "ManageSecurityEnvironment",
         {{"002241B803800101", "9000"}},
         none([](const IChannel &c) {
             ManageSecurityEnvironmentCommand()(c, MSE_SET, MSE_CONFIDENTIALITY, MSE_FOR_COMPUTATION, MSE_SM_NONE,
                                                hex("800101"));
         }),
         ""},
        {"manage security environment SET with SM bits",
         "ManageSecurityEnvironment",
         {{"002271A403800101", "9000"}},
         none([](const IChannel &c) {
             ManageSecurityEnvironmentCommand()(c, MSE_SET, MSE_AUTHENTICATION, MSE_FOR_COMPUTATION, MSE_SM_BOTH,
                                                hex("800101"));
         }),
         ""},
        {"manage security environment RESTORE sends no data",
         "ManageSecurityEnvironment",
         {{"0022F301", "9000"}},
         none([](const IChannel &c) {
             ManageSecurityEnvironmentCommand()(c, MSE_RESTORE, static_cast<MSEEnvID>(1), MSE_FOR_COMPUTATION,
                                                MSE_SM_NONE, hex("800101"));
         }),
         ""},
        {"external authenticate with reference",
         "ExternalAuthenticate",
         {{"00820083020102", "9000"}},
         none([](const IChannel &c) { ExternalAuthenticateCommand()(c, 0x00, hex("0102"), &local3); }),
         ""},
        {"external authenticate without reference",
         "ExternalAuthenticate",
         {{"00820000020102", "9000"}},
         none([](const IChannel &c) { ExternalAuthenticateCommand()(c, 0x00, hex("0102"), nullptr); }),
         ""},
        {"internal authenticate",
         "InternalAuthenticate",
         {{"0088010002010200", "CAFE9000"}},
         [](const IChannel &c) { return InternalAuthenticateCommand()(c, 0x01, hex("0102"), nullptr); },
         "CAFE"},
        {"mutual authenticate",
         "MutualAuthenticate",
         {{"0082000302010200", "BEEF9000"}},
         [](const IChannel &c) { return MutualAuthenticateCommand()(c, 0x00, hex("0102"), &global3); },
         "BEEF"},
        {"general authenticate, reference and data: no Le",
         "GeneralAuthenticate",
         {{"00860003027C00", "9000"}},
         [](const IChannel &c) { return GeneralAuthenticateCommand()(c, 0x00, hex("7C00"), &global3); },
         ""},
        {"general authenticate, reference, no data",
         "GeneralAuthenticate",
         {{"00860003", "9000"}},
         [](const IChannel &c) { return GeneralAuthenticateCommand()(c, 0x00, qv::Buffer(), &global3); },
         ""},
        {"general authenticate, no reference, no data",
         "GeneralAuthenticate",
         {{"0086110000", "7C009000"}},
         [](const IChannel &c) { return GeneralAuthenticateCommand()(c, 0x11, qv::Buffer(), nullptr); },
         "7C00"},
        {"general authenticate, no reference, data",
         "GeneralAuthenticate",
         {{"00860000027C0000", "9000"}},
         [](const IChannel &c) { return GeneralAuthenticateCommand()(c, 0x00, hex("7C00"), nullptr); },
         ""},
        {"get challenge",
         "GetChallenge",
         {{"0084000008", run(8) + "9000"}},
         [](const IChannel &c) { return GetChallengeCommand()(c, 8); },
         run(8)},
        {"get challenge of 256 bytes",
         "GetChallenge",
         {{"0084000000", "9000"}},
         [](const IChannel &c) { return GetChallengeCommand()(c, 256); },
         ""},
        {"generate key pair with response",
         "GenerateAsymmetricKeyPair",
         {{"0046008100", "7F499000"}},
         [](const IChannel &c) { return GenerateAsymmetricKeyPairCommand(true)(c, 0x00, 0x81, qv::Buffer()); },
         "7F49"},
        {"generate key pair with response and data",
         "GenerateAsymmetricKeyPair",
         {{"0046008102AC0000", "9000"}},
         [](const IChannel &c) { return GenerateAsymmetricKeyPairCommand(true)(c, 0x00, 0x81, hex("AC00")); },
         ""},
        {"generate key pair without response",
         "GenerateAsymmetricKeyPair",
         {{"00460081", "9000"}},
         [](const IChannel &c) { return GenerateAsymmetricKeyPairCommand(false)(c, 0x00, 0x81, qv::Buffer()); },
         ""},
        {"generate key pair without response, data",
         "GenerateAsymmetricKeyPair",
         {{"0046008102AC00", "9000"}},
         [](const IChannel &c) { return GenerateAsymmetricKeyPairCommand(false)(c, 0x00, 0x81, hex("AC00")); },
         ""},
        {"encipher",
         "Encipher",
         {{"002A868002010200", "000A0B9000"}},
         [](const IChannel &c) { return EncipherCommand()(c, hex("0102")); },
         "000A0B"},
        {"decipher in one piece",
         "Decipher",
         {{"002A808602010200", "AA9000"}},
         [](const IChannel &c) { return DecipherCommand(128)(c, hex("0102")); },
         "AA"},
        {"decipher of nothing",
         "Decipher",
         {{"002A80860000", "9000"}},
         [](const IChannel &c) { return DecipherCommand(128)(c, qv::Buffer()); },
         ""},
        {"decipher of 256 bytes in two pieces",
         "Decipher",
         {{"102A808680" + run(128), "DD9000"}, {"002A808680" + run(128, 128) + "00", "01029000"}},
         [](const IChannel &c) { return DecipherCommand(128)(c, hex(run(256))); },
         "0102"},
        {"decipher of exactly one piece",
         "Decipher",
         {{"002A808680" + run(128) + "00", "9000"}},
         [](const IChannel &c) { return DecipherCommand(128)(c, hex(run(128))); },
         ""},
        {"open channel",
         "ManageChannel",
         {{"0070000001", "029000"}},
         [](const IChannel &c) { return oneByte(ManageChannelCommand(false)(c, 0)); },
         "02"},
        {"open channel, card names none",
         "ManageChannel",
         {{"0070000001", "9000"}},
         [](const IChannel &c) { return oneByte(ManageChannelCommand(false)(c, 0)); },
         "00"},
        {"close channel",
         "ManageChannel",
         {{"00708002", "9000"}},
         [](const IChannel &c) { return oneByte(ManageChannelCommand(true)(c, 2)); },
         "02"},
        // P2 carries every logical channel number from the basic channel.
        {"close channel 19",
         "ManageChannel",
         {{"00708013", "9000"}},
         [](const IChannel &c) { return oneByte(ManageChannelCommand(true)(c, 19)); },
         "13"},
    };
}

class IsoCommand : public ::testing::Test
{
protected:
    ReleaseLog log;
};

TEST_F(IsoCommand, ApduBytesAndResults)
{
    for (const Row &row : apduRows()) {
        SCOPED_TRACE(row.name);
        ScriptedChannel channel;
        for (const auto &step : row.script)
            channel.expect(step.command, step.response);
        qv::Buffer result;
        ASSERT_NO_THROW(result = row.call(channel));
        EXPECT_EQ(result.toHex(), row.result);
        EXPECT_TRUE(channel.finished());
        EXPECT_TRUE(channel.transientBytesWiped());
    }
}

TEST_F(IsoCommand, EveryCommandNamesItselfInErrors)
{
    for (const Row &row : apduRows()) {
        SCOPED_TRACE(row.name);
        ScriptedChannel channel;
        channel.expect(row.script.front().command, "6F00");
        const auto raised = raisedBy([&] { row.call(channel); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->kind, Kind::card);
        EXPECT_EQ(raised->command, row.command);
        EXPECT_EQ(raised->statusWord, 0x6F00);
        EXPECT_TRUE(channel.transientBytesWiped());
    }
}

TEST_F(IsoCommand, ReadBinaryWholeFileEndsOn6282)
{
    ScriptedChannel channel;
    channel.expect("00B0000000", run(256) + "9000").expect("00B0010000", run(44) + "6282");
    const qv::Buffer file = ReadBinaryCommand(0x6A86, 256)(channel, 0, 0, 0);
    EXPECT_EQ(file.size(), 300u);
    EXPECT_EQ(file.get(256, 44).toHex(), run(44));
    EXPECT_TRUE(channel.finished());
    EXPECT_TRUE(channel.transientBytesWiped());
}

TEST_F(IsoCommand, ReadBinaryWholeFileEndsOnEndStatus)
{
    ScriptedChannel channel;
    channel.expect("00B0000000", run(256) + "9000").expect("00B0010000", "6A86");
    EXPECT_EQ(ReadBinaryCommand(0x6A86, 256)(channel, 0, 0, 0).size(), 256u);

    // The end status before anything was read is an error.
    ScriptedChannel empty;
    empty.expect("00B0000000", "6A86");
    const auto raised = raisedBy([&] { ReadBinaryCommand(0x6A86, 256)(empty, 0, 0, 0); });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->kind, Kind::card);
    EXPECT_EQ(raised->command, "ReadBinary");
    EXPECT_EQ(raised->statusWord, 0x6A86);
}

TEST_F(IsoCommand, ReadBinaryPassesAdvanceOffset)
{
    ScriptedChannel channel;
    channel.expect("00B0001064", run(100) + "9000")
        .expect("00B0007464", run(100, 100) + "9000")
        .expect("00B000D832", run(50, 200) + "9000");
    EXPECT_EQ(ReadBinaryCommand(0x6A86, 100)(channel, 0x10, 250, 0).toHex(), run(250));
    EXPECT_TRUE(channel.finished());
}

TEST_F(IsoCommand, ReadBinaryStatusIgnoredOnceLengthReached)
{
    ScriptedChannel channel;
    channel.expect("00B000000A", run(10) + "6281");
    EXPECT_EQ(ReadBinaryCommand(0x6A86, 256)(channel, 0, 10, 0).toHex(), run(10));
}

TEST_F(IsoCommand, ReadBinaryCutsOverlongAnswer)
{
    ScriptedChannel channel;
    channel.expect("00B000000A", run(12) + "9000");
    EXPECT_EQ(ReadBinaryCommand(0x6A86, 256)(channel, 0, 10, 0).toHex(), run(10));
}

TEST_F(IsoCommand, ReadBinaryEndsOnEmptySuccess)
{
    ScriptedChannel channel;
    channel.expect("00B0000064", run(20) + "9000").expect("00B0001450", "9000");
    EXPECT_EQ(ReadBinaryCommand(0x6A86, 256)(channel, 0, 100, 0).toHex(), run(20));
    EXPECT_TRUE(channel.finished());
}

TEST_F(IsoCommand, ReadBinaryWithShortFileId)
{
    ScriptedChannel channel;
    channel.expect("00B0810000", run(256) + "9000");
    const auto raised = raisedBy([&] { ReadBinaryCommand(0x6A86, 256)(channel, 0, 0, 1); });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->kind, Kind::invalidData);
    EXPECT_EQ(raised->errorText, "Invalid offset");
    EXPECT_EQ(raised->errorData, 0x100u);
    EXPECT_TRUE(channel.finished());
}

struct ArgumentCase {
    const char *name;
    std::function<void(const IChannel &)> call;
    const char *text;
    std::optional<std::uint32_t> data;
};

TEST_F(IsoCommand, ArgumentErrorsSendNothing)
{
    const qv::Buffer big(65536);
    const ArgumentCase cases[] = {
        {"offset above 7FFF", [](const IChannel &c) { ReadBinaryCommand(0x6A86, 256)(c, 0x8000, 0, 0); },
         "Invalid offset", 0x8000},
        {"short file id above 1F", [](const IChannel &c) { ReadBinaryCommand(0x6A86, 256)(c, 0, 0, 0x20); },
         "Invalid short file id", 0x20},
        {"short file id offset above FF", [](const IChannel &c) { ReadBinaryCommand(0x6A86, 256)(c, 0x100, 0, 1); },
         "Invalid offset", 0x100},
        {"update of more than 65535 bytes", [&big](const IChannel &c) { UpdateBinaryCommand(200)(c, big, 0, 0); },
         "Invalid data size", std::nullopt},
        {"update with short file id", [](const IChannel &c) { UpdateBinaryCommand(200)(c, hex("01"), 0, 1); },
         "short file id not supported", std::nullopt},
        {"update piece above 255 bytes", [](const IChannel &c) { UpdateBinaryCommand(300)(c, hex(run(300)), 0, 0); },
         "invalid chain size", 300},
        {"update with pieces of nothing", [](const IChannel &c) { UpdateBinaryCommand(0)(c, hex("01"), 0, 0); },
         "invalid chain size", 0},
        {"update offset above 7FFF", [](const IChannel &c) { UpdateBinaryCommand(200)(c, hex("01"), 0x8000, 0); },
         "invalid offset", 0x8000},
        {"open channel 4", [](const IChannel &c) { ManageChannelCommand(false)(c, 4); }, "Invalid channel number", 4},
        {"close channel 20", [](const IChannel &c) { ManageChannelCommand(true)(c, 20); }, "Invalid channel number",
         20},
        // Short APDUs carry at most 255 data bytes and ask for at most 256.
        {"select reference of 256 bytes",
         [](const IChannel &c) { SelectCommand()(c, SELECT_BY_DF_NAME, OCCURRENCE_FIRST, INFO_NONE, hex(run(256))); },
         "Invalid data size", 256},
        {"verify data of 256 bytes", [](const IChannel &c) { VerifyCommand()(c, global3, hex(run(256))); },
         "Invalid data size", 256},
        {"PIN change of 300 bytes",
         [](const IChannel &c) { ChangeReferenceDataCommand()(c, global3, hex(run(200)), hex(run(100))); },
         "Invalid data size", 300},
        {"challenge of 257 bytes", [](const IChannel &c) { GetChallengeCommand()(c, 257); }, "Invalid data size", 257},
        {"record of 257 bytes", [](const IChannel &c) { ReadRecordCommand()(c, 1, RECORD_NUMBER, 257, 0); },
         "Invalid data size", 257},
        {"record of negative length", [](const IChannel &c) { ReadRecordCommand()(c, 1, RECORD_NUMBER, -1, 0); },
         "Invalid data size", 0xFFFFFFFFu},
        {"read pass above 256 bytes", [](const IChannel &c) { ReadBinaryCommand(0x6A86, 300)(c, 0, 0, 0); },
         "Invalid data size", 300},
        {"decipher piece above 255 bytes", [](const IChannel &c) { DecipherCommand(300)(c, hex(run(300))); },
         "Invalid data size", 300},
        {"decipher in pieces of nothing", [](const IChannel &c) { DecipherCommand(0)(c, hex("01")); },
         "Invalid data size", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedChannel channel;
        const auto raised = raisedBy([&] { c.call(channel); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->kind, Kind::invalidData);
        EXPECT_EQ(raised->errorText, c.text);
        EXPECT_EQ(raised->errorData, c.data);
        EXPECT_FALSE(raised->statusWord);
        EXPECT_TRUE(channel.sent().empty());
    }
}

TEST_F(IsoCommand, UpdateBinaryInPieces)
{
    ScriptedChannel channel;
    channel.expect("00D60010C8" + run(200), "9000")
        .expect("00D600D8C8" + run(200, 200), "9000")
        .expect("00D601A032" + run(50, 400), "9000");
    UpdateBinaryCommand(200)(channel, hex(run(450)), 0x10, 0);
    EXPECT_TRUE(channel.finished());
    EXPECT_TRUE(channel.transientBytesWiped());

    ScriptedChannel none;
    UpdateBinaryCommand(200)(none, qv::Buffer(), 0x10, 0);
    EXPECT_TRUE(none.sent().empty());
}

TEST_F(IsoCommand, UpdateBinaryStopsAtFailingPiece)
{
    ScriptedChannel channel;
    channel.expect("00D67FFF01" + run(1), "9000");
    // The second piece would start past 7FFF; the first stays written.
    const auto offset = raisedBy([&] { UpdateBinaryCommand(1)(channel, hex(run(2)), 0x7F00 + 0xFF, 0); });
    ASSERT_TRUE(offset);
    EXPECT_EQ(offset->errorText, "invalid offset");
    EXPECT_EQ(offset->errorData, 0x8000u);

    ScriptedChannel denied;
    denied.expect("00D6000002" + run(2), "9000").expect("00D6000202" + run(2, 2), "6982");
    const auto raised = raisedBy([&] { UpdateBinaryCommand(2)(denied, hex(run(4)), 0, 0); });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->kind, Kind::accessViolation);
    EXPECT_EQ(raised->command, "UpdateBinary");
    EXPECT_EQ(raised->statusWord, 0x6982);
    EXPECT_TRUE(denied.finished());
}

TEST_F(IsoCommand, DecipherStopsAtFailingPiece)
{
    ScriptedChannel channel;
    channel.expect("102A808680" + run(128), "6A80");
    const auto raised = raisedBy([&] { DecipherCommand(128)(channel, hex(run(256))); });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->command, "Decipher");
    EXPECT_EQ(raised->statusWord, 0x6A80);
    EXPECT_TRUE(channel.finished());
    EXPECT_TRUE(channel.transientBytesWiped());
}

struct StatusCase {
    const char *name;
    std::function<void(const IChannel &)> call;
    std::string command;
    std::string response;
    Kind kind;
    const char *commandName;
    std::int16_t retryCounter;
    const char *file;
};

TEST_F(IsoCommand, StatusWordsBecomeCardErrors)
{
    auto verify = [](const IChannel &c) { VerifyCommand()(c, global3, hex("3132")); };
    const std::string verifyApdu = "00200003023132";
    auto readBinary = [](const IChannel &c) { ReadBinaryCommand(0x6A86, 256)(c, 0, 16, 0); };
    auto internalAuth = [](const IChannel &c) { InternalAuthenticateCommand()(c, 0, hex("01"), nullptr); };
    auto externalAuth = [](const IChannel &c) { ExternalAuthenticateCommand()(c, 0, hex("01"), nullptr); };
    auto change = [](const IChannel &c) { ChangeReferenceDataCommand()(c, global3, hex("31"), hex("32")); };
    auto select = [](const IChannel &c) {
        SelectCommand()(c, SELECT_BY_DF_NAME, OCCURRENCE_FIRST, INFO_NONE, hex(aid));
    };
    const char *verifyFile = "src/cardlayer/CardPlugin/src/card/iso7816/command/VerifyCommand.cpp";
    const StatusCase cases[] = {
        {"verify 63C2", verify, verifyApdu, "63C2", Kind::verification, "Verify", 2, verifyFile},
        {"verify 63C0", verify, verifyApdu, "63C0", Kind::verification, "Verify", 0, verifyFile},
        {"verify blocked", verify, verifyApdu, "6983", Kind::verification, "Verify", -1, verifyFile},
        {"verify 6982", verify, verifyApdu, "6982", Kind::card, "Verify", 0, verifyFile},
        {"verify 6BC0", verify, verifyApdu, "6BC0", Kind::card, "Verify", 0, verifyFile},
        {"verify 63D1", verify, verifyApdu, "63D1", Kind::card, "Verify", 0, verifyFile},
        {"change reference blocked", change, "00240003023231", "6983", Kind::verification, "ChangeReferenceData", -1,
         "ChangeReferenceDataCommand.cpp"},
        {"read binary 6982", readBinary, "00B0000010", "6982", Kind::card, "ReadBinary", 0, "ReadBinaryCommand.cpp"},
        {"internal authenticate 6982", internalAuth,
         "008800000101"
         "00",
         "6982", Kind::accessViolation, "InternalAuthenticate", 0, "InternalAuthenticateCommand.cpp"},
        {"external authenticate 63C1", externalAuth,
         "0082000001"
         "01",
         "63C1", Kind::verification, "ExternalAuthenticate", 1, "ExternalAuthenticateCommand.cpp"},
        {"external authenticate 6983", externalAuth,
         "0082000001"
         "01",
         "6983", Kind::card, "ExternalAuthenticate", 0, "ExternalAuthenticateCommand.cpp"},
        {"select 6A82", select, "00A4040C05" + aid, "6A82", Kind::card, "Select", 0, "SelectCommand.cpp"},
        {"unknown status word", select, "00A4040C05" + aid, "1234", Kind::card, "Select", 0, "SelectCommand.cpp"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedChannel channel;
        channel.expect(c.command, c.response);
        const auto raised = raisedBy([&] { c.call(channel); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->kind, c.kind);
        EXPECT_EQ(raised->command, c.commandName);
        EXPECT_EQ(raised->statusWord, qv::Buffer::fromHex(c.response).toUInt());
        if (c.kind == Kind::verification) {
            EXPECT_EQ(raised->retryCounter, c.retryCounter);
        }
        const std::string file = c.file;
        ASSERT_GE(raised->file.size(), file.size());
        EXPECT_EQ(raised->file.substr(raised->file.size() - file.size()), file);
        EXPECT_TRUE(channel.transientBytesWiped());
    }
}

TEST_F(IsoCommand, AnswerWithoutStatusWord)
{
    for (const char *answer : {"", "90"}) {
        SCOPED_TRACE(answer);
        ScriptedChannel channel;
        channel.expect("0084000008", answer);
        const auto raised = raisedBy([&] { GetChallengeCommand()(channel, 8); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->kind, Kind::card);
        EXPECT_EQ(raised->command, "GetChallenge");
        EXPECT_FALSE(raised->statusWord);
        EXPECT_TRUE(channel.transientBytesWiped());
    }
}

TEST_F(IsoCommand, ChannelFailurePassesAndCommandIsWiped)
{
    ScriptedChannel channel;
    channel.expectFailure("002000030431323334");
    EXPECT_THROW(VerifyCommand()(channel, global3, hex("31323334")), card::ChannelException);
    EXPECT_EQ(channel.sent().size(), 1u);
    EXPECT_TRUE(channel.transientBytesWiped());
}

} // namespace
