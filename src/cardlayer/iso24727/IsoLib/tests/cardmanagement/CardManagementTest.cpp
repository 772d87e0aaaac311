// The card-management application, the unknown card and the application of
// an uninitialised applet, over fake cards, applets and observers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "Fakes.h"
#include "app/AccessControl.h"
#include "card/crypto/spec/GPAuthenticationSpec.h"
#include "card/crypto/spec/SymMutualAuthenticationSpec.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/application/PallixCardApplication.h"
#include "iso24727/application/UninitializedApplication.h"
#include "iso24727/cards/UnknownCard.h"
#include "iso24727/management/node/ApplicationNode.h"
#include "isotest/NullChannel.h"
#include "qv/Exception.h"
#include "qvtest/TestEnvironment.h"
#include <boost/exception/get_error_info.hpp>
#include <boost/optional/optional_io.hpp>

namespace
{

const qvtest::Environment &g_environment = qvtest::environment();

using card::crypto::spec::GPAuthenticationSpec;
using card::crypto::spec::SymMutualAuthenticationSpec;
using cardmanagementtest::RecordingContext;
using cardmanagementtest::RecordingObserver;
using cardmanagementtest::ServiceCard;
using iso24727::application::PallixCardApplication;
using iso24727::application::UninitializedApplication;
using iso24727::management::node::AppletNode;
using iso24727::management::node::ApplicationNode;
using iso24727::management::node::CardNode;
using iso24727::management::node::SlotNode;

int frameworkCode(const std::function<void()> &call)
{
    try {
        call();
    } catch (const iso24727::FrameworkException &e) {
        return e.code;
    }
    return -1;
}

std::string errorText(const std::function<void()> &call)
{
    try {
        call();
    } catch (const card::CardException &e) {
        if (const auto *text = boost::get_error_info<card::tag_error_text>(e))
            return *text;
        return "(no text)";
    }
    return "(no exception)";
}

void writeSettings(const std::string &block)
{
    std::ofstream(g_environment.userConfigDir() + "/Quorvane.conf", std::ios::trunc) << block;
}

const std::string kGPDefault = "404142434445464748494A4B4C4D4E4F";

// A slot with a card offering the services, its node and its management
// application hung below it as the node manager does.
struct ManagedCard {
    boost::shared_ptr<nodestest::NodeTerminal> terminal = boost::make_shared<nodestest::NodeTerminal>();
    boost::shared_ptr<SlotNode> slot = boost::make_shared<SlotNode>(terminal, 1);
    boost::shared_ptr<ServiceCard> card = boost::make_shared<ServiceCard>();
    boost::shared_ptr<CardNode> cardNode = boost::make_shared<CardNode>(slot, card, nullptr);
    boost::shared_ptr<RecordingObserver> observer = boost::make_shared<RecordingObserver>();
    boost::shared_ptr<PallixCardApplication> application =
        boost::make_shared<PallixCardApplication>(observer, cardNode);
    boost::shared_ptr<ApplicationNode> applicationNode =
        boost::make_shared<ApplicationNode>(cardNode, application, nullptr);
    isotest::NullChannel channel;
    ManagedCard()
    {
        slot->addChild(cardNode);
        cardNode->addChild(applicationNode);
    }
    void offer(std::vector<std::string> names) { card->offered = std::move(names); }
};

class CardManagement : public ::testing::Test
{
protected:
    void SetUp() override { writeSettings(""); }
    ManagedCard m;
};

TEST_F(CardManagement, NameInformationAndRefusals)
{
    EXPECT_EQ(m.application->getName(), std::string("\xE8\x28\x81\xC1\x17\x02", 6));
    EXPECT_TRUE(m.application->getSupportedAlgorithms().empty());
    auto first = m.application->getInfo(m.channel);
    auto second = m.application->getInfo(m.channel);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    first->setManufacturer("other");
    first->setName("other");
    first->setSerialNumber("1");
    EXPECT_EQ(first->getManufacturer(), std::string("Tarvo"));
    EXPECT_EQ(first->getName(), std::string("Pallix Application"));
    EXPECT_EQ(first->getLabel(), std::string("Tarvo Pallix Application"));
    EXPECT_FALSE(first->getSerialNumber() || first->getVersion() || first->getFlags() || first->getAlgorithms() ||
                 first->getIssuerId() || first->getHolderId() || first->getPreferredLanguage());
    EXPECT_TRUE(m.application->getDataSets(m.channel).empty());
    EXPECT_TRUE(m.application->getDids(m.channel, "").empty());
    const std::vector<std::pair<const char *, std::function<void()>>> refusals{
        {"updateInfo", [&] { m.application->updateInfo(m.channel, first); }},
        {"createDid", [&] { m.application->createDid("d", "p", {}, "", {}, m.channel); }},
        {"reset", [&] { m.application->reset(m.channel, {}); }},
        {"getRandom", [&] { m.application->getRandom(m.channel, 8); }}};
    for (const auto &row : refusals)
        EXPECT_EQ(frameworkCode(row.second), 6) << row.first;
    EXPECT_TRUE(m.card->calls.empty());
}

TEST_F(CardManagement, AccessRulesAndConditions)
{
    const auto &rules = m.application->getRules();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].accessMode, 7);
    EXPECT_EQ(rules[1].accessMode, 8);
    EXPECT_EQ(m.application->getAllowedActions(rules[0]),
              (std::vector<int>{13, 16, 22, 24, 38, 20, 17, 18, 14, 23, 21, 33}));
    EXPECT_EQ(m.application->getAllowedActions(rules[1]), (std::vector<int>{25, 15, 19}));
    // Bit order of the tests: read, update, delete, execute.
    EXPECT_EQ(m.application->getAllowedActions(app::AccessControlRule(0xF, nullptr)),
              (std::vector<int>{13, 16, 22, 24, 38, 20, 17, 18, 14, 23, 25, 15, 19, 21, 33}));
    EXPECT_TRUE(m.application->getAllowedActions(app::AccessControlRule(0x10, nullptr)).empty());
    const auto always = rules[0].condition;
    const auto never = rules[1].condition;
    EXPECT_TRUE(boost::dynamic_pointer_cast<app::AlwaysSecurityCondition>(always));
    EXPECT_TRUE(boost::dynamic_pointer_cast<app::NeverSecurityCondition>(never));
    for (int action : {13, 16, 20, 22, 24, 38, 14, 17, 18, 23, 21, 33})
        EXPECT_EQ(m.application->getSecurityCondition(action), always) << action;
    for (int action : {15, 19, 25})
        EXPECT_EQ(m.application->getSecurityCondition(action), never) << action;
    // Initialisation, clearing and the applet and master-file operations
    // are in no group.
    for (int action : {0, 7, 8, 40, 48, 49, 50, -1, 1000})
        EXPECT_FALSE(m.application->getSecurityCondition(action)) << action;
}

