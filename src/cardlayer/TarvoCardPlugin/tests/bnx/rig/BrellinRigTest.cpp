// The Brellin cards and their service against pcscd, the vpcd readers and
// the card simulator's Brellin profiles.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include "ConnectionChannel.h"
#include "card/CardException.h"
#include "card/crypto/spec/GPAuthenticationSpec.h"
#include "card/tarvo/bnx/BNXCardService.h"
#include "card/tarvo/bnx/BrellinExpert60Card.h"
#include "card/tarvo/bnx/BrellinExpert64KCard.h"
#include "card/unknown/UnknownJavaCard.h"
#include "ifd/IFDContext.h"
#include "qvtest/Rig.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using card::ICard;
using card::crypto::spec::GPAuthenticationSpec;
using card::tarvo::bnx::BNXCardService;
using card::testing::ConnectionChannel;
using qvtest::rig;
using qvtest::rigCommandCount;
using qvtest::rigLoggedCommands;

// Every test of this program runs with tracing on, into a log of its own.
const qvtest::Environment &g_environment = qvtest::environment();

// The build has to define the macro as a string literal naming the directory of the CAP test
// files.
const std::string kCapData = CAPFILE_TEST_DATA;
const std::string kMasterKey = "407269C2C00616003BC165B759A6D2B7";
// The simulator's CPLC: IC fabricator 4790, IC serial number 00001234, IC
// batch identifier 0042, ICC manufacturer 0000.
const std::string kSerial = "4790004200001234";
// Here the serial number 00001234 stands before the batch 0042, while kSerial has the batch first:
// 4790, 0042, 00001234.
const std::string kCplc = "479051674791123456781111000012340042000000000000000000000000000000000000000000000000";
const std::string kSecurityDomain = "A000000003000000";
const std::string kPackage = "A000000623010101";
// The package's AID followed by 0201.
const std::string kInstance = "A0000006230101010201";

// The name is the simulator profile to insert. The three keys serve the search of the trace only;
// the engine is given the master key.
struct Profile {
    const char *name;
    const char *enc, *mac, *dek; // the card's keys, diversified from the master key
};

const Profile kProfiles[] = {
    {"brellin", "7893A2858B5928FC03CA6516750B01B2", "470AA87EE7F07D2307DB5F3B23EBC1C7",
     "2CE49D5951A075F54FE551D860866407"},
    {"brellin-scp03", "8FAD7FE3A992D880D4981E430A0C1035", "013E96DF440AB50CCB93F46A496C822C",
     "047331A485847FD625900ED65528C439"},
};

qv::Buffer hex(const std::string &text)
{
    return qv::Buffer::fromHex(text);
}

// The service takes the path of a CAP file as a buffer; the bytes are copied by length, without a
// terminating zero.
qv::Buffer name(const std::string &path)
{
    return qv::Buffer(reinterpret_cast<const unsigned char *>(path.data()), path.size());
}

// A file that cannot be read gives an empty string, which shows up later as a failed comparison
// rather than here.
std::string readLine(const std::string &path)
{
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The answer of a simulator control command, without its "ok".
std::string control(const std::string &command)
{
    // The quotes keep a script path with spaces together, while the command itself stays outside
    // them so that the shell splits it into arguments.
    FILE *pipe = popen(("'" RIG_SCRIPTS "/rig-card.sh' --reader 0 " + command).c_str(), "r");
    if (!pipe)
        return "";
    std::string text;
    char chunk[4096];
    // Reads on until fread returns 0, since an answer such as a whole load file can exceed one
    // chunk.
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;)
        text.append(chunk, n);
    pclose(pipe);
    // The closing newline has to go, because callers compare the answer exactly. The cast keeps
    // isspace defined for bytes above 7F.
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.pop_back();
    // "ok 1234" gives "1234" and a bare "ok" gives an empty string, as substr(2) is still in
    // range. Anything else comes back marked as an error, so that it cannot pass for an answer.
    return text.rfind("ok", 0) == 0 ? text.substr(text.size() > 2 ? 3 : 2) : "error: " + text;
}

