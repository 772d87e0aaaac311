// The card-management application and the unknown card over the rig: the
// node manager with the real card plug-in on the simulator's Brellin and
// Halcyte cards and the node manager's detection test plug-ins for applets
// and their applications.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <thread>

#include "../manager/ManagerTestSupport.h"
#include "app/IInterceptionContext.h"
#include "card/Apdu.h"
#include "card/Response.h"
#include "card/service/ICardManagementService.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/application/PallixCardApplication.h"
#include "iso24727/cards/UnknownCard.h"
#include "iso24727/management/APDUChannel.h"
#include "iso24727/management/connection/CardApplicationChannel.h"
#include "iso24727/management/connection/CardApplicationConnection.h"
#include "iso24727/management/connection/CardApplicationConnectionManager.h"
#include "iso24727/management/connection/HandlePool.h"
#include "iso24727/management/node/AppletNode.h"
#include "iso24727/management/node/ApplicationNode.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/SlotNode.h"
#include "qvtest/CopyFile.h"
#include "qvtest/Rig.h"

namespace
{

using namespace std::chrono_literals;
using namespace iso24727::management::connection;
using namespace iso24727::management::node;
using managertest::AllNodes;

const qvtest::Environment &g_environment = qvtest::environment();
// Path prefix of the slot that holds the test card: two backslashes, localhost, the name of reader
// 0 and \1. card() compares node paths with it.
const std::string kSlot = "\\\\localhost\\" + qvtest::rigReaderName(0) + "\\1";
const std::string kCap = std::string(CAPFILE_TEST_DATA) + "/full_zipfile.cap";
const std::string kSecurityDomain = "A000000003000000";
// The two applet AIDs below are this package AID extended by 0201 and 0202.
const std::string kPackage = "A000000623010101";
const std::string kFirst = "A0000006230101010201";
const std::string kSecond = "A0000006230101010202";
// A fixed applet of the simulator's Java cards, found below the first new
// applet.
const std::string kApplication = "A0000000015156504B49";
// Used only when the load test searches the trace for keys; it is not passed to any call that
// talks to the card.
const std::string kGPKey = "404142434445464748494A4B4C4D4E4F";

// The argument strings carry a single quote right after the script name, as in rig-pcscd.sh'
// start; a new call has to follow the same form.
qvtest::RigResult rig(const std::string &arguments)
{
    return qvtest::rig(arguments, true);
}

// The instruction bytes of the commands logged since `from`.
std::vector<std::string> instructionsSince(std::size_t from)
{
    const auto log = qvtest::rigLoggedCommands(0);
    std::vector<std::string> ins;
    // The instruction is the second byte, so digits 2 and 3 of the logged text: 00E40000 gives E4.
    // A `from` at or beyond the end of the log gives an empty list.
    for (std::size_t i = from; i < log.size(); ++i)
        ins.push_back(log[i].substr(2, 2));
    return ins;
}

// The commands of the reader's APDU log from command `from` on, each with
// the answer the simulator gave.
std::vector<std::pair<std::string, std::string>> exchangesSince(std::size_t from)
{
    std::ifstream in(qvtest::rigDir() + "/apdu-0.log");
    std::vector<std::pair<std::string, std::string>> exchanges;
    // A "> " line opens a pair and a "< " line fills in the answer of the latest pair. An answer
    // before the first command is dropped, and a command without an answer keeps an empty string.
    // rfind with position 0 tests only the start of the line.
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("> ", 0) == 0)
            exchanges.emplace_back(line.substr(2), "");
        else if (line.rfind("< ", 0) == 0 && !exchanges.empty())
            exchanges.back().second = line.substr(2);
    }
    // The clamp makes a `from` beyond the end erase everything instead of forming an iterator past
    // the end.
    exchanges.erase(exchanges.begin(), exchanges.begin() + std::min(from, exchanges.size()));
    return exchanges;
}

// Compares text, so codes must be given as two upper-case digits, as in "E4". The result is
// signed, hence the casts to long where it is compared with a size.
long countOf(const std::vector<std::string> &ins, const char *code)
{
    return std::count(ins.begin(), ins.end(), code);
}