TEST_F(CardManagement, InitHandsTheCardItsSpecAndReportsTheApplications)
{
    const qv::Buffer name = qv::Buffer::fromHex("4E616D65");
    const qv::Buffer soPin = qv::Buffer::fromHex("3132333435");
    m.observer->onReport = [&] {
        // By the time the node tree hears of it, the InitSpec's secrets are gone.
        ASSERT_TRUE(m.card->lastSpec);
        EXPECT_TRUE(m.card->lastSpec->getSoPin().empty());
        EXPECT_TRUE(m.card->lastSpec->getTokenLabel().empty());
    };
    for (const char *profile : {"", "any profile", "MAX=15"}) {
        m.card->calls.clear();
        m.observer->reports.clear();
        m.application->init(m.channel, name, soPin, profile);
        EXPECT_EQ(m.card->specSeen, "3132333435|4E616D65|4|8|3|SN-0042") << profile;
        EXPECT_EQ(m.card->calls, (std::vector<std::string>{"initialize"}));
        EXPECT_EQ(m.observer->reports, (std::vector<std::string>{"applicationsAdded"}));
        EXPECT_EQ(m.observer->nodes.back(), m.cardNode);
    }
    // A card error passes unchanged and nothing is reported.
    m.observer->reports.clear();
    m.card->failures["initialize"] = [] { BOOST_THROW_EXCEPTION(card::InvalidDataException()); };
    EXPECT_THROW(m.application->init(m.channel, name, soPin, ""), card::InvalidDataException);
    EXPECT_TRUE(m.observer->reports.empty());
}

