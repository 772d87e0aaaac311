// The APDU channel over a scripted reader connection: what the rig's readers
// cannot show (control flag, short answers, reader errors on demand) and the
// trace in the real log file.
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ScriptedConnection.h"
#include "card/Apdu.h"
#include "card/CardException.h"
#include "iso24727/management/APDUChannel.h"
#include "qv/QVConfiguration.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using channeltest::ScriptedConnection;
using iso24727::management::APDUChannel;

// Drives the APDU channel over a scripted connection that records what is sent and answers from a
// table keyed by the command's unseparated hex. Tests fill in answers or a failure hook, call the
// channel, then look at the recorded exchanges, the channel exception's cause or the log file. The
// log switch and the log file are shared by the whole process, so the fixture resets them around
// each test. Binding this reference sets up the environment, including that log, before the tests
// run.
const qvtest::Environment &g_environment = qvtest::environment();

qv::Buffer hex(const std::string &text)
{
    return qv::Buffer::fromHex(text, " ");
}

card::Apdu apdu(const std::string &text)
{
    return card::Apdu(hex(text));
}

// The placeholder keeps a failure message readable when no cause was attached.
std::string causeOf(const card::ChannelException &e)
{
    const std::string *cause = boost::get_error_info<card::tag_cause>(e);
    return cause ? *cause : std::string("(none)");
}

class ChannelTest : public ::testing::Test
{
protected:
    // Clearing the log matters because several tests count lines or expect no text at all.
    void SetUp() override
    {
        qv::QVConfiguration::setLogStatus(true);
        qvtest::Environment::clearLog();
    }
    // Some tests turn tracing off; restoring it here also covers a test that stopped early.
    void TearDown() override { qv::QVConfiguration::setLogStatus(true); }

    // Must stay above the channel: members are initialised in declaration order, and the channel
    // is built from this pointer.
    boost::shared_ptr<ScriptedConnection> connection = boost::make_shared<ScriptedConnection>();
    APDUChannel channel{connection};
};

TEST_F(ChannelTest, CommandsAndAnswersTravelUnchanged)
{
    connection->answers["00CA9F7F00"] = hex("9F 7F 01 02 90 00");
    card::Response response = channel << apdu("00 CA 9F 7F 00");
    ASSERT_EQ(connection->sent.size(), 1u);
    EXPECT_EQ(connection->sent[0].command, "00 CA 9F 7F 00 ");
    // The size covers the status word, so four data bytes plus 90 00 make six, while getData()
    // leaves the last two out.
    EXPECT_EQ(response.size(), 6u);
    EXPECT_EQ(response.getData().toHex(" ", true), "9F 7F 01 02 ");
    EXPECT_EQ(response.getSW(), 0x9000);
    // Copies share the bytes.
    card::Response copy = response;
    EXPECT_EQ(copy.getData().toHex(), response.getData().toHex());
}

// Any mode is stored and returned as given, but just the value 1 sets the control flag. 2 and -1
// show that the test is for equality, not for being non-zero or positive.
TEST_F(ChannelTest, ModeSetsTheControlFlagOnlyForOne)
{
    EXPECT_EQ(channel.getMode(), 0);
    struct Row {
        int mode;
        bool control;
    };
    for (Row row : {Row{0, false}, Row{1, true}, Row{2, false}, Row{-1, false}, Row{0, false}}) {
        card::IChannel &self = channel.setMode(row.mode);
        // setMode() returns the channel itself, so calls can be chained.
        EXPECT_EQ(&self, &channel);
        EXPECT_EQ(channel.getMode(), row.mode);
        channel << apdu("00 84 00 00 08");
        EXPECT_EQ(connection->sent.back().control, row.control) << "mode " << row.mode;
    }
}

TEST_F(ChannelTest, FixedAnswersAndConnectionValues)
{
    // The requested length has no influence: 0, 255 and 65535 all yield 65535.
    for (std::uint16_t wanted : {0, 255, 65535}) {
        EXPECT_EQ(channel.getMaxResponseLength(wanted), 65535);
        EXPECT_EQ(channel.getMaxCommandLength(wanted), 65535);
    }
    EXPECT_EQ(channel.getLogicalChannel(), 0);
    EXPECT_EQ(channel.getProtocol(), "T=1");
    EXPECT_EQ(channel.getProperty("friendly.name"), "Scripted");
    EXPECT_EQ(channel.getProperty("no.such.key"), "");
    EXPECT_EQ(channel.getProperties().size(), 2u);
    EXPECT_EQ(channel.getATR().toHex(), "3B00");

    // A connection without an ATR gives an empty buffer, not an error.
    auto bare = boost::make_shared<ScriptedConnection>(std::vector<unsigned char>{});
    EXPECT_EQ(APDUChannel(bare).getATR().size(), 0u);
}

