#include <cctype>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ChannelTestSupport.h"
#include "EngineTestSupport.h"
#include "ScriptedChannel.h"
#include "card/CardException.h"
#include "card/crypto/spec/GPAuthenticationSpec.h"
#include "card/crypto/spec/SymMutualAuthenticationSpec.h"
#include "qv/Exception.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using card::Apdu;
using card::InvalidDataException;
using card::crypto::spec::GPAuthenticationSpec;
using card::tarvo::bnx::sm::GPSecureMessagingEngine;
using card::tarvo::bnx::sm::testing::GpTestCard;
using card::tarvo::bnx::sm::testing::SeamEngine;
using card::testing::ScriptedChannel;
using card::testing::TestCardChannel;

qv::Buffer hex(const std::string &text)
{
    return qv::Buffer::fromHex(text);
}

std::string hexOf(const qv::Buffer &bytes)
{
    return bytes.toHex();
}

struct Refusal {
    std::string text;
    bool hasData = false;
    std::uint32_t data = 0;
};

template <typename F> Refusal refusalOf(F &&call)
{
    try {
        call();
    } catch (const InvalidDataException &e) {
        Refusal r;
        if (const auto *t = boost::get_error_info<card::tag_error_text>(e))
            r.text = *t;
        if (const auto *d = boost::get_error_info<card::tag_error_data>(e)) {
            r.hasData = true;
            r.data = *d;
        }
        return r;
    }
    return Refusal{"(nothing thrown)"};
}

// One known-answer case of gp_kat.txt.
struct Vector {
    std::map<std::string, std::string> fields;
    std::vector<std::pair<std::string, std::string>> commands;
    std::string operator[](const std::string &key) const
    {
        const auto it = fields.find(key);
        return it == fields.end() ? std::string() : it->second;
    }
};

std::vector<Vector> loadVectors()
{
    std::ifstream in(std::string(GP_TEST_DATA) + "/gp_kat.txt");
    std::vector<Vector> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const auto eq = line.find('=');
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "name")
            out.emplace_back();
        if (key == "command") {
            const auto colon = value.find(':');
            out.back().commands.emplace_back(value.substr(0, colon), value.substr(colon + 1));
        } else {
            out.back().fields[key] = value;
        }
    }
    return out;
}

GPAuthenticationSpec specOf(const Vector &v, GPAuthenticationSpec::SecurityLevel level = GPAuthenticationSpec::C_MAC)
{
    if (!v["master"].empty())
        return GPAuthenticationSpec(0x00, level, hex(v["master"]));
    return GPAuthenticationSpec(0x00, level, hex(v["enc"]), hex(v["mac"]), hex(v["dek"]));
}

const Vector &vectorNamed(const std::string &name)
{
    static const std::vector<Vector> all = loadVectors();
    for (const auto &v : all)
        if (v["name"] == name)
            return v;
    throw std::runtime_error("no vector " + name);
}

struct Rig {
    GpTestCard card;
    boost::shared_ptr<ScriptedChannel> script = boost::make_shared<ScriptedChannel>();
    TestCardChannel channel{0, script};
    boost::shared_ptr<SeamEngine> engine = boost::make_shared<SeamEngine>(card);

    explicit Rig(const Vector &v, GPAuthenticationSpec::SecurityLevel level = GPAuthenticationSpec::C_MAC)
    {
        engine->init(specOf(v, level));
        engine->challenges.push_back(hex(v["host"]));
    }
    std::string initializeUpdate(const Vector &v, const std::string &keyVersion = "00") const
    {
        return "8050" + keyVersion + "0008" + v["host"] + "00";
    }
};

class KnownAnswers : public ::testing::TestWithParam<std::string>
{
};