TEST_F(CardManagement, MissingServicesAndNodesGiveCode20)
{
    struct Row {
        const char *operation;
        std::vector<std::string> offered;
        std::function<void(ManagedCard &)> call;
    };
    RecordingContext context;
    const std::vector<Row> rows{
        {"init",
         {"CryptographyService", "AppletManagementService"},
         [](ManagedCard &c) { c.application->init(c.channel, {}, qv::Buffer::fromHex("31323334"), ""); }},
        {"deleteMF",
         {"CryptographyService", "AppletManagementService"},
         [](ManagedCard &c) { c.application->deleteMF(c.channel); }},
        {"reselect (file system)",
         {"AppletManagementService"},
         [](ManagedCard &c) { c.application->reselect(c.channel); }},
        {"loadApplet",
         {"CardManagementService", "CryptographyService"},
         [](ManagedCard &c) { c.application->loadApplet(c.channel, "f.cap", "", "A0", "A1", {"A2"}); }},
        {"deleteApplet",
         {"CardManagementService", "CryptographyService"},
         [](ManagedCard &c) { c.application->deleteApplet(c.channel, "A2", "", "A1"); }},
        {"onLoadApplet",
         {"CardManagementService", "AppletManagementService"},
         [&](ManagedCard &c) { c.application->onLoadApplet(context); }},
        {"onDeleteApplet",
         {"CardManagementService", "AppletManagementService"},
         [&](ManagedCard &c) { c.application->onDeleteApplet(context); }},
        {"onDeleteMF",
         {"CardManagementService", "AppletManagementService"},
         [&](ManagedCard &c) { c.application->onDeleteMF(context); }},
    };
    for (const auto &row : rows) {
        ManagedCard c;
        c.offer(row.offered);
        EXPECT_EQ(frameworkCode([&] { row.call(c); }), 20) << row.operation;
        EXPECT_TRUE(c.card->calls.empty()) << row.operation;
        EXPECT_TRUE(c.observer->reports.empty()) << row.operation;
        EXPECT_FALSE(context.params) << row.operation;
        // Without its card node every card operation gives 20 as well.
        ManagedCard gone;
        gone.slot->removeChild(gone.cardNode);
        gone.applicationNode.reset();
        gone.cardNode.reset();
        EXPECT_EQ(frameworkCode([&] { row.call(gone); }), 20) << row.operation << " without card node";
        EXPECT_TRUE(gone.card->calls.empty());
    }
    {
        ManagedCard java;
        java.card->javaCard = true;
        java.offer({"CardManagementService"});
        EXPECT_EQ(frameworkCode([&] { java.application->reselect(java.channel); }), 20);
    }
    {
        ManagedCard lonely;
        lonely.observer.reset();
        EXPECT_EQ(frameworkCode([&] { lonely.application->init(lonely.channel, {}, {}, ""); }), 20);
        EXPECT_TRUE(lonely.card->calls.empty());
    }
    ManagedCard gone;
    gone.slot->removeChild(gone.cardNode);
    gone.applicationNode.reset();
    gone.cardNode.reset();
    EXPECT_EQ(frameworkCode([&] { gone.application->getApplicationList(gone.channel); }), 20);
    // What needs no card still answers.
    EXPECT_TRUE(gone.application->getInfo(gone.channel));
}

TEST_F(CardManagement, DeleteMasterFileAndReselection)
{
    m.application->deleteMF(m.channel);
    m.application->reselect(m.channel);
    EXPECT_EQ(m.card->calls, (std::vector<std::string>{"deleteMF", "selectMF"}));
    m.card->calls.clear();
    m.card->javaCard = true;
    EXPECT_EQ(frameworkCode([&] { m.application->deleteMF(m.channel); }), 6);
    m.application->reselect(m.channel);
    EXPECT_EQ(m.card->calls, (std::vector<std::string>{"selectCardManager"}));
    m.card->calls.clear();
    m.card->javaCard = false;
    m.card->failures["deleteMF"] = [] { BOOST_THROW_EXCEPTION(card::AccessViolationException()); };
    EXPECT_THROW(m.application->deleteMF(m.channel), card::AccessViolationException);
}

TEST_F(CardManagement, LoadAppletTable)
{
    struct Row {
        const char *name;
        std::vector<std::string> aids;
        std::function<void()> loadFailure;
        std::function<void()> installFailure;
        std::vector<std::string> calls;
        bool throws;
    };
    const std::string cap = "/tmp/x.cap";
    const std::vector<Row> rows{
        {"two AIDs",
         {"A0000000010101", "A00"},
         {},
         {},
         {"loadPackage /tmp/x.cap A000000151", "installApplet /tmp/x.cap A000000001 A0000000010101  false",
          "installApplet /tmp/x.cap A000000001 A000  false"},
         false},
        {"empty list loads the package only", {}, {}, {}, {"loadPackage /tmp/x.cap A000000151"}, false},
        {"package already there",
         {"B1"},
         [] { BOOST_THROW_EXCEPTION(card::InvalidDataException()); },
         {},
         {"loadPackage /tmp/x.cap A000000151", "installApplet /tmp/x.cap A000000001 B1  false"},
         false},
        {"installation error ends it",
         {"B1", "B2"},
         {},
         [] { BOOST_THROW_EXCEPTION(card::AccessViolationException()); },
         {"loadPackage /tmp/x.cap A000000151", "installApplet /tmp/x.cap A000000001 B1  false"},
         true},
        {"a CAP file that does not open is reported",
         {"B1"},
         [] { BOOST_THROW_EXCEPTION(qv::Exception(__FILE__, __func__, __LINE__, "cannot open the CAP file")); },
         {},
         {"loadPackage /tmp/x.cap A000000151"},
         true},
    };
    for (const auto &row : rows) {
        ManagedCard c;
        if (row.loadFailure)
            c.card->failures["loadPackage"] = row.loadFailure;
        if (row.installFailure)
            c.card->failures["installApplet"] = row.installFailure;
        bool threw = false;
        try {
            c.application->loadApplet(c.channel, cap, "ignored.key", "A000000151", "A000000001", row.aids);
        } catch (...) {
            threw = true;
        }
        EXPECT_EQ(threw, row.throws) << row.name;
        EXPECT_EQ(c.card->calls, row.calls) << row.name;
    }
}

