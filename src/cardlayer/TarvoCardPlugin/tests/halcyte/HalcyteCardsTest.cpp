#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CommandTestSupport.h"
#include "HalcyteTestSupport.h"
#include "card/CardException.h"
#include "card/iso7816/DataObject.h"
#include "qv/Exception.h"

namespace
{

using namespace halcyte_test;
using card::IChannel;
using card::testing::Kind;
using card::testing::raisedBy;
using card::testing::ScriptedChannel;

struct Step {
    std::string command;
    std::string response; // empty: the channel fails
};

void play(ScriptedChannel &channel, const std::vector<Step> &script)
{
    for (const Step &step : script) {
        if (step.response.empty())
            channel.expectFailure(step.command);
        else
            channel.expect(step.command, step.response);
    }
}

// Identification data in the three layouts of object 9F6A.
const std::string serialB = "0102030405060708";
const std::string layoutB0 = tlv("9F6A", "00B002"
                                         "1112131415161718" +
                                             serialB) +
                             tlv("9F68", "00000000"
                                         "03044000"
                                         "000000000000000000000000");
const std::string serialB2 = "A1A2A3A4A5A6A7A8";
const std::string versionB2 = tlv("9F68", "0000000000000000"
                                          "05048001"
                                          "0000000000000000");
const std::string layoutB200 = tlv("9F6A", "000000B200"
                                           "2122232425262728" +
                                               serialB2) +
                               versionB2;
const std::string layoutB201 = tlv("9F6A", "000000B201"
                                           "2122232425262728" +
                                               serialB2) +
                               versionB2;
const std::string layoutB3 = tlv("9F6A", "000000B300") + tlv("9F6C", "C1C2C3C4C5C6C7C8") +
                             tlv("9F68", "0102030405060708090A0B0C0D0E0F1011121314");

const std::vector<std::string> commonAlgorithms = {"1.3.14.3.2.26",        "1.3.36.3.2.1", "1.3.36.3.4.3",
                                                   "1.2.840.113549.1.1.1", "1.3.36.3.1.1", "1.3.36.3.1.3"};

struct DescriptionCase {
    const char *name;
    std::string atr;
    std::string identification; // handed to the constructor
    std::vector<Step> script;
    std::string version;
    bool capable;
    std::string serial;
};

const std::vector<DescriptionCase> descriptionCases = {
    {"type B0 given, EF 2F02 missing",
     completedAtr,
     layoutB0,
     {{selectSerialFile, "6A82"}, {readSerialFile, "6986"}},
     "P03-00-04-40",
     true,
     serialB},
    {"CLA 00 refused, A0 answers type B200, EF 2F02 serial of 10 bytes",
     completedAtr,
     "",
     {{getDataCla00, "6E00"},
      {getDataClaA0, layoutB200 + "9000"},
      {selectSerialFile, "9000"},
      {readSerialFile, tlv("5A", "00112233445566778899") + "6282"}},
     "T05-01-04-80",
     true,
     "2233445566778899"},
    {"CLA 00 answers type B3 with 9F6C; no second GET DATA",
     completedAtr,
     "",
     {{getDataCla00, layoutB3 + "9000"},
      {selectSerialFile, "9000"},
      {readSerialFile, tlv("5A", "00112233445566") + "9000"}},
     "Iff-ff-ff-ff",
     false,
     "C1C2C3C4C5C6C7C8"},
    {"type B201 keeps the version bytes",
     completedAtr,
     layoutB201,
     {{selectSerialFile, "9000"}, {readSerialFile, tlv("5A", "0011223344556677") + "9000"}},
     "V00-00-00-00",
     false,
     "0011223344556677"},
    {"9F68 of 19 bytes keeps the version bytes",
     completedAtr,
     tlv("9F6A", "00B002"
                 "1112131415161718" +
                     serialB) +
         tlv("9F68", "00000000030440000000000000000000000000"),
     {{selectSerialFile, "6A82"}, {readSerialFile, "6A82"}},
     "V00-00-00-00",
     false,
     serialB},
    {"both GET DATA refused",
     completedAtr,
     "",
     {{getDataCla00, "6D00"}, {getDataClaA0, "6E00"}, {selectSerialFile, "6A82"}, {readSerialFile, "6A82"}},
     "V00-00-00-00",
     false,
     "unknown"},
    {"life cycle 00 in the ATR",
     atrWith("806101"
             "8100"),
     layoutB0,
     {{selectSerialFile, "6A82"}, {readSerialFile, "6A82"}},
     "non-completed",
     true,
     serialB},
    {"life-cycle byte missing from the ATR",
     atrWith("806101"
             "81"),
     layoutB0,
     {{selectSerialFile, "6A82"}, {readSerialFile, "6A82"}},
     "non-completed",
     true,
     serialB},
    {"no compact data in the ATR",
     atrWith("8031C0"),
     layoutB0,
     {{selectSerialFile, "6A82"}, {readSerialFile, "6A82"}},
     "P03-00-04-40",
     true,
     serialB},
    {"identification that is no GET DATA answer",
     completedAtr,
     "6F00",
     {{selectSerialFile, "6A82"}, {readSerialFile, "6A82"}},
     "V00-00-00-00",
     false,
     "unknown"},
};

TEST(HalcyteCards, DescriptionOfEveryClass)
{
    for (const Model &m : models()) {
        for (const DescriptionCase &c : descriptionCases) {
            SCOPED_TRACE(std::string(m.name) + ": " + c.name);
            ScriptedChannel channel;
            play(channel, c.script);
            const auto card = m.create(channel, hex(c.atr), hex(c.identification));
            EXPECT_TRUE(channel.finished());
            EXPECT_EQ(channel.sent().size(), c.script.size());

            EXPECT_EQ(card->name, m.name);
            EXPECT_EQ(card->operatingSystem, "Halcyte");
            EXPECT_EQ(card->manufacturer, "Tarvo");
            EXPECT_EQ(card->minPinLength, 4);
            EXPECT_EQ(card->maxPinLength, 12);
            EXPECT_EQ(card->protocol, "T=1");
            EXPECT_EQ(card->lifeCycle, c.version);
            EXPECT_EQ(card->cardFlag1, c.capable);
            EXPECT_EQ(card->serialNumber, c.serial);
            std::vector<std::string> algorithms = commonAlgorithms;
            if (std::string(m.name) != "Halcyte30")
                algorithms.insert(algorithms.end(), {"1.0.14888.3.0.4", "1.2.840.113549.1.3.1"});
            EXPECT_EQ(card->algorithms, algorithms);
        }
    }
}

TEST(HalcyteCards, CompactDataBeyondTheHistoricalBytesEndConstruction)
{
    for (const Model &m : models()) {
        SCOPED_TRACE(m.name);
        ScriptedChannel channel;
        EXPECT_THROW(m.create(channel, hex(atrWith("806F01")), hex(layoutB0)), qv::IndexException);
        EXPECT_TRUE(channel.sent().empty());
    }
}

TEST(HalcyteCards, TransportFailuresPassUnchanged)
{
    const std::vector<std::vector<Step>> scripts = {
        {{getDataCla00, ""}},
        {{getDataCla00, "6E00"}, {getDataClaA0, ""}},
        {{getDataCla00, layoutB3 + "9000"}, {selectSerialFile, ""}},
        {{getDataCla00, layoutB3 + "9000"}, {selectSerialFile, "9000"}, {readSerialFile, ""}},
    };
    for (const Model &m : models()) {
        for (const auto &script : scripts) {
            SCOPED_TRACE(std::string(m.name) + " after " + std::to_string(script.size()) + " commands");
            ScriptedChannel channel;
            play(channel, script);
            EXPECT_THROW(m.create(channel, hex(completedAtr), qv::Buffer()), card::ChannelException);
            EXPECT_TRUE(channel.finished());
        }
    }
}

// Operations of the command layer.
using Call = std::function<qv::Buffer(const AbstractHalcyte3xCard &, IChannel &)>;

struct Expected {
    std::string command;
    std::uint16_t statusWord;
    Kind kind;
};

struct OperationCase {
    const char *name;
    const char *model;
    Call call;
    std::vector<Step> script;
    std::string result; // when nothing is raised
    std::optional<Expected> raised;
};

qv::Buffer nothing()
{
    return qv::Buffer();
}

using namespace card::iso7816;

Call selectCall(SelectType type, SelectInfo info, const std::string &fid)
{
    return [=](const AbstractHalcyte3xCard &c, IChannel &ch) {
        return c.select(ch, type, OCCURRENCE_FIRST, info, hex(fid));
    };
}

Call createCall(std::uint32_t fileType)
{
    return [=](const AbstractHalcyte3xCard &c, IChannel &ch) {
        const FileDescriptorDO descriptor(0x00, fileType, fileType == 0x38 ? 0 : 1);
        const FileIdDO fid(hex("4000"));
        FileControlParameterDO fcp;
        fcp.add(&fid);
        fcp.add(&descriptor);
        c.createFile(ch, fcp);
        return nothing();
    };
}

Call executeCall(const std::vector<std::string> &commands)
{
    return [=](const AbstractHalcyte3xCard &c, IChannel &ch) {
        std::vector<card::Apdu> list;
        for (const std::string &command : commands)
            list.emplace_back(hex(command));
        c.executeApduList(ch, list);
        return nothing();
    };
}

const std::string bytes255(std::string(510, 'A'));

std::vector<OperationCase> operationCases()
{
    const Call deleteMF = [](const AbstractHalcyte3xCard &c, IChannel &ch) {
        c.deleteMF(ch);
        return nothing();
    };
    return {
        {"select type 0 found as a child DF",
         "Halcyte33",
         selectCall(SELECT_BY_FILE_ID, INFO_NONE, "4000"),
         {{"00A4020C024000", "6A82"}, {"00A4000C024000", "6A82"}, {"00A4010C024000", "9000"}},
         "",
         {}},
        {"select type 0 found as an EF of the current DF",
         "Halcyte30",
         selectCall(SELECT_BY_FILE_ID, INFO_FCP, "0E01"),
         {{"00A40204020E0100", "620382010A9000"}},
         "620382010A",
         {}},
        {"select type 0 found nowhere",
         "Halcyte31",
         selectCall(SELECT_BY_FILE_ID, INFO_NONE, "4000"),
         {{"00A4020C024000", "6A82"}, {"00A4000C024000", "6A82"}, {"00A4010C024000", "6A86"}},
         "",
         Expected{"Select", 0x6A86, Kind::card}},
        {"select by DF name: one attempt",
         "Halcyte32",
         selectCall(SELECT_BY_DF_NAME, INFO_NONE, "A000000001"),
         {{"00A4040C05A000000001", "6A82"}},
         "",
         Expected{"Select", 0x6A82, Kind::card}},
        {"readBinary to the end, which is 6B00",
         "Halcyte33",
         [](const AbstractHalcyte3xCard &c, IChannel &ch) { return c.readBinary(ch, 0, 0, 0); },
         {{"00B00000FF", bytes255 + "9000"}, {"00B000FFFF", "6B00"}},
         bytes255,
         {}},
        {"readBinary to the end on 6A86 fails",
         "Halcyte30",
         [](const AbstractHalcyte3xCard &c, IChannel &ch) { return c.readBinary(ch, 0, 0, 0); },
         {{"00B00000FF", bytes255 + "9000"}, {"00B000FFFF", "6A86"}},
         "",
         Expected{"ReadBinary", 0x6A86, Kind::card}},
        {"readBinary of 300 bytes in passes of 255",
         "Halcyte31",
         [](const AbstractHalcyte3xCard &c, IChannel &ch) { return c.readBinary(ch, 0, 300, 0); },
         {{"00B00000FF", bytes255 + "9000"}, {"00B000FF2D", "0102" + std::string(86, '0') + "9000"}},
         bytes255 + "0102" + std::string(86, '0'),
         {}},
        {"createFile of a DF", "Halcyte33", createCall(0x38), {{"00E0380009620783024000820138", "9000"}}, "", {}},
        {"createFile of an EF",
         "Halcyte30",
         createCall(0x01),
         {{"00E0000009620783024000820101", "6A89"}},
         "",
         Expected{"CreateFile", 0x6A89, Kind::card}},
        {"deleteFile of an EF",
         "Halcyte32",
         [](const AbstractHalcyte3xCard &c, IChannel &ch) {
             c.deleteFile(ch, hex("0E01"));
             return nothing();
         },
         {{"00E40200020E01", "6A82"}},
         "",
         Expected{"DeleteFile", 0x6A82, Kind::card}},
        {"getChallenge",
         "Halcyte31",
         [](const AbstractHalcyte3xCard &c, IChannel &ch) { return c.getChallenge(ch); },
         {{"0084000008", "11223344556677889000"}},
         "1122334455667788",
         {}},
        {"getChallenge refused",
         "Halcyte31",
         [](const AbstractHalcyte3xCard &c, IChannel &ch) { return c.getChallenge(ch); },
         {{"0084000008", "6D00"}},
         "",
         Expected{"GetChallenge", 0x6D00, Kind::card}},
        {"internalAuthenticate",
         "Halcyte33",
         [](const AbstractHalcyte3xCard &c, IChannel &ch) { return c.internalAuthenticate(ch, hex("0102")); },
         {{"0088000002010200", "A1A29000"}},
         "A1A2",
         {}},
        {"internalAuthenticate without the PIN",
         "Halcyte33",
         [](const AbstractHalcyte3xCard &c, IChannel &ch) { return c.internalAuthenticate(ch, hex("0102")); },
         {{"0088000002010200", "6982"}},
         "",
         Expected{"InternalAuthenticate", 0x6982, Kind::accessViolation}},
        {"generateAsymKeyPair",
         "Halcyte32",
         [](const AbstractHalcyte3xCard &c, IChannel &ch) { return c.generateAsymKeyPair(ch); },
         {{"00460000", "9000"}},
         "",
         {}},
        {"generateAsymKeyPair refused",
         "Halcyte32",
         [](const AbstractHalcyte3xCard &c, IChannel &ch) { return c.generateAsymKeyPair(ch); },
         {{"00460000", "6A80"}},
         "",
         Expected{"GenerateAsymmetricKeyPair", 0x6A80, Kind::card}},
        {"appendRecord",
         "Halcyte30",
         [](const AbstractHalcyte3xCard &c, IChannel &ch) {
             c.appendRecord(ch, hex("0102"));
             return nothing();
         },
         {{"00E20000020102", "6A84"}},
         "",
         Expected{"AppendRecord", 0x6A84, Kind::card}},
        {"executeApduList stops at the first refusal",
         "Halcyte33",
         executeCall({"00A4000C023F00", "00E40200020E01", "00E40200020E02"}),
         {{"00A4000C023F00", "9000"}, {"00E40200020E01", "6A82"}},
         "",
         Expected{"execute command", 0x6A82, Kind::card}},
        {"executeApduList sends the commands unchanged",
         "Halcyte30",
         executeCall({"80CA9F7F00", "00A4000C023F00"}),
         {{"80CA9F7F00", "01029000"}, {"00A4000C023F00", "9000"}},
         "",
         {}},
        {"executeApduList of an empty list", "Halcyte30", executeCall({}), {}, "", {}},
        {"deleteMF of 3.0 fails",
         "Halcyte30",
         deleteMF,
         {{"00E40000", "6982"}},
         "",
         Expected{"DeleteFile", 0x6982, Kind::card}},
        {"deleteMF of 3.1 fails",
         "Halcyte31",
         deleteMF,
         {{"00E40000", "6A82"}},
         "",
         Expected{"DeleteFile", 0x6A82, Kind::card}},
        {"deleteMF of 3.2 ignores a refusal", "Halcyte32", deleteMF, {{"00E40000", "6982"}}, "", {}},
        {"deleteMF of 3.3 ignores a lost card", "Halcyte33", deleteMF, {{"00E40000", ""}}, "", {}},
        {"deleteMF of 3.3", "Halcyte33", deleteMF, {{"00E40000", "9000"}}, "", {}},
    };
}

TEST(HalcyteCards, Operations)
{
    card::testing::ReleaseLog releases;
    for (const OperationCase &c : operationCases()) {
        SCOPED_TRACE(c.name);
        const auto card = quietCard(c.model);
        ScriptedChannel channel;
        play(channel, c.script);
        // The operations must switch the channel to the card.
        channel.setMode(1);
        qv::Buffer result;
        const auto raised = raisedBy([&] { result = c.call(*card, channel); });
        EXPECT_EQ(channel.getMode(), 0);
        EXPECT_TRUE(channel.finished());
        EXPECT_EQ(channel.sent().size(), c.script.size());
        EXPECT_TRUE(channel.transientBytesWiped());
        if (c.raised) {
            ASSERT_TRUE(raised);
            EXPECT_EQ(raised->command, c.raised->command);
            EXPECT_EQ(raised->statusWord, c.raised->statusWord);
            EXPECT_EQ(raised->kind, c.raised->kind);
        } else {
            EXPECT_FALSE(raised) << raised->command;
            EXPECT_EQ(result.toHex(), c.result);
        }
    }
}

TEST(HalcyteCards, DeleteMFOfTheOlderCardsPassesATransportFailure)
{
    for (const char *name : {"Halcyte30", "Halcyte31"}) {
        SCOPED_TRACE(name);
        const auto card = quietCard(name);
        ScriptedChannel channel;
        channel.expectFailure("00E40000");
        EXPECT_THROW(card->deleteMF(channel), card::ChannelException);
    }
}

} // namespace
