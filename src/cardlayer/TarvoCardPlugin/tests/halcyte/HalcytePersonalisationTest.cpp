// Personalisation of the Halcyte cards: the golden command lists of both
// generations, checks of the lists computed from the lists themselves, the
// parameter and settings refusals, and the order of emptying and script.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "CommandTestSupport.h"
#include "HalcyteTestSupport.h"
#include "card/tarvo/halcyte/Halcyte30CardService.h"
#include "card/tarvo/halcyte/Halcyte3xCardService.h"
#include "card/tarvo/halcyte/detail/Personalisation.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using namespace halcyte_test;
using card::InitSpec;
using card::tarvo::halcyte::Halcyte30CardService;
using card::tarvo::halcyte::Halcyte3xCardService;
using card::tarvo::halcyte::detail::Generation;
using card::testing::Kind;
using card::testing::raisedBy;
using card::testing::ScriptedChannel;

// Supplies the configuration directory from which the settings path is built, and is initialised
// before the tests below are registered.
const qvtest::Environment &g_environment = qvtest::environment();

// The serial is text of 16 hex digits, the SO PIN is 12345 in hexadecimal and the label is plain
// text. The golden lists were made for these three values, so changing one means new data files.
const std::string goldenSerial = "0123456789ABCDEF";
const std::string goldenSoPin = "3132333435";
const std::string goldenLabel = "Halcyte golden token";
// The type-0 select of the MF answered at its first attempt, then DELETE FILE.
const std::string selectMf = "00A4020C023F00";
const std::string deleteMf = "00E40000";

std::string settingsPath()
{
    // One file for all tests in this process, so a test that writes it has to remove it again.
    return g_environment.userConfigDir() + "/Quorvane.conf";
}

void writeSettings(const std::string &block)
{
    // The temporary stream is closed at the end of the statement, so the block is completely on
    // disk before the service reads it. An earlier block is truncated away.
    std::ofstream(settingsPath(), std::ios::trunc) << block;
}

std::vector<std::string> golden(Generation generation)
{
    const char *name =
        generation == Generation::Halcyte32 ? "halcyte_personalisation_32.txt" : "halcyte_personalisation_30.txt";
    // A file that cannot be opened gives an empty list rather than an error here; the size check
    // in SendsTheGoldenListAfterEmptyingTheCard is what notices it.
    std::ifstream in(std::string(HALCYTE_SM_DATA) + "/" + name);
    std::vector<std::string> out;
    std::string line;
    // Blank lines and lines starting with # are skipped, so an index into the result counts
    // commands, not lines of the file.
    while (std::getline(in, line))
        if (!line.empty() && line[0] != '#')
            out.push_back(line);
    return out;
}

InitSpec spec(const std::string &soPin = goldenSoPin, std::uint8_t minimum = 4, std::uint8_t maximum = 8,
              std::uint8_t retries = 3, const std::string &label = goldenLabel)
{
    // The PIN is converted from hex digits, while the label is passed as its raw characters
    // without a terminator.
    return InitSpec(hex(soPin), qv::Buffer(label.data(), label.size()), minimum, maximum, retries, "unused");
}

// A service over a card whose EF 2F02 holds the golden serial.
boost::shared_ptr<Halcyte3xCardService> service(Generation generation)
{
    // This channel serves only the creation of the card, which reads the serial. The tests then
    // use a channel of their own, whose script starts with the first command of initialize.
    ScriptedChannel channel;
    channel.expect(selectSerialFile, "9000").expect(readSerialFile, "5A08" + goldenSerial + "9000");
    if (generation == Generation::Halcyte32)
        return boost::make_shared<Halcyte3xCardService>(
            model("Halcyte32").create(channel, hex(completedAtr), hex("9F6803000000")));
    return boost::make_shared<Halcyte30CardService>(
        model("Halcyte30").create(channel, hex(completedAtr), hex("9F6803000000")));
}

std::vector<std::string> script(Generation generation, const std::string &soPin = goldenSoPin)
{
    // Builds the list without a service or a channel: preparation checks the parameters and fills
    // the input, from which the commands are made. The output is upper case hex without
    // separators, so it compares directly with the golden lines.
    card::tarvo::halcyte::detail::PersonalisationInput input;
    card::tarvo::halcyte::detail::preparePersonalisation(generation, spec(soPin), goldenSerial, input);
    std::vector<std::string> out;
    for (const card::Apdu &apdu : card::tarvo::halcyte::detail::personalisationScript(generation, input))
        out.push_back(apdu.getBytes().toHex("", true));
    return out;
}