TEST_F(CardManagement, DeleteAppletTable)
{
    struct Row {
        const char *name;
        const char *failing;
        std::vector<std::string> calls;
        bool throws;
    };
    const std::vector<Row> rows{
        {"both", "", {"deleteApplet A00000000101", "deletePackage A000000001"}, false},
        {"package stays", "deletePackage", {"deleteApplet A00000000101", "deletePackage A000000001"}, false},
        {"applet error leaves the package", "deleteApplet", {"deleteApplet A00000000101"}, true},
    };
    for (const auto &row : rows) {
        ManagedCard c;
        c.card->failures[row.failing] = [] { BOOST_THROW_EXCEPTION(card::InvalidDataException()); };
        bool threw = false;
        try {
            c.application->deleteApplet(c.channel, "A00000000101", "key", "A000000001");
        } catch (const card::CardException &) {
            threw = true;
        }
        EXPECT_EQ(threw, row.throws) << row.name;
        EXPECT_EQ(c.card->calls, row.calls) << row.name;
    }
}

TEST_F(CardManagement, ApplicationListInTreeOrder)
{
    // Only this application: nothing.
    EXPECT_TRUE(m.application->getApplicationList(m.channel).empty());
    auto first = boost::make_shared<nodestest::FakeCardApplication>(std::string("\xB1", 1));
    auto firstNode = boost::make_shared<ApplicationNode>(m.cardNode, first, nullptr);
    m.cardNode->addChild(firstNode);
    auto applet = boost::make_shared<nodestest::FakeApplet>("A000000002");
    auto appletNode = boost::make_shared<AppletNode>(m.cardNode, applet, nullptr);
    m.cardNode->addAppletNode(appletNode);
    auto below = boost::make_shared<nodestest::FakeCardApplication>(std::string("\xC1", 1));
    appletNode->addChild(boost::make_shared<ApplicationNode>(appletNode, below, nullptr));
    auto second = boost::make_shared<nodestest::FakeCardApplication>(std::string("\xB2", 1));
    m.cardNode->addChild(boost::make_shared<ApplicationNode>(m.cardNode, second, nullptr));
    const std::string card = m.cardNode->getPath();
    EXPECT_EQ(m.application->getApplicationList(m.channel),
              (std::vector<std::string>{card + "\\B1", card + "\\C1", card + "\\B2"}));
    EXPECT_TRUE(m.card->calls.empty());
}

// The record lists the hooks hand to the channel, with default and
// configured keys.
TEST_F(CardManagement, GlobalPlatformHookRecords)
{
    for (const std::string &configured : {std::string(), std::string("00112233445566778899AABBCCDDEEFF")}) {
        writeSettings(configured.empty() ? "" : "CardManagement\n{\n  GPStaticKey " + configured + "\n}\n");
        const std::string key = configured.empty() ? kGPDefault : configured;
        for (int hook = 0; hook < 2; ++hook) {
            RecordingContext context;
            if (hook == 0)
                m.application->onLoadApplet(context);
            else
                m.application->onDeleteApplet(context);
            ASSERT_TRUE(context.params);
            EXPECT_TRUE(context.close);
            EXPECT_EQ(context.params->getSchemeName(), "GP SM");
            EXPECT_EQ(context.params->getCryptographyService().get(),
                      static_cast<card::service::ICryptographyService *>(m.card.get()));
            const auto &specs = context.params->getAuthenticationSpecs();
            ASSERT_EQ(specs.size(), 2u);
            auto statics = boost::dynamic_pointer_cast<GPAuthenticationSpec>(specs[0]);
            auto master = boost::dynamic_pointer_cast<GPAuthenticationSpec>(specs[1]);
            ASSERT_TRUE(statics && master);
            for (const auto &spec : {statics, master}) {
                EXPECT_EQ(spec->getKeyVersion(), 0);
                EXPECT_EQ(spec->getSecurityLevel(), GPAuthenticationSpec::C_MAC);
            }
            EXPECT_EQ(statics->getEncKey().toHex(), key);
            EXPECT_EQ(statics->getMacKey().toHex(), key);
            EXPECT_EQ(statics->getDekKey().toHex(), key);
            EXPECT_TRUE(statics->getMasterKey().empty());
            EXPECT_EQ(master->getMasterKey().toHex(), key);
            EXPECT_TRUE(master->getEncKey().empty());
        }
    }
    EXPECT_TRUE(m.card->calls.empty());
}

