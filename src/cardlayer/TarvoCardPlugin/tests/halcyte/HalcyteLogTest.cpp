/*
 * Runs card operations against scripted channels and then searches the captured log, both for what
 * has to be there and for what must not. The log is shared by the whole test process, so each test
 * clears it just before the operations it examines. The first two tests look for operation names
 * and for the absence of PINs, keys and other bytes; the last looks for the line that deleteMF
 * writes about an answer it ignored.
 */
#include <cctype>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <gtest/gtest.h>

#include "HalcyteTestSupport.h"
#include "card/crypto/spec/RsaPrivateCrtKeySpec.h"
#include "card/tarvo/halcyte/Halcyte3xCardService.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using namespace halcyte_test;
using card::testing::ScriptedChannel;

// Initialised ahead of the test registrations below, so the environment is set up before a test
// body here uses its log.
const qvtest::Environment &g_environment = qvtest::environment();

TEST(HalcyteLog, OperationsLogTheirSignatureButNoBytes)
{
    const auto card = quietCard("Halcyte33");
    // Cleared after the card is created, so that only the two operations below are examined.
    qvtest::Environment::clearLog();
    // The challenge and the id of the deleted file both begin with 5EC7, so one search covers the
    // input of both operations. A1B2 stands for the answer.
    const std::string secret = "5EC7E75EC7E75EC7";
    ScriptedChannel channel;
    channel
        .expect("0088000008" + secret + "00", "A11A8242A972E442"
                                              "9000")
        .expect("00E40200025EC7", "9000");
    EXPECT_EQ(card->internalAuthenticate(channel, hex(secret)).toHex(), "A11A8242A972E442");
    card->deleteFile(channel, hex("5EC7"));

    const std::string messages = qvtest::Environment::logMessages();
    // Without these two finds, a log that was switched off would pass the searches for absent
    // bytes.
    EXPECT_NE(messages.find("internalAuthenticate"), std::string::npos) << messages;
    EXPECT_NE(messages.find("deleteFile"), std::string::npos) << messages;
    // Both letter cases are tried because the search is case sensitive and a dump could use
    // either.
    for (const char *bytes : {"5EC7", "5ec7", "A1B2", "a1b2"})
        EXPECT_EQ(messages.find(bytes), std::string::npos) << bytes;
}

