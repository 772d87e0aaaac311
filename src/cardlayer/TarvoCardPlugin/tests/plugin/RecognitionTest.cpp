#include <string>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <gtest/gtest.h>

#include "PluginTestSupport.h"
#include "ScriptedChannel.h"
#include "card/CardException.h"
#include "card/T0T1Channel.h"
#include "card/plugin/TarvoCardPlugin.h"
#include "qv/Exception.h"
#include "qv/platform/LoadCheck.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using card::testing::ScriptedChannel;
using plugin_test::Context;
using plugin_test::RecognitionFile;

const qvtest::Environment &environment = qvtest::environment();

const std::string atr = "3B02AABB";
const std::string selectCm = "00A4040007A0000000030000";
const std::string selectEmpty = "00A4040000";
const std::string getCplc = "80CA9F7F00";
// 42 bytes: fabricator 4790, batch 0102, serial A0B1C2D3.
const std::string cplcA = "47905167479120813B001234A0B1C2D30102555566661981777788889999AAAAAAAABBBBCCCCDDDDDDDD";
const std::string cplcB = "11225167479120813B001234000000050304555566661981777788889999AAAAAAAABBBBCCCCDDDDDDDD";

struct Step {
    std::string command;
    std::string answer; // empty: the card is gone
};

struct Case {
    const char *name;
    std::string file;
    std::vector<Step> steps; // recognition's own commands
    std::string card;        // name of the card made, "" for none
    std::string serial;      // serial number described from the CPLC handed over, "" when none was
};

const std::string probeFile = "[Commands]\nP = 80 CA 9F 7F 00\n[P]\n01 02 03 = Galactic\n";

const std::vector<Case> cases = {
    {"an exact ATR sends nothing",
     "[ATR]\n3B 02 AA BB = Galactic\n[Commands]\nP = 00 B0 00 00 00\n[P]\n00 = X\n",
     {},
     "Galactic",
     ""},
    {"a key with an empty value does not stop the scan",
     "[ATR]\n3B 02 AA BB =\n3b 002 aa 0bb = Cryptoflex\n",
     {},
     "Cryptoflex",
     ""},
    {"an ATR that is a prefix or longer does not match",
     "[ATR]\n3B 02 AA = Galactic\n3B 02 AA BB CC = Galactic\n",
     {},
     "",
     ""},
    {"a written piece that is no number makes only its entry unusable",
     "[ATR]\n3B 02 AA BG = Galactic\n3B 02 AA BB = IDOneCosmo\n",
     {},
     "IDOneCosmo",
     ""},
    {"without Commands there is no SELECT and no Unknown JavaCard",
     "[ATR]\n3B 99 = Galactic\n[P]\n01 = X\n",
     {},
     "",
     ""},
    {"an unknown name after an answering card manager gives Unknown JavaCard",
     probeFile,
     {{selectCm, "9000"}, {getCplc, "9F7F2A" + cplcA + "9000"}},
     "Unknown JavaCard",
     "47900102A0B1C2D3"},
    {"the empty SELECT by name follows a refused one",
     probeFile,
     {{selectCm, "6D00"}, {selectEmpty, "9000"}, {getCplc, "6A88"}},
     "Unknown JavaCard",
     ""},
    {"61xx of the card manager SELECT is an answer (not fetched after SELECT)",
     probeFile,
     {{selectCm, "6112"}, {getCplc, "6A88"}},
     "Unknown JavaCard",
     ""},
    {"without a card manager an unknown card is none",
     probeFile,
     {{selectCm, "6A82"}, {selectEmpty, "6A82"}, {getCplc, "6A88"}},
     "",
     ""},
    {"640B of the card manager ends recognition at once",
     "[Commands]\nP = 00 B0 00 00 00\n[P]\n01 = Galactic\n",
     {{selectCm, "640B"}},
     "",
     ""},
    {"a probe whose section is missing or empty is not sent",
     "[Commands]\nA = 00 B0 00 00 00\nB = 00 B2 00 00 00\nC = 80 CA 9F 7F 00\n[B]\n[C]\n9F 7F = Cryptoflex\n",
     {{selectCm, "9000"}, {getCplc, "9F7F2A" + cplcA + "9000"}},
     "Cryptoflex",
     "47900102A0B1C2D3"},
    {"6A82 never matches, not even SW6A 82",
     "[Commands]\nP = 00 B0 00 00 00\n[P]\nSW6A 82 = Galactic\n",
     {{selectCm, "9000"}, {"00B0000000", "6A82"}},
     "Unknown JavaCard",
     ""},
    {"SW90 00 matches a 9000 answer, SW alone never",
     "[Commands]\nP = 00 B0 00 00 00\n[P]\nSW = Cryptoflex\nSW90 00 = Galactic\n",
     {{selectCm, "9000"}, {"00B0000000", "019000"}},
     "Galactic",
     ""},
    {"a byte key matches a run anywhere in the answer",
     "[Commands]\nP = 00 B0 00 00 00\n[P]\n9F 01 = Galactic\n9F 7F = Cryptoflex\n",
     {{selectCm, "9000"}, {"00B0000000", "009F7F019000"}},
     "Cryptoflex",
     ""},
    {"an empty name at the first match moves on to the next probe",
     "[Commands]\nP = 00 B0 00 00 00\nQ = 00 B2 00 00 00\n[P]\n01 =\n01 02 = Galactic\n[Q]\n03 = IDOneCosmo\n",
     {{selectCm, "9000"}, {"00B0000000", "01029000"}, {"00B2000000", "039000"}},
     "IDOneCosmo",
     ""},
    {"6Cxx is repeated with Le = SW2 and 61xx fetched",
     "[Commands]\nP = 00 B0 00 00 00\n[P]\n01 02 03 = Galactic\n",
     {{selectCm, "9000"}, {"00B0000000", "6C02"}, {"00B0000002", "01026101"}, {"00C0000001", "039000"}},
     "Galactic",
     ""},
    {"GET DATA without a 9F7F object hands over the whole answer; a later one replaces it",
     "[Commands]\nP = 80 CA 9F 7F 00\nQ = 80 CA 00 CF 00\n[P]\n5A 5A 5A = X\n[Q]\n5A 5A 5A = X\n",
     {{selectCm, "9000"}, {getCplc, "9F7F2A" + cplcA + "9000"}, {"80CA00CF00", cplcB + "9000"}},
     "Unknown JavaCard",
     "1122030400000005"},
    {"a removed card ends the probes, the answering card manager still counts",
     probeFile,
     {{selectCm, "9000"}, {getCplc, ""}, {getCplc, ""}},
     "Unknown JavaCard",
     ""},
    {"a card removed at the card manager SELECT is none", probeFile, {{selectCm, ""}}, "", ""},
    {"a name without a registry row is none", "[ATR]\n3B 02 AA BB = Halcyte34\n", {}, "", ""},
    {"UnknownJavaCard is not the fallback's name", "[ATR]\n3B 02 AA BB = UnknownJavaCard\n", {}, "", ""},
};