TEST_F(CardManagement, HalcyteHookRecords)
{
    writeSettings("CardManagement\n{\n  HalcyteEncKey 000102030405060708090A0B0C0D0E0F\n"
                  "  HalcyteMacKey 101112131415161718191A1B1C1D1E1F\n"
                  "  HalcyteMasterKey 202122232425262728292a2b2c2d2e2f\n  HalcyteTerminalId 3031323334353637\n}\n");
    RecordingContext context;
    m.application->onDeleteMF(context);
    ASSERT_TRUE(context.params);
    EXPECT_TRUE(context.close);
    EXPECT_EQ(context.params->getSchemeName(), "HALCYTE SM");
    const auto &specs = context.params->getAuthenticationSpecs();
    ASSERT_EQ(specs.size(), 2u);
    auto session = boost::dynamic_pointer_cast<SymMutualAuthenticationSpec>(specs[0]);
    auto master = boost::dynamic_pointer_cast<SymMutualAuthenticationSpec>(specs[1]);
    ASSERT_TRUE(session && master);
    EXPECT_EQ(session->getEncryptionKey().toHex(), "000102030405060708090A0B0C0D0E0F");
    EXPECT_EQ(session->getMacKey().toHex(), "101112131415161718191A1B1C1D1E1F");
    EXPECT_TRUE(session->getMasterKey().empty());
    EXPECT_EQ(master->getMasterKey().toHex(), "202122232425262728292A2B2C2D2E2F");
    EXPECT_TRUE(master->getEncryptionKey().empty());
    for (const auto &spec : {session, master}) {
        EXPECT_EQ(spec->getKeyRef().keyNumber, 1);
        EXPECT_EQ(spec->getKeyRef().keySize, 0);
        EXPECT_TRUE(spec->getKeyRef().fileId.empty());
        EXPECT_NE(spec->getKeyRef().global, 0);
        EXPECT_EQ(spec->getTerminalId(), "01234567");
        EXPECT_EQ(spec->getCardId(), "SN-0042");
    }
    // The serial number is read for each record.
    EXPECT_EQ(m.card->serialReads, 2);

    // Defaults without settings; an empty serial number fails with the
    // record's text and hands nothing to the channel.
    writeSettings("");
    RecordingContext defaults;
    m.application->onDeleteMF(defaults);
    ASSERT_TRUE(defaults.params);
    auto first = boost::dynamic_pointer_cast<SymMutualAuthenticationSpec>(defaults.params->getAuthenticationSpecs()[0]);
    EXPECT_EQ(first->getEncryptionKey().toHex(), "2B7E151628AED2A6ABF7158809CF4F3C");
    EXPECT_EQ(first->getTerminalId(), "QVTERM01");
    m.card->serial.clear();
    RecordingContext empty;
    EXPECT_EQ(errorText([&] { m.application->onDeleteMF(empty); }), "empty card id not allowed");
    EXPECT_FALSE(empty.params);
}

TEST_F(CardManagement, BadKeySettingsFailWithTheKeyNamedAndItsValueHidden)
{
    struct Row {
        const char *key;
        const char *value;
        bool gp;
    };
    const std::vector<Row> rows{
        {"GPStaticKey", "404142434445464748494A4B4C4D4E", true},
        {"GPStaticKey", "404142434445464748494A4B4C4D4E4F40", true},
        {"GPStaticKey", "4041424344454647G8494A4B4C4D4E4F", true},
        {"GPStaticKey", "\"\"", true},
        {"GPStaticKey", "\"40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F\"", true},
        {"HalcyteEncKey", "0x0102030405060708090A0B0C0D0E0F", false},
        {"HalcyteMacKey", "SECRETSECRETSECRETSECRETSECRETSE", false},
        {"HalcyteMasterKey", "01", false},
        {"HalcyteTerminalId", "30313233343536", false},
    };
    for (const auto &row : rows) {
        qvtest::Environment::clearLog();
        writeSettings(std::string("CardManagement\n{\n  ") + row.key + " " + row.value + "\n}\n");
        RecordingContext context;
        EXPECT_EQ(frameworkCode([&] {
                      if (row.gp)
                          m.application->onLoadApplet(context);
                      else
                          m.application->onDeleteMF(context);
                  }),
                  20)
            << row.key << " " << row.value;
        EXPECT_FALSE(context.params);
        const std::string log = qvtest::Environment::log();
        EXPECT_NE(log.find(std::string("CardManagement.") + row.key), std::string::npos) << row.key;
        std::string bare = row.value;
        bare.erase(std::remove(bare.begin(), bare.end(), '"'), bare.end());
        if (bare.size() > 2) {
            EXPECT_EQ(log.find(bare), std::string::npos) << row.value;
        }
    }
}