// Runs each test for both generations, with the settings file removed before and after. A leftover
// block would change the key record and the user PIN record, and the golden comparison would fail.
class Personalisation : public ::testing::TestWithParam<Generation>
{
protected:
    void SetUp() override { std::remove(settingsPath().c_str()); }
    void TearDown() override { std::remove(settingsPath().c_str()); }
};

TEST_P(Personalisation, SendsTheGoldenListAfterEmptyingTheCard)
{
    const auto served = service(GetParam());
    const std::vector<std::string> list = golden(GetParam());
    // Asserted before the list is used, so a missing or shortened data file is reported as such.
    // The 3.2 list has two commands more, which is why later indexes differ by two between the
    // generations.
    ASSERT_EQ(list.size(), GetParam() == Generation::Halcyte32 ? 100u : 98u);
    ScriptedChannel channel;
    channel.expect(selectMf, "9000").expect(deleteMf, "9000");
    for (const std::string &command : list)
        channel.expect(command, "9000");
    served->initialize(channel, spec());
    EXPECT_TRUE(channel.finished());
    EXPECT_TRUE(served->isInitialized());
    // The list climbs back to the MF at its end, and the service has to agree with the card about
    // that.
    EXPECT_TRUE(served->currentChildDF().empty());

    // A second call on the same object is refused before anything else.
    ScriptedChannel again;
    // The one byte SO PIN would be refused too, so the error "already initialized" shows that the
    // state is checked before the parameters.
    const auto raised = raisedBy([&] { served->initialize(again, spec("31")); });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->command, "already initialized");
    EXPECT_TRUE(again.sent().empty());
}

