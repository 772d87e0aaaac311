#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>
#include <gtest/gtest.h>

#include "ChannelTestSupport.h"
#include "ScriptedChannel.h"
#include "card/CardException.h"
#include "card/T0T1Channel.h"

namespace
{

using card::Apdu;
using card::Response;
using card::T0T1Channel;
using card::testing::RecordingEngine;
using card::testing::ReleaseLog;
using card::testing::run;
using card::testing::ScriptedChannel;
using card::testing::TestCardChannel;

Apdu apdu(const std::string &text)
{
    return Apdu(qv::Buffer::fromHex(text));
}

struct Exchange {
    std::string command;
    std::string response;
};

struct T0Case {
    const char *name;
    std::string command;
    std::vector<Exchange> script;
    std::string result;
};

const std::vector<T0Case> &t0Cases()
{
    static const std::vector<T0Case> cases{
        {"plain answer", "00B0000000", {{"00B0000000", "01029000"}}, "01029000"},
        {"error passes", "00B0000000", {{"00B0000000", "6A82"}}, "6A82"},
        {"6Cxx appends Le to a case 1 command",
         "00CA9F7F",
         {{"00CA9F7F", "6C10"}, {"00CA9F7F10", run(16) + "9000"}},
         run(16) + "9000"},
        {"6Cxx replaces Le of a case 2 command",
         "00B0000000",
         {{"00B0000000", "6C10"}, {"00B0000010", run(16) + "9000"}},
         run(16) + "9000"},
        {"second 6Cxx is returned", "00B0000000", {{"00B0000000", "6C05"}, {"00B0000005", "6C06"}}, "6C06"},
        {"61xx fetched with GET RESPONSE",
         "00B0000000",
         {{"00B0000000", "6102"}, {"00C0000002", "AABB9000"}},
         "AABB9000"},
        {"data of every part joined",
         "80CA9F7F00",
         {{"80CA9F7F00", "01026103"}, {"00C0000003", "0304056101"}, {"00C0000001", "069000"}},
         "010203040506"
         "9000"},
        {"9Fxx fetched like 61xx",
         "00B0000000",
         {{"00B0000000", "9F08"}, {"00C0000008", run(8) + "9000"}},
         run(8) + "9000"},
        {"GET RESPONSE keeps only the channel bits of CLA",
         "86B0000000",
         {{"86B0000000", "6101"}, {"02C0000001", "FF9000"}},
         "FF9000"},
        {"last status word of the chain is returned",
         "00B0000000",
         {{"00B0000000", "6101"}, {"00C0000001", "FF6282"}},
         "FF6282"},
        {"SELECT answered 61xx is returned unchanged",
         "00A4040007A000000003000000",
         {{"00A4040007A000000003000000", "6115"}},
         "6115"},
        {"6Cxx then 61xx",
         "00B0000000",
         {{"00B0000000", "6C05"}, {"00B0000005", "6105"}, {"00C0000005", run(5) + "9000"}},
         run(5) + "9000"},
    };
    return cases;
}

// The same rules over a channel held by reference and by shared pointer.
TEST(T0T1Channel, TransportRules)
{
    ReleaseLog log;
    for (const bool shared : {false, true}) {
        for (const T0Case &c : t0Cases()) {
            SCOPED_TRACE(std::string(c.name) + (shared ? " (shared)" : " (reference)"));
            auto scripted = boost::make_shared<ScriptedChannel>();
            for (const Exchange &e : c.script)
                scripted->expect(e.command, e.response);
            {
                const T0T1Channel channel = shared ? T0T1Channel(scripted) : T0T1Channel(*scripted);
                const Response answer = channel << apdu(c.command);
                qv::Buffer bytes = answer.getData();
                bytes.append(answer.getSW1());
                bytes.append(answer.getSW2());
                EXPECT_EQ(bytes.toHex(), c.result);
            }
            EXPECT_TRUE(scripted->finished());
            EXPECT_TRUE(scripted->transientBytesWiped());
        }
    }
}

TEST(T0T1Channel, SharedChannelIsKeptAlive)
{
    auto scripted = boost::make_shared<ScriptedChannel>();
    scripted->expect("00B0000000", "9000");
    const T0T1Channel channel(scripted);
    const boost::weak_ptr<ScriptedChannel> watch = scripted;
    scripted.reset();
    EXPECT_FALSE(watch.expired());
    EXPECT_EQ((channel << apdu("00B0000000")).getSW(), 0x9000);
}

TEST(T0T1Channel, ForwardsTheChannelOperations)
{
    ScriptedChannel scripted;
    T0T1Channel channel(scripted);
    EXPECT_EQ(&channel.setMode(1), &channel);
    EXPECT_EQ(scripted.getMode(), 1);
    EXPECT_EQ(channel.getMode(), 1);
    EXPECT_EQ(channel.getProtocol(), "T=1");
    EXPECT_EQ(channel.getLogicalChannel(), 0);
    EXPECT_EQ(channel.getMaxCommandLength(255), 255);
    EXPECT_EQ(channel.getMaxResponseLength(300), 300);
    EXPECT_EQ(&channel.getProperties(), &scripted.getProperties());
    EXPECT_EQ(&channel.getInner(), &scripted);
}

TEST(T0T1Channel, EndlessChainEndsAfterTheLastAllowedGetResponse)
{
    ScriptedChannel scripted;
    scripted.expect("00B0000000", "6101");
    for (unsigned i = 0; i < T0T1Channel::maxGetResponses; ++i)
        scripted.expect("00C0000001", "AA6101");
    const T0T1Channel channel(scripted);
    try {
        channel << apdu("00B0000000");
        FAIL() << "no exception";
    } catch (const card::CardException &e) {
        ASSERT_NE(boost::get_error_info<card::tag_command>(e), nullptr);
        EXPECT_STREQ(*boost::get_error_info<card::tag_command>(e), "GetResponse");
        ASSERT_NE(boost::get_error_info<card::tag_status_code>(e), nullptr);
        EXPECT_EQ(*boost::get_error_info<card::tag_status_code>(e), 0x6101);
    }
    EXPECT_TRUE(scripted.finished());
    EXPECT_EQ(scripted.sent().size(), 1u + T0T1Channel::maxGetResponses);
}

TEST(T0T1Channel, ChainEndsOnceTheCollectedDataPassTheLimit)
{
    ReleaseLog log;
    ScriptedChannel scripted;
    const std::string part = run(255);
    // 257 parts of 255 bytes fit into 65,536 bytes; the 258th does not.
    scripted.expect("00B0000000", part + "61FF");
    for (int i = 0; i < 256; ++i)
        scripted.expect("00C00000FF", part + "61FF");
    scripted.expect("00C00000FF", part + "61FF");
    const T0T1Channel channel(scripted);
    EXPECT_THROW(channel << apdu("00B0000000"), card::CardException);
    EXPECT_TRUE(scripted.finished());
    EXPECT_EQ(scripted.sent().size(), 258u);
    EXPECT_TRUE(scripted.transientBytesWiped());
}

TEST(T0T1Channel, TransportFailureDuringChainPassesUnchangedAndWipes)
{
    ReleaseLog log;
    ScriptedChannel scripted;
    scripted.expect("00B0000000", "01026102").expectFailure("00C0000002");
    const T0T1Channel channel(scripted);
    EXPECT_THROW(channel << apdu("00B0000000"), card::ChannelException);
    EXPECT_TRUE(scripted.transientBytesWiped());

    ScriptedChannel repeat;
    repeat.expect("00B0000000", "6C10").expectFailure("00B0000010");
    const T0T1Channel other(repeat);
    EXPECT_THROW(other << apdu("00B0000000"), card::ChannelException);
    EXPECT_TRUE(repeat.transientBytesWiped());
}

struct CardChannelCase {
    const char *name;
    std::uint8_t number;
    bool engine;
    std::string command;
    std::vector<Exchange> script;
    std::string result;
    std::vector<std::string> notes;
};

TEST(AbstractCardChannel, NumberThenWrapThenTransportThenUnwrap)
{
    const std::string mac = "4D4D4D4D4D4D4D4D";
    const std::vector<CardChannelCase> cases{
        {"basic channel, no engine", 0, false, "00B0000000", {{"00B0000000", "01029000"}}, "01029000", {}},
        {"channel 1 numbered", 1, false, "00B0000000", {{"01B0000000", "9000"}}, "9000", {}},
        {"channel 3 keeps the other CLA bits", 3, false, "80CA9F7F00", {{"83CA9F7F00", "9000"}}, "9000", {}},
        {"GET RESPONSE on the numbered channel",
         2,
         false,
         "00B0000000",
         {{"02B0000000", "6101"}, {"02C0000001", "FF9000"}},
         "FF9000",
         {}},
        {"engine sees the numbered command",
         1,
         true,
         "00CA9F7F00",
         {{"05CA9F7F08" + mac, "AABBCC9000"}},
         "BBCC9000",
         {"wrap 01CA9F7F00", "unwrap AABBCC 36864"}},
        {"engine unwraps the collected answer",
         0,
         true,
         "0020000102AABB",
         {{"042000010A"
           "AABB" +
               mac,
           "AA6102"},
          {"00C0000002", "BBCC9000"}},
         "BBCC9000",
         {"wrap 0020000102AABB", "unwrap AABBCC 36864"}},
    };
    ReleaseLog log;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto scripted = boost::make_shared<ScriptedChannel>();
        for (const Exchange &e : c.script)
            scripted->expect(e.command, e.response);
        const auto engine = boost::make_shared<RecordingEngine>();
        {
            TestCardChannel channel(c.number, scripted);
            if (c.engine)
                channel.startSM(engine);
            const Response answer = channel << apdu(c.command);
            qv::Buffer bytes = answer.getData();
            bytes.append(answer.getSW1());
            bytes.append(answer.getSW2());
            EXPECT_EQ(bytes.toHex(), c.result);
            EXPECT_EQ(channel.getLogicalChannel(), c.number);
        }
        std::vector<std::string> expected;
        if (c.engine)
            expected.push_back("init");
        expected.insert(expected.end(), c.notes.begin(), c.notes.end());
        EXPECT_EQ(engine->notes, expected);
        EXPECT_TRUE(scripted->finished());
        EXPECT_TRUE(scripted->transientBytesWiped());
    }
}

