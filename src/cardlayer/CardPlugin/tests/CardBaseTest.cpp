#include <functional>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ChannelTestSupport.h"
#include "ScriptedChannel.h"
#include "card/CardException.h"
#include "card/iso7816/AbstractIso7816Card.h"
#include "card/javacard/gp/AbstractGlobalPlatformCard.h"

namespace
{

using namespace card::iso7816;
using card::IChannel;
using card::javacard::gp::AbstractGlobalPlatformCard;
using card::testing::RecordingEngine;
using card::testing::ReleaseLog;
using card::testing::run;
using card::testing::ScriptedChannel;
using card::testing::TestCardChannel;

qv::Buffer hex(const std::string &text)
{
    return qv::Buffer::fromHex(text);
}

const qv::Buffer testAtr = hex("3B8F8001804F0CA000000306030001000000006A");

class IsoCard final : public AbstractIso7816Card
{
public:
    IsoCard() : AbstractIso7816Card(testAtr, 255, 255) {}
};

class GpCard final : public AbstractGlobalPlatformCard
{
public:
    GpCard() : AbstractGlobalPlatformCard(testAtr) {}
};

// A channel left in control mode: a command that arrives while the mode is
// not 0 went past setMode(0) and is refused.
class ControlModeChannel final : public IChannel
{
public:
    explicit ControlModeChannel(ScriptedChannel &channel) : scripted(channel) {}

    IChannel &setMode(int value) override
    {
        mode = value;
        return *this;
    }
    card::Response operator<<(const card::Apdu &apdu) const override
    {
        if (mode != 0)
            throw card::testing::ScriptMismatch("command sent in mode " + std::to_string(mode));
        return scripted << apdu;
    }
    std::uint16_t getMaxResponseLength(std::uint16_t wanted) const override { return wanted; }
    std::uint16_t getMaxCommandLength(std::uint16_t wanted) const override { return wanted; }
    std::string getProtocol() const override { return "T=1"; }
    std::uint8_t getLogicalChannel() const override { return 0; }
    int getMode() const override { return mode; }
    const std::string getProperty(const std::string &) const override { return {}; }
    const std::map<std::string, std::string> &getProperties() const override { return scripted.getProperties(); }

private:
    ScriptedChannel &scripted;
    int mode = 1;
};

struct Row {
    const char *name;
    std::function<qv::Buffer(IChannel &)> call;
    std::vector<std::pair<std::string, std::string>> script;
    std::string result;
};

template <class F> std::function<qv::Buffer(IChannel &)> none(F f)
{
    return [f](IChannel &c) {
        f(c);
        return qv::Buffer();
    };
}

void runRows(const std::vector<Row> &rows)
{
    ReleaseLog log;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        ScriptedChannel scripted;
        for (const auto &step : row.script)
            scripted.expect(step.first, step.second);
        ControlModeChannel channel(scripted);
        qv::Buffer result;
        ASSERT_NO_THROW(result = row.call(channel));
        EXPECT_EQ(result.toHex(), row.result);
        EXPECT_EQ(channel.getMode(), 0);
        EXPECT_TRUE(scripted.finished());
    }
}

qv::Buffer oneByte(std::uint8_t value)
{
    return qv::Buffer(&value, 1);
}

const KeyReference global3{true, 3};
const KeyReference local3{false, 3};

