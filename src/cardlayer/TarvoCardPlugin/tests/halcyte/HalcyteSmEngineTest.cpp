/*
 * Checks the secure messaging engine for Halcyte cards against recorded answers, from key
 * derivation through the handshake to protected commands and responses. Small helpers turn a named
 * record of the data file into keys, settings and the exact bytes that a scripted channel expects
 * and answers. Random numbers are queued beforehand, so a handshake gives the recorded session
 * keys and counter. An engine needs init before doInitialization, and its send counter then links
 * each MAC to the ones before it. The later tests therefore build a new engine per case or put the
 * counter back before they compare.
 */
#include <algorithm>
#include <cctype>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include "ChannelTestSupport.h"
#include "CommandTestSupport.h"
#include "HalcyteSmTestSupport.h"
#include "HalcyteTestSupport.h"
#include "card/CardException.h"
#include "card/crypto/spec/SymMutualAuthenticationSpec.h"
#include "card/tarvo/halcyte/command/AdpuExtLen.h"
#include "qv/Exception.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using namespace halcyte_test;
using card::crypto::spec::SymMutualAuthenticationSpec;
using card::service::KeyRef;
using card::tarvo::halcyte::sm::deriveKeys;
using card::tarvo::halcyte::sm::HalcyteSecureMessagingEngine;
using card::tarvo::halcyte::sm::IcvMode;
using card::tarvo::halcyte::sm::IcvSpec;
using card::tarvo::halcyte::sm::KeyNegotiationResult;
using card::tarvo::halcyte::sm::SmOptionsEnc;
using card::tarvo::halcyte::sm::SmOptionsMac;
using card::tarvo::halcyte::sm::SmSpec;
using card::tarvo::halcyte::sm::Ssc;
using card::tarvo::halcyte::sm::SymMutualAuthESignKData;
using card::testing::Kind;
using card::testing::raisedBy;
using card::testing::ScriptedChannel;

// Every test of this program runs with tracing on.
const qvtest::Environment &g_environment = qvtest::environment();

// Looks a record up by its name field. The returned reference stays valid for the whole run,
// because the records live in a static vector that is not changed after loading.
const SmVector &vector(const std::string &name)
{
    // The file is read once, on the first call, and all later tests share the result.
    static const std::vector<SmVector> all = loadSmVectors(std::string(HALCYTE_SM_DATA) + "/halcyte_sm_kat.txt");
    for (const SmVector &v : all)
        if (v["name"] == name)
            return v;
    // An unknown name ends the test with that name in the message, so a misspelt record can't pass
    // as an empty one.
    throw std::out_of_range(name);
}

// Builds a key from hexadecimal text with the algorithm name DES3. The length follows from the
// text: 32 digits give a 16-byte key.
cryptoapi::SecretKeySpec des3(const std::string &text)
{
    const qv::Buffer bytes = hex(text);
    return cryptoapi::SecretKeySpec(bytes.data(), static_cast<unsigned>(bytes.size()), "DES3");
}

// The flag is stored as 1 or 0. A local key, with flag 0, later shows up in P2 as the bit 0x80.
KeyRef keyRef(std::uint16_t number, bool global)
{
    KeyRef ref;
    ref.keyNumber = number;
    ref.global = global ? 1 : 0;
    return ref;
}

// Gives the task its input directly, without going through the engine's init. The default
// reference, global key 1, matches the default P2 of "01" in mutualAuthenticate.
SymMutualAuthESignKData dataOf(const SmVector &v, const KeyRef &ref = keyRef(1, true))
{
    // A record holds either one master key or an ENC and MAC pair, and the constructor is picked
    // by which field is present.
    if (v.has("masterkey"))
        return SymMutualAuthESignKData(hex(v["cardid"]), ref, hex(v["terminalid"]), des3(v["masterkey"]));
    return SymMutualAuthESignKData(hex(v["cardid"]), ref, hex(v["terminalid"]), des3(v["enckey"]), des3(v["mackey"]));
}

// The settings record takes the terminal id as characters while the data file holds it in
// hexadecimal, so 5445524D494E414C has to become "TERMINAL" first.
std::string terminalText(const SmVector &v)
{
    const qv::Buffer bytes = hex(v["terminalid"]);
    return std::string(bytes.begin(), bytes.end());
}

// The record that the card-management hook builds for this vector.
SymMutualAuthenticationSpec specOf(const SmVector &v)
{
    // The same choice between master key and pair as in dataOf. Here the keys are plain buffers
    // and the card id stays hexadecimal text, which init converts itself.
    if (v.has("masterkey"))
        return SymMutualAuthenticationSpec(hex(v["masterkey"]), keyRef(1, true), terminalText(v), v["cardid"]);
    return SymMutualAuthenticationSpec(hex(v["enckey"]), hex(v["mackey"]), keyRef(1, true), terminalText(v),
                                       v["cardid"]);
}

// GET CHALLENGE in its short form: header 00 84 00 00 and an Le of 08, which asks the card for
// eight random bytes.
const std::string getChallenge = "0084000008";

// The Lc byte 48 is 72 in decimal and covers the cryptogram and its MAC together. The final 00 is
// Le. P2 carries the key reference and is the one part that a test varies.
std::string mutualAuthenticate(const SmVector &v, const std::string &p2 = "01")
{
    return "008200" + p2 + "48" + v["eifd"] + v["mifd"] + "00";
}

// The status word is left out, so that callers can cut the answer short, add bytes to it or choose
// another status.
std::string cardAnswer(const SmVector &v)
{
    return v["eicc"] + v["micc"];
}

// Gives a task whose random numbers are fixed. The key half is queued before the random number,
// and the engine tests fill their queue in the same order. Each call makes a new queue, so a loop
// can run one handshake after another.
SeamTask seamTask(const SmVector &v)
{
    auto queue = std::make_shared<std::deque<qv::Buffer>>();
    queue->push_back(hex(v["kifd"]));
    queue->push_back(hex(v["rndifd"]));
    return SeamTask(queue);
}

// The parameter is the name of a record, so each test below runs once per key form.
class KnownAnswers : public ::testing::TestWithParam<std::string>
{
};

// One derivation function serves both levels: from the negotiated secret it makes the session
// keys, and from a master key the authentication keys.
TEST_P(KnownAnswers, KeyDerivationOfTheAuthenticationAndSessionKeys)
{
    const SmVector &v = vector(GetParam());
    const auto session = deriveKeys(hex(v["k"]));
    EXPECT_EQ(session.encKey, des3(v["sessionenc"]));
    EXPECT_EQ(session.macKey, des3(v["sessionmac"]));
    // The pair record has no master key. Its authentication keys are given as they are, so there
    // is nothing to derive.
    if (v.has("masterkey")) {
        const auto auth = deriveKeys(hex(v["masterkey"]));
        EXPECT_EQ(auth.encKey, des3(v["authenc"]));
        EXPECT_EQ(auth.macKey, des3(v["authmac"]));
    }
}