// Client input of every form ends in a result or a card error, never a
// crash.
TEST_F(CardManagement, BadAppletInput)
{
    const std::string big(64 * 1024, 'A');
    const std::vector<std::string> aids{"", "A", "A00", "ZZ", "-1", "g0g0", big, std::string("A\0B", 3)};
    for (const auto &text : aids) {
        ManagedCard c;
        EXPECT_NO_THROW(c.application->loadApplet(c.channel, text, "", text, text, {text})) << text.size();
        EXPECT_NO_THROW(c.application->deleteApplet(c.channel, text, "", text)) << text.size();
        EXPECT_EQ(c.card->calls.size(), 4u);
    }
    // The odd-length rule: a 0 before the last digit.
    ManagedCard c;
    c.application->deleteApplet(c.channel, "A00", "", "ABCDE");
    EXPECT_EQ(c.card->calls, (std::vector<std::string>{"deleteApplet A000", "deletePackage ABCD0E"}));
    std::vector<std::string> many;
    for (int i = 0; i < 1000; ++i)
        many.push_back("A0000000" + std::to_string(1000 + i));
    ManagedCard d;
    d.application->loadApplet(d.channel, "", "", "", "", many);
    EXPECT_EQ(d.card->calls.size(), 1001u);
    EXPECT_EQ(d.card->calls.back(), "installApplet   A00000001999  false");
}

// ---- Unknown card

class RecordingChannel : public isotest::NullChannel
{
public:
    card::Response operator<<(const card::Apdu &apdu) const override
    {
        sent.push_back(apdu.getBytes().toHex());
        return card::Response(answer);
    }
    std::uint16_t getMaxResponseLength(std::uint16_t) const override { return 256; }
    std::uint16_t getMaxCommandLength(std::uint16_t) const override { return 255; }
    std::string getProtocol() const override { return "T=0"; }
    std::uint8_t getLogicalChannel() const override { return 3; }
    mutable std::vector<std::string> sent;
    qv::Buffer answer = qv::Buffer::fromHex("9000");
};

TEST(UnknownCard, Description)
{
    for (const std::string &atrHex : {std::string(), std::string("3B00"), std::string(66, 'F')}) {
        auto card = boost::make_shared<iso24727::cards::UnknownCard>(qv::Buffer::fromHex(atrHex));
        EXPECT_EQ(card->getATR().toHex(), atrHex);
        EXPECT_EQ(card->getName(), "Unknown Card");
        EXPECT_EQ(card->getOperatingSystem(), "unknown");
        EXPECT_EQ(card->getLifeCycle(), "unknown");
        EXPECT_EQ(card->getSerialNumber(), "unknown");
        EXPECT_EQ(card->getChipBatchId(), "");
        EXPECT_EQ(card->getChipFabricator(), "unknown");
        EXPECT_EQ(card->getProtocol(), "unknown");
        EXPECT_EQ(card->getManufacturer(), "");
        EXPECT_FALSE(card->isJavaCard() || card->getCardFlag1() || card->getCardFlag2());
        EXPECT_TRUE(card->getAlgorithms().empty());
        EXPECT_EQ(card->getPinLengthRange().minLength, -1);
        EXPECT_EQ(card->getPinLengthRange().maxLength, -1);
        RecordingChannel channel;
        EXPECT_EQ(card->getExtraInfo(channel).info1, -1);
        EXPECT_EQ(card->getExtraInfo(channel).info2, -1);
        card->selectApplication(channel, "\xA0\x00");
        EXPECT_TRUE(channel.sent.empty());
        EXPECT_EQ(card->getInterfaceNames(), (std::vector<std::string>{"Card"}));
        EXPECT_TRUE(card->hasInterface("Card"));
        for (const char *name :
             {"CryptographyService", "CardManagementService", "AppletManagementService", "card", ""}) {
            EXPECT_FALSE(card->hasInterface(name)) << name;
            EXPECT_THROW(card->getInterface(name), card::UnsupportedInterfaceException) << name;
        }
        EXPECT_EQ(card->getInterface("Card"),
                  boost::static_pointer_cast<card::IBaseInterface>(boost::static_pointer_cast<card::ICard>(card)));
    }
}

