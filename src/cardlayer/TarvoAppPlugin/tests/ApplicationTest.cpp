// The PKCS#15 application without its objects: construction, look-ups,
// ranges, rules, algorithms, settings and selection.
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "FakeCard.h"
#include "ScriptedChannel.h"
#include "app/ApplicationException.h"
#include "app/pkcs15/P15Application.h"
#include "qv/platform/LoadCheck.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"

namespace
{

using app::pkcs15::P15Application;
using p15test::FakeApplet;
using p15test::FakeCard;
using p15test::FakeServiceSet;
namespace fs = app::pkcs15::fs;

const qvtest::Environment &environment = qvtest::environment();

const char LABEL[] = "Tarvo PKCS#15 Application";
const char AID_HEX[] = "A000000063504B43532D3135";

std::string errorText(const app::ApplicationException &e)
{
    const char *const *text = boost::get_error_info<app::tag_error_text>(e);
    return text ? *text : "";
}

std::vector<std::string> callsNamed(const FakeServiceSet &fake, const std::string &operation)
{
    std::vector<std::string> found;
    for (const std::string &call : fake.state().calls)
        if (call.compare(0, operation.size() + 1, operation + " ") == 0 || call == operation)
            found.push_back(call);
    return found;
}

std::vector<std::string> without(const std::string &name)
{
    std::vector<std::string> names = FakeServiceSet::allServices();
    names.erase(std::find(names.begin(), names.end(), name));
    return names;
}

// ---------------------------------------------------------------------------
// Construction and look-up

TEST(P15ApplicationTest, LooksTheServicesUpInOrderAndHandsThemOut)
{
    const auto card = FakeCard::make();
    const P15Application application(card, LABEL, "");
    EXPECT_EQ(callsNamed(*card, "hasInterface"),
              (std::vector<std::string>{"hasInterface PinManagementService", "hasInterface FileAccessService",
                                        "hasInterface FileSystemService", "hasInterface CryptographyService",
                                        "hasInterface AsymmetricKeyManagementService"}));
    EXPECT_EQ(callsNamed(*card, "getInterface").size(), 5u);
    const FakeServiceSet &services = *card;
    EXPECT_EQ(&application.getFileAccessService(), &static_cast<const card::service::IFileAccessService &>(services));
    EXPECT_EQ(&application.getFileSystemService(), &static_cast<const card::service::IFileSystemService &>(services));
    EXPECT_EQ(&application.getPinManagementService(),
              &static_cast<const card::service::IPinManagementService &>(services));
    EXPECT_EQ(&application.getAsymmetricKeyManagementService(),
              &static_cast<const card::service::IAsymmetricKeyManagementService &>(services));
    EXPECT_EQ(&application.getCryptographyService(),
              &static_cast<const card::service::ICryptographyService &>(services));
    EXPECT_FALSE(application.isAppletMode());
    EXPECT_EQ(application.getPinInfoWaitingTime(), 0);
    // Construction sends nothing: no selection, no file.
    EXPECT_TRUE(callsNamed(*card, "selectApplication").empty());
}

// A name missing or naming another object: refused with the name, no look-up
// after it, no object left holding the card.
TEST(P15ApplicationTest, MissingOrWrongServiceRefusesConstruction)
{
    const std::vector<std::string> names = FakeServiceSet::allServices();
    for (std::size_t at = 0; at < names.size(); ++at) {
        for (const bool impostor : {false, true}) {
            for (const bool applet : {false, true}) {
                SCOPED_TRACE(names[at] + (impostor ? " impostor" : " missing") + (applet ? " applet" : " card"));
                const auto card = FakeCard::make(impostor ? names : without(names[at]));
                const auto appletObject = FakeApplet::make(impostor ? names : without(names[at]));
                FakeServiceSet &fake = applet ? static_cast<FakeServiceSet &>(*appletObject) : *card;
                if (impostor)
                    fake.impersonate(names[at]);
                try {
                    if (applet)
                        P15Application(appletObject, LABEL, "");
                    else
                        P15Application(card, LABEL, "");
                    ADD_FAILURE() << "constructed";
                } catch (const app::ApplicationException &e) {
                    EXPECT_EQ(errorText(e), "required interface not found: " + names[at]);
                }
                EXPECT_EQ(callsNamed(fake, "hasInterface").size(), at + 1);
                EXPECT_EQ(card.use_count(), 1);
                EXPECT_EQ(appletObject.use_count(), 1);
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Identifier ranges

using Range = std::pair<unsigned int, unsigned int>;

TEST(P15ApplicationTest, RangesOfBothModes)
{
    const Range none{1, 0}; // marks a refused kind
    struct Row {
        fs::AppObjectType type;
        Range cardFile, appletFile, cardKey, appletKey;
    };
    const std::vector<Row> rows = {
        {fs::DataObject, {0xDF020D81, 0xDF020DFF}, {0x0D81, 0x0DFF}, none, none},
        {fs::ProtectedObject, {0x0D01, 0x0D80}, {0x0D01, 0x0D80}, none, none},
        {fs::Certificate, {0xDF02C001, 0xDF02C03F}, {0xC001, 0xC03F}, none, none},
        {fs::PublicKey1024, {0x0E01, 0x0E06}, none, {1, 6}, {0, 31}},
        {fs::PrivateKey1024, {0x0F01, 0x0F06}, none, {1, 6}, {0, 31}},
        {fs::PublicKey1536, {0x0E07, 0x0E0C}, none, {7, 12}, {0, 31}},
        {fs::PrivateKey1536, {0x0F07, 0x0F0C}, none, {7, 12}, {0, 31}},
        {fs::PublicKey2048, {0x0E0D, 0x0E12}, none, {13, 18}, {0, 31}},
        {fs::PrivateKey2048, {0x0F0D, 0x0F12}, none, {13, 18}, {0, 31}},
        {static_cast<fs::AppObjectType>(9), none, none, none, none},
    };
    const P15Application onCard(FakeCard::make(), LABEL, "");
    const P15Application inApplet(FakeApplet::make(), LABEL, "");
    const auto check = [&none](const char *what, Range expected, auto &&lookUp, const char *refusal) {
        SCOPED_TRACE(what);
        if (expected == none) {
            try {
                lookUp();
                ADD_FAILURE() << "no refusal";
            } catch (const app::ApplicationException &e) {
                EXPECT_EQ(errorText(e), refusal);
            }
        } else {
            EXPECT_EQ(lookUp(), expected);
        }
    };
    const char fileRefusal[] = "File id range for requested object type not found";
    const char keyRefusal[] = "Key id range for requested object type not found";
    for (const Row &row : rows) {
        SCOPED_TRACE(static_cast<int>(row.type));
        check(
            "card file", row.cardFile, [&] { return onCard.getFileIdRange(row.type); }, fileRefusal);
        check(
            "applet file", row.appletFile, [&] { return inApplet.getFileIdRange(row.type); }, fileRefusal);
        check(
            "card key", row.cardKey, [&] { return onCard.getKeyIdRange(row.type); }, keyRefusal);
        check(
            "applet key", row.appletKey, [&] { return inApplet.getKeyIdRange(row.type); }, keyRefusal);
    }
}

// ---------------------------------------------------------------------------
// Rules, algorithms, identifier and the operations without objects

TEST(P15ApplicationTest, OwnRulesAlgorithmsAndIdentifier)
{
    const P15Application application(FakeCard::make(), LABEL, "");

    const auto &rules = application.getAccessControlRules();
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].accessMode, 0x08);
    const auto *deleteBy = dynamic_cast<const app::AuthIdSecurityCondition *>(rules[0].condition.get());
    ASSERT_NE(deleteBy, nullptr);
    EXPECT_EQ(deleteBy->getAuthId().toHex(), "04");
    EXPECT_EQ(rules[1].accessMode, 0x1C0);
    const auto *either = dynamic_cast<const app::OrSecurityCondition *>(rules[1].condition.get());
    ASSERT_NE(either, nullptr);
    ASSERT_EQ(either->conditions.size(), 2u);
    std::string ids;
    for (const auto &condition : either->conditions) {
        const auto *authId = dynamic_cast<const app::AuthIdSecurityCondition *>(condition.get());
        ASSERT_NE(authId, nullptr);
        ids += authId->getAuthId().toHex();
    }
    EXPECT_EQ(ids, "0405");
    // The card creates no file in the data DF without one of the PINs, also
    // for a public object: the public data sets' creation (0x20) names them.
    EXPECT_EQ(rules[2].accessMode, 0x20);
    const auto *publicBy = dynamic_cast<const app::OrSecurityCondition *>(rules[2].condition.get());
    ASSERT_NE(publicBy, nullptr);
    ids.clear();
    for (const auto &condition : publicBy->conditions) {
        const auto *authId = dynamic_cast<const app::AuthIdSecurityCondition *>(condition.get());
        ASSERT_NE(authId, nullptr);
        ids += authId->getAuthId().toHex();
    }
    EXPECT_EQ(ids, "0405");
    // The applet creates public files for anyone.
    const P15Application inApplet(FakeApplet::make(), LABEL, "");
    ASSERT_EQ(inApplet.getAccessControlRules().size(), 2u);
    for (const auto &rule : inApplet.getAccessControlRules())
        EXPECT_EQ(rule.accessMode & 0x20, 0);

    EXPECT_EQ(
        application.getSupportedAlgorithms(1),
        (std::vector<std::string>{"1.2.840.113549.1.1.1", "1.2.840.113549.1.1.5", "1.2.840.113549.1.1.14",
                                  "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.12", "1.2.840.113549.1.1.13",
                                  "1.3.36.3.3.1.3", "1.3.36.3.3.1.2", "1.2.840.113549.1.1.2", "1.2.840.113549.1.1.4"}));
    EXPECT_EQ(application.getSupportedAlgorithms(2), (std::vector<std::string>{"1.2.840.113549.1.1.1"}));
    for (const int kind : {0, 3, -1, 100})
        EXPECT_TRUE(application.getSupportedAlgorithms(kind).empty()) << kind;
    // The host-hashed entries carry the digest OID and its DER content octets
    // (checked against openssl in DigestOids.txt).
    const auto &infos = application.getAlgorithmInfos(1);
    EXPECT_TRUE(infos[0].digestOid.empty());
    EXPECT_TRUE(infos[0].digestOidHex.empty());
    std::ifstream known(DIGEST_OIDS);
    ASSERT_TRUE(known.good());
    std::size_t checked = 0;
    for (std::string oid, hexText; known >> oid >> hexText;) {
        for (const auto &info : infos) {
            if (info.digestOid == oid) {
                EXPECT_EQ(info.digestOidHex, hexText) << oid;
                ++checked;
            }
        }
    }
    EXPECT_EQ(checked, 9u);

    const std::string &aid = application.getAID();
    EXPECT_EQ(qv::Buffer(aid.data(), aid.size()).toHex(), AID_HEX);

    try {
        application.getMessageDigest("2.16.840.1.101.3.4.2.1");
        ADD_FAILURE() << "digest offered";
    } catch (const app::OperationNotSupportedException &e) {
        EXPECT_EQ(errorText(e), "getMessageDigest not supported");
    }
}

// ---------------------------------------------------------------------------
// Settings from the plug-in's INI file

struct Settings {
    int reselect;
    int pinInfo;
    bool wipeForce;
    bool operator==(const Settings &other) const
    {
        return reselect == other.reselect && pinInfo == other.pinInfo && wipeForce == other.wipeForce;
    }
};

std::ostream &operator<<(std::ostream &out, const Settings &s)
{
    return out << "{" << s.reselect << ", " << s.pinInfo << ", " << s.wipeForce << "}";
}

Settings settingsOf(const P15Application &application)
{
    return {application.getReselectInterval(), application.getPinInfoWaitingTime(), application.isWipeForced()};
}

class ConfigurationTest : public ::testing::Test
{
protected:
    std::string write(const std::string &text, mode_t mode = 0644)
    {
        const std::string path = dir.path() + "/tarvoappplugin.conf";
        ::unlink(path.c_str());
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }
    qvtest::TempDir dir;
};

TEST_F(ConfigurationTest, ReadsTheThreeSettings)
{
    struct Row {
        const char *text;
        Settings expected;
    };
    const Row rows[] = {
        {"[WaitingTime]\nReselect = 5000\nPinInfo = 300\n[Objects]\nwipeForce = true\n", {5000, 300, true}},
        {"[WaitingTime]\nReselect =   -250  \nPinInfo=+40\n[Objects]\nwipeForce=false\n", {-250, 40, false}},
        {"[WaitingTime]\nReselect = \t7\t\nPinInfo = 2147483647\n[Objects]\nwipeForce = x\n", {7, 2147483647, false}},
        {"[WaitingTime]\nReselect = -2147483648\n[Objects]\nwipeForce = true\n", {-2147483647 - 1, 0, true}},
        // Not a whole integer: 0.
        {"[WaitingTime]\nReselect = 12x\nPinInfo = 1 2\n[Objects]\nwipeForce = true\n", {0, 0, true}},
        {"[WaitingTime]\nReselect = 2147483648\nPinInfo = 0x10\n[Objects]\nwipeForce = true\n", {0, 0, true}},
        {"[WaitingTime]\nReselect = +\nPinInfo = 1.5\n[Objects]\nwipeForce = true\n", {0, 0, true}},
        {"[WaitingTime]\nReselect =\nPinInfo = --1\n[Objects]\nwipeForce = true\n", {0, 0, true}},
        // Only the exact text turns the forced wipe on.
        {"[Objects]\nwipeForce = True\n", {0, 0, false}},
        {"[Objects]\nwipeForce = 1\n", {0, 0, false}},
        {"[Objects]\nwipeForce = TRUE\n", {0, 0, false}},
        {"[Objects]\nwipeForce = true\n", {0, 0, true}},
        // A missing wipeForce after the integers: they stay.
        {"[WaitingTime]\nReselect = 900\nPinInfo = 80\n", {900, 80, false}},
        {"[WaitingTime]\nReselect = 900\nPinInfo = 80\n[Objects]\nwipe = true\n", {900, 80, false}},
        // A syntax error: nothing is read.
        {"[WaitingTime\nReselect = 900\n[Objects]\nwipeForce = true\n", {0, 0, false}},
        {"[WaitingTime]\nReselect = 900\nno equals sign\n[Objects]\nwipeForce = true\n", {0, 0, false}},
        {"[WaitingTime]\nReselect = 900\nReselect = 800\n[Objects]\nwipeForce = true\n", {0, 0, false}},
        {"", {0, 0, false}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.text);
        const std::string path = write(row.text);
        EXPECT_EQ(settingsOf(P15Application(FakeCard::make(), LABEL, path)), row.expected);
        EXPECT_EQ(settingsOf(P15Application(FakeApplet::make(), LABEL, path)), row.expected);
    }
}

TEST_F(ConfigurationTest, DefaultsWithoutAUsableFile)
{
    const char text[] = "[WaitingTime]\nReselect = 5\nPinInfo = 6\n[Objects]\nwipeForce = true\n";
    const Settings defaults{0, 0, false};
    EXPECT_EQ(settingsOf(P15Application(FakeCard::make(), LABEL, "")), defaults);
    EXPECT_EQ(settingsOf(P15Application(FakeCard::make(), LABEL, dir.path() + "/missing.conf")), defaults);
    EXPECT_EQ(settingsOf(P15Application(FakeCard::make(), LABEL, dir.path())), defaults); // a folder
    if (::geteuid() != 0) {
        const std::string unreadable = write(text, 0);
        EXPECT_EQ(settingsOf(P15Application(FakeCard::make(), LABEL, unreadable)), defaults);
    }
    // A file others may change is refused after it was opened, with the line
    // of the trust rule.
    for (const mode_t mode : {mode_t(0664), mode_t(0646)}) {
        const std::string untrusted = write(text, mode);
        qvtest::Environment::clearLog();
        EXPECT_EQ(settingsOf(P15Application(FakeCard::make(), LABEL, untrusted)), defaults) << mode;
        EXPECT_NE(qvtest::Environment::logMessages().find(qv::platform::untrustedFileText(untrusted)),
                  std::string::npos);
    }
}

TEST_F(ConfigurationTest, TheFileIsReadOnceAtConstruction)
{
    const std::string path = write("[WaitingTime]\nReselect = 5000\n[Objects]\nwipeForce = true\n");
    const auto card = FakeCard::make();
    P15Application application(card, LABEL, path);
    write("[WaitingTime]\nReselect = 0\n[Objects]\nwipeForce = false\n");
    EXPECT_EQ(settingsOf(application), (Settings{5000, 0, true}));
    p15test::TestClock clock;
    application.setClock([&clock] { return clock.now; });
    card::testing::ScriptedChannel channel;
    application.select(channel);
    application.select(channel);
    EXPECT_EQ(callsNamed(*card, "selectApplication").size(), 1u);
}

// ---------------------------------------------------------------------------
// Selection and the re-select interval

class SelectTest : public ::testing::Test
{
protected:
    std::unique_ptr<P15Application> make(const std::string &settings, bool applet = false)
    {
        std::string path;
        if (!settings.empty()) {
            path = dir.path() + "/p15.conf";
            std::ofstream(path) << settings;
            ::chmod(path.c_str(), 0644);
        }
        std::unique_ptr<P15Application> application(applet ? new P15Application(appletObject, LABEL, path)
                                                           : new P15Application(cardObject, LABEL, path));
        application->setClock([this] { return clock.now; });
        return application;
    }
    std::size_t selections() const
    {
        return callsNamed(*cardObject, "selectApplication").size() + callsNamed(*appletObject, "select").size();
    }
    static int waitingTimeLines()
    {
        const std::string log = qvtest::Environment::logMessages();
        int count = 0;
        for (std::size_t at = log.find("WT: "); at != std::string::npos; at = log.find("WT: ", at + 1))
            ++count;
        return count;
    }

    qvtest::TempDir dir;
    p15test::TestClock clock;
    boost::shared_ptr<FakeCard> cardObject = FakeCard::make();
    boost::shared_ptr<FakeApplet> appletObject = FakeApplet::make();
    card::testing::ScriptedChannel channel;
};

TEST_F(SelectTest, EveryCallSelectsWithoutAPositiveInterval)
{
    for (const char *interval : {"", "0", "-1", "-5000"}) {
        SCOPED_TRACE(interval);
        cardObject = FakeCard::make();
        const auto application = make(*interval ? std::string("[WaitingTime]\nReselect = ") + interval : "");
        qvtest::Environment::clearLog();
        application->select(channel);
        application->select(channel);
        clock.advance(10);
        application->select(channel);
        EXPECT_EQ(callsNamed(*cardObject, "selectApplication"),
                  std::vector<std::string>(3, std::string("selectApplication ") + AID_HEX));
        EXPECT_EQ(waitingTimeLines(), 0);
    }
    EXPECT_TRUE(channel.sent().empty());
}

TEST_F(SelectTest, PositiveIntervalSelectsOnceMoreThanItHasPassed)
{
    for (const bool applet : {false, true}) {
        SCOPED_TRACE(applet ? "applet" : "card");
        cardObject = FakeCard::make();
        appletObject = FakeApplet::make();
        const auto application = make("[WaitingTime]\nReselect = 5000\n", applet);
        qvtest::Environment::clearLog();
        application->select(channel);
        EXPECT_EQ(selections(), 1u);
        EXPECT_EQ(waitingTimeLines(), 1);
        EXPECT_NE(qvtest::Environment::logMessages().find("WT: : 5000"), std::string::npos);
        const struct {
            int advance;
            std::size_t selections;
        } steps[] = {{1000, 1}, {4000, 1}, {1, 2}, {5000, 2}, {1, 3}, {100000, 4}};
        for (const auto &step : steps) {
            clock.advance(step.advance);
            application->select(channel);
            EXPECT_EQ(selections(), step.selections) << step.advance;
        }
        // Only the first selection writes the interval.
        EXPECT_EQ(waitingTimeLines(), 1);
        EXPECT_EQ(applet ? callsNamed(*cardObject, "selectApplication").size()
                         : callsNamed(*appletObject, "select").size(),
                  0u);
    }
    EXPECT_TRUE(channel.sent().empty());
}

TEST_F(SelectTest, AFailedSelectionRecordsNothing)
{
    const auto application = make("[WaitingTime]\nReselect = 5000\n");
    cardObject->failAt("selectApplication", 1, p15test::cardFailure(0x6A82));
    qvtest::Environment::clearLog();
    EXPECT_THROW(application->select(channel), card::CardException);
    EXPECT_EQ(waitingTimeLines(), 0);
    application->select(channel);
    EXPECT_EQ(selections(), 2u);
    EXPECT_EQ(waitingTimeLines(), 1);
    // A failure of a later re-selection keeps the earlier time: the next
    // call selects again at once.
    clock.advance(5001);
    cardObject->failAt("selectApplication", 3, p15test::channelFailure());
    EXPECT_THROW(application->select(channel), card::ChannelException);
    application->select(channel);
    EXPECT_EQ(selections(), 4u);
    application->select(channel);
    EXPECT_EQ(selections(), 4u);
}

TEST_F(SelectTest, UseOfTheCardEndsTheInterval)
{
    // The card services select other files (the MF among them) and the
    // service drops its cache after a card reset: a re-selection within the
    // interval after any of these still reaches the card.
    const struct {
        const char *what;
        std::function<void(P15Application &)> use;
    } uses[] = {
        {"random generator", [](P15Application &a) { a.getRandom(); }},
        {"cache cleared", [](P15Application &a) { a.clearCache(); }},
        {"forgotten", [](P15Application &a) { a.forgetSelection(); }},
    };
    for (const auto &use : uses) {
        SCOPED_TRACE(use.what);
        cardObject = FakeCard::make();
        const auto application = make("[WaitingTime]\nReselect = 600000\n");
        application->select(channel);
        clock.advance(10);
        application->select(channel);
        EXPECT_EQ(selections(), 1u);
        use.use(*application);
        clock.advance(10);
        application->select(channel);
        EXPECT_EQ(selections(), 2u);
        // The selection starts the interval again.
        application->select(channel);
        EXPECT_EQ(selections(), 2u);
    }
}

TEST_F(SelectTest, HooksDoNothing)
{
    const auto application = make("");
    const std::size_t before = cardObject->state().calls.size();
    struct Context : app::IInterceptionContext {
        void setSecureMessagingParams(const boost::shared_ptr<app::ISecureMessagingParams> &) override { ++calls; }
        void setCloseSecureMessaging(bool) override { ++calls; }
        bool isCloseSecureMessaging() const override { return false; }
        void setAuxiliaryFlag(bool) override { ++calls; }
        bool isSecureMessagingActive() const override { return false; }
        int calls = 0;
    } context;
    application->interceptionHook1(context);
    application->interceptionHook2(context);
    application->interceptionHook3(context);
    EXPECT_EQ(context.calls, 0);
    EXPECT_EQ(cardObject->state().calls.size(), before);
}

} // namespace