TEST_P(KnownAnswers, ExecuteSendsOneChallengeAndOneMutualAuthenticate)
{
    const SmVector &v = vector(GetParam());
    const auto card = quietCard("Halcyte32");
    // Bytes after the 72nd are ignored.
    for (const std::string &extra : {std::string(), std::string("A5A5")}) {
        // A new channel per pass keeps the script and the finished check of one answer apart from
        // the other.
        ScriptedChannel channel;
        channel.expect(getChallenge, v["rndicc"] + "9000")
            .expect(mutualAuthenticate(v), cardAnswer(v) + extra + "9000");
        const KeyNegotiationResult result = seamTask(v).execute(card.get(), channel, dataOf(v));
        EXPECT_TRUE(channel.finished());
        ASSERT_FALSE(result.isEmpty());
        EXPECT_EQ(result.getEncKey(), des3(v["sessionenc"]));
        EXPECT_EQ(result.getMacKey(), des3(v["sessionmac"]));
        // The counter is part of the negotiation result, next to the two session keys. A wrong
        // start value would make every later MAC differ from the card's.
        EXPECT_EQ(result.getSsc().toBuffer().toHex(), v["ssc"]);
    }
}

TEST_P(KnownAnswers, EngineSetUpThenCommandMacAndEncipherment)
{
    const SmVector &v = vector(GetParam());
    const auto card = quietCard("Halcyte30");
    SeamEngine engine(card.get());
    // The queue must be filled before doInitialization, since the handshake takes its random
    // values from there.
    engine.randoms->push_back(hex(v["kifd"]));
    engine.randoms->push_back(hex(v["rndifd"]));
    // init stores the keys and ids without sending anything. Without this step the set-up is
    // refused with "Invalid sm keys".
    engine.init(specOf(v));
    ScriptedChannel channel;
    channel.expect(getChallenge, v["rndicc"] + "9000").expect(mutualAuthenticate(v), cardAnswer(v) + "9000");
    engine.doInitialization(channel);
    EXPECT_EQ(engine.getState(), HalcyteSecureMessagingEngine::ESTABLISHED);
    EXPECT_TRUE(channel.finished());
    EXPECT_EQ(engine.counter().toBuffer().toHex(), v["ssc"]);
    // Set-up turns on MAC protection alone, in both directions. Enciphering has to be chosen
    // through setProtection, even though an ENC session key exists.
    EXPECT_TRUE(engine.protection().isCmdMacOnly());
    EXPECT_TRUE(engine.protection().isRspMacOnly());

    // A second set-up sends nothing and changes nothing.
    engine.doInitialization(channel);
    // The two commands are those of the first set-up, GET CHALLENGE and MUTUAL AUTHENTICATE.
    EXPECT_EQ(channel.sent().size(), 2u);

    // The command MAC runs over the counter plus one, the response check
    // over the counter plus two.
    EXPECT_EQ(engine.createMac(hex(v["macdata"])).toHex(), v["commandmac"]);
    EXPECT_EQ(engine.lastMac().toHex(), v["commandmac"]);
    // The counter's eight bytes are read as a high and a low 32-bit half. For the pair record
    // 1516171805060708 gives 0x15161718 and 0x05060708, and one MAC moves the value to ...0709.
    EXPECT_EQ(engine.counter().getValue(),
              Ssc(hex(v["ssc"]).get(0, 4).toUInt(), hex(v["ssc"]).get(4, 4).toUInt()).getValue() + 1);
    // The enciphered form begins with a padding-content indicator byte, and the cryptogram follows
    // it. The check below replaces just that first byte.
    EXPECT_EQ(engine.encipherData(hex(v["plain"])).toHex(), v["enciphered"]);
    EXPECT_EQ(engine.decipherData(hex(v["enciphered"])).toHex(), v["plain"]);
    // The padding-content indicator's value is not read.
    EXPECT_EQ(engine.decipherData(hex("FF" + v["enciphered"].substr(2))).toHex(), v["plain"]);
}

// Both names must exist in the data file, otherwise the lookup throws in each test of the suite.
INSTANTIATE_TEST_SUITE_P(Halcyte, KnownAnswers, ::testing::Values("pair", "master"));

// P2 is made from the low bits of the key number, plus 0x80 for a local key. Local key 2 gives 82
// and global key 2 gives 02. Number 0x21 loses its upper bit, leaving 1, so as a local key it
// gives 81.
TEST(HalcyteMutualAuthentication, KeyReferenceGoesIntoP2)
{
    const SmVector &v = vector("pair");
    const auto card = quietCard("Halcyte32");
    struct Case {
        std::uint16_t number;
        bool global;
        const char *p2;
    };
    for (const Case &c : {Case{2, false, "82"}, Case{2, true, "02"}, Case{1, true, "01"}, Case{0x21, false, "81"}}) {
        ScriptedChannel channel;
        // The card refuses the second command, which ends the handshake early. P2 has been
        // compared by then, so no matching card answer is needed for each key.
        channel.expect(getChallenge, v["rndicc"] + "9000").expect(mutualAuthenticate(v, c.p2), "6A88");
        EXPECT_TRUE(raisedBy([&] { seamTask(v).execute(card.get(), channel, dataOf(v, keyRef(c.number, c.global))); }))
            << c.p2;
        EXPECT_TRUE(channel.finished()) << c.p2;
    }
}

// An answer with status 9000 whose content doesn't match is reported through an empty result and
// not through an exception. The engine is what turns the empty result into an error.
TEST(HalcyteMutualAuthentication, AnswersThatDoNotCheckOutGiveAnEmptyResult)
{
    const SmVector &v = vector("master");
    std::string wrongMac = cardAnswer(v);
    // Digit 140 is the first digit of byte 70, counted from 0, and so lies in the MAC at the end
    // of the 72 bytes. A '0' becomes '1' and anything else becomes '0', so the digit is sure to
    // change.
    wrongMac[140] = wrongMac[140] == '0' ? '1' : '0';
    struct Case {
        const char *name;
        std::string answer;
    };
    const auto card = quietCard("Halcyte30");
    for (const Case &c : {Case{"mac wrong in one byte", wrongMac}, Case{"other RND.IFD", v["answerbadrnd"]},
                          Case{"other SN.IFD", v["answerbadsn"]}}) {
        SCOPED_TRACE(c.name);
        ScriptedChannel channel;
        channel.expect(getChallenge, v["rndicc"] + "9000").expect(mutualAuthenticate(v), c.answer + "9000");
        // The result starts out filled, so that finding it empty afterwards proves that execute
        // returned an empty one.
        KeyNegotiationResult result(des3(v["sessionenc"]), des3(v["sessionmac"]), Ssc(1));
        EXPECT_NO_THROW(result = seamTask(v).execute(card.get(), channel, dataOf(v)));
        EXPECT_TRUE(result.isEmpty());
        EXPECT_TRUE(channel.finished());
    }
}