// Ties the tests to reader 0 and builds services over the inserted card. A test inserts a profile,
// serves it, opens channels, and clears them at the end or before another card goes in.
class BrellinRig : public qvtest::RigCardTest<ConnectionChannel>
{
protected:
    // Tests here change or remove the card, so the suite leaves a known one in the reader. The
    // lone quote closes one opened ahead of the script name, as control writes out in full.
    static void TearDownTestSuite() { rig("rig-card.sh' --reader 0 insert iso7816"); }

    boost::shared_ptr<ConnectionChannel> insert(const std::string &profile) { return RigCardTest::insert(0, profile); }
    boost::shared_ptr<ConnectionChannel> connect() { return RigCardTest::connect(0); }
    static qv::Buffer atrOf(ConnectionChannel &channel) { return channel.connection().getATR().getBytes(); }

    // Without a CPLC the card reads it from the chip during construction, which the tests count in
    // commands; with one given it sends nothing.
    template <class Card> boost::shared_ptr<BNXCardService> serve(ConnectionChannel &plain, const qv::Buffer &cplc = {})
    {
        return boost::make_shared<BNXCardService>(std::make_unique<Card>(plain, atrOf(plain), cplc));
    }

    // The basic channel with "GP SM" at C-MAC, from the master key.
    static boost::shared_ptr<card::ICardChannel> secureChannel(BNXCardService &service,
                                                               boost::shared_ptr<ConnectionChannel> plain)
    {
        // The engine needs its key and level before startSM puts it to use. Callers take their
        // command counts after this returns, so opening the session is not part of their figures.
        auto channel = service.openChannel(plain, ICard::BASIC_CHANNEL);
        auto engine = service.getAuthentication("GP SM");
        engine->init(GPAuthenticationSpec(0, GPAuthenticationSpec::C_MAC, hex(kMasterKey)));
        channel->startSM(engine);
        return channel;
    }
};

TEST_F(BrellinRig, DescriptionChannelsAndExtraInfoCountedInApdus)
{
    const auto plain = insert("brellin");
    ASSERT_TRUE(plain);
    // The counter runs on across tests, so only differences are compared.
    unsigned before = rigCommandCount(0);
    const auto service = serve<card::tarvo::bnx::BrellinExpert60Card>(*plain);
    EXPECT_EQ(rigCommandCount(0) - before, 2u); // SELECT, GET DATA
    EXPECT_EQ(service->getSerialNumber(), kSerial);
    EXPECT_EQ(service->getManufacturer(), "0000");
    EXPECT_EQ(service->getOperatingSystem(), "BrellinExpert");
    EXPECT_EQ(service->getProtocol(), "T=1");

    before = rigCommandCount(0);
    // A given CPLC saves both commands, the SELECT as well as the GET DATA, and must lead to the
    // same serial number.
    const auto given = serve<card::tarvo::bnx::BrellinExpert60Card>(*plain, hex(kCplc));
    EXPECT_EQ(rigCommandCount(0) - before, 0u);
    EXPECT_EQ(given->getSerialNumber(), kSerial);

    before = rigCommandCount(0);
    // Two calls but one command: the first answer is kept and serves the second call.
    EXPECT_EQ(service->getExtraInfo(*plain).info2, 500);
    EXPECT_EQ(service->getExtraInfo(*plain).info2, 500);
    EXPECT_EQ(rigCommandCount(0) - before, 1u);

    // A logical channel numbered by the card, closed through itself.
    auto logical = service->openChannel(plain, ICard::LOGICAL_CHANNEL);
    ASSERT_TRUE(logical);
    EXPECT_EQ(logical->getLogicalChannel(), 1);
    // The length is explicit because the AID holds zero bytes; without it the string would end
    // after A0.
    service->selectApplication(*logical, std::string("\xA0\x00\x00\x00\x03", 5));
    // After this close the reset must send nothing more, otherwise 01708001 would be logged twice
    // and the positions checked below would shift.
    logical->close();
    logical.reset();
    std::vector<std::string> log = rigLoggedCommands(0);
    // Guards the subtractions below, which would wrap around on a shorter log.
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[log.size() - 3], "0070000001");
    EXPECT_EQ(log[log.size() - 2], "01A4040005A00000000300");
    EXPECT_EQ(log[log.size() - 1], "01708001");

    // BrellinExpert64K: its configuration from the ATR, no logical channel.
    const auto plain64k = insert("brellin64k");
    ASSERT_TRUE(plain64k);
    const auto card64k = serve<card::tarvo::bnx::BrellinExpert64KCard>(*plain64k);
    EXPECT_EQ(card64k->getLifeCycle(), "Config4");
    EXPECT_TRUE(card64k->getCardFlag1());
    before = rigCommandCount(0);
    // The refusal is an empty pointer, not an exception, and is given without asking the card.
    EXPECT_FALSE(card64k->openChannel(plain64k, ICard::LOGICAL_CHANNEL));
    EXPECT_EQ(rigCommandCount(0) - before, 0u);
}