TEST_P(KnownAnswers, HandshakeSessionKeysAndMacChain)
{
    const Vector &v = vectorNamed(GetParam());
    Rig rig(v);
    rig.script->expect(rig.initializeUpdate(v), v["iuresponse"] + "9000").expect(v["ea"], "9000");
    for (const auto &c : v.commands)
        rig.script->expect(c.second, "9000");

    rig.channel.startSM(rig.engine);
    EXPECT_EQ(rig.engine->getState(), GPSecureMessagingEngine::AUTHENTICATED);
    EXPECT_EQ(hexOf(rig.engine->staticEncKey()), v["staticenc"]);
    EXPECT_EQ(hexOf(rig.engine->staticMacKey()), v["staticmac"]);
    EXPECT_EQ(hexOf(rig.engine->staticDekKey()), v["staticdek"]);
    EXPECT_EQ(hexOf(rig.engine->sessionEnc()), v["senc"]);
    EXPECT_EQ(hexOf(rig.engine->sessionCMac()), v["smac"]);
    EXPECT_EQ(hexOf(rig.engine->sessionRMac()), v["srmac"]);
    EXPECT_EQ(hexOf(rig.engine->sessionDek()), v["sdek"]);
    EXPECT_EQ(rig.engine->currentKeyVersion(), hex(v["iuresponse"]).get(10));

    for (const auto &c : v.commands)
        EXPECT_EQ((rig.channel << Apdu(hex(c.first))).getSW(), 0x9000) << c.first;
    EXPECT_TRUE(rig.script->finished());

    // A second handshake on an authenticated engine sends nothing.
    rig.engine->doInitialization(rig.channel);
    EXPECT_TRUE(rig.script->finished());
}

TEST_P(KnownAnswers, CryptogramsThroughTheSeam)
{
    const Vector &v = vectorNamed(GetParam());
    GpTestCard card;
    SeamEngine engine(card);
    engine.init(GPAuthenticationSpec(0, GPAuthenticationSpec::C_MAC, hex(v["staticenc"]), hex(v["staticmac"]),
                                     hex(v["staticdek"])));
    const qv::Buffer iu = hex(v["iuresponse"]);
    const std::uint8_t scp = iu.get(11);
    const qv::Buffer cardChallenge = iu.get(scp == 3 ? 13 : 12, 8);
    engine.deriveSessionKeys(scp, cardChallenge, hex(v["host"]));
    EXPECT_EQ(hexOf(engine.sessionCMac()), v["smac"]);
    EXPECT_EQ(hexOf(engine.calculateCardAuthenticationCryptogram(scp, hex(v["host"]), cardChallenge)),
              v["cardcryptogram"]);
    EXPECT_EQ(hexOf(engine.calculateHostAuthenticationCryptogram(scp, hex(v["host"]), cardChallenge)),
              v["hostcryptogram"]);
}

INSTANTIATE_TEST_SUITE_P(GPSecureMessagingEngine, KnownAnswers,
                         ::testing::Values("scp01-static", "scp01-master", "scp02-static", "scp02-master",
                                           "scp03-static", "scp03-master"));

// Every test of this program runs with tracing on, into a log of its own.
const qvtest::Environment &g_environment = qvtest::environment();