// Runs a real node manager against reader 0 of the simulator. A test may first replace plug-in
// settings with configure(), then calls start(), which inserts the card and creates the two
// managers, and then goes through card(), management() and connect() to an open connection. Those
// three need start() to have run, because manager_ and connections_ are null until then.
class CardManagementRigTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { qvtest::useRigReaders("  ProviderMonitoringInterval 1\n"); }
    void SetUp() override
    {
        // The trace searches at the end of some tests must see only messages of their own test.
        qvtest::Environment::clearLog();
        ASSERT_EQ(rig("rig-pcscd.sh' start"), 0);
        // The reader is emptied here and filled in start(), so a test can still change the plug-in
        // settings before its card appears.
        rig("rig-card.sh' --reader 0 remove");
        for (const char *name : {"detection_applet", "detection_application"}) {
            // Each detection plug-in gets a directory of its own with a copy of the library and a
            // descriptor naming it; start() opens one repository for each directory.
            dirs_.emplace_back(new qvtest::TempDir);
            const std::string dir = dirs_.back()->path();
            // name is a character pointer, so one side has to be a std::string for the texts to be
            // compared rather than the addresses.
            const std::string type = name == std::string("detection_applet") ? "applet" : "application";
            qvtest::copyFile(std::string(DETECTION_PLUGIN_DIR) + "/" + name + ".so", dir + "/" + name + ".so");
            std::ofstream(dir + "/" + name + ".plugin")
                << "<qvplugin type=\"" << type << "\" file_name=\"" << name
                << "\" entry_point=\"QueryPlugin\" config_file=\"" << name << ".conf\"/>\n";
        }
        // The default settings know both applets but give an application to the first one only. A
        // test that needs other applets writes both files again before start().
        configure("detection_applet", "applets=" + kFirst + "," + kSecond + "\n");
        configure("detection_application", "applet." + kFirst + "=" + kApplication + "\n");
    }
    void TearDown() override
    {
        // Connections go before the manager whose nodes and observer they were created with, and
        // the IFD context is released after both. Pointers local to the test body are gone by now,
        // and resetting a null pointer is allowed if the test never got as far as start().
        connections_.reset();
        manager_.reset();
        ifd::IFDContext::releaseInstance();
        // These files lie in the user configuration directory, not in the temporary ones, so they
        // would otherwise remain for later tests.
        for (const char *name : {"detection_applet", "detection_application"})
            std::remove((g_environment.userConfigDir() + "/" + name + ".conf").c_str());
        rig("rig-card.sh' --reader 0 remove");
        rig("rig-card.sh' --reader 0 insert iso7816");
    }
    void configure(const std::string &name, const std::string &text)
    {
        // Truncating replaces the whole file, so nothing of an earlier call for the same plug-in
        // survives.
        std::ofstream(g_environment.userConfigDir() + "/" + name + ".conf", std::ios::trunc) << text;
    }
    void start(const std::string &profile)
    {
        ASSERT_EQ(rig("rig-card.sh' --reader 0 insert " + profile), 0);
        std::vector<std::string> directories{TARVO_PLUGIN_DIR};
        for (const auto &dir : dirs_)
            directories.push_back(dir->path());
        // The factory owns a copy of the directory list and so does not depend on the locals of
        // start(). The repositories keep the list's order: the real card plug-in first, then
        // applet detection, then application detection.
        manager_ = std::make_unique<NodeManager>(boost::make_shared<iso24727::event::EventBus>(), [directories] {
            auto repositories = std::make_unique<managertest::OrderedRepositories>();
            for (const auto &directory : directories)
                repositories->repositories.emplace_back(new iso24727::management::plugin::PluginRepository(directory));
            return std::unique_ptr<iso24727::management::plugin::IPluginRepository>(std::move(repositories));
        });
        connections_ = boost::make_shared<CardApplicationConnectionManager>(boost::make_shared<HandlePool>());
    }
    boost::shared_ptr<CardNode> card()
    {
        // Polls up to 200 times with pauses of 50 ms, about 10 seconds in all. The result is null
        // if no card node appears, so callers assert on it before use.
        for (int i = 0; i < 200; ++i) {
            for (const auto &node : manager_->getImpl()->find(AllNodes()))
                if (auto found = boost::dynamic_pointer_cast<CardNode>(node))
                    if (found->getPath().compare(0, kSlot.size() + 1, kSlot + "\\") == 0)
                        return found;
            std::this_thread::sleep_for(50ms);
        }
        return {};
    }
    // Recognises the application by its type among the direct children of the card node, not by
    // path or name. The result is null for a card without one, which the unknown card test relies
    // on.
    boost::shared_ptr<ApplicationNode> management(const boost::shared_ptr<CardNode> &cardNode)
    {
        for (const auto &child : cardNode->getChildren())
            if (auto node = boost::dynamic_pointer_cast<ApplicationNode>(child))
                if (boost::dynamic_pointer_cast<iso24727::application::PallixCardApplication>(node->getApplication()))
                    return node;
        return {};
    }
    boost::shared_ptr<CardApplicationConnection> connect(const boost::shared_ptr<ApplicationNode> &node)
    {
        // The 7 has to be the same here, in getConnection and in each closeConnection call.
        // handle_ remembers only the latest connection, so close one before opening the next if
        // both are to be closed through it.
        handle_ = connections_->createConnection(7, manager_->getCardStateObserver(), node, iso24727::sharedChannel);
        return boost::dynamic_pointer_cast<CardApplicationConnection>(connections_->getConnection(7, handle_));
    }
    std::vector<std::string> appletAids(const boost::shared_ptr<CardNode> &cardNode)
    {
        // The AIDs come in the order of the child nodes, so a caller expecting several has to sort
        // them first.
        std::vector<std::string> aids;
        for (const auto &child : cardNode->getChildren())
            if (auto applet = boost::dynamic_pointer_cast<AppletNode>(child))
                aids.push_back(applet->getApplet()->getAID().toHex());
        return aids;
    }

    // A basic channel of the card over the slot's own APDU channel, beside
    // the connection's.
    boost::shared_ptr<card::ICardChannel> basicChannel(const boost::shared_ptr<CardNode> &cardNode)
    {
        const auto slot = boost::dynamic_pointer_cast<SlotNode>(cardNode->getParent());
        if (!slot)
            return {};
        return cardNode->getCard()->openChannel(slot->getAPDUChannel(true), card::ICard::BASIC_CHANNEL);
    }
    // The status word of a plain SELECT of a file below the MF.
    std::string selectStatus(card::IChannel &channel, const char *p1, const char *fid)
    {
        // With p1 "02" and fid "2F02" the command is 00A4020C022F02. P1 00 selects by file
        // identifier, while 02 looks for an elementary file under the current directory, so the MF
        // must be current for the latter. P2 0C asks for no data, leaving the status word as the
        // whole answer.
        const card::Response response = channel
                                        << card::Apdu(qv::Buffer::fromHex(std::string("00A4") + p1 + "0C02" + fid));
        char sw[8];
        std::snprintf(sw, sizeof sw, "%04X", response.getSW());
        return sw;
    }
    // DeleteMF through the connection: "HALCYTE SM" with the hook's records
    // (each refused record costs GET CHALLENGE and MUTUAL AUTHENTICATE), then
    // one protected DELETE FILE answered protected; the MF ends empty.
    void deleteMFUnderSecureMessaging(const boost::shared_ptr<CardNode> &cardNode, const std::string &profile,
                                      std::size_t refusedRecords)
    {
        EXPECT_NE(cardNode->getCard()->getName().find("Halcyte"), std::string::npos);
        const auto node = management(cardNode);
        ASSERT_TRUE(node);
        const auto connection = connect(node);
        ASSERT_TRUE(connection);
        // The connection's channel is viewed through the interception interface because that is
        // where the secure messaging state can be read.
        const auto context = boost::dynamic_pointer_cast<app::IInterceptionContext>(connection->getChannel());
        ASSERT_TRUE(context);

        const std::size_t mark = qvtest::rigLoggedCommands(0).size();
        connection->deleteMF();
        // The test does not stop secure messaging itself: the deletion has to end the session it
        // opened.
        EXPECT_FALSE(context->isSecureMessagingActive());
        const auto exchanges = exchangesSince(mark);
        std::vector<std::string> ins;
        for (const auto &exchange : exchanges)
            ins.push_back(exchange.first.substr(2, 2));
        // With one refused record there are two GET CHALLENGE and two MUTUAL AUTHENTICATE
        // commands, the last pair belonging to the accepted record; with none refused there is one
        // of each.
        EXPECT_EQ(countOf(ins, "84"), static_cast<long>(refusedRecords + 1));
        EXPECT_EQ(countOf(ins, "82"), static_cast<long>(refusedRecords + 1));
        std::size_t refused = 0;
        // A refused record shows as a MUTUAL AUTHENTICATE answered 6300, so this count separates
        // real refusals from mere repetitions.
        for (const auto &exchange : exchanges)
            if (exchange.first.substr(2, 2) == "82" && exchange.second == "6300")
                ++refused;
        EXPECT_EQ(refused, refusedRecords);
        const auto deletion = std::find_if(exchanges.begin(), exchanges.end(),
                                           [](const auto &exchange) { return exchange.first.substr(2, 2) == "E4"; });
        ASSERT_NE(deletion, exchanges.end());
        EXPECT_EQ(countOf(ins, "E4"), 1);
        // Class bits 0C and the MAC object; a status object and its MAC.
        EXPECT_EQ(deletion->first.substr(0, 14), "0CE400000A8E08");
        // In the command above, length 0A covers tag 8E, length 08 and eight MAC bytes. In the
        // answer, 99 02 wraps the status 9000 and 8E 08 introduces the MAC; the plain status word
        // follows both and is checked next.
        EXPECT_EQ(deletion->second.substr(0, 12), "990290008E08");
        EXPECT_EQ(deletion->second.substr(deletion->second.size() - 4), "9000");
        std::cout << "DeleteMF on " << profile << ": " << exchanges.size() << " commands\n";

        const auto channel = basicChannel(cardNode);
        ASSERT_TRUE(channel);
        // The MF is selected first so that the two selects with P1 02 look directly below it. The
        // status 6A82 means file not found, which is how the emptied card shows.
        EXPECT_EQ(selectStatus(*channel, "00", "3F00"), "9000");
        EXPECT_EQ(selectStatus(*channel, "00", "4000"), "6A82");
        EXPECT_EQ(selectStatus(*channel, "02", "2F02"), "6A82");
        EXPECT_EQ(selectStatus(*channel, "02", "0010"), "6A82");
        // The helper opens and closes its own connection, so a caller must have finished with
        // handle_ before calling it.
        connections_->closeConnection(7, handle_);
    }

    // Declared before manager_ and therefore destroyed after it, so the plug-in directories
    // outlive the manager that was given them.
    std::vector<std::unique_ptr<qvtest::TempDir>> dirs_;
    unsigned long handle_ = 0;
    std::unique_ptr<NodeManager> manager_;
    boost::shared_ptr<CardApplicationConnectionManager> connections_;
};