TEST_F(BrellinRig, AppletManagementOverTheSecureChannel)
{
    const std::string cap = kCapData + "/full_zipfile.cap";
    const std::string lfdb = readLine(kCapData + "/full.lfdb.hex");
    // Two hex digits make a byte, and a LOAD carries 247 bytes, 255 less 8 for the MAC. Adding 246
    // rounds up: 500 bytes give 746 / 247 = 3 commands.
    const unsigned loads = static_cast<unsigned>((lfdb.size() / 2 + 246) / 247);
    // Collects keys over both profiles; the trace is searched for all of them once, after the
    // loop.
    std::vector<std::string> secrets = {kMasterKey};
    // Cleared once, ahead of the loop, so that the trace covers both profiles and nothing from
    // earlier tests.
    qvtest::Environment::clearLog();
    for (const Profile &p : kProfiles) {
        SCOPED_TRACE(p.name);
        const auto plain = insert(p.name);
        ASSERT_TRUE(plain);
        const auto service = serve<card::tarvo::bnx::BrellinExpert60Card>(*plain);
        const auto channel = secureChannel(*service, plain);

        unsigned before = rigCommandCount(0);
        // The size of the log is also the index of the next command, here the INSTALL; the LOADs
        // follow from logged + 1.
        const std::size_t logged = rigLoggedCommands(0).size();
        EXPECT_EQ(service->loadPackage(*channel, name(cap), hex(kSecurityDomain)).toHex(), kPackage);
        EXPECT_EQ(rigCommandCount(0) - before, 1 + loads);
        // Compares what the simulator put together from the blocks with the expected load file.
        EXPECT_EQ(control("loaded"), lfdb);
        const std::vector<std::string> log = rigLoggedCommands(0);
        ASSERT_EQ(log.size(), logged + 1 + loads);
        // INSTALL [for load] wrapped: class 84, Lc 8 more than the plain 21.
        EXPECT_EQ(log[logged].substr(0, 10), "84E602001D");
        // A full first block: FF is 247 data bytes and the 8 of the MAC. P1 00 says that more
        // blocks follow, so the test file must be longer than one block.
        EXPECT_EQ(log[logged + 1].substr(0, 10), "84E80000FF");

        before = rigCommandCount(0);
        // One command, although the CAP file is named again: the package loaded above is not sent
        // a second time.
        EXPECT_EQ(service->installApplet(*channel, name(cap), qv::Buffer(), hex(kInstance), hex("0102"), true).toHex(),
                  kInstance);
        EXPECT_EQ(rigCommandCount(0) - before, 1u);

        before = rigCommandCount(0);
        service->deleteApplet(*channel, hex(kInstance));
        EXPECT_EQ(rigCommandCount(0) - before, 1u);

        before = rigCommandCount(0);
        // Caught by hand because the status word inside the exception is checked too, which
        // EXPECT_THROW would not allow.
        try {
            service->deleteApplet(*channel, hex(kInstance));
            ADD_FAILURE() << "an unknown applet was deleted";
        } catch (const card::CardException &e) {
            EXPECT_EQ(*boost::get_error_info<card::tag_status_code>(e), 0x6A88);
        }
        // The refused deletion takes two commands where the successful one took one.
        EXPECT_EQ(rigCommandCount(0) - before, 2u);
        // Still in the session: the package goes too.
        service->deletePackage(*channel, hex(kPackage));

        for (const char *key : {p.enc, p.mac, p.dek})
            secrets.push_back(key);
        // The answer is a list of keys separated by white space. It is fetched in each round, as
        // another card means another session.
        std::istringstream sessionKeys(control("session"));
        for (std::string key; sessionKeys >> key;)
            secrets.push_back(key);
        // The master key, three card keys and at least two session keys. In the second round the
        // keys of the first still count.
        EXPECT_GE(secrets.size(), 6u);
        // Done in each round, before the next insert changes the card.
        channels.clear();
    }

    // No key reaches the trace, in any hexadecimal form.
    const std::string trace = qvtest::Environment::log();
    // Proves that tracing worked; in an empty log the searches below would pass without meaning.
    EXPECT_NE(trace.find("loadPackage"), std::string::npos);
    for (const std::string &secret : secrets) {
        for (const std::string separator : {"", " ", ":"}) {
            // Three separators in upper and lower case make six forms for each key.
            std::string upper = hex(secret).toHex(separator), lower = upper;
            for (char &c : lower)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // Takes off the separator after the last byte, "40:41:" becoming "40:41", so that a
            // key at the end of a line is found too. With an empty separator nothing is erased.
            upper.erase(upper.size() - separator.size());
            lower.erase(lower.size() - separator.size());
            EXPECT_EQ(trace.find(upper), std::string::npos) << upper;
            EXPECT_EQ(trace.find(lower), std::string::npos) << lower;
        }
    }
}