TEST(UnknownCard, ChannelPassesEverythingThrough)
{
    auto card = boost::make_shared<iso24727::cards::UnknownCard>(qv::Buffer::fromHex("3B00"));
    auto inner = boost::make_shared<RecordingChannel>();
    auto first = card->openChannel(inner, card::ICard::BASIC_CHANNEL);
    auto second = card->openChannel(inner, card::ICard::BASIC_CHANNEL);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_TRUE(inner->sent.empty());
    EXPECT_EQ(errorText([&] { card->openChannel(inner, card::ICard::LOGICAL_CHANNEL); }),
              "logical channel not supported for unknown card");
    EXPECT_EQ(first->getLogicalChannel(), 0);
    EXPECT_EQ(first->getMaxResponseLength(10), 256);
    EXPECT_EQ(first->getMaxCommandLength(10), 255);
    EXPECT_EQ(first->getProtocol(), "T=0");
    inner->sent.clear();
    const card::Apdu select(0x00, 0xA4, 0x04, 0x00, qv::Buffer::fromHex("A0000000030000"));
    for (const auto &answer : {"9000", "6A82", "61FF", "0102039000", "6D00"}) {
        inner->answer = qv::Buffer::fromHex(answer);
        const card::Response response = *first << select;
        char sw[8];
        std::snprintf(sw, sizeof sw, "%04X", response.getSW());
        EXPECT_EQ(response.getData().toHex() + sw, answer);
    }
    EXPECT_EQ(inner->sent, std::vector<std::string>(5, "00A4040007A0000000030000"));
    EXPECT_EQ(errorText([&] { first->startSM({}); }), "starting SM for unknown card not supported");
    EXPECT_NO_THROW(first->stopSM());
    EXPECT_NO_THROW(first->close());
    inner->answer = qv::Buffer::fromHex("9000");
    EXPECT_EQ((*first << select).getSW(), 0x9000);
}

// ---- Uninitialised applet

class InitApplet : public nodestest::FakeApplet
{
public:
    void initialize(card::IChannel &, const card::InitSpec &spec) override
    {
        ++initializations;
        lastSpec = &spec;
        seen = spec.getSoPin().toHex() + "|" + spec.getTokenLabel().toHex() + "|" +
               std::to_string(spec.getMinPinLength()) + "|" + std::to_string(spec.getMaxPinLength()) + "|" +
               std::to_string(spec.getRetryCounter()) + "|" + spec.getSerialNumber();
        // The applet's own checks.
        if (spec.getSoPin().size() < spec.getMinPinLength() || spec.getSoPin().size() > spec.getMaxPinLength())
            BOOST_THROW_EXCEPTION(card::InvalidDataException() << card::tag_error_text("invalid SO Pin size"));
    }
    int initializations = 0;
    const card::InitSpec *lastSpec = nullptr;
    std::string seen;
};

// A card node that answers the kind of a slot node.
class SlotKindCardNode : public CardNode
{
public:
    using CardNode::CardNode;
    std::uint8_t getKind() const override { return 1; }
};

struct AppletTree {
    nodestest::Tree tree;
    boost::shared_ptr<InitApplet> applet = boost::make_shared<InitApplet>();
    boost::shared_ptr<AppletNode> appletNode = boost::make_shared<AppletNode>(tree.cardNode, applet, nullptr);
    boost::shared_ptr<RecordingObserver> observer = boost::make_shared<RecordingObserver>();
    boost::shared_ptr<UninitializedApplication> application =
        boost::make_shared<UninitializedApplication>(observer, appletNode);
    isotest::NullChannel channel;
    AppletTree()
    {
        tree.cardNode->removeChild(tree.appletNode);
        tree.cardNode->addAppletNode(appletNode);
        appletNode->addChild(boost::make_shared<ApplicationNode>(appletNode, application, nullptr));
    }
};