TEST(AbstractCardChannel, ControlModePassesTheCommandUnchanged)
{
    auto scripted = boost::make_shared<ScriptedChannel>();
    scripted->expect("00B0000000", "9000");
    const auto engine = boost::make_shared<RecordingEngine>();
    TestCardChannel channel(1, scripted);
    channel.startSM(engine);
    EXPECT_EQ(&channel.setMode(1), &channel);
    EXPECT_EQ(scripted->getMode(), 1);
    EXPECT_EQ(channel.getMode(), 1);
    EXPECT_EQ((channel << apdu("00B0000000")).getSW(), 0x9000);
    EXPECT_EQ(engine->notes, std::vector<std::string>{"init"});
    EXPECT_TRUE(scripted->finished());
}

TEST(AbstractCardChannel, HandshakeRunsThroughTheInstalledEngine)
{
    auto scripted = boost::make_shared<ScriptedChannel>();
    scripted->expect("8450000010" + run(8) + "4D4D4D4D4D4D4D4D", "00" + run(28) + "9000");
    const auto engine = boost::make_shared<RecordingEngine>("8050000008" + run(8));
    TestCardChannel channel(0, scripted);
    channel.startSM(engine);
    const std::vector<std::string> expected{"init", "wrap 8050000008" + run(8), "unwrap 00" + run(28) + " 36864"};
    EXPECT_EQ(engine->notes, expected);
    EXPECT_TRUE(scripted->finished());
}