TEST_F(ChannelTest, ReaderErrorsBecomeChannelErrorsOnlyForExchangesAndTransactions)
{
    // While this hook is set, each use of the connection throws. Function name and error number
    // are attached so that the test can follow them into the cause.
    connection->fail = [] {
        BOOST_THROW_EXCEPTION(ifd::plugin::CardResetException("card was reset")
                              << ifd::tag_function("SCardTransmit") << ifd::tag_errno(0x80100068L));
    };
    // Transmission and begin are converted, with the reader error's diagnostic text as cause.
    std::vector<std::function<void()>> converted = {[&] { channel << apdu("00 A4 04 00 00"); },
                                                    [&] { channel.beginTransaction(); }};
    // The cause must hold the message, the PC/SC function and the exception type. The throw_file
    // entry shows that the new exception was thrown with its source position.
    for (auto &call : converted) {
        try {
            call();
            ADD_FAILURE() << "no exception";
        } catch (const card::ChannelException &e) {
            EXPECT_STREQ(e.what(), "channel error");
            EXPECT_NE(causeOf(e).find("card was reset"), std::string::npos) << causeOf(e);
            EXPECT_NE(causeOf(e).find("SCardTransmit"), std::string::npos) << causeOf(e);
            EXPECT_NE(causeOf(e).find("CardResetException"), std::string::npos) << causeOf(e);
            EXPECT_TRUE(boost::get_error_info<boost::throw_file>(e));
        }
    }
    // The others pass the reader error unchanged.
    EXPECT_THROW(channel.getProtocol(), ifd::plugin::CardResetException);
    // Callers of these methods have to catch reader exceptions, since catching ChannelException
    // does not cover them.
    EXPECT_THROW(channel.getProperty("friendly.name"), ifd::plugin::CardResetException);
    EXPECT_THROW(channel.getProperties(), ifd::plugin::CardResetException);
    EXPECT_THROW(channel.getATR(), ifd::plugin::CardResetException);
    EXPECT_THROW(channel.reconnect(), ifd::plugin::CardResetException);

    // With the hook cleared, the error below can come only from the channel's own count. It also
    // shows that the beginTransaction() that failed above was not counted as an open level.
    connection->fail = nullptr;
    try {
        channel.endTransaction();
        ADD_FAILURE() << "no exception";
    } catch (const card::ChannelException &e) {
        EXPECT_NE(causeOf(e).find("endTransaction() without beginTransaction()!!!"), std::string::npos);
    }
}

TEST_F(ChannelTest, ReconnectLeavesTheCardWithSharedAccessAndIsTraced)
{
    channel.reconnect();
    ASSERT_EQ(connection->reconnects.size(), 1u);
    // The card is left as it is, so a reconnect does not itself reset it; the false below asks for
    // shared access.
    EXPECT_EQ(connection->reconnects[0].first, ifd::LeaveCard);
    EXPECT_FALSE(connection->reconnects[0].second);
    EXPECT_NE(qvtest::Environment::log().find("reconnect"), std::string::npos);
}

// An answer needs at least two bytes to hold a status word, so lengths 0 and 1 must be refused.
// The commands mix instructions that are traced in full with one that is not, and both switch
// positions are tried, so the length check cannot depend on the tracing code.
TEST_F(ChannelTest, ShortAnswersAreRefusedWhateverTheInsAndTheSwitch)
{
    for (bool tracing : {true, false}) {
        qv::QVConfiguration::setLogStatus(tracing);
        for (const char *command : {"00 A4 04 00 00", "00 CB 3F FF 00", "00 52 00 00", "00 B0 00 00 10"}) {
            for (const char *answer : {"", "90"}) {
                const qv::Buffer answerBytes = hex(answer);
                // The key is built from the parsed command so that it has the same form as the
                // connection's look-up.
                connection->answers[apdu(command).getBytes().toHex()] = answerBytes;
                try {
                    channel << apdu(command);
                    ADD_FAILURE() << command << " answered by '" << answer << "' passed";
                } catch (const card::ChannelException &e) {
                    // The wording is the same for every length, so a single byte reads "response
                    // of 1 bytes".
                    EXPECT_NE(causeOf(e).find("response of " + std::to_string(answerBytes.size()) + " bytes"),
                              std::string::npos)
                        << causeOf(e);
                }
            }
        }
    }
}

// For text made up of blanks alone find_last_not_of() gives npos, and npos + 1 wraps to 0, so the
// whole string is erased.
std::string trimmed(std::string text)
{
    return text.erase(text.find_last_not_of(' ') + 1);
}

struct TraceCase {
    const char *command;
    // A null answer selects the generated 26-byte answer instead of a literal one.
    const char *answer;
    const char *commandLine;  // end of the C-APDU line
    const char *responseLine; // end of the R-APDU line
};