TEST_P(Personalisation, FailuresOfTheEmptyingAreDiscarded)
{
    const std::vector<std::string> list = golden(GetParam());
    // The MF select refused at every attempt (DELETE FILE is not reached),
    // or DELETE FILE refused: the script goes out and the card answers it.
    const std::vector<std::vector<std::pair<std::string, std::string>>> emptyings = {
        {{selectMf, "6A82"}, {"00A4000C023F00", "6A82"}, {"00A4010C023F00", "6A82"}},
        {{selectMf, "9000"}, {deleteMf, "6982"}},
    };
    // The error expected below is the 6A89 given to the first command of the script, not the 6A82
    // or 6982 of the emptying. A card that could not be emptied is therefore reported through the
    // script itself.
    for (const auto &emptying : emptyings) {
        const auto served = service(GetParam());
        ScriptedChannel channel;
        for (const auto &[command, answer] : emptying)
            channel.expect(command, answer);
        channel.expect(list[0], "6A89");
        const auto raised = raisedBy([&] { served->initialize(channel, spec()); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->command, "execute command");
        EXPECT_EQ(raised->statusWord, 0x6A89);
        EXPECT_TRUE(channel.finished());
        EXPECT_FALSE(served->isInitialized());
    }
}

TEST_P(Personalisation, StopsAtTheFirstStatusOtherThan9000)
{
    const std::vector<std::string> list = golden(GetParam());
    // One failure near the start, one in the middle and one on the last command. The last shows
    // that the object does not count as initialised until the whole list has been accepted.
    for (const std::size_t failing : {std::size_t(1), std::size_t(47), list.size() - 1}) {
        const auto served = service(GetParam());
        ScriptedChannel channel;
        channel.expect(selectMf, "9000").expect(deleteMf, "9000");
        for (std::size_t i = 0; i < failing; ++i)
            channel.expect(list[i], "9000");
        // Nothing is queued behind the failing command, and finished() confirms that the script
        // was used exactly up to it.
        channel.expect(list[failing], "6283"); // a warning stops it too
        const auto raised = raisedBy([&] { served->initialize(channel, spec()); });
        ASSERT_TRUE(raised) << failing;
        EXPECT_EQ(raised->command, "execute command");
        EXPECT_EQ(raised->statusWord, 0x6283);
        EXPECT_TRUE(channel.finished());
        EXPECT_FALSE(served->isInitialized());
    }
}

// The settings of "Quorvane.conf": a non-default block changes exactly the
// key record and the user PIN record; a malformed value refuses the call
// before anything is sent, naming the setting.
TEST_P(Personalisation, KeyRecordAndUserPinComeFromTheSettings)
{
    const bool is32 = GetParam() == Generation::Halcyte32;
    // The block sets the keys of both generations at once. Each list may take up only its own: 3.2
    // the MAC and encryption keys, 3.0 the master key.
    writeSettings("CardManagement\n{\n"
                  "  HalcyteMacKey 000102030405060708090A0B0C0D0E0F\n"
                  "  HalcyteEncKey 101112131415161718191A1B1C1D1E1F\n"
                  "  HalcyteMasterKey 202122232425262728292A2B2C2D2E2F\n"
                  "  HalcyteUserPin 31323334\n}\n");
    const std::vector<std::string> base = golden(GetParam());
    const std::vector<std::string> made = script(GetParam());
    // Asserted so that the indexing of both lists below stays in range.
    ASSERT_EQ(made.size(), base.size());
    const std::size_t userPinStep = is32 ? 48 : 46;
    for (std::size_t i = 0; i < made.size(); ++i) {
        if (i == 3) {
            // The 3.2 record holds both keys, MAC first: tag 81, length 20 and 32 bytes, so Lc is
            // 22. The 3.0 record holds the single master key: length 10 and Lc 12.
            EXPECT_EQ(made[i], is32 ? "00E20000228120000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F"
                                    : "00E20000128110202122232425262728292A2B2C2D2E2F");
        } else if (i == userPinStep) {
            // Only the fixed start is compared here, nine bytes of data beginning with 08. The
            // other eight depend on the PIN.
            EXPECT_EQ(made[i].substr(0, 12), "00E200000908") << i;
        } else {
            EXPECT_EQ(made[i], base[i]) << i;
        }
    }
    // Shows that the configured user PIN was really used, since the prefix check above would pass
    // with the default one too.
    EXPECT_NE(made[userPinStep], base[userPinStep]);
}

// With the log on, the personalisation leaves neither PIN, the key record
// nor the stored PIN forms in it, in plain or in hexadecimal.
TEST_P(Personalisation, LeavesNoSecretInTheTrace)
{
    const bool is32 = GetParam() == Generation::Halcyte32;
    const auto served = service(GetParam());
    const std::vector<std::string> list = golden(GetParam());
    ScriptedChannel channel;
    channel.expect(selectMf, "9000").expect(deleteMf, "9000");
    for (const std::string &command : list)
        channel.expect(command, "9000");
    // Cleared after the service is created and right before the call, so the log holds the
    // personalisation alone.
    qvtest::Environment::clearLog();
    served->initialize(channel, spec());
    const std::string messages = qvtest::Environment::logMessages();
    EXPECT_NE(messages.find("initialize"), std::string::npos) << messages;
    // The SO PIN record comes directly before the user PIN record, hence soStep + 1 below.
    const std::size_t soStep = is32 ? 47 : 45;
    // Both PINs are listed as hex and as text; 343937 is 497. In the key record, 14 digits of
    // header, tag and length precede the first key, and the last 32 digits are the final key; 3.0
    // has one key, so both extracts are the same. For the PIN records, 12 digits skip the header
    // and the leading 08.
    std::vector<std::string> secrets = {goldenSoPin, "12345", "343937", "497",
                                        // the keys of the key record
                                        list[3].substr(14, 32), list[3].substr(list[3].size() - 32),
                                        // the stored PIN forms
                                        list[soStep].substr(12), list[soStep + 1].substr(12)};
    for (const std::string &secret : secrets) {
        EXPECT_EQ(messages.find(secret), std::string::npos) << secret;
        std::string lower = secret;
        for (char &c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(messages.find(lower), std::string::npos) << secret;
    }
}

INSTANTIATE_TEST_SUITE_P(Halcyte, Personalisation, ::testing::Values(Generation::Halcyte32, Generation::Halcyte30),
                         [](const ::testing::TestParamInfo<Generation> &p) {
                             // Test names may hold only letters, digits and underscores, so the
                             // dot of 3.2 is left out.
                             return p.param == Generation::Halcyte32 ? std::string("v32") : std::string("v30");
                         });

// ---- Checks computed from the command lists themselves ----

struct Tlv {
    // The start is an offset into the whole buffer, not into the enclosing object, so a nested
    // level can be parsed with the same buffer from start to start + length.
    unsigned tag;
    std::size_t length;
    std::size_t start; // of the value
};

// One level of BER-TLV objects with one-byte tags; fails on any overrun.
bool parseLevel(const qv::Buffer &data, std::size_t begin, std::size_t end, std::vector<Tlv> &out)
{
    std::size_t i = begin;
    while (i < end) {
        // A tag and at least one length byte are needed; a single leftover byte is an overrun.
        if (i + 2 > end)
            return false;
        const unsigned tag = data[i++];
        std::size_t length = data[i++];
        // 81 announces one length byte and 82 two, high byte first: 82 01 00 means 256. Forms from
        // 83 on are refused, as no list needs an object that long.
        if (length == 0x81) {
            if (i + 1 > end)
                return false;
            length = data[i++];
        } else if (length == 0x82) {
            if (i + 2 > end)
                return false;
            length = std::size_t(data[i]) << 8 | data[i + 1];
            i += 2;
        } else if (length > 0x80) {
            return false;
        }
        // Compared with the end of this level and not of the buffer, so an inner object that
        // reaches past its parent is caught.
        if (i + length > end)
            return false;
        // Objects are kept in the order they come and duplicates are not merged; callers check the
        // count themselves where one object is required.
        out.push_back(Tlv{tag, length, i});
        i += length;
    }
    return true;
}

std::size_t number(const qv::Buffer &data, std::size_t start, std::size_t length)
{
    // Reads an unsigned number with the high byte first, so 00 FF gives 255. A length of zero
    // gives 0.
    std::size_t value = 0;
    for (std::size_t i = 0; i < length; ++i)
        value = value << 8 | data[start + i];
    return value;
}

struct File {
    // What the CREATE FILE command declared, together with what later commands wrote. The declared
    // sizes are compared with the record lengths once the whole list has been replayed.
    bool df = false;
    unsigned descriptor = 0;
    std::size_t size = 0, recordLength = 0, recordCount = 0, total = 0;
    // Stays -1 when the file header names no access rule, which exempts the file from the rule
    // check.
    int rule = -1;
    std::string path;
    // The data length of each APPEND RECORD, in the order sent.
    std::vector<std::size_t> records;
    std::size_t highestWrite = 0;
};

// Replays a list the way the card would build its tree and checks every
// length it can see.
void checkList(const std::vector<std::string> &list)
{
    // The replay starts in the MF, which the list itself does not create. A fatal assertion in
    // this function returns from it alone, so a caller goes on to its next step.
    std::vector<std::string> dfPath{"3F00"};
    std::map<std::string, File> files; // by path
    std::string current;               // path of the current EF
    for (std::size_t step = 0; step < list.size(); ++step) {
        const qv::Buffer apdu = hex(list[step]);
        // Commands are counted from 1 in the messages, but from 0 in the indexes used by the
        // tests.
        SCOPED_TRACE("command " + std::to_string(step + 1) + ": " + list[step]);
        ASSERT_GE(apdu.size(), 4u);
        const unsigned ins = apdu[1];
        const qv::Buffer data = apdu.size() > 5 ? apdu.get(5, apdu.size() - 5) : qv::Buffer();
        // These commands carry no Le, so the fifth byte is Lc and the rest is data. A bare four
        // byte header has neither.
        if (apdu.size() > 4) {
            ASSERT_EQ(std::size_t(apdu[4]), data.size()) << "Lc";
        }
        if (ins == 0xE0) {
            std::vector<Tlv> top;
            ASSERT_TRUE(parseLevel(data, 0, data.size(), top));
            // The data must be a single FCP template, tag 62, with nothing behind it. Its contents
            // are parsed as a second level, which fails if an inner length does not add up.
            ASSERT_EQ(top.size(), 1u);
            ASSERT_EQ(top[0].tag, 0x62u);
            std::vector<Tlv> objects;
            ASSERT_TRUE(parseLevel(data, top[0].start, top[0].start + top[0].length, objects)) << "FCP lengths";
            File file;
            std::string fid;
            for (const Tlv &o : objects) {
                if (o.tag == 0x80)
                    file.size = number(data, o.start, o.length);
                if (o.tag == 0x82) {
                    file.descriptor = data[o.start];
                    // Record files have a five byte descriptor: the type, one more byte, the
                    // record length in two bytes and the record count in one. Shorter descriptors
                    // leave both at zero.
                    if (o.length == 5) {
                        file.recordLength = number(data, o.start + 2, 2);
                        file.recordCount = data[o.start + 4];
                    }
                }
                if (o.tag == 0x83)
                    fid = data.get(o.start, o.length).toHex("", true);
                if (o.tag == 0x85)
                    file.total = number(data, o.start, o.length);
                // The rule number sits two levels down, as the first byte of the only object 8B
                // inside A1.
                if (o.tag == 0xA1) {
                    std::vector<Tlv> inner;
                    ASSERT_TRUE(parseLevel(data, o.start, o.start + o.length, inner));
                    ASSERT_EQ(inner.size(), 1u);
                    ASSERT_EQ(inner[0].tag, 0x8Bu);
                    file.rule = data[inner[0].start];
                }
            }
            ASSERT_FALSE(fid.empty());
            file.df = file.descriptor == 0x38;
            // P1 has to repeat the kind of file that the descriptor declares: 38 for a DF, 00 for
            // an EF.
            ASSERT_EQ(apdu[2], file.df ? 0x38 : 0x00);
            std::string parent;
            // With 3F00 and 4000 open, the parent becomes "3F00/4000/". Full paths are used as
            // keys because the same id, such as 0030, occurs in more than one DF.
            for (const std::string &d : dfPath)
                parent += d + "/";
            file.path = parent + fid;
            ASSERT_EQ(files.count(file.path), 0u) << "created twice";
            files[file.path] = file;
            // A new DF is entered at once, so the files created next belong to it until a select
            // of the parent leaves it. The new file also becomes the target of the writes that
            // follow.
            if (file.df)
                dfPath.push_back(fid);
            current = file.path;
        } else if (ins == 0xE2) {
            ASSERT_FALSE(current.empty());
            // The whole data field counts as the record, tags and lengths included.
            files[current].records.push_back(data.size());
        } else if (ins == 0xD6) {
            ASSERT_FALSE(current.empty());
            File &file = files[current];
            // P1 and P2 hold the offset. For 00D600000A the write starts at 0 and ends at 10,
            // which must not exceed the size declared under tag 80.
            const std::size_t end = number(apdu, 2, 2) + data.size();
            EXPECT_LE(end, file.size) << "UPDATE BINARY beyond the file";
            if (end > file.highestWrite)
                file.highestWrite = end;
        } else if (ins == 0xA4) {
            // The only select allowed is the one of the parent DF, and it may not lead above the
            // MF. It clears the current EF, so a write directly after it is reported instead of
            // being booked to the wrong file.
            ASSERT_EQ(list[step], "00A4030C");
            ASSERT_GT(dfPath.size(), 1u);
            dfPath.pop_back();
            current.clear();
        } else {
            // Whatever is left has to be the closing command, and it may stand only at the very
            // end.
            ASSERT_EQ(list[step], "00440000");
            EXPECT_EQ(step + 1, list.size());
        }
    }
    EXPECT_EQ(dfPath.size(), 1u) << "ends in the MF";

    // Record layouts, and the rule numbers against the 0030 of the DF that
    // holds each file (for a DF, its parent's).
    for (const auto &[path, file] : files) {
        SCOPED_TRACE(path);
        if (file.descriptor == 0x44) {
            // In a file with records of varying length, the header must give the sum under tag 85
            // and the longest record in the descriptor. Records of 10 and 14 bytes would need a
            // total of 24 and a length of 14.
            std::size_t sum = 0, longest = 0;
            for (std::size_t r : file.records) {
                sum += r;
                longest = r > longest ? r : longest;
            }
            EXPECT_EQ(file.total, sum);
            EXPECT_EQ(file.recordCount, file.records.size());
            EXPECT_EQ(file.recordLength, longest);
        } else if (file.descriptor == 0x42) {
            // Fixed length records must all have exactly the declared length, and as many must be
            // written as were declared.
            EXPECT_EQ(file.recordCount, file.records.size());
            for (std::size_t r : file.records)
                EXPECT_EQ(r, file.recordLength);
        }
        if (file.rule < 0)
            continue;
        // The last path element is cut off: 3F00/4000/0015 looks for its rules in 3F00/4000/0030.
        // A DF is cut once more. For 3F00/4000 no slash is left after the first cut, so the holder
        // stays 3F00.
        std::string holder = path.substr(0, path.rfind('/'));
        if (file.df)
            holder = holder.substr(0, holder.rfind('/'));
        const auto rules = files.find(holder + "/0030");
        ASSERT_NE(rules, files.end()) << "no access-rule file for " << path;
        // Rule numbers are record numbers and count from 1, so the highest valid one equals the
        // number of records written to the rule file.
        EXPECT_GE(file.rule, 1);
        EXPECT_LE(std::size_t(file.rule), rules->second.records.size());
    }
    // Also keeps an empty list from passing, since the loops above would find nothing to object
    // to.
    EXPECT_EQ(files.count("3F00/4000"), 1u);
    EXPECT_EQ(files.count("3F00/4000/DF02/0030"), 1u);
}

TEST(PersonalisationList, GoldenListsPassTheIndependentChecks)
{
    // The golden files and the generated lists are checked separately, so an error in either one
    // is attributed to its source.
    for (const Generation generation : {Generation::Halcyte32, Generation::Halcyte30}) {
        SCOPED_TRACE(generation == Generation::Halcyte32 ? "3.2" : "3.0");
        checkList(golden(generation));
        checkList(script(generation));
    }
}

TEST(PersonalisationList, ChecksCatchAWrongLengthByte)
{
    // The checks themselves are sharp: one wrong byte in a record length, an
    // FCP or Lc fails them.
    for (const auto &[step, position] : std::vector<std::pair<std::size_t, std::size_t>>{{5, 4}, {4, 6}, {0, 15}}) {
        // A fresh copy for each round, so that one altered byte at a time is tested.
        std::vector<std::string> list = golden(Generation::Halcyte32);
        std::string &command = list[step];
        // A byte takes two digits, so 2 * position + 1 is its low digit; position 4 is the Lc, at
        // digit 9. The digit becomes 1 if it was 0 and otherwise 0, which changes it in both
        // cases.
        command[2 * position + 1] = command[2 * position + 1] == '0' ? '1' : '0';
        ::testing::TestPartResultArray failures;
        {
            ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
            // The failures are collected in the array instead of failing this test. The inner
            // scope ends the interception, so the expectation below reports in the normal way.
            checkList(list);
        }
        EXPECT_GT(failures.size(), 0) << step << "/" << position;
    }
}

// An empty label stands as 80 00; the TokenInfo command ends with 00 00.
TEST(PersonalisationList, TokenInfoOfAnEmptyLabel)
{
    const qv::Buffer empty = card::tarvo::halcyte::detail::tokenInfo(goldenSerial, qv::Buffer());
    // The length 22 is 34 bytes: 3 for the version, 18 for the serial, 7 for the manufacturer, 2
    // for the empty label and 4 for the flags. The serial is stored as its 16 characters, not as 8
    // bytes.
    EXPECT_EQ(empty.toHex("", true), "3022020102"
                                     "041030313233343536373839414243444546"
                                     "0C05546172766F"
                                     "8000"
                                     "03020560");
    const std::vector<std::string> list = golden(Generation::Halcyte32);
    // Command 13 writes the TokenInfo in the 3.2 list; in the 3.0 list it is command 11.
    EXPECT_EQ(list[13].substr(list[13].size() - 4), "0000");
}

// ---- Refusals: nothing is sent ----

struct Refusal {
    const char *name;
    std::string soPin;
    std::uint8_t minimum, maximum, retries;
    std::string label;
    std::string text; // empty: no text
    // The value reported with the refusal: the bad limit or counter itself, or the size in bytes
    // of the SO PIN or label.
    std::uint32_t data;
};

class Refusals : public ::testing::TestWithParam<Refusal>
{
protected:
    // A settings file left behind by another test could bring in a refusal of its own and hide the
    // one expected here.
    void SetUp() override { std::remove(settingsPath().c_str()); }
};

TEST_P(Refusals, BeforeAnyCommand)
{
    const Refusal &row = GetParam();
    for (const Generation generation : {Generation::Halcyte32, Generation::Halcyte30}) {
        const auto served = service(generation);
        ScriptedChannel channel;
        const auto raised = raisedBy(
            [&] { served->initialize(channel, spec(row.soPin, row.minimum, row.maximum, row.retries, row.label)); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->kind, Kind::invalidData);
        EXPECT_EQ(raised->errorText, row.text);
        EXPECT_EQ(raised->errorData, row.data);
        // The empty list covers the emptying as well: a card must not lose its contents because of
        // a bad parameter.
        EXPECT_TRUE(channel.sent().empty());
        EXPECT_FALSE(served->isInitialized());
    }
}

// One byte more than the longest label that fits (below).
const std::string longLabel(216, 'L');

// The limits shown are 4 to 8 for both lengths and 1 to 3 for the retries. A minimum above the
// maximum has no text of its own: with 6 and 5, the six byte SO PIN exceeds the maximum and its
// size is reported. "checkOrder" breaks all four rules and reports the minimum, which is checked
// first.
INSTANTIATE_TEST_SUITE_P(
    Halcyte, Refusals,
    ::testing::Values(Refusal{"minimumLow", "31323334", 3, 8, 3, "t", "invalid minimum password length", 3},
                      Refusal{"minimumHigh", "31323334", 9, 8, 3, "t", "invalid minimum password length", 9},
                      Refusal{"maximumHigh", "31323334", 4, 9, 3, "t", "", 9},
                      Refusal{"maximumLow", "31323334", 4, 3, 3, "t", "", 3},
                      Refusal{"retryZero", "31323334", 4, 8, 0, "t", "invalid retry counter size", 0},
                      Refusal{"retryFour", "31323334", 4, 8, 4, "t", "invalid retry counter size", 4},
                      Refusal{"minimumAboveMaximum", "313233343536", 6, 5, 3, "t", "invalid SO Pin size", 6},
                      Refusal{"soPinShort", "313233", 4, 8, 3, "t", "invalid SO Pin size", 3},
                      Refusal{"soPinLong", "313233343536373839", 4, 8, 3, "t", "invalid SO Pin size", 9},
                      Refusal{"checkOrder", "31", 3, 9, 0, "t", "invalid minimum password length", 3},
                      Refusal{"labelTooLong", "31323334", 4, 8, 3, longLabel, "invalid token label size", 216}),
    [](const ::testing::TestParamInfo<Refusal> &p) { return std::string(p.param.name); });

TEST(PersonalisationLimits, LongestLabelFitsOneCommand)
{
    // 30 81 xx, version 3, serial 18, manufacturer 7, flags 4 and the
    // label's own 80 81 xx leave 215 bytes of label.
    for (const Generation generation : {Generation::Halcyte32, Generation::Halcyte30}) {
        // The two zero bytes that close the command count too: 3 + 3 + 18 + 7 + 4 + 3 + 215 + 2 =
        // 255.
        const std::string fits(215, 'L');
        card::tarvo::halcyte::detail::PersonalisationInput input;
        card::tarvo::halcyte::detail::preparePersonalisation(
            generation, InitSpec(hex("31323334"), qv::Buffer(fits.data(), fits.size()), 4, 8, 3, ""), goldenSerial,
            input);
        const auto list = card::tarvo::halcyte::detail::personalisationScript(generation, input);
        // Lc is at its highest value for a short command, so a longer label would need a second
        // command.
        EXPECT_EQ(list[generation == Generation::Halcyte32 ? 13 : 11].getLc(), 255);
        // The 216th byte is refused during preparation, before a list exists.
        const std::string over = fits + "L";
        EXPECT_THROW(card::tarvo::halcyte::detail::preparePersonalisation(
                         generation, InitSpec(hex("31323334"), qv::Buffer(over.data(), over.size()), 4, 8, 3, ""),
                         goldenSerial, input),
                     card::InvalidDataException);
    }
}

// The card's serial text: 3.2/3.3 need exactly 8 bytes, 3.0/3.1 what fits EF 2F02.
TEST(PersonalisationLimits, SerialText)
{
    struct Row {
        Generation generation;
        std::string serial;
        std::string written; // EF 2F02's UPDATE BINARY; empty: refused
        // The reported size is the number of digits halved and rounded down, even if the text is
        // not valid hex: "01X3" gives 2 and "012" gives 1.
        std::uint32_t data;
    };
    // The 3.2 rows are all refusals: 7 bytes, none, and 16 characters of which one is not a hex
    // digit. For 3.0 the content is 5A, a length and the serial, so 8 bytes give Lc 0A. The
    // longest that fits is 13 bytes with Lc 0F; 14 are refused.
    const std::vector<Row> rows = {
        {Generation::Halcyte32, "0123456789ABCD", "", 7},
        {Generation::Halcyte32, "", "", 0},
        {Generation::Halcyte32, "0123456789ABCDEG", "", 8},
        {Generation::Halcyte30, "0123456789ABCDEF", "00D600000A5A080123456789ABCDEF", 0},
        {Generation::Halcyte30, "0123456789ABCD", "00D60000095A070123456789ABCD", 0},
        {Generation::Halcyte30, "00112233445566778899AABBCC", "00D600000F5A0D00112233445566778899AABBCC", 0},
        {Generation::Halcyte30, "00112233445566778899AABBCCDD", "", 14},
        {Generation::Halcyte30, "01X3", "", 2},
        {Generation::Halcyte30, "012", "", 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.serial);
        card::tarvo::halcyte::detail::PersonalisationInput input;
        const auto raised = raisedBy(
            [&] { card::tarvo::halcyte::detail::preparePersonalisation(row.generation, spec(), row.serial, input); });
        if (row.written.empty()) {
            ASSERT_TRUE(raised);
            EXPECT_EQ(raised->errorText, "invalid card serial number size");
            EXPECT_EQ(raised->errorData, row.data);
            continue;
        }
        ASSERT_FALSE(raised);
        const auto list = card::tarvo::halcyte::detail::personalisationScript(row.generation, input);
        // The second command of the 3.0 list fills EF 2F02, directly after the file is created.
        EXPECT_EQ(list[1].getBytes().toHex("", true), row.written);
    }
}

TEST(PersonalisationSettings, MalformedValuesRefuseTheCallNamingTheSetting)
{
    struct Row {
        Generation generation;
        std::string block;
        std::string text;
    };
    // A well formed key in front of the bad PIN, so the refusal has to name the setting that is
    // wrong and not just the first one present.
    const std::string keys32 = "HalcyteEncKey 2B7E151628AED2A6ABF7158809CF4F3C\n";
    // The values fail in different ways: a key with 31 digits, one of 17 bytes, one with letters
    // outside hex, and user PINs that are empty, nine bytes long or half a byte. Each is tried on
    // a generation that uses the setting.
    const std::vector<Row> rows = {
        {Generation::Halcyte32, "HalcyteMacKey 6BC1BEE22E409F96E93D7E117393172\n",
         "invalid setting CardManagement.HalcyteMacKey"},
        {Generation::Halcyte32, "HalcyteEncKey 2B7E151628AED2A6ABF7158809CF4F3C00\n",
         "invalid setting CardManagement.HalcyteEncKey"},
        {Generation::Halcyte30, "HalcyteMasterKey ZZ2D8A571E03AC9C9EB76FAC45AF8E51\n",
         "invalid setting CardManagement.HalcyteMasterKey"},
        {Generation::Halcyte30, "HalcyteUserPin \"\"\n", "invalid setting CardManagement.HalcyteUserPin"},
        {Generation::Halcyte32, keys32 + "HalcyteUserPin 313233343536373839\n",
         "invalid setting CardManagement.HalcyteUserPin"},
        {Generation::Halcyte32, "HalcyteUserPin 3\n", "invalid setting CardManagement.HalcyteUserPin"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.block);
        writeSettings("CardManagement\n{\n" + row.block + "}\n");
        // Created outside raisedBy, so the refusal has to come from initialize and not from
        // creating the service.
        const auto served = service(row.generation);
        ScriptedChannel channel;
        const auto raised = raisedBy([&] { served->initialize(channel, spec()); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->kind, Kind::invalidData);
        EXPECT_EQ(raised->errorText, row.text);
        // No number accompanies these refusals, unlike the size errors; the text names the setting
        // but does not repeat its value.
        EXPECT_FALSE(raised->errorData);
        EXPECT_TRUE(channel.sent().empty());
    }
    // The tests that follow have to find the default settings again.
    std::remove(settingsPath().c_str());
}

TEST(PersonalisationSettings, OneByteAndEightByteUserPins)
{
    // The shortest and the longest user PIN allowed; the empty and the nine byte one are refused
    // in the test above.
    for (const std::string &pin : {std::string("31"), std::string("3132333435363738")}) {
        writeSettings("CardManagement\n{\n  HalcyteUserPin " + pin + "\n}\n");
        // Building the list is enough here, because the settings are taken in during preparation
        // and no card is involved.
        EXPECT_NO_THROW(script(Generation::Halcyte32));
    }
    std::remove(settingsPath().c_str());
}

// The PIN records against the stored forms of halcyte_pin_kat.txt (Python
// and openssl): 08, then DES-ECB of the zero-padded PIN under itself.
TEST(PersonalisationList, PinRecordsBeginWith08)
{
    std::ifstream in(std::string(HALCYTE_SM_DATA) + "/halcyte_pin_kat.txt");
    std::string line;
    int checked = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        // A line holds the PIN in hex, a space and the stored form.
        const std::string pin = line.substr(0, line.find(' '));
        const std::string stored = line.substr(line.find(' ') + 1);
        // Left out are the entry marked "-" and PINs above 16 digits, which do not fit the eight
        // byte block.
        if (pin == "-" || pin.size() > 16)
            continue;
        // The first byte of the stored form is replaced by 08 and the eight encrypted bytes stay
        // the same, so 05 followed by a block is expected as 08 followed by that block.
        EXPECT_EQ(card::tarvo::halcyte::detail::pinRecord(hex(pin)).toHex("", true), "08" + stored.substr(2)) << pin;
        ++checked;
    }
    // Guards against a missing or empty data file, with which the loop would compare nothing and
    // the test would pass.
    EXPECT_GE(checked, 4);
}

} // namespace