// Unlike content that doesn't match, a bad status word or a short answer leaves execute as an
// exception.
TEST(HalcyteMutualAuthentication, AnswersThatThrow)
{
    const SmVector &v = vector("pair");
    const auto card = quietCard("Halcyte32");
    struct Case {
        const char *name;
        std::string answer;
        Kind kind;
        std::uint16_t status;
    };
    // 63C2 is a failed verification with a retry counter, while 6300 has the same first byte but
    // no counter and is an ordinary card error like 6982.
    for (const Case &c : {Case{"63C2", "63C2", Kind::verification, 0x63C2}, Case{"6982", "6982", Kind::card, 0x6982},
                          Case{"6300", "6300", Kind::card, 0x6300}}) {
        SCOPED_TRACE(c.name);
        ScriptedChannel channel;
        channel.expect(getChallenge, v["rndicc"] + "9000").expect(mutualAuthenticate(v), c.answer);
        const auto raised = raisedBy([&] { seamTask(v).execute(card.get(), channel, dataOf(v)); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->kind, c.kind);
        // The retry counter is the last digit of the status word, so 63C2 leaves two tries. The
        // other errors name the command that failed.
        if (c.kind == Kind::verification)
            EXPECT_EQ(raised->retryCounter, 2);
        else
            EXPECT_EQ(raised->command, "MutualAuthenticate");
    }
    // 71 bytes: the buffer access refuses.
    ScriptedChannel channel;
    // The record's answer is cut to 142 digits, one byte less than the 72 that the task reads.
    channel.expect(getChallenge, v["rndicc"] + "9000")
        .expect(mutualAuthenticate(v), cardAnswer(v).substr(0, 142) + "9000");
    EXPECT_THROW(seamTask(v).execute(card.get(), channel, dataOf(v)), qv::IndexException);

    // A refused GET CHALLENGE: nothing more is sent.
    ScriptedChannel refused;
    refused.expect(getChallenge, "6D00");
    EXPECT_TRUE(raisedBy([&] { seamTask(v).execute(card.get(), refused, dataOf(v)); }));
    EXPECT_TRUE(refused.finished());
}

// The check sits in the task itself, so it holds for callers that bypass the engine. The plain
// task is used because no random number is needed before the refusal.
TEST(HalcyteMutualAuthentication, EmptyParametersAreRefusedBeforeAnythingIsSent)
{
    const auto card = quietCard("Halcyte32");
    ScriptedChannel channel;
    const auto raised = raisedBy([&] {
        card::tarvo::halcyte::sm::SymMutualAuthESignKTask().execute(card.get(), channel, SymMutualAuthESignKData());
    });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->kind, Kind::invalidData);
    EXPECT_EQ(raised->errorText, "Specified key negotiation data is empty");
    // The refusal comes before GET CHALLENGE, so the card never sees a half-started handshake.
    EXPECT_TRUE(channel.sent().empty());
}

// ---- Engine ---------------------------------------------------------------

struct OtherSpec final : card::crypto::spec::IAuthenticationSpec {
};

// Follows what init stores over several calls on one engine. Each key form overwrites its own
// fields and leaves those of the other form alone.
TEST(HalcyteSmEngine, InitTakesTheRecord)
{
    const auto card = quietCard("Halcyte32");
    SeamEngine engine(card.get());
    const auto raised = raisedBy([&] { engine.init(OtherSpec()); });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->errorText, "Failed to cast to SymMutualAuthenticationSpec");
    EXPECT_FALSE(raised->file.empty());
    // The type of the record is checked before anything is copied, so a refused record leaves the
    // stored values empty.
    EXPECT_TRUE(engine.storedTerminalId().empty());

    // The pair, then a master key: the master key wins and the pair stays.
    engine.init(SymMutualAuthenticationSpec(hex("11"), hex("22"), keyRef(3, false), "QVTERM01", "0102030405060708"));
    engine.init(SymMutualAuthenticationSpec(hex("33"), keyRef(1, true), "TERMINAL", "a1a2a3a4a5a6a7a8"));
    EXPECT_EQ(engine.storedMasterKey().toHex(), "33");
    EXPECT_EQ(engine.storedEncryptionKey().toHex(), "11");
    EXPECT_EQ(engine.storedMacKey().toHex(), "22");
    // The terminal id is taken character by character, so 'T' becomes 54. The card id is parsed as
    // hexadecimal, and lower-case digits are accepted.
    EXPECT_EQ(engine.storedTerminalId().toHex(), "5445524D494E414C");
    EXPECT_EQ(engine.storedCardId().toHex(), "A1A2A3A4A5A6A7A8");
    EXPECT_EQ(engine.storedKeyRef().keyNumber, 1);
    // Then a pair again: the master key keeps what it held.
    engine.init(SymMutualAuthenticationSpec(hex("44"), hex("55"), keyRef(3, false), "QVTERM01", "0102030405060708"));
    EXPECT_EQ(engine.storedMasterKey().toHex(), "33");
    EXPECT_EQ(engine.storedEncryptionKey().toHex(), "44");
    // init alone does not move the state, however often it is called. That is left to
    // doInitialization.
    EXPECT_EQ(engine.getState(), HalcyteSecureMessagingEngine::NEW);
}