TEST_F(BrellinRig, RemovalWhileReadingTheCplc)
{
    // Construction sends two commands, so 1 removes the card at the SELECT and 2 at the GET DATA.
    for (const int removeAt : {1, 2}) {
        SCOPED_TRACE(removeAt);
        const auto plain = insert("brellin");
        ASSERT_TRUE(plain);
        // Set after the insert and directly before the construction, so that no other command is
        // counted.
        ASSERT_EQ(rig("rig-card.sh' --reader 0 remove-after " + std::to_string(removeAt)), 0);
        boost::shared_ptr<BNXCardService> service;
        // The loss of the card must not leave the constructor; the service then carries the
        // default texts of this card type.
        ASSERT_NO_THROW(service = serve<card::tarvo::bnx::BrellinExpert60Card>(*plain));
        EXPECT_EQ(service->getSerialNumber(), "unknown");
        EXPECT_EQ(service->getManufacturer(), "Tarvo");
        // A basic channel can still be had from such a service, and neither closing nor releasing
        // it may throw.
        auto basic = service->openChannel(plain, ICard::BASIC_CHANNEL);
        EXPECT_NO_THROW(basic->close());
        EXPECT_NO_THROW(basic.reset());
        channels.clear();
    }
}

TEST_F(BrellinRig, RemovalBetweenTwoLoads)
{
    const std::string cap = kCapData + "/full_zipfile.cap";
    const auto plain = insert("brellin");
    ASSERT_TRUE(plain);
    {
        const auto service = serve<card::tarvo::bnx::BrellinExpert60Card>(*plain);
        // Opened only to be released after the removal, when its closing command can no longer
        // reach the card.
        auto logical = service->openChannel(plain, ICard::LOGICAL_CHANNEL);
        ASSERT_TRUE(logical);
        auto channel = secureChannel(*service, plain);
        // INSTALL, the first LOAD, then the card goes at the second.
        ASSERT_EQ(rig("rig-card.sh' --reader 0 remove-after 3"), 0);
        // Set after the secure channel stands, the count of 3 covers INSTALL, LOAD and LOAD, so
        // the exception comes in the middle of the package.
        EXPECT_THROW(service->loadPackage(*channel, name(cap), hex(kSecurityDomain)), card::ChannelException);
        // Both channels are released while the service still exists, and neither destructor may
        // throw on the missing card.
        EXPECT_NO_THROW(channel.reset());
        EXPECT_NO_THROW(logical.reset());
    }
    channels.clear();

    // Back in: a new card object and a new engine load the package.
    ASSERT_EQ(rig("rig-card.sh' --reader 0 insert brellin"), 0);
    // The card was put back by the script, so a new connection is enough; the one from before the
    // removal is not used again.
    const auto again = connect();
    ASSERT_TRUE(again);
    // Turns a boost exception into a test failure that shows the details attached to it.
    try {
        const auto service = serve<card::tarvo::bnx::BrellinExpert60Card>(*again);
        const auto channel = secureChannel(*service, again);
        EXPECT_EQ(service->loadPackage(*channel, name(cap), hex(kSecurityDomain)).toHex(), kPackage);
        // Equality with the whole file shows that nothing of the broken-off load got mixed in.
        EXPECT_EQ(control("loaded"), readLine(kCapData + "/full.lfdb.hex"));
    } catch (const boost::exception &e) {
        ADD_FAILURE() << boost::diagnostic_information(e);
    }
    channels.clear();
}