// One sequence on one card, where the order of the steps matters: the load supplies the applets
// that are listed and deleted, and the package has to be deleted before the same CAP file is
// loaded again.
TEST_F(CardManagementRigTest, LoadListDeleteOnABrellinCard)
{
    start("brellin");
    const auto cardNode = card();
    ASSERT_TRUE(cardNode);
    EXPECT_NE(cardNode->getCard()->getName().find("Brellin"), std::string::npos) << cardNode->getCard()->getName();
    EXPECT_TRUE(appletAids(cardNode).empty());
    const auto node = management(cardNode);
    ASSERT_TRUE(node);
    const auto connection = connect(node);
    ASSERT_TRUE(connection);
    const auto context = boost::dynamic_pointer_cast<app::IInterceptionContext>(connection->getChannel());
    ASSERT_TRUE(context);

    // Loading with two AIDs: the reselection, "GP SM" (the first record's
    // static keys fail at INITIALIZE UPDATE, the master key authenticates),
    // INSTALL [for load], LOADs of 247 bytes, one INSTALL per AID.
    std::size_t mark = qvtest::rigLoggedCommands(0).size();
    connection->loadApplet(kCap, "ignored.key", kSecurityDomain, "", {kFirst, kSecond});
    auto ins = instructionsSince(mark);
    // At most four entries are copied, so a shorter log fails the comparison instead of running
    // past the end.
    const std::vector<std::string> head(ins.begin(), ins.begin() + std::min<std::size_t>(4, ins.size()));
    EXPECT_EQ(head, (std::vector<std::string>{"A4", "50", "50", "82"}));
    EXPECT_EQ(countOf(ins, "50"), 2);
    EXPECT_EQ(countOf(ins, "82"), 1);
    // Three INSTALLs are one for the load and one for each of the two AIDs. With three LOADs, two
    // INITIALIZE UPDATEs and one EXTERNAL AUTHENTICATE they make up the 9 in the total below.
    EXPECT_EQ(countOf(ins, "E6"), 3);
    EXPECT_EQ(countOf(ins, "E8"), 3);
    // Everything else is a SELECT: the reselection and the content
    // detection after the operation.
    EXPECT_EQ(static_cast<long>(ins.size()), 9 + countOf(ins, "A4"));
    std::cout << "LoadApplet: " << ins.size() << " commands, " << countOf(ins, "A4") << " SELECTs\n";
    EXPECT_FALSE(context->isSecureMessagingActive());
    // The new applets were detected; their applications found.
    auto aids = appletAids(cardNode);
    // The order in which the applets are detected is not part of the expectation.
    std::sort(aids.begin(), aids.end());
    EXPECT_EQ(aids, (std::vector<std::string>{kFirst, kSecond}));
    // The application list: no command, the applet's application only.
    mark = qvtest::rigLoggedCommands(0).size();
    // The expected path joins the card's path and the application's AID without an applet level
    // between them. The second applet adds nothing, since the settings name no application for it.
    EXPECT_EQ(connection->getApplicationList(), (std::vector<std::string>{cardNode->getPath() + "\\" + kApplication}));
    EXPECT_TRUE(instructionsSince(mark).empty());

    // Deleting the first applet and the package (with its other applet).
    mark = qvtest::rigLoggedCommands(0).size();
    connection->deleteApplet(kFirst, "", kPackage);
    ins = instructionsSince(mark);
    EXPECT_EQ(countOf(ins, "50"), 2);
    EXPECT_EQ(countOf(ins, "82"), 1);
    // The applet and the package are each deleted, hence at least two DELETE commands.
    EXPECT_GE(countOf(ins, "E4"), 2);
    EXPECT_FALSE(context->isSecureMessagingActive());
    EXPECT_EQ(appletAids(cardNode), (std::vector<std::string>{kSecond}));

    // An empty list loads the package only.
    mark = qvtest::rigLoggedCommands(0).size();
    connection->loadApplet(kCap, "", kSecurityDomain, "", {});
    ins = instructionsSince(mark);
    // Without AIDs only the INSTALL for load is left, so the count falls from three to one, while
    // the same file still takes three LOADs.
    EXPECT_EQ(countOf(ins, "E6"), 1);
    EXPECT_EQ(countOf(ins, "E8"), 3);

    // Master-file deletion on a Java card: the "HALCYTE SM" records find no
    // engine, then code 6.
    mark = qvtest::rigLoggedCommands(0).size();
    try {
        connection->deleteMF();
        // Reached only if no exception came. ADD_FAILURE records the failure without throwing, so
        // the handler below cannot hide it.
        ADD_FAILURE() << "deleteMF went through";
    } catch (const iso24727::FrameworkException &e) {
        EXPECT_EQ(e.code, 6);
    }
    // No INITIALIZE UPDATE may be sent, so the failure must not lead to an attempt with the other
    // scheme.
    EXPECT_EQ(countOf(instructionsSince(mark), "50"), 0);
    connections_->closeConnection(7, handle_);

    // No key reached the trace, in plain or hexadecimal form.
    const std::string log = qvtest::Environment::logMessages();
    // Without this check the searches below would also succeed on an empty trace.
    ASSERT_NE(log.find("loadPackage"), std::string::npos) << "tracing is off";
    for (const std::string &key :
         {kGPKey, std::string("2B7E151628AED2A6ABF7158809CF4F3C"), std::string("6BC1BEE22E409F96E93D7E117393172A"),
          std::string("AE2D8A571E03AC9C9EB76FAC45AF8E51")}) {
        const qv::Buffer bytes = qv::Buffer::fromHex(key);
        std::string lower = key;
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        // Four forms are searched: the digits as written, in lower case, separated by spaces, and
        // the raw bytes. Sixteen bytes give 32 digits and 15 separators, and the cut at 47 drops
        // anything after the last digit.
        for (const std::string &form :
             {key, lower, bytes.toHex(" ").substr(0, 47), std::string(bytes.begin(), bytes.end())})
            EXPECT_EQ(log.find(form), std::string::npos) << key;
    }
}

