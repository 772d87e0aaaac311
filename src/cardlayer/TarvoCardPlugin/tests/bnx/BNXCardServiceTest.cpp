/*
 * Runs the card service of a BrellinExpert50 card over a scripted channel and compares the
 * commands it sends with expected hex text. A test builds a Served, which ties script, service and
 * basic channel together, queues expected commands and answers in sending order, calls the
 * service, and then asks the script whether it is finished and what was sent. Package loading also
 * needs withSecureChannel first, because the size of the LOAD blocks follows from the room the
 * channel leaves in a command. Small helpers build the length-prefixed fields that INSTALL and
 * DELETE carry.
 */
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <list>
#include <string>
#include <vector>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>
#include <gtest/gtest.h>

#include "BrellinTestSupport.h"
#include "ScriptedChannel.h"
#include "capfile/CapFileDataAccess.h"
#include "card/CardException.h"
#include "card/service/IAppletManagementService.h"
#include "card/service/ICryptographyService.h"
#include "card/tarvo/bnx/sm/GPSecureMessagingEngine.h"
#include "qv/Exception.h"

namespace
{

using namespace brellin_test;
using namespace javacard_test;
using card::ICard;
using card::testing::ScriptedChannel;

// The build passes this directory in as a macro. Besides holding the fixtures, the directory path
// itself serves as an unreadable CAP file in the failure tests.
const std::string capData = CAPFILE_TEST_DATA;
const std::string fullCap = capData + "/full_zipfile.cap";
// InstallApplet expects the package and class AID below in the command although it passes neither
// in: the service takes them from full_zipfile.cap. The class AID is the 8-byte package AID
// followed by 01.
const std::string packageAid = "A000000623010101";
const std::string classAid = "A00000062301010101";
const std::string securityDomain = "A000000003000000";
// AIDs the service is expected to use when the CAP file gives none it can take. The class AID does
// not extend the package AID: they already differ in the sixth byte, AA against AB.
const std::string fallbackPackage = "F2D8470019AA0403040103";
const std::string fallbackClass = "F2D8470019AB040304010301";

// The service takes file names as byte buffers. The size comes from the string, so no terminating
// zero byte is included.
qv::Buffer name(const std::string &path)
{
    return qv::Buffer(reinterpret_cast<const unsigned char *>(path.data()), path.size());
}

// Yields exactly one length byte: 16 gives 10. A size above 255 would lose its upper bits in the
// cast, so fields built with this must stay within 255 bytes.
std::string lengthHex(std::size_t n)
{
    qv::Buffer length;
    length.append(static_cast<unsigned char>(n));
    return length.toHex();
}

// Length byte and bytes, as hex.
std::string lv(const std::string &bytesHex)
{
    return lengthHex(bytesHex.size() / 2) + bytesHex;
}

// Puts Lc in front of the data and, unless le is false, a 00 for Le behind it. Header 80E40000
// with data 4F0101 becomes 80E40000 03 4F0101 00.
std::string command(const std::string &header, const std::string &dataHex, bool le = true)
{
    return header + lv(dataHex) + (le ? "00" : "");
}

// Gives the first line without its newline. A file that cannot be opened gives an empty string
// rather than an error, and the block count worked out from that is 0.
std::string readLine(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The CPLC data is handed to the card, so construction sends nothing and the script starts with
// the test's own first command. Members are destroyed in reverse order: the channel goes first,
// then the service, then the script.
struct Served {
    Served() : script(boost::make_shared<ScriptedChannel>())
    {
        service = make<card::tarvo::bnx::BrellinExpert50Card>()(*script, hex(atrHex), hex(brellinCplcHex));
        channel = service->openChannel(script, ICard::BASIC_CHANNEL);
    }
    // The basic channel as the secure channel leaves it: room for a MAC.
    void withSecureChannel() { channel->startSM(boost::make_shared<RoomOfAMac>()); }

    boost::shared_ptr<ScriptedChannel> script;
    boost::shared_ptr<Service> service;
    boost::shared_ptr<card::ICardChannel> channel;
};

// An exception without the text entry gives an empty string, so a comparison fails with a readable
// message instead of a null pointer being read.
std::string errorText(const card::CardException &e)
{
    const char *const *text = boost::get_error_info<card::tag_error_text>(e);
    return text ? *text : "";
}

TEST(BNXCardService, NamesDescriptionAndSelection)
{
    Served s;
    const std::vector<std::string> names = {"Card", "AppletManagementService", "CryptographyService"};
    EXPECT_EQ(s.service->getInterfaceNames(), names);
    EXPECT_EQ(s.service->getInterface("Card"), s.service);
    EXPECT_TRUE(boost::dynamic_pointer_cast<card::service::IAppletManagementService>(
        s.service->getInterface("AppletManagementService")));
    EXPECT_TRUE(boost::dynamic_pointer_cast<card::service::ICryptographyService>(
        s.service->getInterface("CryptographyService")));
    EXPECT_EQ(s.service->getName(), "BrellinExpert50");
    EXPECT_EQ(s.service->getSerialNumber(), "47900A1B12345678");
    EXPECT_TRUE(s.service->isJavaCard());

    s.script->expect("00A4040007A000000151000000", "6F009000")
        .expect("00A4040003414243"
                "00",
                "6A82");
    // The explicit length 7 is needed because the AID contains zero bytes. Built from the literal
    // alone, the string would end after A0 and one byte would be selected instead of seven.
    s.service->selectApplication(*s.channel, std::string("\xA0\x00\x00\x01\x51\x00\x00", 7));
    EXPECT_EQ(cardError([&] { s.service->selectApplication(*s.channel, "ABC"); }).first, 0x6A82);
    s.script->expect(selectCardManager, "9000");
    s.service->selectCardManager(*s.channel);
    EXPECT_TRUE(s.script->finished());
}

// A logical channel the card numbers above 3 cannot be addressed through the
// class byte; the card would keep it until reset unless it is closed again.
TEST(BNXCardService, RefusedChannelNumberIsClosedFirst)
{
    struct Case {
        const char *name;
        std::string opened;
        std::string close;       // empty: nothing sent to close
        std::string closeAnswer; // empty: the transport fails
        std::uint32_t number;
    };
    // The close command carries the channel number in its last byte and goes out with class byte
    // 00, on the basic channel: 13 hex is channel 19, closed with 00708013. FF is reported as 255
    // but nothing is closed.
    const Case cases[] = {
        {"closed", "04", "00708004", "9000", 4},        {"highest number", "13", "00708013", "9000", 19},
        {"close refused", "05", "00708005", "6A81", 5}, {"close lost", "07", "00708007", "", 7},
        {"no channel number", "FF", "", "", 255},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Served s;
        s.script->expect("0070000001", c.opened + "9000");
        // Three ways to go: an answered close, a close during which the transport fails, and no
        // second command at all.
        if (!c.close.empty() && !c.closeAnswer.empty())
            s.script->expect(c.close, c.closeAnswer);
        else if (!c.close.empty())
            s.script->expectFailure(c.close);
        // The caller gets the same error in all cases. A close that is refused or lost must not
        // replace the report of the invalid number.
        try {
            s.service->openChannel(s.script, ICard::LOGICAL_CHANNEL);
            ADD_FAILURE() << "channel " << c.number << " accepted";
        } catch (const card::CardException &e) {
            EXPECT_EQ(errorText(e), "Invalid channel number");
            const std::uint32_t *number = boost::get_error_info<card::tag_error_data>(e);
            ASSERT_NE(number, nullptr);
            EXPECT_EQ(*number, c.number);
        }
        EXPECT_TRUE(s.script->finished());
        EXPECT_EQ(s.script->sent().size(), c.close.empty() ? 1u : 2u);
    }
}

TEST(BNXCardService, CryptographyOffersOnlyTheSecureChannel)
{
    Served s;
    auto engine = s.service->getAuthentication("GP SM");
    ASSERT_TRUE(boost::dynamic_pointer_cast<card::tarvo::bnx::sm::GPSecureMessagingEngine>(engine));
    // Each call has to create a new engine. The first one is still held here, so the second cannot
    // turn up at the same address by reuse.
    EXPECT_NE(s.service->getAuthentication("GP SM"), engine);

    // The first element is both the trace label and the algorithm name the exception must carry.
    // Names match exactly: lower case or a trailing space is enough for a refusal. getChallenge
    // takes no name and reports GET CHALLENGE.
    const std::vector<std::pair<std::string, std::function<void()>>> refusals = {
        {"gp sm", [&] { s.service->getAuthentication("gp sm"); }},
        {"GP SM ", [&] { s.service->getAuthentication("GP SM "); }},
        {"HALCYTE SM", [&] { s.service->getAuthentication("HALCYTE SM"); }},
        {"SHA-1", [&] { s.service->getMessageDigest("SHA-1"); }},
        {"AES", [&] { s.service->getCipher("AES"); }},
        {"SHA256withRSA", [&] { s.service->getSignature("SHA256withRSA"); }},
        {"GET CHALLENGE", [&] { s.service->getChallenge(*s.channel, 8); }},
    };
    for (const auto &r : refusals) {
        SCOPED_TRACE(r.first);
        try {
            r.second();
            ADD_FAILURE() << "no exception";
        } catch (const card::service::UnsupportedAlgorithmException &e) {
            EXPECT_STREQ(e.what(), "unsupported algorithm");
            ASSERT_TRUE(boost::get_error_info<card::service::tag_algorithm>(e));
            EXPECT_EQ(*boost::get_error_info<card::service::tag_algorithm>(e), r.first);
        }
    }
    EXPECT_TRUE(s.script->sent().empty());
}

TEST(BNXCardService, ExtraInfo)
{
    const std::string getExtra = "80CA00C600";
    // The value is read as a big-endian number and held at the largest signed 32-bit value: 01F4
    // is 500, while 80000000 gives 2147483647 instead of turning negative. The nine FF bytes
    // exceed even 64 bits, so the limit must hold before an accumulator wraps.
    const struct {
        const char *name;
        std::vector<std::string> answers; // per call; empty text: the channel fails
        std::int32_t value;               // -1: never answered, asked at every call
    } cases[] = {
        {"500", {"C60201F49000"}, 500},
        {"behind another object", {"5A0101C602000A9000"}, 10},
        {"largest", {"C6047FFFFFFF9000"}, 2147483647},
        {"above the largest",
         {"C60480000000"
          "9000"},
         2147483647},
        {"far above", {"C609FFFFFFFFFFFFFFFFFF9000"}, 2147483647},
        {"leading zeros", {"C6060000000001F49000"}, 500},
        {"empty value", {"C6009000"}, 0},
        {"refused", {"6A88", "6A88", "6A88"}, -1},
        {"no C6 object", {"5A01019000", "5A01019000", "5A01019000"}, -1},
        {"cut-off object", {"C604000001", "C604000001", "C604000001"}, -1},
        {"refused, then answered", {"6A88", "C60201F49000"}, 500},
        {"card gone, then answered", {"", "C60201F49000"}, 500},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Served s;
        for (const std::string &answer : c.answers) {
            if (answer.empty())
                s.script->expectFailure(getExtra);
            else
                s.script->expect(getExtra, answer);
        }
        ICard::ExtraInfo info;
        // There are two more calls than scripted answers, and only the last result is compared. A
        // value once answered therefore has to outlive calls for which the script holds nothing.
        for (std::size_t call = 0; call < c.answers.size() + 2; ++call)
            info = s.service->getExtraInfo(*s.channel);
        EXPECT_TRUE(s.script->finished());
        // info1 stays at -1 whatever the card answers; the C6 object only feeds info2.
        EXPECT_EQ(info.info1, -1);
        EXPECT_EQ(info.info2, c.value);
    }
}

TEST(BNXCardService, RefusalsBeforeAnythingIsSent)
{
    Served s;
    s.withSecureChannel();
    const qv::Buffer cap = name(fullCap), sd = hex(securityDomain), instance = hex(classAid), none;
    // The texts also fix the order of the checks: with CAP file and security domain both empty,
    // the CAP file is the one reported. An empty class AID is no reason for refusal, since it can
    // come from the CAP file.
    const std::vector<std::pair<std::string, std::function<void()>>> cases = {
        {"empty cap file", [&] { s.service->loadPackage(*s.channel, none, sd); }},
        {"empty security domain AID", [&] { s.service->loadPackage(*s.channel, cap, none); }},
        {"empty cap file", [&] { s.service->loadPackage(*s.channel, none, none); }},
        {"empty cap file", [&] { s.service->installApplet(*s.channel, none, none, instance, none, false); }},
        {"empty instance Aid", [&] { s.service->installApplet(*s.channel, cap, none, none, none, false); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        try {
            c.second();
            ADD_FAILURE() << "no exception";
        } catch (const card::InvalidDataException &e) {
            EXPECT_EQ(errorText(e), c.first);
        }
    }
    EXPECT_TRUE(s.script->sent().empty());
}

// The LOAD commands sent, checked one by one; answers the Load File Data
// Block they carry.
std::string loadFileDataBlockOf(const std::vector<qv::Buffer> &loads, std::size_t blockSize)
{
    std::string block;
    for (std::size_t i = 0; i < loads.size(); ++i) {
        const qv::Buffer &c = loads[i];
        SCOPED_TRACE(i);
        // ASSERT macros work only in functions returning void, so the size is checked with EXPECT
        // and followed by a return. Six bytes are a 5-byte header and at least one byte of data;
        // the reads below rely on that.
        EXPECT_GE(c.size(), 6u);
        if (c.size() < 6)
            return "";
        const bool last = i + 1 == loads.size();
        EXPECT_EQ(c.get(0), 0x80);
        EXPECT_EQ(c.get(1), 0xE8);
        // P1 is 80 on the final block and 00 before it. P2 is the block number in one byte, so
        // block 256 starts again at 00.
        EXPECT_EQ(c.get(2), last ? 0x80 : 0x00);
        EXPECT_EQ(c.get(3), i % 256);
        const std::size_t lc = c.get(4);
        // Blocks before the last must be filled completely; only the last may be shorter.
        if (!last) {
            EXPECT_EQ(lc, blockSize);
        }
        EXPECT_LE(lc, blockSize);
        EXPECT_GE(c.size(), 5 + lc);
        // Takes only the data field, leaving out a possible Le byte. The minimum keeps the copy
        // inside the command when Lc claims more than is there.
        block += qv::Buffer(c.data() + 5, std::min(lc, c.size() - 5)).toHex();
    }
    return block;
}

TEST(BNXCardService, LoadPackageInBlocksOfTheSecureChannel)
{
    const std::string lfdb = readLine(capData + "/full.lfdb.hex");
    // Two hex digits make one byte, and adding 246 rounds the division up: 247 bytes need one
    // block, 248 bytes need two.
    const std::size_t blocks = (lfdb.size() / 2 + 246) / 247;
    // INSTALL [for load] names the package and the security domain. The three zero bytes are the
    // lengths of an empty hash, empty parameters and an empty token.
    const std::string installForLoad = command("80E60200", lv(packageAid) + lv(securityDomain) + "000000");
    for (const bool withZeroAndJunk : {false, true}) {
        SCOPED_TRACE(withZeroAndJunk ? "name with a zero byte and junk" : "plain name");
        Served s;
        s.withSecureChannel();
        s.script->expect(installForLoad, "009000");
        for (std::size_t i = 0; i < blocks; ++i)
            s.script->answerAny(hex("009000"));
        qv::Buffer capName = name(fullCap);
        // The path ends at the first zero byte, so whatever follows it must have no effect on the
        // file opened or on the commands sent.
        if (withZeroAndJunk) {
            capName.append(0x00);
            capName.append(name("junk"));
        }
        EXPECT_EQ(s.service->loadPackage(*s.channel, capName, hex(securityDomain)).toHex(), packageAid);
        EXPECT_TRUE(s.script->finished());
        // The first command sent is the INSTALL, so the LOAD commands start at the second.
        const std::vector<qv::Buffer> loads(s.script->sent().begin() + 1, s.script->sent().end());
        EXPECT_EQ(loadFileDataBlockOf(loads, 247), lfdb);
    }
}

TEST(BNXCardService, LoadPackageFailures)
{
    {
        SCOPED_TRACE("a LOAD refused: no further LOAD");
        Served s;
        s.withSecureChannel();
        // The answers go to the INSTALL, the first LOAD and the second LOAD in turn, so the
        // refusal comes in the middle of the transfer.
        s.script->answerAny(hex("9000")).answerAny(hex("9000")).answerAny(hex("6A80"));
        const auto error = cardError([&] { s.service->loadPackage(*s.channel, name(fullCap), hex(securityDomain)); });
        EXPECT_EQ(error.first, 0x6A80);
        EXPECT_EQ(error.second, "Install ?");
        EXPECT_EQ(s.script->sent().size(), 3u);
    }
    {
        SCOPED_TRACE("INSTALL [for load] refused: no LOAD");
        Served s;
        s.withSecureChannel();
        s.script->answerAny(hex("6985"));
        EXPECT_EQ(cardError([&] { s.service->loadPackage(*s.channel, name(fullCap), hex(securityDomain)); }).first,
                  0x6985);
        EXPECT_EQ(s.script->sent().size(), 1u);
    }
    {
        SCOPED_TRACE("card gone between two LOADs: the transport error, no further LOAD");
        Served s;
        s.withSecureChannel();
        // expectFailure needs the exact command, so the second LOAD is taken from the CAP reader
        // with the same block size of 247. At least three LOADs are required, otherwise none would
        // be left to hold back after the failure.
        std::list<qv::Buffer> loads;
        card::util::capfile::CapFileDataAccess(fullCap).getLoadDataApdus(247, loads);
        ASSERT_GE(loads.size(), 3u);
        s.script->answerAny(hex("9000")).answerAny(hex("9000")).expectFailure(std::next(loads.begin())->toHex());
        EXPECT_THROW(s.service->loadPackage(*s.channel, name(fullCap), hex(securityDomain)), card::ChannelException);
        EXPECT_EQ(s.script->sent().size(), 3u);
    }
    {
        SCOPED_TRACE("no secure channel: the CAP reader refuses 255-byte blocks");
        Served s;
        // The blocks are prepared before the INSTALL goes out, so the refusal leaves the card
        // untouched. The bare script channel behaves like the basic channel without a secure
        // channel.
        EXPECT_THROW(s.service->loadPackage(*s.channel, name(fullCap), hex(securityDomain)),
                     qv::IllegalArgumentException);
        EXPECT_THROW(s.service->loadPackage(*s.script, name(fullCap), hex(securityDomain)),
                     qv::IllegalArgumentException);
        EXPECT_TRUE(s.script->sent().empty());
    }
    // Covers a missing file, a directory, a file that is no archive, a damaged archive and an
    // empty path. All must fail before the first command.
    for (const std::string &path :
         {capData + "/missing.cap", capData, capData + "/make_fixtures.py", capData + "/corrupt.cap", std::string()}) {
        SCOPED_TRACE("unreadable CAP file " + path);
        Served s;
        s.withSecureChannel();
        qv::Buffer capName = name(path);
        // An entirely empty buffer would be refused as an empty CAP file. The single zero byte
        // gets past that check, and the empty path before it then reaches the CAP reader.
        if (path.empty())
            capName.append(0x00);
        EXPECT_THROW(s.service->loadPackage(*s.channel, capName, hex(securityDomain)), qv::Exception);
        EXPECT_TRUE(s.script->sent().empty());
    }
}

TEST(BNXCardService, LoadPackageUnderTheFallbackAid)
{
    // The Header names a package AID of 4 bytes.
    Served s;
    // Only the AID named in the INSTALL and returned to the caller is replaced by the fallback;
    // the data in the LOAD blocks must still match the fixture.
    s.withSecureChannel();
    const std::string lfdb = readLine(std::string(BNX_TEST_DATA) + "/short_aid.lfdb.hex");
    s.script->expect(command("80E60200", lv(fallbackPackage) + lv(securityDomain) + "000000"), "009000");
    for (std::size_t i = 0; i < (lfdb.size() / 2 + 246) / 247; ++i)
        s.script->answerAny(hex("009000"));
    EXPECT_EQ(
        s.service->loadPackage(*s.channel, name(std::string(BNX_TEST_DATA) + "/short_aid.cap"), hex(securityDomain))
            .toHex(),
        fallbackPackage);
    EXPECT_TRUE(s.script->finished());
    const std::vector<qv::Buffer> loads(s.script->sent().begin() + 1, s.script->sent().end());
    EXPECT_EQ(loadFileDataBlockOf(loads, 247), lfdb);
}

TEST(BNXCardService, InstallApplet)
{
    const std::string instance = "A0000006230101010201";
    // The data lists package, class and instance AID, one privilege byte, the parameters and an
    // empty token. Parameters 0102 are wrapped as C9 02 01 02 with length 04 in front; without
    // parameters C9 00 remains, with length 02.
    const struct {
        const char *name;
        std::string cap;
        // This member shares its name with the constant above, but the initialisers below lie
        // outside the struct, so classAid there still means the constant.
        std::string classAid;
        std::string parameters;
        bool privileges;
        std::string data; // of INSTALL [for install and make selectable]
    } cases[] = {
        {"class from the CAP file, no parameters", fullCap, "", "", false,
         lv(packageAid) + lv(classAid) + lv(instance) + "0100" + "02C900" + "00"},
        {"parameters 01 02, privileges", fullCap, "", "0102", true,
         lv(packageAid) + lv(classAid) + lv(instance) + "0180" + "04C9020102" + "00"},
        {"class given", fullCap, "A0000001515141", "", false,
         lv(packageAid) + lv("A0000001515141") + lv(instance) + "0100" + "02C900" + "00"},
        {"no AIDs in the CAP file: the fixed ones", capData + "/aid4.cap", "", "", false,
         lv(fallbackPackage) + lv(fallbackClass) + lv(instance) + "0100" + "02C900" + "00"},
        {"an empty archive opens: the fixed ones", capData + "/empty_archive.cap", "", "", true,
         lv(fallbackPackage) + lv(fallbackClass) + lv(instance) + "0180" + "02C900" + "00"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Served s;
        // P1 0C combines install, 04, with make selectable, 08. No secure channel is started here:
        // unlike loading, installing works on the plain channel.
        s.script->expect(command("80E60C00", c.data), "009000");
        const qv::Buffer result = s.service->installApplet(*s.channel, name(c.cap), hex(c.classAid), hex(instance),
                                                           hex(c.parameters), c.privileges);
        EXPECT_EQ(result.toHex(), instance);
        EXPECT_TRUE(s.script->finished());
    }
    // The class AID is given in these calls, yet the CAP file is still opened, and a failure to
    // read it stops the install before anything is sent.
    for (const std::string &path : {capData + "/missing.cap", capData, capData + "/make_fixtures.py",
                                    capData + "/corrupt.cap", capData + "/declared_entry.cap"}) {
        SCOPED_TRACE("unreadable CAP file " + path);
        Served s;
        EXPECT_THROW(
            s.service->installApplet(*s.channel, name(path), hex(classAid), hex(instance), qv::Buffer(), false),
            qv::Exception);
        EXPECT_TRUE(s.script->sent().empty());
    }
}

TEST(BNXCardService, DeletePackageAndApplet)
{
    // The AID travels as a 4F object. The two commands differ only in P2, where 80 asks the card
    // to delete related objects as well.
    const std::string deleteFirst = command("80E40000", "4F" + lv(classAid));
    const std::string deleteRelated = command("80E40080", "4F" + lv(classAid));
    {
        Served s;
        s.script->expect(command("80E40000", "4F" + lv(packageAid)), "009000");
        s.service->deletePackage(*s.channel, hex(packageAid));
        EXPECT_TRUE(s.script->finished());
    }
    {
        SCOPED_TRACE("applet deleted at once");
        Served s;
        s.script->expect(deleteFirst, "009000");
        s.service->deleteApplet(*s.channel, hex(classAid));
        EXPECT_TRUE(s.script->finished());
    }
    {
        SCOPED_TRACE("refused, then deleted with its related objects");
        Served s;
        // deleteApplet starts with the narrow form and sends the wider one only after a refusal,
        // so an applet that can go alone takes nothing else with it.
        s.script->expect(deleteFirst, "6A88").expect(deleteRelated, "009000");
        s.service->deleteApplet(*s.channel, hex(classAid));
        EXPECT_TRUE(s.script->finished());
    }
    {
        SCOPED_TRACE("both refused: the second refusal reaches the caller");
        Served s;
        s.script->expect(deleteFirst, "6A88").expect(deleteRelated, "6985");
        // Were the first refusal reported, this would be 6A88.
        EXPECT_EQ(cardError([&] { s.service->deleteApplet(*s.channel, hex(classAid)); }).first, 0x6985);
        EXPECT_TRUE(s.script->finished());
    }
}

} // namespace