TEST_F(BrellinRig, UnknownJavaCardServedByTheBrellinService)
{
    const auto plain = insert("javacard");
    ASSERT_TRUE(plain);
    // Recognition leaves the card manager selected.
    card::unknown::UnknownJavaCard(*plain, atrOf(*plain), hex(kCplc)).selectCardManager(*plain);
    unsigned before = rigCommandCount(0);
    // Unlike the Brellin card, this one sends no SELECT of its own, so it relies on the selection
    // made above.
    const auto service = serve<card::unknown::UnknownJavaCard>(*plain);
    EXPECT_EQ(rigCommandCount(0) - before, 1u); // GET DATA alone
    EXPECT_EQ(service->getName(), "Unknown JavaCard");
    EXPECT_EQ(service->getSerialNumber(), kSerial);
    before = rigCommandCount(0);
    EXPECT_EQ(serve<card::unknown::UnknownJavaCard>(*plain, hex(kCplc))->getSerialNumber(), kSerial);
    EXPECT_EQ(rigCommandCount(0) - before, 0u);

    // Removed while it reads its CPLC: the default description; its channels
    // go quietly afterwards.
    auto logical = service->openChannel(plain, ICard::LOGICAL_CHANNEL);
    // Both channels are opened before the card goes, so that their release below meets a missing
    // card.
    ASSERT_TRUE(logical);
    auto basic = service->openChannel(plain, ICard::BASIC_CHANNEL);
    // One is enough here, since GET DATA is the only command of the construction.
    ASSERT_EQ(rig("rig-card.sh' --reader 0 remove-after 1"), 0);
    boost::shared_ptr<BNXCardService> removed;
    ASSERT_NO_THROW(removed = serve<card::unknown::UnknownJavaCard>(*plain));
    EXPECT_EQ(removed->getSerialNumber(), "unknown");
    EXPECT_EQ(removed->getManufacturer(), "unknown");
    EXPECT_NO_THROW(logical.reset());
    EXPECT_NO_THROW(basic.reset());
    channels.clear();
}

} // namespace