TEST(UninitializedApplication, NameInfoAndRefusals)
{
    AppletTree t;
    EXPECT_EQ(t.application->getName(), std::string("\xA0\x00\x00\x00\x01", 5));
    auto first = t.application->getInfo(t.channel);
    auto second = t.application->getInfo(t.channel);
    EXPECT_NE(first, second);
    first->setSerialNumber("123");
    first->setName("renamed");
    EXPECT_EQ(first->getSerialNumber(), std::string("123"));
    EXPECT_EQ(first->getName(), std::string("renamed"));
    EXPECT_FALSE(second->getSerialNumber());
    EXPECT_EQ(second->getName(), std::string("Uninitialized Applet"));
    EXPECT_EQ(second->getLabel(), std::string("UninitializedApplet"));
    EXPECT_EQ(second->getVersion(), 0);
    EXPECT_TRUE(t.application->getDataSets(t.channel).empty());
    EXPECT_TRUE(t.application->getDids(t.channel, "").empty());
    EXPECT_TRUE(t.application->getApplicationList(t.channel).empty());
    EXPECT_TRUE(t.application->getRules().empty());
    for (int action : {7, 13, 15})
        EXPECT_FALSE(t.application->getSecurityCondition(action));
    const std::vector<std::pair<const char *, std::function<void()>>> refusals{
        {"updateInfo", [&] { t.application->updateInfo(t.channel, first); }},
        {"createDid", [&] { t.application->createDid("d", "p", {}, "", {}, t.channel); }},
        {"reset", [&] { t.application->reset(t.channel, {}); }},
        {"loadApplet", [&] { t.application->loadApplet(t.channel, "a", "b", "c", "d", {}); }},
        {"deleteApplet", [&] { t.application->deleteApplet(t.channel, "a", "b", "c"); }},
        {"deleteMF", [&] { t.application->deleteMF(t.channel); }},
        {"getRandom", [&] { t.application->getRandom(t.channel, 8); }}};
    for (const auto &row : refusals)
        EXPECT_EQ(frameworkCode(row.second), 6) << row.first;
    EXPECT_EQ(t.applet->initializations, 0);
    EXPECT_TRUE(t.observer->reports.empty());
}

TEST(UninitializedApplication, InitHandsTheAppletItsSpecThenRebuilds)
{
    AppletTree t;
    t.observer->onReport = [&] {
        ASSERT_TRUE(t.applet->lastSpec);
        EXPECT_TRUE(t.applet->lastSpec->getSoPin().empty());
        EXPECT_TRUE(t.applet->lastSpec->getTokenLabel().empty());
    };
    t.application->init(t.channel, qv::Buffer::fromHex("4E414D45"), qv::Buffer::fromHex("3132333435"), "unused");
    EXPECT_EQ(t.applet->seen, "3132333435|4E414D45|4|15|3|0011223344");
    EXPECT_EQ(t.observer->reports, (std::vector<std::string>{"applicationChanged"}));
    EXPECT_EQ(t.observer->nodes.back(), t.appletNode);
}

TEST(UninitializedApplication, InitFailures)
{
    {
        // An SO PIN of 16 bytes: the applet refuses, the tree is not told.
        AppletTree t;
        EXPECT_EQ(errorText([&] { t.application->init(t.channel, {}, qv::Buffer(16), ""); }), "invalid SO Pin size");
        EXPECT_EQ(t.applet->initializations, 1);
        EXPECT_TRUE(t.observer->reports.empty());
    }
    {
        // Observer gone: nothing touched.
        AppletTree t;
        t.observer.reset();
        EXPECT_EQ(frameworkCode([&] { t.application->init(t.channel, {}, qv::Buffer(8), ""); }), 20);
        EXPECT_EQ(t.applet->initializations, 0);
    }
    {
        // Applet node gone.
        AppletTree t;
        t.tree.cardNode->removeChild(t.appletNode);
        t.appletNode.reset();
        EXPECT_EQ(frameworkCode([&] { t.application->init(t.channel, {}, qv::Buffer(8), ""); }), 20);
        EXPECT_EQ(frameworkCode([&] { t.application->getInfo(t.channel); }), 20);
        EXPECT_EQ(frameworkCode([&] { t.application->reselect(t.channel); }), 20);
        EXPECT_EQ(t.applet->initializations, 0);
        EXPECT_EQ(t.applet->selects, 0);
        EXPECT_EQ(t.application->getName(), std::string("\xA0\x00\x00\x00\x01", 5));
    }
    {
        // An applet node whose parent is no card node.
        AppletTree t;
        auto slotLike = boost::make_shared<SlotKindCardNode>(t.tree.slot, t.tree.card, nullptr);
        auto node = boost::make_shared<AppletNode>(slotLike, t.applet, nullptr);
        slotLike->addAppletNode(node);
        auto application = boost::make_shared<UninitializedApplication>(t.observer, node);
        EXPECT_EQ(frameworkCode([&] { application->init(t.channel, {}, qv::Buffer(8), ""); }), 20);
        EXPECT_EQ(t.applet->initializations, 0);
        EXPECT_TRUE(t.observer->reports.empty());
    }
}

} // namespace