// What the card classes send when recognition handed them no CPLC.
std::vector<Step> cardClassSteps(const std::string &card)
{
    if (card == "Unknown JavaCard")
        return {{getCplc, "6A88"}};
    if (!card.empty())
        return {{"00A4040007A000000003000000", "6A82"}, {selectEmpty, "6A82"}};
    return {};
}

boost::shared_ptr<card::ICard> recognise(const std::string &configPath, ScriptedChannel &channel,
                                         const std::string &atrHex = atr)
{
    card::TarvoCardPlugin plugin;
    Context context({{"plugin.conf", configPath}});
    plugin.initialize(context);
    return plugin.createCard(channel, qv::Buffer::fromHex(atrHex));
}

TEST(Recognition, TableOfCases)
{
    qvtest::Environment::clearLog();
    RecognitionFile file;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        file.write(c.file);
        ScriptedChannel channel;
        for (const Step &step : c.steps) {
            if (step.answer.empty())
                channel.expectFailure(step.command);
            else
                channel.expect(step.command, step.answer);
        }
        // The card gone during the probes stays gone for the card class.
        const bool gone = !c.steps.empty() && c.steps.back().answer.empty();
        if (c.serial.empty() && !gone) {
            for (const Step &step : cardClassSteps(c.card))
                channel.expect(step.command, step.answer);
        }
        const boost::shared_ptr<card::ICard> made = recognise(file.path(), channel);
        EXPECT_TRUE(channel.finished());
        if (c.card.empty()) {
            EXPECT_FALSE(made);
            continue;
        }
        ASSERT_TRUE(made);
        EXPECT_EQ(made->getName(), c.card);
        EXPECT_EQ(made->getATR().toHex(), atr);
        if (!c.serial.empty())
            EXPECT_EQ(made->getSerialNumber(), c.serial);
        else
            EXPECT_EQ(made->getSerialNumber(), "unknown");
    }
    // Only the ATR is logged, never probe answers or CPLC data.
    const std::string log = qvtest::Environment::log();
    EXPECT_NE(log.find("ATR(4): "), std::string::npos);
    for (const std::string &secret : {cplcA, cplcB, cplcA.substr(0, 16), cplcB.substr(0, 16)})
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

TEST(Recognition, AnswerBeyondTheGetResponseBoundDoesNotMatch)
{
    RecognitionFile file("[Commands]\nP = 00 B0 00 00 00\nQ = 00 B2 00 00 00\n[P]\n01 = Galactic\n[Q]\n02 = "
                         "IDOneCosmo\n");
    ScriptedChannel channel;
    channel.expect(selectCm, "9000").expect("00B0000000", "016101");
    for (unsigned i = 0; i < card::T0T1Channel::maxGetResponses; ++i)
        channel.expect("00C0000001", "016101");
    channel.expect("00B2000000", "029000");
    for (const Step &step : cardClassSteps("IDOneCosmo"))
        channel.expect(step.command, step.answer);
    const auto made = recognise(file.path(), channel);
    EXPECT_TRUE(channel.finished());
    ASSERT_TRUE(made);
    EXPECT_EQ(made->getName(), "IDOneCosmo");
}