std::string lower(std::string text)
{
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char &c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(HalcyteLog, PinAndKeyOperationsLeaveNoSecretInTheTrace)
{
    const auto service = boost::make_shared<card::tarvo::halcyte::Halcyte3xCardService>(quietCard("Halcyte32"));
    card::service::PinRef user;
    user.pinNumber = 0x85;
    card::service::KeyRef key;
    key.keyNumber = 1;
    key.keySize = 1024;
    key.fileId = hex("0F01");
    const std::string pin = "3937313533";
    const std::string newPin = "3836343230";
    // The stored form of newPin (make_halcyte_pin_vectors.py's method, openssl enc -des-ecb).
    const std::string stored = "05"
                               "0CE2850EBB7D8CFF";
    const std::vector<std::string> crt = {"C3A5E1B7D9F20418", "D4B6F2C8EA031529", "E5C703D9FB14263A",
                                          "F6D814EA0C25374B", "A7E925FB1D36485C", "B8FA360C2E47596D"};
    qvtest::Environment::clearLog();
    ScriptedChannel channel;
    // The command carries the old PIN followed by the new one, ten bytes or 0A, although changePin
    // takes the new PIN first.
    channel.expect("0020008505" + pin, "9000").expect("002400850A" + pin + newPin, "9000");
    service->verifyPin(channel, user, hex(pin));
    service->changePin(channel, user, hex(newPin), hex(pin));
    // The unblocking writes the PIN record into 0012 and then reads 0300 from record 2 of 0016 and
    // writes it back as 0303. The PIN record is accepted with answerAny and compared with its
    // stored form at the end of the test.
    channel.expect("00A4020C020015", "9000")
        .expect("00B2010400", "930205028902216090"
                              "00")
        .expect("00A4020C020012", "9000")
        .answerAny(hex("9000"))
        .expect("00A4020C020016", "9000")
        .expect("00B2020402", "03009000")
        .expect("00DC0204020303", "9000");
    service->unblockPin(channel, user, hex(newPin));
    // Index 5 counts from the start of this channel: verify, change, select 0015, read record,
    // select 0012, and then the PIN record. Adding a command before it shifts the index.
    const std::string sentRecord = channel.sentHex()[5];
    channel.expect("00A4020C020F01", "9000");
    // Six records follow the select, one for each secret component and one for the public
    // exponent.
    for (int i = 0; i < 6; ++i)
        channel.answerAny(hex("9000"));
    service->writePrivateKey(channel, key,
                             card::crypto::spec::RsaPrivateCrtKeySpec(hex(crt[0]), hex(crt[1]), hex(crt[2]),
                                                                      hex(crt[3]), hex(crt[4]), hex(crt[5]),
                                                                      hex("010001")));
    EXPECT_TRUE(channel.finished());

    const std::string log = qvtest::Environment::log();
    EXPECT_NE(log.find("unblockPin"), std::string::npos);
    EXPECT_NE(log.find("writePrivateKey"), std::string::npos);
    // Dropping ten digits removes the five byte header and leaves the stored PIN form, which has
    // to stay out of the log as well. The exponent 010001 is public and so not listed.
    std::vector<std::string> secrets = {pin,    newPin, sentRecord.substr(10), crt[0], crt[1], crt[2], crt[3],
                                        crt[4], crt[5]};
    for (const std::string &secret : secrets) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
        EXPECT_EQ(log.find(lower(secret)), std::string::npos) << secret;
    }
    // The PINs as text as well.
    const std::string messages = qvtest::Environment::logMessages();
    // 97153 and 86420 are the characters that the hex values of pin and newPin stand for. A log
    // that printed the PIN as text would slip past the hexadecimal search.
    for (const char *text : {"97153", "86420"})
        EXPECT_EQ(messages.find(text), std::string::npos) << text;
    EXPECT_EQ(sentRecord.substr(10), stored);
}

// deleteMF of 3.2 and 3.3 goes on whatever the card answers, and says in the
// log which answer it ignored.
TEST(HalcyteLog, DeleteMFNamesTheAnswerItIgnored)
{
    struct Case {
        const char *card;
        std::string answer; // empty: the card is lost
        std::string line;   // empty: no such line
    };
    const std::string ignored = "ignored";
    // Two rows have the card refuse, one loses the channel, and one succeeds. In the last the word
    // "ignored" must be missing, so that the line appears only when something was in fact ignored.
    const Case cases[] = {
        {"Halcyte32", "6982", "the card answered DELETE FILE of the MF with 6982; the answer is ignored"},
        {"Halcyte33", "6A82", "the card answered DELETE FILE of the MF with 6A82; the answer is ignored"},
        {"Halcyte33", "", "DELETE FILE of the MF got no answer (channel error); this is ignored"},
        {"Halcyte32", "9000", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.card) + " " + c.answer);
        const auto card = quietCard(c.card);
        qvtest::Environment::clearLog();
        ScriptedChannel channel;
        if (c.answer.empty())
            channel.expectFailure("00E40000");
        else
            channel.expect("00E40000", c.answer);
        // Neither a refusal nor a channel error may leave deleteMF as an exception; the log line
        // is the only trace of it.
        EXPECT_NO_THROW(card->deleteMF(channel));
        EXPECT_TRUE(channel.finished());
        const std::string messages = qvtest::Environment::logMessages();
        EXPECT_NE(messages.find("deleteMF"), std::string::npos) << messages;
        if (c.line.empty())
            EXPECT_EQ(messages.find(ignored), std::string::npos) << messages;
        else
            EXPECT_NE(messages.find(c.line), std::string::npos) << messages;
    }
}

} // namespace