// The three handshakes and their wrapped commands, with both key forms: no
// static, master or session key reaches the trace, in any hexadecimal form
// the logger or a caller might write it.
TEST(GPSecureMessagingEngine, KeysNeverReachTheTrace)
{
    std::vector<std::string> secrets;
    for (const char *name :
         {"scp01-static", "scp01-master", "scp02-static", "scp02-master", "scp03-static", "scp03-master"}) {
        SCOPED_TRACE(name);
        const Vector &v = vectorNamed(name);
        Rig rig(v);
        rig.script->expect(rig.initializeUpdate(v), v["iuresponse"] + "9000").expect(v["ea"], "9000");
        for (const auto &c : v.commands)
            rig.script->expect(c.second, "9000");
        rig.channel.startSM(rig.engine);
        for (const auto &c : v.commands)
            rig.channel << Apdu(hex(c.first));
        EXPECT_TRUE(rig.script->finished());
        for (const char *key :
             {"master", "enc", "mac", "dek", "staticenc", "staticmac", "staticdek", "senc", "smac", "srmac", "sdek"})
            if (!v[key].empty())
                secrets.push_back(v[key]);
    }
    const std::string log = qvtest::Environment::log();
    for (const std::string &secret : secrets) {
        const qv::Buffer bytes = hex(secret);
        for (const std::string separator : {"", " ", ":"}) {
            std::string upper = bytes.toHex(separator), lower = upper;
            for (char &c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            upper.erase(upper.size() - separator.size());
            lower.erase(lower.size() - separator.size());
            EXPECT_EQ(log.find(upper), std::string::npos) << upper;
            EXPECT_EQ(log.find(lower), std::string::npos) << lower;
        }
    }
}

TEST(GPAuthenticationSpec, RefusalsInOrder)
{
    const qv::Buffer k = hex("404142434445464748494A4B4C4D4E4F"), none;
    const auto lv = GPAuthenticationSpec::C_MAC;
    EXPECT_EQ(refusalOf([&] { GPAuthenticationSpec(1, lv, none, none, none); }).text, "invalid session enc key");
    EXPECT_EQ(refusalOf([&] { GPAuthenticationSpec(1, lv, k, none, none); }).text, "invalid session mac key");
    EXPECT_EQ(refusalOf([&] { GPAuthenticationSpec(1, lv, k, k, none); }).text, "invalid data enc key");
    EXPECT_EQ(refusalOf([&] { GPAuthenticationSpec(1, lv, none); }).text, "invalid master key");
    const GPAuthenticationSpec master(7, GPAuthenticationSpec::C_MAC_R_MAC, k);
    EXPECT_EQ(master.getKeyVersion(), 7);
    EXPECT_EQ(master.getSecurityLevel(), 0x11u);
    EXPECT_TRUE(master.getEncKey().empty());
    EXPECT_EQ(master.getMasterKey(), k);
}

TEST(GPAuthenticationSpec, DestructorWipesTheKeys)
{
    card::testing::ReleaseLog log;
    const std::size_t start = card::testing::ReleaseLog::position();
    const void *blocks[4];
    {
        GPAuthenticationSpec spec(1, GPAuthenticationSpec::C_MAC, hex("0102030405060708"), hex("1112131415161718"),
                                  hex("2122232425262728"));
        GPAuthenticationSpec master(1, GPAuthenticationSpec::C_MAC, hex("3132333435363738"));
        blocks[0] = spec.getEncKey().data();
        blocks[1] = spec.getMacKey().data();
        blocks[2] = spec.getDekKey().data();
        blocks[3] = master.getMasterKey().data();
    }
    for (const void *b : blocks)
        EXPECT_TRUE(card::testing::ReleaseLog::wipedSince(b, start));
}

TEST(GPSecureMessagingEngine, OtherSpecTypeRefused)
{
    GpTestCard card;
    GPSecureMessagingEngine engine(card);
    const card::crypto::spec::IAuthenticationSpec other;
    EXPECT_EQ(refusalOf([&] { engine.init(other); }).text, "Invalid authentication spec provided");
}

TEST(GPSecureMessagingEngine, OverheadsByLevel)
{
    const struct {
        std::uint32_t level;
        std::uint16_t response, command;
    } rows[] = {{0x01, 0, 8}, {0x03, 0, 8}, {0x10, 8, 0}, {0x11, 8, 8},
                {0x13, 8, 8}, {0x00, 0, 0}, {0x02, 0, 0}, {0x12, 0, 0}};
    GpTestCard card;
    for (const auto &row : rows) {
        GPSecureMessagingEngine engine(card);
        engine.init(GPAuthenticationSpec(0, static_cast<GPAuthenticationSpec::SecurityLevel>(row.level), hex("01")));
        EXPECT_EQ(engine.getResponseOverhead(), row.response) << row.level;
        EXPECT_EQ(engine.getCommandOverhead(), row.command) << row.level;
    }
}

TEST(GPSecureMessagingEngine, PlainBeforeTheHandshakeAndUnwrapUnchanged)
{
    GpTestCard card;
    ScriptedChannel channel;
    GPSecureMessagingEngine engine(card);
    const Apdu command(hex("80CA9F7F00"));
    EXPECT_EQ(engine.wrap(channel, command).getBytes(), command.getBytes());
    const card::Response answer(hex("01026A88"));
    const card::Response out = engine.unwrap(channel, answer);
    EXPECT_EQ(out.getData(), answer.getData());
    EXPECT_EQ(out.getSW(), 0x6A88);
}

TEST(GPSecureMessagingEngine, LongestCommandPassesAndOneMoreIsRefused)
{
    const Vector &v = vectorNamed("scp02-static");
    Rig rig(v);
    rig.script->expect(rig.initializeUpdate(v), v["iuresponse"] + "9000").expect(v["ea"], "9000");
    rig.channel.startSM(rig.engine);
    const Apdu tooLong(0x80, 0xE8, 0x00, 0x00, qv::Buffer(248));
    const Refusal r = refusalOf([&] { rig.engine->wrap(rig.channel, tooLong); });
    EXPECT_EQ(r.text, "Maximum command APDU data size passed. Must be leass than or equal to 0xF7");
    EXPECT_TRUE(r.hasData);
    EXPECT_EQ(r.data, 248u);
    const Apdu longest(0x80, 0xE8, 0x00, 0x00, qv::Buffer(247));
    const Apdu wrapped = rig.engine->wrap(rig.channel, longest);
    EXPECT_EQ(wrapped.getBytes().get(4), 0xFF);
    EXPECT_EQ(wrapped.getBytes().size(), 5u + 255u);
}

TEST(GPSecureMessagingEngine, LevelThreeFailsAtExternalAuthenticate)
{
    const Vector &v = vectorNamed("scp01-static");
    Rig rig(v, GPAuthenticationSpec::C_DECRYPTION_C_MAC);
    rig.script->expect(rig.initializeUpdate(v), v["iuresponse"] + "9000");
    EXPECT_EQ(refusalOf([&] { rig.channel.startSM(rig.engine); }).text, "Failed to verify host cryptogram");
    EXPECT_EQ(rig.engine->getState(), GPSecureMessagingEngine::NOT_AUTHENTICATED);
    EXPECT_TRUE(rig.script->finished());
}

TEST(GPSecureMessagingEngine, FailuresAndRetryWithTheReportedKeyVersion)
{
    const Vector &v = vectorNamed("scp03-static");
    std::string badCryptogram = v["iuresponse"];
    badCryptogram.back() = badCryptogram.back() == '0' ? '1' : '0';
    Rig rig(v);
    rig.engine->challenges.push_back(hex(v["host"]));
    rig.engine->challenges.push_back(hex(v["host"]));
    rig.script->expect(rig.initializeUpdate(v), badCryptogram + "9000")
        .expect(rig.initializeUpdate(v, "23"), v["iuresponse"] + "9000")
        .expect(v["ea"], "6982")
        .expect(rig.initializeUpdate(v, "23"), v["iuresponse"] + "9000")
        .expect(v["ea"], "9000");
    EXPECT_EQ(refusalOf([&] { rig.channel.startSM(rig.engine); }).text, "Failed to verify card cryptogram");
    EXPECT_EQ(rig.engine->getState(), GPSecureMessagingEngine::NOT_AUTHENTICATED);
    EXPECT_EQ(refusalOf([&] { rig.engine->doInitialization(rig.channel); }).text, "Failed to verify host cryptogram");
    EXPECT_EQ(rig.engine->getState(), GPSecureMessagingEngine::NOT_AUTHENTICATED);
    rig.engine->doInitialization(rig.channel);
    EXPECT_EQ(rig.engine->getState(), GPSecureMessagingEngine::AUTHENTICATED);
    EXPECT_TRUE(rig.script->finished());
}

TEST(GPSecureMessagingEngine, NewHostChallengeEachAttempt)
{
    const Vector &v = vectorNamed("scp01-static");
    GpTestCard card;
    GPSecureMessagingEngine engine(card);
    engine.init(specOf(v));
    auto scriptAny = boost::make_shared<ScriptedChannel>();
    scriptAny->answerAny(hex("6A88")).answerAny(hex("6A88"));
    TestCardChannel channel(0, scriptAny);
    EXPECT_THROW(engine.doInitialization(channel), card::CardException);
    EXPECT_THROW(engine.doInitialization(channel), card::CardException);
    ASSERT_EQ(scriptAny->sent().size(), 2u);
    EXPECT_NE(scriptAny->sent()[0].get(5, 8), scriptAny->sent()[1].get(5, 8));
    EXPECT_EQ(engine.getState(), GPSecureMessagingEngine::NOT_AUTHENTICATED);
}

TEST(GPSecureMessagingEngine, ProtocolAndLengthRefusals)
{
    const Vector &v = vectorNamed("scp03-static");
    {
        Rig rig(v);
        qv::Buffer answer = hex(v["iuresponse"]);
        answer[11] = 0x04;
        answer.append(hex("9000"));
        rig.script->expect(hex(rig.initializeUpdate(v)), answer);
        const Refusal r = refusalOf([&] { rig.channel.startSM(rig.engine); });
        EXPECT_EQ(r.text, "Invalid secure channel protocol id");
        EXPECT_EQ(r.data, 4u);
    }
    for (const std::size_t size : {24u, 32u}) {
        GpTestCard card;
        auto script = boost::make_shared<ScriptedChannel>();
        TestCardChannel channel(0, script);
        auto engine = boost::make_shared<SeamEngine>(card);
        engine->init(
            GPAuthenticationSpec(0, GPAuthenticationSpec::C_MAC, qv::Buffer(size), qv::Buffer(size), qv::Buffer(size)));
        engine->challenges.push_back(hex(v["host"]));
        script->expect("8050000008" + v["host"] + "00", v["iuresponse"] + "9000");
        const Refusal r = refusalOf([&] { channel.startSM(engine); });
        EXPECT_EQ(r.text, "Invalid derived data length");
        EXPECT_EQ(r.data, size);
    }
}

// Answers of every length up to 40 bytes end in the documented exceptions only.
TEST(GPSecureMessagingEngine, ShortAndOddInitializeUpdateAnswers)
{
    const Vector &v = vectorNamed("scp01-static");
    for (std::uint8_t scp = 0; scp <= 4; ++scp) {
        for (std::size_t n = 0; n <= 40; ++n) {
            GpTestCard card;
            GPSecureMessagingEngine engine(card);
            engine.init(specOf(v));
            qv::Buffer answer(n);
            for (auto &b : answer)
                b = 0x5A;
            if (n > 11)
                answer[11] = scp;
            answer.append(hex("9000"));
            auto scripted = boost::make_shared<ScriptedChannel>();
            scripted->answerAny(answer).answerAny(hex("9000"));
            TestCardChannel ch(0, scripted);
            try {
                engine.doInitialization(ch);
                ADD_FAILURE() << "accepted " << n;
            } catch (const qv::IndexException &e) {
                EXPECT_TRUE(std::string(e.what()).find("invalid index ") != std::string::npos);
                EXPECT_TRUE(n < 10 || (n >= 12 && scp >= 1 && scp <= 3 && n < (scp == 3 ? 29u : 28u))) << n;
            } catch (const InvalidDataException &e) {
                const auto *t = boost::get_error_info<card::tag_error_text>(e);
                ASSERT_NE(t, nullptr);
                const std::string text = *t;
                EXPECT_TRUE(text == "Invalid secure channel protocol id" || text == "Failed to verify card cryptogram")
                    << text << " " << n;
            }
            EXPECT_EQ(engine.getState(), GPSecureMessagingEngine::NOT_AUTHENTICATED);
        }
    }
}

} // namespace