TEST(AbstractCardChannel, FailedHandshakeKeepsTheEngine)
{
    auto scripted = boost::make_shared<ScriptedChannel>();
    TestCardChannel channel(0, scripted);
    EXPECT_THROW(channel.startSM(boost::make_shared<RecordingEngine>("", true)), std::runtime_error);
    EXPECT_EQ(channel.getMaxCommandLength(255), 247);
}

TEST(AbstractCardChannel, LengthsLessTheEngineOverhead)
{
    auto scripted = boost::make_shared<ScriptedChannel>();
    TestCardChannel channel(0, scripted);
    EXPECT_EQ(channel.getMaxCommandLength(255), 255);
    EXPECT_EQ(channel.getMaxResponseLength(255), 255);
    channel.startSM(boost::make_shared<RecordingEngine>());
    EXPECT_EQ(channel.getMaxCommandLength(255), 247);
    EXPECT_EQ(channel.getMaxResponseLength(255), 251);
    // Fewer wanted than the overhead: nothing fits, rather than a length
    // that wrapped round.
    EXPECT_EQ(channel.getMaxCommandLength(5), 0);
    EXPECT_EQ(channel.getMaxResponseLength(0), 0);
    channel.stopSM();
    EXPECT_EQ(channel.getMaxCommandLength(255), 255);
}

TEST(AbstractCardChannel, StopSMSendsPlainAgain)
{
    auto scripted = boost::make_shared<ScriptedChannel>();
    scripted->expect("00B0000000", "9000");
    const auto engine = boost::make_shared<RecordingEngine>();
    TestCardChannel channel(0, scripted);
    channel.startSM(engine);
    channel.stopSM();
    EXPECT_EQ((channel << apdu("00B0000000")).getSW(), 0x9000);
    EXPECT_EQ(engine.use_count(), 1);
}