TEST(AbstractIso7816Card, EveryCommandThroughItsCommandClassInCardMode)
{
    const IsoCard card;
    const std::vector<Row> rows{
        {"select",
         [&](IChannel &c) { return card.select(c, SELECT_BY_DF_NAME, OCCURRENCE_FIRST, INFO_FCI, hex("A000000003")); },
         {{"00A4040005A00000000300", "6F009000"}},
         "6F00"},
        {"delete file",
         none([&](IChannel &c) { card.deleteFile(c, SELECT_BY_FILE_ID, OCCURRENCE_FIRST, hex("2F01")); }),
         {{"00E40000022F01", "9000"}},
         ""},
        {"create file",
         none([&](IChannel &c) { card.createFile(c, 0x01, 0x00, hex("620A")); }),
         {{"00E0010002620A", "9000"}},
         ""},
        {"read binary of the whole file in pieces of the response limit, 6A86 ends",
         [&](IChannel &c) { return card.readBinary(c, 0, 0, 0); },
         {{"00B00000FF", run(255) + "9000"}, {"00B000FFFF", "6A86"}},
         run(255)},
        {"read binary of a length",
         [&](IChannel &c) { return card.readBinary(c, 0x10, 300, 0); },
         {{"00B00010FF", run(255) + "9000"}, {"00B0010F2D", run(45, 255) + "9000"}},
         run(300)},
        {"update binary in pieces of the command limit",
         none([&](IChannel &c) { card.updateBinary(c, hex(run(300)), 0x10, 0); }),
         {{"00D60010FF" + run(255), "9000"}, {"00D6010F2D" + run(45, 255), "9000"}},
         ""},
        {"append record",
         none([&](IChannel &c) { card.appendRecord(c, hex("0102"), 2); }),
         {{"00E20010020102", "9000"}},
         ""},
        {"read record",
         [&](IChannel &c) { return card.readRecord(c, 0x102, RECORD_NUMBER, 0x20, 3); },
         {{"00B2021C20", "AABB9000"}},
         "AABB"},
        {"update record",
         none([&](IChannel &c) { card.updateRecord(c, 5, RECORD_NUMBER, hex("0102"), 0); }),
         {{"00DC0504020102", "9000"}},
         ""},
        {"get challenge",
         [&](IChannel &c) { return card.getChallenge(c, 8); },
         {{"0084000008", run(8) + "9000"}},
         run(8)},
        {"encipher",
         [&](IChannel &c) { return card.encipher(c, hex("0102")); },
         {{"002A868002010200", "000A0B9000"}},
         "000A0B"},
        {"decipher in pieces of the command limit",
         [&](IChannel &c) { return card.decipher(c, hex(run(256))); },
         {{"102A8086FF" + run(255), "9000"}, {"002A808601FF00", "01029000"}},
         "0102"},
        {"internal authenticate",
         [&](IChannel &c) { return card.internalAuthenticate(c, 0x01, hex("0102"), nullptr); },
         {{"0088010002010200", "CAFE9000"}},
         "CAFE"},
        {"external authenticate",
         none([&](IChannel &c) { card.externalAuthenticate(c, 0x00, hex("0102"), &local3); }),
         {{"00820083020102", "9000"}},
         ""},
        {"mutual authenticate",
         [&](IChannel &c) { return card.mutualAuthenticate(c, 0x00, hex("0102"), &global3); },
         {{"0082000302010200", "BEEF9000"}},
         "BEEF"},
        {"general authenticate",
         [&](IChannel &c) { return card.generalAuthenticate(c, 0x00, hex("7C00"), &global3); },
         {{"00860003027C00", "9000"}},
         ""},
        {"generate key pair with Le",
         [&](IChannel &c) { return card.generateAsymmetricKeyPair(c, 0x00, 0x81, qv::Buffer(), true); },
         {{"0046008100", "7F499000"}},
         "7F49"},
        {"generate key pair without Le",
         [&](IChannel &c) { return card.generateAsymmetricKeyPair(c, 0x00, 0x81, hex("AC00"), false); },
         {{"0046008102AC00", "9000"}},
         ""},
        {"verify",
         none([&](IChannel &c) { card.verify(c, local3, hex("31323334")); }),
         {{"002000830431323334", "9000"}},
         ""},
        {"change reference data: new before current",
         none([&](IChannel &c) { card.changeReferenceData(c, global3, hex("3536"), hex("3132")); }),
         {{"002400030431323536", "9000"}},
         ""},
        {"manage security environment",
         none([&](IChannel &c) {
             card.manageSecurityEnvironment(c, MSE_SET, MSE_CONFIDENTIALITY, MSE_FOR_COMPUTATION, MSE_SM_NONE,
                                            hex("800101"));
         }),
         {{"002241B803800101", "9000"}},
         ""},
        {"manage channel open",
         [&](IChannel &c) { return oneByte(card.manageChannel(c, false, 0)); },
         {{"0070000001", "029000"}},
         "02"},
        {"manage channel close",
         [&](IChannel &c) { return oneByte(card.manageChannel(c, true, 2)); },
         {{"00708002", "9000"}},
         "02"},
    };
    runRows(rows);
}

TEST(AbstractIso7816Card, RefusesWhatItDoesNotOffer)
{
    const IsoCard card;
    ScriptedChannel channel;
    const struct {
        std::function<void()> call;
        const char *text;
    } cases[] = {
        {[&] { card.hash(channel, 0x01, hex("01")); }, "hash not supported"},
        {[&] { card.verifySignature(channel, global3, hex("01")); }, "verifySignature not supported"},
        {[&] { card.sign(channel, 0x01, hex("01"), nullptr); }, "sign not supported"},
    };
    for (const auto &c : cases) {
        try {
            c.call();
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const card::OperationNotSupportedException &e) {
            const auto *text = boost::get_error_info<card::tag_error_text>(e);
            ASSERT_NE(text, nullptr);
            EXPECT_STREQ(*text, c.text);
        }
    }
    EXPECT_TRUE(channel.sent().empty());
}