// Both ids must come to eight bytes, but they are counted differently: the terminal id by
// characters and the card id by bytes after hexadecimal conversion. The terminal id is checked
// first, so "QVTERM012" with card id "01" reports the terminal.
TEST(HalcyteSmEngine, InitChecksTheTerminalIdThenTheCardId)
{
    struct Case {
        const char *terminal;
        const char *cardId;
        const char *text;
        std::uint32_t size;
    };
    const auto card = quietCard("Halcyte32");
    // The 16 hexadecimal digits of a valid terminal id count as 16 characters and are refused. As
    // a card id, the eight characters of "QVTERM01" come to four bytes.
    for (const Case &c : {Case{"QVTERM0", "0102030405060708", "Invalid terminal id size", 7},
                          Case{"QVTERM012", "01", "Invalid terminal id size", 9},
                          Case{"51565445524D3031", "0102030405060708", "Invalid terminal id size", 16},
                          Case{"QVTERM01", "01020304050607", "Invalid card id size", 7},
                          Case{"QVTERM01", "QVTERM01", "Invalid card id size", 4}}) {
        SCOPED_TRACE(c.terminal + std::string("/") + c.cardId);
        SeamEngine engine(card.get());
        const auto raised = raisedBy(
            [&] { engine.init(SymMutualAuthenticationSpec(hex("AB"), keyRef(2, false), c.terminal, c.cardId)); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->kind, Kind::invalidData);
        EXPECT_EQ(raised->errorText, c.text);
        // The error carries the size that was found, not the size that was expected.
        EXPECT_EQ(raised->errorData, c.size);
        // What was copied stays.
        EXPECT_EQ(engine.storedMasterKey().toHex(), "AB");
        EXPECT_EQ(engine.storedKeyRef().keyNumber, 2);
        // The terminal id is stored even when its size is wrong, so stored values are no proof
        // that init succeeded.
        EXPECT_EQ(engine.storedTerminalId().size(), std::string(c.terminal).size());
    }
}

// A refused set-up leaves the engine in NOT_ESTABLISHED, whether it failed before the first
// command or after the handshake. From there it can be tried again.
TEST(HalcyteSmEngine, SetUpRefusals)
{
    const SmVector &v = vector("pair");
    const auto card = quietCard("Halcyte32");
    {
        // No init: no keys, nothing sent, state 1.
        SeamEngine engine(card.get());
        ScriptedChannel channel;
        const auto raised = raisedBy([&] { engine.doInitialization(channel); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->errorText, "Invalid sm keys");
        EXPECT_TRUE(channel.sent().empty());
        EXPECT_EQ(engine.getState(), HalcyteSecureMessagingEngine::NOT_ESTABLISHED);
        // The missing keys are noticed before the protection options are set, so unlike in the
        // next block the options are still empty.
        EXPECT_TRUE(engine.protection().isEmpty());
    }
    {
        // A negotiation that produced nothing; the options of the set-up are in place.
        SeamEngine engine(card.get());
        engine.randoms->push_back(hex(v["kifd"]));
        engine.randoms->push_back(hex(v["rndifd"]));
        engine.init(specOf(v));
        ScriptedChannel channel;
        // The card's answer has status 9000, but its content doesn't fit the random number sent,
        // so the task returns an empty result.
        channel.expect(getChallenge, v["rndicc"] + "9000").expect(mutualAuthenticate(v), v["answerbadrnd"] + "9000");
        const auto raised = raisedBy([&] { engine.doInitialization(channel); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->errorText, "Key negotiation was not successful");
        EXPECT_EQ(engine.getState(), HalcyteSecureMessagingEngine::NOT_ESTABLISHED);
        EXPECT_TRUE(engine.protection().isCmdMacOnly());
        // The counter takes its value from a successful negotiation, and after a failed one it is
        // still zero.
        EXPECT_EQ(engine.counter().getValue(), 0u);
        // In state 1 commands and responses pass unchanged.
        const card::Apdu command(hex("00A4000C023F00"));
        EXPECT_EQ(engine.wrap(channel, command).getBytes(), command.getBytes());
        const card::Response answer(hex("9000"));
        EXPECT_EQ(engine.unwrap(channel, answer).getSW(), 0x9000);
        EXPECT_EQ(engine.counter().getValue(), 0u);
        // The next set-up starts again from the beginning.
        engine.randoms->push_back(hex(v["kifd"]));
        engine.randoms->push_back(hex(v["rndifd"]));
        channel.expect(getChallenge, v["rndicc"] + "9000").expect(mutualAuthenticate(v), cardAnswer(v) + "9000");
        engine.doInitialization(channel);
        EXPECT_EQ(engine.getState(), HalcyteSecureMessagingEngine::ESTABLISHED);
        // init on an established engine keeps it established.
        engine.init(SymMutualAuthenticationSpec(hex("AB"), keyRef(1, true), "QVTERM01", v["cardid"]));
        // No further command is scripted here. The key that init has just stored has no effect on
        // the running session.
        engine.doInitialization(channel);
        EXPECT_EQ(engine.getState(), HalcyteSecureMessagingEngine::ESTABLISHED);
        EXPECT_TRUE(channel.finished());
    }
}

// A task whose result is chosen by the test.
class FixedTask final : public card::tarvo::halcyte::sm::SymMutualAuthESignKTask
{
public:
    // The result is handed out unchanged on each execute, with no command sent and no key data
    // looked at.
    explicit FixedTask(KeyNegotiationResult r) : result(std::move(r)) {}
    KeyNegotiationResult execute(card::tarvo::halcyte::AbstractHalcyte3xCard *, card::IChannel &,
                                 const SymMutualAuthESignKData &) const override
    {
        return result;
    }

private:
    KeyNegotiationResult result;
};

// makeTask is where the engine gets its negotiation task. Overriding it lets a test feed any
// result into the checks that doInitialization makes afterwards.
class FixedEngine final : public HalcyteSecureMessagingEngine
{
public:
    FixedEngine(card::tarvo::halcyte::AbstractHalcyte3xCard *target, KeyNegotiationResult r)
        : HalcyteSecureMessagingEngine(target), result(std::move(r))
    {
    }

protected:
    std::unique_ptr<card::tarvo::halcyte::sm::SymMutualAuthESignKTask> makeTask() const override
    {
        // The task gets its own copy of the result, so the engine can set up again with the same
        // outcome.
        return std::make_unique<FixedTask>(result);
    }

private:
    KeyNegotiationResult result;
};

// A result with one empty key does not count as empty as a whole, so each key has its own check
// and message. The ENC key is required even though set-up turns on MAC protection alone.
TEST(HalcyteSmEngine, SessionKeysMustHaveBytes)
{
    const auto card = quietCard("Halcyte30");
    const auto key = des3("0123456789ABCDEF0123456789ABCDEF");
    const auto none = card::tarvo::halcyte::sm::emptyKey();
    struct Case {
        KeyNegotiationResult result;
        const char *text;
    };
    for (const Case &c : {Case{KeyNegotiationResult(), "Key negotiation was not successful"},
                          Case{KeyNegotiationResult(none, key, Ssc(1)), "ENC session key is needed but not set"},
                          Case{KeyNegotiationResult(key, none, Ssc(1)), "MAC session key is needed but not set"},
                          Case{KeyNegotiationResult(key, key, Ssc(5)), ""}}) {
        SCOPED_TRACE(c.text);
        FixedEngine engine(card.get(), c.result);
        // Settings are needed although the fixed task ignores them, because missing keys would
        // stop the set-up before the task runs.
        engine.init(SymMutualAuthenticationSpec(hex("AB"), keyRef(1, true), "QVTERM01", "0102030405060708"));
        ScriptedChannel channel;
        const auto raised = raisedBy([&] { engine.doInitialization(channel); });
        // An empty text marks the case that must succeed.
        if (*c.text) {
            ASSERT_TRUE(raised);
            EXPECT_EQ(raised->errorText, c.text);
            EXPECT_EQ(engine.getState(), HalcyteSecureMessagingEngine::NOT_ESTABLISHED);
        } else {
            EXPECT_FALSE(raised);
            EXPECT_EQ(engine.getState(), HalcyteSecureMessagingEngine::ESTABLISHED);
        }
    }
}

// An engine established with the pair vector's keys and counter.
std::unique_ptr<SeamEngine> established(AbstractHalcyte3xCard *card)
{
    // Runs the full handshake, so the engine reaches its state in the normal way. Its counter then
    // stands at 1516171805060708, the number that later expectations build on.
    const SmVector &v = vector("pair");
    auto engine = std::make_unique<SeamEngine>(card);
    engine->randoms->push_back(hex(v["kifd"]));
    engine->randoms->push_back(hex(v["rndifd"]));
    engine->init(specOf(v));
    // This channel ends with the function. The engine is given a channel again in each later wrap
    // or unwrap call.
    ScriptedChannel channel;
    channel.expect(getChallenge, v["rndicc"] + "9000").expect(mutualAuthenticate(v), cardAnswer(v) + "9000");
    engine->doInitialization(channel);
    return engine;
}

// Checks which initial value each mode gives for making a command MAC and for checking a response
// MAC. Both are asked of the same engine in turn, so a step of the counter in the first call shows
// in the second.
TEST(HalcyteSmEngine, IcvTable)
{
    const auto card = quietCard("Halcyte30");
    struct Case {
        int mode;
        std::string command;  // getIcvForMacCreation, or the error text
        std::string response; // getIcvForMacCheck, or the error text
    };
    // With the counter at halves 1 and 2, mode 1 gives a low half of 3 for the command and 4 for
    // the response, as each call moves the counter by one. Mode 3 returns the fixed value both
    // times and mode 2 works on the response side alone.
    const std::vector<Case> cases = {
        {0, "", ""},
        {1, "0000000100000003", "0000000100000004"},
        {2, "Script ICV", "LAST"},
        {3, "C0C1C2C3C4C5C6C7", "C0C1C2C3C4C5C6C7"},
        {4, "The ICV-mode is unknown", "The ICV-mode is unknown"},
        {-1, "The ICV-mode is unknown", "The ICV-mode is unknown"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.mode);
        SeamEngine engine(card.get());
        engine.setCounter(Ssc(1, 2));
        // The cast lets values outside the enumeration through, which is how 4 and -1 reach the
        // check for unknown modes.
        IcvSpec icv(static_cast<IcvMode>(c.mode));
        icv.icv = hex("C0C1C2C3C4C5C6C7");
        engine.setProtection(SmSpec(SmOptionsEnc(), SmOptionsMac(icv)));
        std::string got;
        // A refused mode is compared by its error text. Two exception types can occur here: script
        // mode is not supported for commands, and an unknown mode is invalid data.
        try {
            got = engine.getIcvForMacCreation().toHex();
        } catch (const card::OperationNotSupportedException &e) {
            got = *boost::get_error_info<card::tag_error_text>(e);
        } catch (const card::InvalidDataException &e) {
            got = *boost::get_error_info<card::tag_error_text>(e);
        }
        EXPECT_EQ(got, c.command);
        try {
            got = engine.getIcvForMacCheck().toHex();
        } catch (const card::InvalidDataException &e) {
            got = *boost::get_error_info<card::tag_error_text>(e);
        }
        // LAST is a word of this table and means that the expected value is read from the engine.
        EXPECT_EQ(got, c.response == "LAST" ? engine.lastMac().toHex() : c.response);
        // The cipher side reads the encipher options: mode 0 after set-up.
        EXPECT_TRUE(engine.getIcvForEncipher().empty());
        EXPECT_TRUE(engine.getIcvForDecipher().empty());
    }
    // Mode 2 on the response side is the last command MAC.
    auto engine = established(card.get());
    // Eight zero bytes make one whole block, the smallest input here that the MAC function
    // accepts.
    engine->createMac(hex("0000000000000000"));
    const qv::Buffer last = engine->lastMac();
    // Script mode is set after the MAC has been made, because createMac could not get its initial
    // value in that mode.
    engine->setProtection(SmSpec(SmOptionsEnc(), SmOptionsMac(IcvSpec(card::tarvo::halcyte::sm::ICV_SCRIPT))));
    EXPECT_EQ(engine->getIcvForMacCheck(), last);
    EXPECT_EQ(last.size(), 8u);
}

TEST(HalcyteSmEngine, CheckMacTakesFourToEightLeadingBytes)
{
    // The card's MAC over the counter plus one equals the vector's command MAC.
    const SmVector &v = vector("pair");
    const auto card = quietCard("Halcyte32");
    const std::string good = v["commandmac"];
    std::string flipped = good;
    // Digit 6 belongs to the fourth byte. The change is therefore still inside the shortest
    // accepted MAC of four bytes.
    flipped[6] = flipped[6] == '0' ? '1' : '0';
    struct Case {
        const char *name;
        std::string mac;
        bool accepted;
    };
    // A shortened MAC is compared with the leading bytes of the full one. Fewer than four or more
    // than eight bytes are refused even if those present match.
    for (const Case &c :
         {Case{"8 bytes", good, true}, Case{"4 bytes", good.substr(0, 8), true},
          Case{"6 bytes", good.substr(0, 12), true}, Case{"empty", "", false},
          Case{"3 bytes", good.substr(0, 6), false}, Case{"9 bytes", good + "00", false},
          Case{"one byte wrong", flipped, false}, Case{"4 bytes, one wrong", flipped.substr(0, 8), false}}) {
        SCOPED_TRACE(c.name);
        // Each check moves the counter, so a second case on the same engine would be compared with
        // another MAC.
        auto engine = established(card.get());
        const auto raised = raisedBy([&] { engine->checkMac(hex(v["macdata"]), hex(c.mac)); });
        if (c.accepted) {
            EXPECT_FALSE(raised);
        } else {
            ASSERT_TRUE(raised);
            EXPECT_EQ(raised->errorText, "SM-Response APDU includes a wrong MAC");
        }
        // The counter moved once, whatever the outcome.
        EXPECT_EQ(engine->counter().toBuffer().toHex(), "1516171805060709");
    }
}

TEST(HalcyteSmEngine, CreateMacCutsToTheMacLengthAndKeepsTheFullMac)
{
    const SmVector &v = vector("pair");
    const auto card = quietCard("Halcyte32");
    auto engine = established(card.get());
    EXPECT_EQ(engine->createMac(hex(v["macdata"])).toHex(), v["commandmac"]);
    // A second MAC over the same data runs over the next counter value.
    EXPECT_NE(engine->createMac(hex(v["macdata"])).toHex(), v["commandmac"]);
    // Two MACs move the last counter byte from 08 to 0A.
    EXPECT_EQ(engine->counter().toBuffer().toHex(), "151617180506070A");
    // Data that is not whole blocks is refused by the MAC function.
    EXPECT_ANY_THROW(engine->createMac(hex("0102")));
}

// Three status words that concern secure messaging itself raise an error. 6982 is an error of the
// command and passes. The status is taken from the last two bytes, so 01026988 is treated as 6988.
TEST(HalcyteSmEngine, CheckReturnCode)
{
    const auto card = quietCard("Halcyte32");
    SeamEngine engine(card.get());
    struct Case {
        const char *sw;
        const char *text;
    };
    for (const Case &c : {Case{"6882", "SW1 SW2: 68 82: Secure messaging not supported."},
                          Case{"6987", "SW1 SW2: 69 87: Expected SM data objects missing."},
                          Case{"6988", "SW1 SW2: 69 88: SM data-objects incorrect."}, Case{"9000", ""},
                          Case{"6982", ""}, Case{"01026988", "SW1 SW2: 69 88: SM data-objects incorrect."}}) {
        SCOPED_TRACE(c.sw);
        const auto raised = raisedBy([&] { engine.checkReturnCode(card::Response(hex(c.sw))); });
        EXPECT_EQ(raised ? raised->errorText : std::string(), c.text);
    }
}

// The overheads are the same before set-up, after it and after a failed one, so a caller can plan
// its buffer sizes before the handshake.
TEST(HalcyteSmEngine, OverheadsInEveryState)
{
    const auto card = quietCard("Halcyte32");
    SeamEngine fresh(card.get());
    auto engine = established(card.get());
    SeamEngine failed(card.get());
    ScriptedChannel channel;
    // Nothing has to be scripted, since an engine without init fails before it sends.
    EXPECT_TRUE(raisedBy([&] { failed.doInitialization(channel); }));
    for (const HalcyteSecureMessagingEngine *e : {static_cast<HalcyteSecureMessagingEngine *>(&fresh),
                                                  static_cast<HalcyteSecureMessagingEngine *>(engine.get()),
                                                  static_cast<HalcyteSecureMessagingEngine *>(&failed)}) {
        EXPECT_EQ(e->getResponseOverhead(), 24);
        EXPECT_EQ(e->getCommandOverhead(), 28);
    }
}

// Both key forms through set-up, a command MAC and a response check: no key
// of the settings, no derived or session key and no key half reaches the
// trace, in any hexadecimal form.
TEST(HalcyteSmEngine, KeysNeverReachTheTrace)
{
    // Collects the keys of both records and searches the log after both engines have run. The
    // search covers everything logged up to then.
    std::vector<std::string> secrets;
    for (const char *name : {"pair", "master"}) {
        const SmVector &v = vector(name);
        const auto card = quietCard("Halcyte32");
        SeamEngine engine(card.get());
        engine.randoms->push_back(hex(v["kifd"]));
        engine.randoms->push_back(hex(v["rndifd"]));
        engine.init(specOf(v));
        ScriptedChannel channel;
        channel.expect(getChallenge, v["rndicc"] + "9000").expect(mutualAuthenticate(v), cardAnswer(v) + "9000");
        engine.doInitialization(channel);
        const qv::Buffer mac = engine.createMac(hex(v["macdata"]));
        // This check has to fail: the MAC was made over the counter plus one, while checkMac runs
        // over the counter plus two. It takes the error path through the trace as well.
        EXPECT_TRUE(raisedBy([&] { engine.checkMac(hex(v["macdata"]), mac); }));
        for (const char *key :
             {"enckey", "mackey", "masterkey", "authenc", "authmac", "kifd", "kicc", "k", "sessionenc", "sessionmac"})
            if (v.has(key))
                secrets.push_back(v[key]);
    }
    const std::string log = qvtest::Environment::log();
    ASSERT_NE(log.find("getChallenge"), std::string::npos); // the trace saw the set-ups
    for (const std::string &secret : secrets) {
        const qv::Buffer bytes = hex(secret);
        // Each key is looked for as one run of digits and with blanks or colons between the bytes,
        // in upper and lower case.
        for (const std::string separator : {"", " ", ":"}) {
            std::string upper = bytes.toHex(separator), lower = upper;
            // The cast to unsigned char is needed because tolower is undefined for negative values
            // other than EOF.
            for (char &c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Takes off the separator after the last byte, so that "A1 A2 " becomes "A1 A2" and
            // also matches at the end of a log line. With an empty separator nothing is removed.
            upper.erase(upper.size() - separator.size());
            lower.erase(lower.size() - separator.size());
            EXPECT_EQ(log.find(upper), std::string::npos) << upper;
            EXPECT_EQ(log.find(lower), std::string::npos) << lower;
        }
    }
}

// The protected commands and responses of halcyte_sm_wrap_kat.txt: one line
// per case, its fields separated by blanks.
struct WrapLine {
    // The kind is wrap or unwrap, the protection is a name for protectionOf, and the last field is
    // the counter expected afterwards.
    std::string kind, name, protection, input, output, after;
};

// Returns the cases in file order and hands the session line back through the parameter, which
// keeps its old value if the file has no such line.
std::vector<WrapLine> wrapLines(std::string &session)
{
    std::ifstream in(std::string(HALCYTE_SM_DATA) + "/halcyte_sm_wrap_kat.txt");
    std::vector<WrapLine> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line.rfind("session=", 0) == 0) {
            // Drops the eight characters of "session=". What remains is the ENC key, the MAC key
            // and the start counter, separated by blanks.
            session = line.substr(8);
            continue;
        }
        std::istringstream fields(line);
        WrapLine w;
        // Reading stops at blanks, so a field can't be empty in the file. Fields missing at the
        // end of a line stay empty strings.
        fields >> w.kind >> w.name >> w.protection >> w.input >> w.output >> w.after;
        out.push_back(w);
    }
    return out;
}

// Passing an ICV spec to an option turns that protection on, and a default-made option leaves it
// off. The MAC takes its initial value from the counter, while enciphering uses the default mode.
SmSpec protectionOf(const std::string &name)
{
    using card::tarvo::halcyte::sm::ICV_SSC;
    if (name == "mac")
        return SmSpec(SmOptionsEnc(), SmOptionsMac(IcvSpec(ICV_SSC)));
    if (name == "enc")
        return SmSpec(SmOptionsEnc(IcvSpec()), SmOptionsMac());
    if (name == "encmac")
        return SmSpec(SmOptionsEnc(IcvSpec()), SmOptionsMac(IcvSpec(ICV_SSC)));
    // Any other name, "none" included, gives neither MAC nor enciphering.
    return SmSpec(SmOptionsEnc(), SmOptionsMac());
}

// Splits eight bytes into the high and low 32-bit halves that the counter is built from.
Ssc sscOf(const std::string &text)
{
    const qv::Buffer bytes = hex(text);
    return Ssc(bytes.get(0, 4).toUInt(), bytes.get(4, 4).toUInt());
}

// An extended-length command from its bytes: 00, two Lc bytes, data, two Le bytes.
std::unique_ptr<card::Apdu> commandOf(const std::string &text)
{
    const qv::Buffer bytes = hex(text);
    // The size is tested first, so that bytes 5 and 6 can be read. With Lc 0x00F0 the whole
    // command must have 9 + 240 = 249 bytes: four header bytes, the zero, two for Lc, the data and
    // two for Le. Whatever doesn't fit is taken as an ordinary command.
    if (bytes.size() > 7 && bytes.get(4) == 0 && bytes.size() == 9u + ((bytes.get(5) << 8) | bytes.get(6)))
        return std::make_unique<card::AdpuExtLen>(
            bytes.get(0), bytes.get(1), bytes.get(2), bytes.get(3), bytes.get(7, bytes.size() - 9),
            static_cast<std::uint16_t>((bytes.get(bytes.size() - 2) << 8) | bytes.get(bytes.size() - 1)));
    return std::make_unique<card::Apdu>(bytes);
}

// Shares one established engine between the cases of a test. The recorded lines were made with the
// session of the pair record, so SetUp compares both keys and the counter first, and a mismatch
// there keeps the test body from running.
class Transformation : public ::testing::Test
{
protected:
    void SetUp() override
    {
        lines = wrapLines(session);
        std::istringstream fields(session);
        std::string enc, mac;
        fields >> enc >> mac >> start;
        engine = established(card.get());
        // The session of the "pair" set-up is the session of the generator.
        ASSERT_EQ(engine->encipherKey(), des3(enc));
        ASSERT_EQ(engine->macCreationKey(), des3(mac));
        ASSERT_EQ(engine->counter().toBuffer().toHex(), start);
    }

    // A fresh engine state: the generator's counter and the given protection.
    SeamEngine &with(const std::string &protection)
    {
        // Puts back the counter and the protection but not the keys or the last MAC, which carry
        // over from the case before.
        engine->setCounter(sscOf(start));
        engine->setProtection(protectionOf(protection));
        return *engine;
    }

    // Declared before the engine, which works with a plain pointer to it, so the card is destroyed
    // after the engine.
    std::unique_ptr<AbstractHalcyte3xCard> card = quietCard("Halcyte32");
    std::unique_ptr<SeamEngine> engine;
    std::vector<WrapLine> lines;
    std::string session, start;
    ScriptedChannel channel;
};

TEST_F(Transformation, WrapKnownAnswers)
{
    std::size_t count = 0;
    for (const WrapLine &w : lines) {
        if (w.kind != "wrap")
            continue;
        SCOPED_TRACE(w.name);
        SeamEngine &e = with(w.protection);
        const auto command = commandOf(w.input);
        EXPECT_EQ(e.wrap(channel, *command).getBytes().toHex(), w.output);
        EXPECT_EQ(e.counter().toBuffer().toHex(), w.after);
        ++count;
    }
    // A fixed count keeps the test from passing when the file is missing or its lines are no
    // longer recognised.
    EXPECT_EQ(count, 16u);
    // wrap takes a channel but only transforms the command. Sending it is up to the caller.
    EXPECT_TRUE(channel.sent().empty());
}

TEST_F(Transformation, UnwrapKnownAnswers)
{
    std::size_t count = 0;
    for (const WrapLine &w : lines) {
        if (w.kind != "unwrap")
            continue;
        SCOPED_TRACE(w.name);
        SeamEngine &e = with(w.protection);
        // The recorded output ends with the status word, whose four digits are cut off below. The
        // bare 6A82 adds no data and moves no counter, so it must not disturb the result in any of
        // the protections.
        EXPECT_EQ(e.unwrap(channel, card::Response(hex(w.input))).getData().toHex() +
                      e.unwrap(channel, card::Response(hex("6A82"))).getData().toHex(),
                  w.output.substr(0, w.output.size() - 4));
        EXPECT_EQ(e.counter().toBuffer().toHex(), w.after);
        ++count;
    }
    EXPECT_EQ(count, 7u);
}

// A protected command whose body doesn't fit the short form is refused before the counter moves.
// Otherwise engine and card would disagree on the counter from then on, although nothing had been
// sent.
TEST_F(Transformation, LengthLimitsLeaveTheCounterAndTheLastMac)
{
    const std::string data(2 * 300, 'A');
    struct Case {
        std::string protection, command, text;
        std::uint32_t body; // 0: no limit, ApduException
    };
    const auto bytes = [&](std::size_t n) { return data.substr(0, 2 * n); };
    // The MAC object takes 10 bytes and the Le object 3. With MAC, 243 data bytes need 3 for tag
    // and length: 246 + 10 = 256, one above 255. With both protections, 240 bytes are padded to
    // 248, and the indicator and a 3-byte header make 252, plus 10 is 262. Enciphering 248 bytes
    // gives 256 + 1, now with a 4-byte header: 261 + 3 = 264.
    const std::vector<Case> cases = {
        {"mac", "00D60000F3" + bytes(243), "wrong dataDo + macDo size", 256},
        {"mac", "00D70000F3" + bytes(243), "wrong dataDo + macDo size", 256},
        {"mac", "002A8086F0" + bytes(240) + "00", "wrong dataDo + macDo size + leDo size", 256},
        {"mac", "002A80860000F0" + bytes(240) + "0100", "wrong dataDo + macDo size + leDo size", 256},
        {"encmac", "00D60000F0" + bytes(240), "wrong crpytogramDo + macDo size", 262},
        {"encmac", "00D60000E8" + bytes(232) + "00", "wrong crpytogramDo + macDo size + leDo size", 257},
        {"enc", "00D60000F8" + bytes(248) + "00", "wrong crpytogramDo + leDo size", 264},
        {"none", "00D60000FB" + bytes(251) + "00", "wrong dataDo + leDo size", 257},
        {"none", "00D60000FF" + bytes(255), "", 0},
        {"enc", "00D60000FF" + bytes(255), "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command.substr(0, 14));
        SeamEngine &e = with(c.protection);
        // Gives the engine a last MAC to compare with afterwards. The MAC also moves the counter,
        // so the counter is put back before the command is tried.
        e.createMac(hex("0000000000000000"));
        const qv::Buffer last = e.lastMac();
        e.setCounter(sscOf(start));
        const auto command = commandOf(c.command);
        if (c.body == 0) {
            EXPECT_THROW(e.wrap(channel, *command), card::ApduException);
        } else {
            const auto raised = raisedBy([&] { e.wrap(channel, *command); });
            ASSERT_TRUE(raised);
            EXPECT_EQ(raised->kind, Kind::invalidData);
            EXPECT_EQ(raised->errorText, c.text);
            EXPECT_EQ(raised->errorData, c.body);
        }
        EXPECT_EQ(e.counter().toBuffer().toHex(), start);
        EXPECT_EQ(e.lastMac(), last);
    }
}

// The form of a response is checked before its MAC. The counter moves just in the cases where a
// MAC is really compared, even if that comparison fails.
TEST_F(Transformation, UnwrapRefusals)
{
    // Two recorded responses supply real MACs, from which the altered cases below are put
    // together.
    std::string status, data;
    for (const WrapLine &w : lines) {
        if (w.name == "status9000")
            status = w.input;
        if (w.name == "data3")
            data = w.input;
    }
    ASSERT_FALSE(status.empty());
    ASSERT_FALSE(data.empty());
    // The first eight digits are the status object 99 02 90 00. The next 20 are the tag, the
    // length and the eight MAC bytes.
    const std::string mac = status.substr(8, 20); // 8E 08 and the MAC
    std::string wrongMac = status;
    // The last four digits are the plain status word, so the fifth from the end is the last digit
    // of the MAC.
    wrongMac[status.size() - 5] = wrongMac[status.size() - 5] == '0' ? '1' : '0';
    struct Case {
        std::string response, text; // empty text: accepted, unchanged
        bool counterMoves;
    };
    // Success and warning statuses such as 9000, 6104 and 6282 need a MAC, while bare errors like
    // 6A82 and 63C2 come back as they are. A protected status that differs from the outer one,
    // 6A82 against 9000, is refused too. The last case holds three correct MAC bytes, one fewer
    // than checkMac accepts.
    const std::vector<Case> cases = {
        {"9000", "Mac-DO is missing in the SM-Response-APDU", false},
        {"6104", "Mac-DO is missing in the SM-Response-APDU", false},
        {"6282", "Mac-DO is missing in the SM-Response-APDU", false},
        {"6A82", "", false},
        {"63C2", "", false},
        {"6F00", "", false},
        {"6882", "SW1 SW2: 68 82: Secure messaging not supported.", false},
        {"6987", "SW1 SW2: 69 87: Expected SM data objects missing.", false},
        {"6988", "SW1 SW2: 69 88: SM data-objects incorrect.", false},
        {"990290009000", "Mac-DO is missing in the SM-Response-APDU", false},
        {"990290008103A1A2A39000", "Mac-DO is missing in the SM-Response-APDU", false},
        {"99026A82" + mac + "9000", "SW1SW2-DO is missing in the SM-Response-APDU", false},
        {"8103A1A2A39000", "There is no DATA-DO besides the MAC-DO", false},
        {"8103A1A2A399029000" + mac + "9000", "MAC-DO is missing in the SM-Response-APDU", false},
        {"87090111111111111111119000", "MAC-DO is missing in the SM-Response-APDU", false},
        {"86090111111111111111119000", "MAC-DO is missing in the SM-Response-APDU", false},
        {"8003A1A2A3" + mac + "9000", "unexpected data object in the SM-Response-APDU", false},
        {"5A03A1A2A3" + mac + "9000", "unexpected data object in the SM-Response-APDU", false},
        {wrongMac, "SM-Response APDU includes a wrong MAC", true},
        {status.substr(0, 8) + "8E03" + status.substr(12, 6) + "9000", "SM-Response APDU includes a wrong MAC", true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.response);
        SeamEngine &e = with("mac");
        const card::Response response(hex(c.response));
        if (c.text.empty()) {
            EXPECT_EQ(e.unwrap(channel, response).getSW(), response.getSW());
            EXPECT_EQ(e.unwrap(channel, response).size(), 2u);
        } else {
            const auto raised = raisedBy([&] { e.unwrap(channel, response); });
            ASSERT_TRUE(raised);
            EXPECT_EQ(raised->kind, Kind::invalidData);
            EXPECT_EQ(raised->errorText, c.text);
        }
        EXPECT_EQ(e.counter().getValue(), sscOf(start).getValue() + (c.counterMoves ? 1 : 0));
    }
    // Objects after the MAC object are not looked at.
    SeamEngine &e = with("mac");
    // Removes the status word, puts two extra bytes behind the MAC object and adds the status word
    // again.
    const std::string trailing = data.substr(0, data.size() - 4) + "A5A5" + "9000";
    EXPECT_EQ(e.unwrap(channel, card::Response(hex(trailing))).getData().toHex(), "A1A2A3");
}

TEST_F(Transformation, WithoutResponseMacTheFirstObjectIsTaken)
{
    std::string cipher;
    // Takes the tag, the length and 0x11 = 17 content bytes: 19 bytes, or 38 digits. The 17 are
    // the indicator and two cipher blocks, which hold ten bytes of data and their padding.
    for (const WrapLine &w : lines)
        if (w.name == "cipher86")
            cipher = w.input.substr(0, 38); // 86 11 and the cryptogram
    ASSERT_EQ(cipher.size(), 38u);
    EXPECT_EQ(with("enc").unwrap(channel, card::Response(hex(cipher + "9000"))).getData().toHex(),
              "0102030405060708090A");
    // Tag 80 is accepted as data here, whereas the engine with response MAC refuses it as
    // unexpected.
    EXPECT_EQ(with("none").unwrap(channel, card::Response(hex("8003A1A2A39000"))).getData().toHex(), "A1A2A3");
    // A status object is not data, so just the two status bytes remain.
    EXPECT_EQ(with("none").unwrap(channel, card::Response(hex("990290009000"))).size(), 2u);
    EXPECT_EQ(with("none").unwrap(channel, card::Response(hex("9000"))).size(), 2u);
    // Without a MAC there is no use for the counter, so it stays where with() put it.
    EXPECT_EQ(engine->counter().toBuffer().toHex(), start);
}

// The engine as a card channel holds it, set up already: installing it runs
// no second handshake.
class Installed final : public card::crypto::IAuthentication
{
public:
    // Keeps a reference, so the engine must outlive the card channel that holds this object.
    explicit Installed(SeamEngine &established) : engine(established) {}
    void doInitialization(card::IChannel &) override {}
    void init(const card::crypto::spec::IAuthenticationSpec &) override {}
    card::Apdu wrap(const card::IChannel &channel, const card::Apdu &apdu) const override
    {
        return engine.wrap(channel, apdu);
    }
    card::Response unwrap(const card::IChannel &channel, const card::Response &response) const override
    {
        return engine.unwrap(channel, response);
    }
    std::uint16_t getResponseOverhead() const override { return engine.getResponseOverhead(); }
    std::uint16_t getCommandOverhead() const override { return engine.getCommandOverhead(); }

private:
    SeamEngine &engine;
};

// An extended command sent through a card channel reaches the engine as
// what it is and goes out as the protected short command of its known
// answer.
TEST_F(Transformation, ExtendedCommandThroughACardChannel)
{
    // The same recorded line is used by the wrap test, so a failure in this test alone points to
    // the way through the card channel.
    const auto line = std::find_if(lines.begin(), lines.end(), [](const WrapLine &w) { return w.name == "ext193"; });
    ASSERT_NE(line, lines.end());
    SeamEngine &e = with(line->protection);
    const auto command = commandOf(line->input);
    // Makes sure that commandOf chose the extended type. With a plain command the test would say
    // nothing about the type surviving the card channel.
    ASSERT_NE(dynamic_cast<const card::AdpuExtLen *>(command.get()), nullptr);
    auto scripted = boost::make_shared<ScriptedChannel>();
    // A bare failure comes back unchanged and moves no counter.
    scripted->expect(line->output, "6A80");
    card::testing::TestCardChannel cardChannel(0, scripted);
    cardChannel.startSM(boost::make_shared<Installed>(e));
    EXPECT_EQ((cardChannel << *command).getSW(), 0x6A80);
    EXPECT_TRUE(scripted->finished());
    // The counter matches the one recorded for wrap alone, which shows that the command was
    // wrapped once and the answer moved nothing.
    EXPECT_EQ(e.counter().toBuffer().toHex(), line->after);
}

TEST(HalcyteSmEngine, BeforeSetUpWrapAndUnwrapPassEverythingOn)
{
    const auto card = quietCard("Halcyte32");
    SeamEngine engine(card.get());
    ScriptedChannel channel;
    // 300 data bytes are more than a protected short command could carry. Before set-up no length
    // limit applies, because nothing is transformed.
    const card::AdpuExtLen extended(0x00, 0x2A, 0x80, 0x86, hex(std::string(2 * 300, '1')), 0x0100);
    EXPECT_EQ(engine.wrap(channel, extended).getBytes(), extended.getBytes());
    EXPECT_EQ(engine.wrap(channel, card::Apdu(hex("00A40400"))).getBytes().toHex(), "00A40400");
    EXPECT_EQ(engine.unwrap(channel, card::Response(hex("9000"))).size(), 2u);
    // An engine with MAC protection raises an error for 6988. Before set-up the status is simply
    // passed on to the caller.
    EXPECT_EQ(engine.unwrap(channel, card::Response(hex("6988"))).getSW(), 0x6988);
}

} // namespace