TEST(AbstractCardChannel, ForwardsTheReaderOperationsAndSendsNothingWhenMade)
{
    auto scripted = boost::make_shared<ScriptedChannel>();
    const boost::weak_ptr<ScriptedChannel> watch = scripted;
    {
        TestCardChannel channel(2, scripted);
        scripted.reset();
        EXPECT_FALSE(watch.expired());
        EXPECT_EQ(channel.getProtocol(), "T=1");
        EXPECT_EQ(channel.getProperty("friendly.name"), "");
        EXPECT_TRUE(channel.getProperties().empty());
        EXPECT_EQ(channel.getLogicalChannel(), 2);
        EXPECT_TRUE(watch.lock()->sent().empty());
    }
    EXPECT_TRUE(watch.expired());
}

TEST(AbstractCardChannel, TransportFailurePassesAndDestructionIsQuiet)
{
    ReleaseLog log;
    auto scripted = boost::make_shared<ScriptedChannel>();
    scripted->expect("01B0000000", "AA6101").expectFailure("01C0000001");
    {
        auto channel = boost::make_shared<TestCardChannel>(1, scripted);
        channel->startSM(boost::make_shared<RecordingEngine>());
        channel->stopSM();
        EXPECT_THROW(*channel << apdu("00B0000000"), card::ChannelException);
        EXPECT_NO_THROW(channel.reset());
    }
    EXPECT_TRUE(scripted->transientBytesWiped());
}

// A command class with another length encoding, as a card family may add:
// CLA INS P1 P2 00 Lc(2) data Le(2), always case 4. A plain Apdu holding
// these bytes fits no ISO case and has neither data nor Le.
class LongForm final : public Apdu
{
public:
    LongForm(const std::string &header, const std::string &data, std::uint16_t le) : Apdu(qv::Buffer::fromHex(header))
    {
        const qv::Buffer bytes = qv::Buffer::fromHex(data);
        const std::uint8_t lengths[] = {0x00, static_cast<std::uint8_t>(bytes.size() >> 8),
                                        static_cast<std::uint8_t>(bytes.size())};
        bytes_.append(lengths, sizeof lengths);
        bytes_.append(bytes.data(), bytes.size());
        bytes_.append(static_cast<std::uint8_t>(le >> 8));
        bytes_.append(static_cast<std::uint8_t>(le));
    }
    int getCase() const override { return 3; }
    int getLc() const override { return bytes_.get(5) << 8 | bytes_.get(6); }
    qv::Buffer getData() const override { return bytes_.get(7, static_cast<std::size_t>(getLc())); }
    int getLe() const override { return bytes_.get(bytes_.size() - 2) << 8 | bytes_.get(bytes_.size() - 1); }
    void setLe(std::uint8_t le) override
    {
        unsigned char *const leBytes = bytes_.data() + bytes_.size() - 2;
        leBytes[0] = 0x00;
        leBytes[1] = le;
    }
    std::unique_ptr<Apdu> clone() const override { return std::make_unique<LongForm>(*this); }
};

TEST(T0T1Channel, RepeatedCommandKeepsItsClass)
{
    ScriptedChannel scripted;
    scripted.expect("002A8086000002A1A20000", "6C10").expect("002A8086000002A1A20010", run(16) + "9000");
    const T0T1Channel channel(scripted);
    EXPECT_EQ((channel << LongForm("002A8086", "A1A2", 0)).getData().toHex(), run(16));
    EXPECT_TRUE(scripted.finished());
}

// The channel numbers and wraps a copy of the command's own class, so the
// engine reads data and Le through that class, and without an engine the
// transport repeats it in that class.
TEST(AbstractCardChannel, CommandKeepsItsClassThroughNumberAndWrap)
{
    ReleaseLog log;
    const std::string data = run(200);
    const std::string mac = "4D4D4D4D4D4D4D4D";
    auto scripted = boost::make_shared<ScriptedChannel>();
    scripted->expect("052A8086D0" + data + mac, "AABB9000");
    const auto engine = boost::make_shared<RecordingEngine>();
    {
        TestCardChannel channel(1, scripted);
        channel.startSM(engine);
        EXPECT_EQ((channel << LongForm("002A8086", data, 0)).getData().toHex(), "BB");
        const std::vector<std::string> expected{"init", "wrap 012A80860000C8" + data + "0000", "unwrap AABB 36864"};
        EXPECT_EQ(engine->notes, expected);

        channel.stopSM();
        scripted->expect("012A8086000002A1A20000", "6C04").expect("012A8086000002A1A20004", "010203049000");
        EXPECT_EQ((channel << LongForm("002A8086", "A1A2", 0)).getData().toHex(), "01020304");
    }
    EXPECT_TRUE(scripted->finished());
    EXPECT_TRUE(scripted->transientBytesWiped());
}

} // namespace