// An applet the applet plug-in reports as not initialised gets the
// application through which a client initialises it; afterwards the
// application plug-in finds the applet's own application in its place.
TEST_F(CardManagementRigTest, InitialisingAnEmptyApplet)
{
    const std::string applet = "A0000000015156504B49";
    const std::string application = "A00000000151564A4301";
    // The suffix :0 is what makes the plug-in report the applet as not initialised. Both files
    // have to be written before start(), and they replace the defaults from SetUp.
    configure("detection_applet", "applets=" + applet + ":0\n");
    configure("detection_application", "applet." + applet + "=" + application + "\n");
    start("brellin");
    const auto cardNode = card();
    ASSERT_TRUE(cardNode);
    boost::shared_ptr<AppletNode> appletNode;
    for (const auto &child : cardNode->getChildren())
        if (auto found = boost::dynamic_pointer_cast<AppletNode>(child))
            appletNode = found;
    ASSERT_TRUE(appletNode);
    const auto children = appletNode->getChildren();
    ASSERT_EQ(children.size(), 1u);
    const auto empty = boost::dynamic_pointer_cast<ApplicationNode>(children[0]);
    ASSERT_TRUE(empty);
    // Before initialisation the only child's path ends in the applet's own AID; afterwards it must
    // end in the application's AID.
    EXPECT_EQ(empty->getPath(), cardNode->getPath() + "\\" + applet);
    const auto connection = connect(empty);
    ASSERT_TRUE(connection);
    const std::string soPin = "12345678";
    connection->initApplication(qv::Buffer::fromHex("4E414D45"), qv::Buffer(soPin.data(), soPin.size()), "");
    // The children are fetched again because the vector taken earlier still holds the node from
    // before the initialisation.
    const auto now = appletNode->getChildren();
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0]->getPath(), cardNode->getPath() + "\\" + application);
    EXPECT_EQ(qvtest::Environment::logMessages().find(soPin), std::string::npos);
    connections_->closeConnection(7, handle_);
}