// The number in an R-APDU line depends on its form. Printed in full it counts all bytes, so 6F 01
// 02 90 00 gives (5); with the data hidden it counts the data alone, so eight bytes and 90 00 give
// <(8) DATA>. An answer that is just a status word has no count.
TEST_F(ChannelTest, TraceOfEachExchange)
{
    // 26 data bytes show that the count is written in hex: the expected line says 1a. Each item
    // ends with a blank, so the status word can simply be appended.
    std::string answer26;
    for (int i = 0; i < 26; ++i)
        answer26 += "AB ";
    const std::vector<TraceCase> cases = {
        // SELECT in full, also its data.
        {"00 A4 04 00 02 3F 00 00", "6F 01 02 90 00", "C-APDU: 00 A4 04 00 02 3F 00 00 ", "R-APDU(5): 6F 01 02 90 00 "},
        // Without data: in full.
        {"00 84 00 00 08", "11 22 33 44 55 66 77 88 90 00", "C-APDU: 00 84 00 00 08 ", "R-APDU:  <(8) DATA> 90 00"},
        {"00 B0 00 00", "6A 82", "C-APDU: 00 B0 00 00 ", "R-APDU: 6A 82"},
        // Data of another INS: header, Lc, two blanks, <DATA>, then Le when present.
        {"00 D6 00 00 05 01 02 03 04 05", "90 00", "C-APDU: 00 D6 00 00 05  <DATA> ", "R-APDU: 90 00"},
        {"00 88 00 00 02 01 02 00", "90 00", "C-APDU: 00 88 00 00 02  <DATA> 00", "R-APDU: 90 00"},
        // 52, A4 and CB answers in full.
        {"00 CB 3F FF 00", "5C 01 90 00", "C-APDU: 00 CB 3F FF 00 ", "R-APDU(4): 5C 01 90 00 "},
        {"80 52 00 00 00", "01 90 00", "C-APDU: 80 52 00 00 00 ", "R-APDU(3): 01 90 00 "},
        {"00 CA 9F 7F 00", nullptr, "C-APDU: 00 CA 9F 7F 00 ", "R-APDU:  <(1a) DATA> 90 00"},
    };
    for (const TraceCase &c : cases) {
        // Without this, lines from earlier cases would be counted too; several cases expect the
        // same "R-APDU: 90 00".
        qvtest::Environment::clearLog();
        const card::Apdu command = apdu(c.command);
        connection->answers[command.getBytes().toHex()] = c.answer ? hex(c.answer) : hex(answer26 + "90 00");
        // One exchange must write one command line and one response line. The direct check of
        // commandText() skips the first eight characters of the expected line, which are the
        // "C-APDU: " prefix.
        channel << command;
        // The values end with a blank; the log file's layout drops blanks at the end of a line.
        EXPECT_EQ(APDUChannel::commandText(command), std::string(c.commandLine).substr(8));
        EXPECT_EQ(qvtest::Environment::logLinesEndingWith(trimmed(c.commandLine)), 1) << c.command << "\n"
                                                                                      << qvtest::Environment::log();
        EXPECT_EQ(qvtest::Environment::logLinesEndingWith(trimmed(c.responseLine)), 1) << c.command << "\n"
                                                                                       << qvtest::Environment::log();
    }
}

// The log was cleared in SetUp(), so an empty log means the whole exchange wrote nothing.
TEST_F(ChannelTest, NothingTracedWhileTheSwitchIsOff)
{
    qv::QVConfiguration::setLogStatus(false);
    channel << apdu("00 A4 04 00 02 3F 00");
    EXPECT_EQ(qvtest::Environment::log(), "");
}

// Neither INS 20 nor INS B0 belongs to those traced in full, so command data and answer data must
// both be replaced by the DATA mark.
TEST_F(ChannelTest, PinAndSecureMessagingDataNeverReachTheLog)
{
    // VERIFY with the PIN "123456" padded with FF, then a secure-messaging
    // READ BINARY carrying a cryptogram and a MAC, answered with protected data.
    connection->answers["0CB000000D9701FF8E08A1B2C3D4E5F6071800"] = hex("87 09 01 C7 C6 C5 C4 C3 C2 C1 C0 99 02 90 00 "
                                                                        "8E 08 D1 D2 D3 D4 D5 D6 D7 D8 90 00");
    channel << apdu("00 20 00 81 08 31 32 33 34 35 36 FF FF");
    channel << apdu("0C B0 00 00 0D 97 01 FF 8E 08 A1 B2 C3 D4 E5 F6 07 18 00");
    const std::string log = qvtest::Environment::log();
    // Proves first that tracing took place; with an empty log the searches below would succeed
    // without showing anything.
    ASSERT_NE(log.find("C-APDU: 00 20 00 81 08  <DATA>"), std::string::npos) << log;
    // Each value is looked for with and without blanks, so neither way of printing bytes can slip
    // through.
    for (const char *secret : {"31 32 33", "313233", "A1 B2 C3", "A1B2C3", "C7 C6 C5", "C7C6C5", "D1 D2", "D1D2"})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
}

} // namespace