TEST(AbstractGlobalPlatformCard, EveryCommandThroughItsCommandClassInCardMode)
{
    const GpCard card;
    const std::vector<Row> rows{
        {"select",
         [&](IChannel &c) { return card.select(c, SELECT_BY_DF_NAME, OCCURRENCE_FIRST, INFO_FCI, hex("A000000003")); },
         {{"00A4040005A00000000300", "6F009000"}},
         "6F00"},
        {"delete with related objects",
         [&](IChannel &c) { return card.deleteObject(c, hex("4F05A000000003"), true); },
         {{"80E40080074F05A00000000300", "009000"}},
         "00"},
        {"delete alone",
         [&](IChannel &c) { return card.deleteObject(c, hex("4F05A000000003"), false); },
         {{"80E40000074F05A00000000300", "9000"}},
         ""},
        {"get data CPLC",
         [&](IChannel &c) { return card.getData(c, 0x9F7F); },
         {{"80CA9F7F00", "9F7F2A" + run(42) + "9000"}},
         "9F7F2A" + run(42)},
        {"external authenticate",
         none([&](IChannel &c) { card.externalAuthenticate(c, card::javacard::gp::C_MAC, hex(run(16))); }),
         {{"8082010010" + run(16), "9000"}},
         ""},
        {"manage channel open",
         [&](IChannel &c) { return oneByte(card.manageChannel(c, false, 0)); },
         {{"0070000001", "019000"}},
         "01"},
        {"manage channel close",
         [&](IChannel &c) { return oneByte(card.manageChannel(c, true, 1)); },
         {{"00708001", "9000"}},
         "01"},
        {"initialize update",
         [&](IChannel &c) { return card.initializeUpdate(c, 0x20, 0x01, hex(run(8))); },
         {{"8050200108" + run(8) + "00", run(28) + "9000"}},
         run(28)},
        {"install",
         [&](IChannel &c) { return card.install(c, 0x02, hex("010203")); },
         {{"80E602000301020300", "009000"}},
         "00"},
        {"load over a plain channel in blocks of 255",
         [&](IChannel &c) { return card.load(c, hex(run(300))); },
         {{"80E80000FF" + run(255) + "00", "9000"}, {"80E880012D" + run(45, 255) + "00", "9000"}},
         ""},
        {"card manager answers its AID",
         none([&](IChannel &c) { card.selectCardManager(c); }),
         {{"00A4040007A000000003000000", "6F109000"}},
         ""},
        {"card manager answers only the empty SELECT by name",
         none([&](IChannel &c) { card.selectCardManager(c); }),
         {{"00A4040007A000000003000000", "6A82"}, {"00A4040000", "6F109000"}},
         ""},
    };
    runRows(rows);
}

TEST(AbstractGlobalPlatformCard, SecondCardManagerSelectFailurePasses)
{
    const GpCard card;
    ScriptedChannel channel;
    channel.expect("00A4040007A000000003000000", "6A82").expect("00A4040000", "6A82");
    EXPECT_THROW(card.selectCardManager(channel), card::CardException);

    ScriptedChannel broken;
    broken.expectFailure("00A4040007A000000003000000");
    EXPECT_THROW(card.selectCardManager(broken), card::ChannelException);
    EXPECT_EQ(broken.sent().size(), 1u);
}

TEST(AbstractGlobalPlatformCard, LoadLeavesRoomForTheEngineOverhead)
{
    const GpCard card;
    auto scripted = boost::make_shared<ScriptedChannel>();
    // 300 bytes in blocks of 247: the engine sets CLA bit 2 and adds 8 bytes.
    const std::string mac = "4D4D4D4D4D4D4D4D";
    scripted->expect("84E80000FF" + run(247) + mac, "9000").expect("84E880013D" + run(53, 247) + mac, "9000");
    TestCardChannel channel(0, scripted);
    channel.startSM(boost::make_shared<RecordingEngine>());
    card.load(channel, hex(run(300)));
    EXPECT_TRUE(scripted->finished());
}

TEST(AbstractCard, DescriptionDefaultsAndAtrWipedOnDestruction)
{
    ReleaseLog log;
    const void *block = nullptr;
    std::size_t position = 0;
    {
        const GpCard card;
        EXPECT_EQ(card.atr, testAtr);
        EXPECT_EQ(card.name, "unknown");
        EXPECT_FALSE(card.cardFlag1);
        EXPECT_EQ(card.lifeCycle, "unknown");
        EXPECT_EQ(card.manufacturer, "unknown");
        EXPECT_EQ(card.chipFabricator, "");
        EXPECT_EQ(card.serialNumber, "unknown");
        EXPECT_EQ(card.chipBatchId, "");
        EXPECT_TRUE(card.algorithms.empty());
        EXPECT_EQ(card.protocol, "unknown");
        EXPECT_FALSE(card.cardFlag2);
        EXPECT_EQ(card.operatingSystem, "unknown");
        EXPECT_EQ(card.minPinLength, 0);
        EXPECT_EQ(card.maxPinLength, 0);
        EXPECT_EQ(card.maxCommandDataLength, 255);
        EXPECT_EQ(card.maxResponseDataLength, 255);
        block = card.atr.data();
        position = ReleaseLog::position();
    }
    EXPECT_TRUE(ReleaseLog::wipedSince(block, position));
}

} // namespace