// Without secure messaging the card keeps DF 4000 (its delete rule asks for
// secure messaging), and a 3.2 card's service swallows the refusal.
TEST_F(CardManagementRigTest, DeleteMFOnHalcyte32)
{
    start("halcyte32");
    const auto cardNode = card();
    ASSERT_TRUE(cardNode);
    // The service is taken from the card itself and used on a basic channel, so this deletion runs
    // without the secure messaging that the connection would set up.
    const auto management = boost::dynamic_pointer_cast<card::service::ICardManagementService>(
        cardNode->getCard()->getInterface("CardManagementService"));
    ASSERT_TRUE(management);
    const auto channel = basicChannel(cardNode);
    ASSERT_TRUE(channel);
    const std::size_t mark = qvtest::rigLoggedCommands(0).size();
    management->selectMF(*channel);
    // As the refusal does not surface as an exception, it is read from the log below: the last
    // command is the plain DELETE FILE, answered 6982, security status not satisfied.
    EXPECT_NO_THROW(management->deleteMF(*channel));
    const auto exchanges = exchangesSince(mark);
    ASSERT_FALSE(exchanges.empty());
    EXPECT_EQ(exchanges.back().first.substr(0, 8), "00E40000");
    EXPECT_EQ(exchanges.back().second, "6982");
    // DF 4000 is selected before the MF, so the MF is current again when 2F02 is looked up with P1
    // 02.
    EXPECT_EQ(selectStatus(*channel, "00", "4000"), "9000");
    EXPECT_EQ(selectStatus(*channel, "00", "3F00"), "9000");
    EXPECT_EQ(selectStatus(*channel, "02", "2F02"), "9000");

    // The refused attempt left the files in place, so the protected deletion has something to
    // remove. Here the first record is accepted.
    deleteMFUnderSecureMessaging(cardNode, "halcyte32", 0);
}