TEST(Recognition, NoFileNoCommand)
{
    ScriptedChannel channel;
    // Without "plugin.conf" nothing is read or sent.
    card::TarvoCardPlugin plugin;
    Context empty;
    plugin.initialize(empty);
    EXPECT_EQ(plugin.getConfigPath(), "");
    EXPECT_FALSE(plugin.createCard(channel, qv::Buffer::fromHex(atr)));

    // A missing or unparsable file: one error line each time, nothing sent.
    qvtest::TempDir dir;
    const std::string missing = dir.path() + "/missing.conf";
    qvtest::Environment::clearLog();
    EXPECT_FALSE(recognise(missing, channel));
    EXPECT_FALSE(recognise(missing, channel));
    EXPECT_EQ(qvtest::Environment::logLinesEndingWith("Could not find or parse file: " + missing), 2);

    RecognitionFile broken("[Commands]\nP = 00 B0 00 00 00\nline without equals\n");
    EXPECT_FALSE(recognise(broken.path(), channel));
    EXPECT_EQ(qvtest::Environment::logLinesEndingWith("Could not find or parse file: " + broken.path()), 1);
    EXPECT_TRUE(channel.sent().empty());
}

TEST(Recognition, FileOthersCanChangeIsRefusedEachTime)
{
    RecognitionFile file("[ATR]\n3B 02 AA BB = Galactic\n");
    ::chmod(file.path().c_str(), 0666);
    ScriptedChannel channel;
    qvtest::Environment::clearLog();
    EXPECT_FALSE(recognise(file.path(), channel));
    EXPECT_EQ(qvtest::Environment::logLinesEndingWith(qv::platform::untrustedFileText(file.path())), 1);
    ::chmod(file.path().c_str(), 0644);
    for (const Step &step : cardClassSteps("Galactic"))
        channel.expect(step.command, step.answer);
    EXPECT_TRUE(recognise(file.path(), channel));
}

TEST(Recognition, FileIsReadAgainForEveryCard)
{
    RecognitionFile file("[ATR]\n3B 02 AA BB = Galactic\n");
    card::TarvoCardPlugin plugin;
    Context context({{"plugin.conf", file.path()}});
    plugin.initialize(context);
    for (const char *name : {"Galactic", "Cryptoflex"}) {
        file.write(std::string("[ATR]\n3B 02 AA BB = ") + name + "\n");
        ScriptedChannel channel;
        for (const Step &step : cardClassSteps(name))
            channel.expect(step.command, step.answer);
        const auto made = plugin.createCard(channel, qv::Buffer::fromHex(atr));
        ASSERT_TRUE(made);
        EXPECT_EQ(made->getName(), name);
    }
}

TEST(Recognition, UnreadableWrittenBytesNameTheirEntry)
{
    RecognitionFile file("[Commands]\nP = 00 B0 00 0x0G 00\nQ = 00 B2 00 00 00\n[P]\n01 = Galactic\n[Q]\n02 "
                         "ZZ = Galactic\nSW90 0O = Galactic\n");
    ScriptedChannel channel;
    channel.expect(selectCm, "9000").expect("00B2000000", "029000");
    for (const Step &step : cardClassSteps("Unknown JavaCard"))
        channel.expect(step.command, step.answer);
    qvtest::Environment::clearLog();
    const auto made = recognise(file.path(), channel);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->getName(), "Unknown JavaCard");
    const std::string log = qvtest::Environment::log();
    for (const char *entry : {"entry P of section Commands", "entry 02 ZZ of section Q", "entry SW90 0O of section Q"})
        EXPECT_NE(log.find(entry), std::string::npos) << entry;
}

TEST(Recognition, MalformedProbeCommandLeavesCreateCard)
{
    RecognitionFile file;
    for (const auto &c : std::vector<std::pair<std::string, bool>>{{"00 B0 00", true}, {"00 B0 00 00 05 01", false}}) {
        SCOPED_TRACE(c.first);
        file.write("[Commands]\nP = " + c.first + "\n[P]\n01 = Galactic\n");
        ScriptedChannel channel;
        channel.expect(selectCm, "9000");
        if (c.second)
            EXPECT_THROW(recognise(file.path(), channel), qv::IndexException);
        else
            EXPECT_THROW(recognise(file.path(), channel), card::ApduException);
        EXPECT_TRUE(channel.finished());
    }
}

// Recognition relies on the INI reader refusing these.
TEST(Recognition, IniReaderRefusesDuplicatesAndLinesWithoutEquals)
{
    for (const char *text : {"[A]\nk = 1\n[A]\nj = 2\n", "[A]\nk = 1\nk = 2\n", "[A]\nk\n"}) {
        std::istringstream in(text);
        boost::property_tree::ptree tree;
        EXPECT_THROW(boost::property_tree::read_ini(in, tree), boost::property_tree::ini_parser_error) << text;
    }
}

} // namespace