// The 3.0 card refuses the hook's key-pair record; its base key opens.
TEST_F(CardManagementRigTest, DeleteMFOnHalcyte30)
{
    start("halcyte30");
    const auto cardNode = card();
    ASSERT_TRUE(cardNode);
    // One refusal means two challenges, two authentications and a single 6300 in the log.
    deleteMFUnderSecureMessaging(cardNode, "halcyte30", 1);
}

// The card-management application personalises a blank 3.0 card with the
// key record built from a non-default CardManagement block; DeleteMF then
// opens "HALCYTE SM" with the same block and empties the card.
TEST_F(CardManagementRigTest, InitOnHalcyte30BlankThenDeleteMFWithTheSameSettings)
{
    const std::string masterKey = "0F990EDB3DFB4DA61846ACE75EA20F85";
    {
        // The inner scope closes the file, so the block is written out before start() creates the
        // node manager.
        std::ofstream(g_environment.userConfigDir() + "/Quorvane.conf", std::ios::app)
            << "CardManagement\n{\n  HalcyteMasterKey " << masterKey << "\n}\n";
    }
    start("halcyte30-blank");
    const auto cardNode = card();
    ASSERT_TRUE(cardNode);
    const auto node = management(cardNode);
    ASSERT_TRUE(node);
    auto connection = connect(node);
    ASSERT_TRUE(connection);
    const std::size_t mark = qvtest::rigLoggedCommands(0).size();
    const std::string soPin = "87654321", label = "Rig token";
    connection->initApplication(qv::Buffer(label.data(), label.size()), qv::Buffer(soPin.data(), soPin.size()), "");
    // Closed here because deleteMFUnderSecureMessaging opens a connection of its own and
    // overwrites handle_.
    connections_->closeConnection(7, handle_);

    // The golden list of the blank profile, the key record taken from the block.
    std::vector<std::string> expected;
    {
        std::ifstream in(std::string(HALCYTE_PERSONALISATION_DATA) + "/halcyte_personalisation_rig30.txt");
        // Empty lines and lines starting with # are skipped, so each entry left is one command.
        for (std::string line; std::getline(in, line);)
            if (!line.empty() && line[0] != '#')
                expected.push_back(line);
    }
    // Entries 3, 45 and 46 are accessed by index below, so the size has to be asserted first.
    ASSERT_EQ(expected.size(), 98u);
    // Length 12 is 18 bytes: tag 81, length 10 and the 16 bytes of the master key from the
    // settings.
    expected[3] = "00E20000128110" + masterKey;
    const auto log = qvtest::rigLoggedCommands(0);
    // The search starts at the mark, so a command sent during card detection cannot be taken for
    // the start of the script. The next assertion makes sure that 98 commands follow before they
    // are copied.
    const auto first = std::find(log.begin() + static_cast<std::ptrdiff_t>(mark), log.end(), expected[0]);
    ASSERT_NE(first, log.end());
    ASSERT_GE(log.end() - first, 98);
    EXPECT_EQ(std::vector<std::string>(first, first + 98), expected);
    // Right before the script the emptying: the type-0 select of the MF as
    // the blank card answers it (not as an EF, then with P1 00) and DELETE FILE.
    ASSERT_GE(first - log.begin(), static_cast<std::ptrdiff_t>(mark + 3));
    EXPECT_EQ(std::vector<std::string>(first - 3, first),
              (std::vector<std::string>{"00A4020C023F00", "00A4000C023F00", "00E40000"}));
    // The whole trace holds neither PIN, the key nor the stored PIN forms
    // (commands 46 and 47 after their APPEND RECORD header and 08), in plain
    // or in hexadecimal.
    const std::string trace = qvtest::Environment::logMessages();
    // Shows that the initialisation was traced at all; otherwise the searches for secrets would
    // prove nothing.
    EXPECT_NE(trace.find("Halcyte30CardService::initialize"), std::string::npos);
    // Each PIN is searched as text and as the digits of its ASCII bytes: 87654321 becomes
    // 3837363534333231 and 497 becomes 343937. Commands 46 and 47 are entries 45 and 46, and five
    // header bytes plus the 08 make the 12 digits cut off.
    for (const std::string &secret : {soPin, std::string("3837363534333231"), std::string("497"), std::string("343937"),
                                      masterKey, expected[45].substr(12), expected[46].substr(12)}) {
        std::string lower = secret;
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
        EXPECT_EQ(trace.find(secret), std::string::npos) << secret;
        EXPECT_EQ(trace.find(lower), std::string::npos) << secret;
    }

    // One record is refused, as on the halcyte30 card; the next is accepted only if the deletion
    // uses the same settings block as the initialisation.
    deleteMFUnderSecureMessaging(cardNode, "halcyte30-blank", 1);
    // Applies the suite's reader settings again after this test has appended its block to
    // Quorvane.conf.
    qvtest::useRigReaders("  ProviderMonitoringInterval 1\n");
}

TEST_F(CardManagementRigTest, UnknownCardPassesCommandsThrough)
{
    qvtest::TempDir dir;
    const std::string script = dir.path() + "/unknown.txt";
    // Each line after the ATR pairs a command with its scripted answer. The temporary stream
    // closes at the end of the statement, so the script is complete before start() passes its path
    // on.
    std::ofstream(script) << "ATR 3B 02 14 51\n"
                             "00 A4 04 00 02 A1 A2 : 90 00\n"
                             "00 B0 00 00 04 : 01 02 03 04 62 82\n"
                             "80 CA 00 00 00 : 6A 88\n";
    start("scripted:" + script);
    const auto cardNode = card();
    ASSERT_TRUE(cardNode);
    const auto unknown = boost::dynamic_pointer_cast<iso24727::cards::UnknownCard>(cardNode->getCard());
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->getATR().toHex(), "3B021451");
    // An unknown card gets no card management application, so the lookup has to come back empty.
    EXPECT_FALSE(management(cardNode));
    const auto slot = boost::dynamic_pointer_cast<SlotNode>(cardNode->getParent());
    ASSERT_TRUE(slot);
    const auto apdu = slot->getAPDUChannel(true);
    ASSERT_TRUE(apdu);
    const auto channel = unknown->openChannel(apdu, card::ICard::BASIC_CHANNEL);
    // Taken after detection and after the channel is opened, so only the four commands below are
    // counted.
    const std::size_t mark = qvtest::rigLoggedCommands(0).size();
    // The expected text is the answer's data followed by its status word, as in 01020304 and 6282.
    // The last command is not in the script and is expected to be answered 6D00.
    const std::vector<std::pair<card::Apdu, std::string>> exchanges{
        {card::Apdu(0x00, 0xA4, 0x04, 0x00, qv::Buffer::fromHex("A1A2")), "9000"},
        {card::Apdu(0x00, 0xB0, 0x00, 0x00, 0x04), "010203046282"},
        {card::Apdu(0x80, 0xCA, 0x00, 0x00, 0x00), "6A88"},
        {card::Apdu(std::uint8_t(0x00), std::uint8_t(0x20), std::uint8_t(0x00), std::uint8_t(0x01)), "6D00"}};
    for (const auto &exchange : exchanges) {
        const card::Response response = *channel << exchange.first;
        char sw[8];
        std::snprintf(sw, sizeof sw, "%04X", response.getSW());
        EXPECT_EQ(response.getData().toHex() + sw, exchange.second);
    }
    const auto log = qvtest::rigLoggedCommands(0);
    // Equal counts mean that the channel added no command of its own, and they keep the indexing
    // below within the log.
    ASSERT_EQ(log.size() - mark, exchanges.size());
    for (std::size_t i = 0; i < exchanges.size(); ++i) {
        std::string sent = log[mark + i];
        // Spaces and letter case in the log are evened out, so only the bytes sent are compared.
        sent.erase(std::remove(sent.begin(), sent.end(), ' '), sent.end());
        std::transform(sent.begin(), sent.end(), sent.begin(), ::toupper);
        EXPECT_EQ(sent, exchanges[i].first.getBytes().toHex());
    }
}

} // namespace
