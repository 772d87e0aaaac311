// The card administration of a token over the fake card service: clearing
// an initialised application after the security officer's login,
// initialising the management application or an uninitialised applet, the
// applet's deletion and loading, and the secure-messaging key records,
// checked against known answers encoded with pyasn1.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Configuration.h"
#include "FailureOf.h"
#include "FakeHub.h"
#include "IsoAppRepresentation.h"
#include "IsoHWSlotRepresentation.h"
#include "IsoPallixAppRepresentation.h"
#include "P11Exception.h"
#include "P11Object.h"
#include "P11Token.h"
#include "qvtest/TestEnvironment.h"

namespace
{

namespace fake = p11test::fakehub;
using pkcs11::P11Token;

// Bound during static initialisation, so the environment exists before the first test runs. Its
// userConfigDir() is where the fixture puts the configuration, CAP and key files.
const qvtest::Environment &g_environment = qvtest::environment();

// The paths nest: slot, then card, then application, joined by backslashes. Which level a call
// connects to matters below: the deletion goes through kSlot, the loading through kManagement, the
// key records through kSd.
const std::string kSlot = "\\\\localhost\\Fake Reader 03\\1";
const std::string kCard = kSlot + "\\Card";
const std::string kAppName = "A000000063504B43532D3135";
const std::string kApp = kCard + "\\" + kAppName;
const std::string kManagement = kCard + "\\E82881C11702";
const std::string kSdAid = "F2D8470019BC040304010401";
const std::string kSd = kCard + "\\" + kSdAid;
const fake::Bytes kUserName = {'U', 'S', 'E', 'R'};
const fake::Bytes kSoName = {'S', 'O'};
const fake::Bytes kMtAuth = {'M', 'T', 'A', 'u', 't', 'h'};

using p11test::failureOf;

// Takes the length from the string, not from a terminator, so a zero byte inside a PIN would be
// kept.
qv::Buffer bytes(const std::string &text)
{
    return qv::Buffer(text.data(), text.size());
}

// Gives the form in which the journal holds byte arguments, so expectations can be compared as
// text: "81" becomes "3831".
std::string hex(const std::string &text)
{
    return qv::Buffer(text.data(), text.size()).toHex("", true);
}

std::string hex(const fake::Bytes &value)
{
    return qv::Buffer(value.data(), value.size()).toHex("", true);
}

// Pads to the fixed 32 bytes of a PKCS #11 label: "Payroll" has 7 characters and gets 25 blanks.
// The text must not be longer than 32, since the unsigned subtraction would wrap to a huge count.
std::string padded(const std::string &text)
{
    return text + std::string(32 - text.size(), ' ');
}

// The pointer refers into the caller's string and owns nothing. A temporary such as
// label(padded("New")) is good for the call it stands in, because it lives until the end of the
// full expression.
const CK_UTF8CHAR *label(const std::string &text32)
{
    return reinterpret_cast<const CK_UTF8CHAR *>(text32.data());
}

// Copies the matching journal entries in call order. Tests clear the journal just before the step
// they examine, otherwise the calls made while binding the token would be found too.
std::vector<fake::Call> callsOf(const std::string &function)
{
    std::vector<fake::Call> found;
    for (const auto &call : fake::journal())
        if (call.function == function)
            found.push_back(call);
    return found;
}

// The bare names in call order, for tests that compare the positions of different calls rather
// than their arguments.
std::vector<std::string> functions()
{
    std::vector<std::string> names;
    for (const auto &call : fake::journal())
        names.push_back(call.function);
    return names;
}

// The known answers of make_sm_records.py, by kind.
std::map<std::string, std::string> knownRecords()
{
    // Read afresh on each call as pairs of words, a kind and its hex value. If the file cannot be
    // opened the map stays empty, and a lookup with [] then gives an empty text instead of an
    // error, so the trouble shows only in the test's comparison.
    std::ifstream in(std::string(ADMIN_DATA) + "/sm_records.txt");
    std::map<std::string, std::string> records;
    std::string kind, value;
    while (in >> kind >> value)
        records[kind] = value;
    return records;
}

// The components make_sm_records.py encodes.
std::array<qv::Buffer, 7> privateComponents()
{
    // The lengths sit around the edges of ASN.1 length coding: 127 still fits the short form 7F,
    // while 128 needs 81 80 and 200 needs 81 C8. The empty and the one-byte component cover the
    // lower end.
    const std::size_t lengths[] = {0, 1, 64, 127, 128, 200, 3};
    std::array<qv::Buffer, 7> components;
    for (std::size_t i = 0; i < 7; ++i) {
        qv::Buffer value(lengths[i]);
        // Each component starts at a different byte, so swapped components change the record:
        // index 2 runs from 51 (33 hex) to 114 (72 hex). Index 5 starts at 102 and passes 255,
        // where the mask wraps it round to 0.
        for (std::size_t j = 0; j < lengths[i]; ++j)
            value[j] = static_cast<unsigned char>(((i + 1) * 17 + j) & 0xFF);
        components[i] = value;
    }
    return components;
}

// 256 bytes, a size whose ASN.1 length takes two bytes (82 01 00). The steps of 7 give 01, 08, 0F
// and so on, wrapping from FD to 04; as 7 is odd, each byte value occurs exactly once and a
// shifted or cut modulus cannot look right.
qv::Buffer modulus()
{
    qv::Buffer value(256);
    for (std::size_t j = 0; j < value.size(); ++j)
        value[j] = static_cast<unsigned char>((j * 7 + 1) & 0xFF);
    return value;
}

// A token whose object list a test fills without the card.
struct TestToken : P11Token {
    using P11Token::adoptObject;
    using P11Token::P11Token;
};

// Sets up one Java card with three applications, of which only kApp gets the user and officer
// PINs. The members application, user and so are templates: a test that alters one hands it to the
// fake again with addPath or addPinDid, before binding the token if the token should see it from
// the start.
class AdminTest : public ::testing::Test
{
protected:
    // Besides the framework's own call, the table-driven tests call SetUp and TearDown for each
    // row, so both must work when repeated.
    void SetUp() override
    {
        fake::reset();
        writeConfiguration("");
        fake::CardRecord card;
        card.serial = "SERIAL-0003";
        card.flags = fake::CARD_FLAG_JAVA;
        fake::addPath(kCard, card);
        // The records start again from their defaults, because a row may have changed them: an
        // uninitialised flag left from one row would otherwise reach the next.
        application = fake::ApplicationRecord();
        user = fake::PinDid();
        so = fake::PinDid();
        application.infoName = "Old label";
        application.manufacturer = "Maker";
        application.minPin = 4;
        application.maxPin = 8;
        for (const std::string &path : {kApp, kManagement, kSd})
            fake::addPath(path, application);
        user.name = kUserName;
        user.pin = {'1', '2', '3', '4'};
        so.name = kSoName;
        so.soPin = true;
        so.pin = {'8', '7', '6', '5', '4', '3', '2', '1'};
        // Five tries, so that one wrong officer's PIN leaves a count of four, which is neither
        // blocked nor untouched.
        so.maxRetries = so.retriesLeft = 5;
        fake::addPinDid(kApp, user);
        fake::addPinDid(kApp, so);
        slotLeaf = std::make_shared<pkcs11::IsoHWSlotRepresentation>(kSlot);
    }
    void TearDown() override
    {
        // The results are ignored on purpose: when TearDown has already run for a table row, the
        // files are gone and the removal simply fails.
        std::remove((g_environment.userConfigDir() + "/Quorvane.conf").c_str());
        std::remove(capPath().c_str());
        std::remove(keyPath().c_str());
        pkcs11::Configuration::destroyInstance();
        fake::reset();
    }

    static std::string capPath() { return g_environment.userConfigDir() + "/admin-test.cap"; }
    static std::string keyPath() { return g_environment.userConfigDir() + "/admin-test.keys"; }

    // The module's settings with the given lines; the CAP and key files
    // exist, readable by their owner only.
    static void writeConfiguration(const std::string &lines)
    {
        for (const std::string &path : {capPath(), keyPath()}) {
            // The temporary stream is closed at the end of this statement, so the content is on
            // disk before the mode is set to 0600.
            std::ofstream(path, std::ios::trunc) << "x";
            ::chmod(path.c_str(), 0600);
        }
        std::ofstream(g_environment.userConfigDir() + "/Quorvane.conf", std::ios::trunc)
            << "TARVOPKCS11\n{\n  AID\n  MECH\n"
            << lines << "}\n";
        // Done after the file is written and closed: the settings object is dropped so that the
        // next use builds it from the new lines and not from those of an earlier test.
        pkcs11::Configuration::destroyInstance();
    }
    static void configureFiles() { writeConfiguration("  CapFile " + capPath() + "\n  KeyFile " + keyPath() + "\n"); }

    // Puts the leaf under the slot's leaf first, then builds the token on it and lets update()
    // read the card's state. That reading calls the fake service, so state the token should start
    // with has to be in place before this.
    std::shared_ptr<TestToken> bind(const std::shared_ptr<pkcs11::IsoPathLeafRepresentation> &leaf)
    {
        slotLeaf->addChild(leaf);
        auto token = std::make_shared<TestToken>(leaf);
        token->update(leaf);
        return token;
    }
    std::shared_ptr<TestToken> bindApplication() { return bind(std::make_shared<pkcs11::IsoAppRepresentation>(kApp)); }
    // Differs from bindApplication() in the leaf's class as well as in the path.
    std::shared_ptr<TestToken> bindManagement()
    {
        return bind(std::make_shared<pkcs11::IsoPallixAppRepresentation>(kManagement));
    }

    static CK_TOKEN_INFO infoOf(P11Token &token)
    {
        CK_TOKEN_INFO info;
        token.getTokenInfo(&info, false);
        return info;
    }
    // The label field of CK_TOKEN_INFO is 32 bytes, blank padded and without a terminator, so the
    // length is given explicitly and results are compared with padded().
    static std::string labelOf(P11Token &token)
    {
        const CK_TOKEN_INFO info = infoOf(token);
        return std::string(reinterpret_cast<const char *>(info.label), 32);
    }

    fake::ApplicationRecord application;
    fake::PinDid user;
    fake::PinDid so;
    std::shared_ptr<pkcs11::IsoPathLeafRepresentation> slotLeaf;
};

// --- init ------------------------------------------------------------------

TEST_F(AdminTest, InitClearsAnInitialisedApplicationWithTheTrimmedLabel)
{
    struct Case {
        std::string label; // 32 bytes
        std::string sent;
    };
    // Only trailing blanks are cut: " two  words" keeps its leading and inner ones, and a label
    // that fills all 32 bytes goes out unchanged. A label of nothing but blanks is the exception
    // and is sent whole, not as an empty text.
    const Case cases[] = {
        {padded("Payroll"), "Payroll"},
        {std::string(32, ' '), std::string(32, ' ')},
        {padded(" two  words"), " two  words"},
        {std::string(32, 'L'), std::string(32, 'L')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sent);
        SetUp();
        fake::AdminBehaviour behaviour;
        behaviour.clearing = true;
        fake::setAdminBehaviour(kApp, behaviour);
        auto token = bindApplication();
        // An object is put in by hand so that the count falling from 1 to 0 shows that the
        // clearing dropped the list.
        token->adoptObject(std::make_shared<pkcs11::P11Object>());
        ASSERT_EQ(token->getObjectCount(), 1u);
        fake::clearJournal();

        token->init(bytes("87654321"), label(c.label));

        const auto clears = callsOf("CardApplicationClear");
        ASSERT_EQ(clears.size(), 1u);
        EXPECT_EQ(clears[0].arguments.at(1), hex(c.sent));
        // The officer logs in before the clearing and out after it.
        const auto order = functions();
        const auto login = std::find(order.begin(), order.end(), "DIDAuthenticate");
        const auto clear = std::find(order.begin(), order.end(), "CardApplicationClear");
        const auto logout = std::find(order.begin(), order.end(), "DIDDeAuthenticate");
        EXPECT_TRUE(login < clear && clear < logout);
        // The token was read again: the new label, the user PIN blocked.
        EXPECT_EQ(labelOf(*token), padded(c.sent.substr(0, c.sent.find_last_not_of(' ') + 1)).substr(0, 32));
        // The application still counts as initialised after the clearing; it is the user PIN that
        // is no longer set and is reported as locked.
        const CK_TOKEN_INFO info = infoOf(*token);
        EXPECT_EQ(info.flags & CKF_USER_PIN_INITIALIZED, 0u);
        EXPECT_NE(info.flags & CKF_USER_PIN_LOCKED, 0u);
        EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);
        EXPECT_TRUE(token->areObjectsStale());
        EXPECT_EQ(token->getObjectCount(), 0u);
        // Without a session the token keeps no connection after it.
        EXPECT_EQ(fake::openConnectionCount(), 0u);
        TearDown();
    }
}

TEST_F(AdminTest, InitWithAWrongSoPinClearsNothing)
{
    fake::AdminBehaviour behaviour;
    behaviour.clearing = true;
    fake::setAdminBehaviour(kApp, behaviour);
    auto token = bindApplication();
    fake::clearJournal();
    EXPECT_EQ(failureOf([&] { token->init(bytes("11111111"), label(padded("New"))); }), CKR_PIN_INCORRECT);
    EXPECT_EQ(fake::callCount("CardApplicationClear"), 0u);
    // The wrong PIN did reach the card and cost one try, 5 down to 4, while the user PIN and the
    // label stay as they were.
    EXPECT_EQ(fake::pinDid(kApp, so.name).retriesLeft, 4);
    EXPECT_TRUE(fake::pinDid(kApp, user.name).initialised);
    EXPECT_EQ(labelOf(*token), padded("Old label"));
    // A blocked SO PIN: locked, still nothing cleared.
    so.retriesLeft = 0;
    // With no tries left even the right PIN is answered with CKR_PIN_LOCKED, so the login ends the
    // attempt before any clearing.
    fake::addPinDid(kApp, so);
    EXPECT_EQ(failureOf([&] { token->init(bytes("87654321"), label(padded("New"))); }), CKR_PIN_LOCKED);
    EXPECT_EQ(fake::callCount("CardApplicationClear"), 0u);
}

TEST_F(AdminTest, TheLogoutAfterTheClearingMayFindTheLoginGone)
{
    struct Case {
        int logoutCode;
        CK_RV expected;
    };
    // 15 is the service's word for a login that no longer exists.
    const Case cases[] = {{API_SECURITY_CONDITION_NOT_SATISFIED, CKR_OK},
                          {API_NAMED_ENTITY_NOT_FOUND, CKR_DEVICE_ERROR}};
    // In both rows the clearing has been carried out once. The second row therefore reports an
    // error although the application is already cleared; only the code for a vanished login is
    // taken as success.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.logoutCode);
        SetUp();
        fake::AdminBehaviour behaviour;
        behaviour.clearing = true;
        fake::setAdminBehaviour(kApp, behaviour);
        auto token = bindApplication();
        fake::failCall("DIDDeAuthenticate", c.logoutCode);
        EXPECT_EQ(failureOf([&] { token->init(bytes("87654321"), label(padded("Cleared"))); }), c.expected);
        EXPECT_EQ(fake::callCount("CardApplicationClear"), 1u);
        TearDown();
    }
}

TEST_F(AdminTest, ARefusedClearingLogsTheOfficerOutAndReportsTheConvertedCode)
{
    fake::AdminBehaviour behaviour;
    // The login succeeds and the clearing itself is refused, so the officer must be logged out on
    // the error path too, or the card would keep the officer's rights.
    behaviour.clear = API_NOT_IMPLEMENTED;
    fake::setAdminBehaviour(kApp, behaviour);
    auto token = bindApplication();
    fake::clearJournal();
    EXPECT_EQ(failureOf([&] { token->init(bytes("87654321"), label(padded("New"))); }), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(fake::callCount("DIDDeAuthenticate"), 1u);
    EXPECT_FALSE(fake::pinDid(kApp, so.name).authenticated);
    EXPECT_TRUE(fake::pinDid(kApp, user.name).initialised);
}

TEST_F(AdminTest, InitOnTheManagementApplicationInitialisesThroughATemporaryConnection)
{
    auto token = bindManagement();
    // The token's own connection, as while a session is open.
    const unsigned long own = token->getAppHandle();
    // Counted after getAppHandle(), so the token's own connection is included: an equal count
    // later means that the temporary one was closed and the own one kept.
    const std::size_t before = fake::openConnectionCount();
    fake::AdminBehaviour behaviour;
    behaviour.init = API_OK;
    fake::setAdminBehaviour(kManagement, behaviour);
    fake::clearJournal();
    token->adoptObject(std::make_shared<pkcs11::P11Object>());

    token->init(bytes("87654321"), label(padded("Fresh card")));

    const auto inits = callsOf("CardApplicationInit");
    ASSERT_EQ(inits.size(), 1u);
    // The handle must differ from the token's own, which shows that a separate connection carried
    // the call.
    EXPECT_NE(inits[0].arguments.at(0), std::to_string(own));
    EXPECT_EQ(inits[0].arguments.at(1), hex("Fresh card"));
    EXPECT_EQ(inits[0].arguments.at(2), "");
    // The officer's PIN is handed over as the secret of the initialisation and not used for a
    // login, hence no DIDAuthenticate below.
    EXPECT_EQ(fake::initSecret(kManagement), (fake::Bytes{'8', '7', '6', '5', '4', '3', '2', '1'}));
    EXPECT_EQ(fake::callCount("DIDAuthenticate"), 0u);
    EXPECT_EQ(fake::openConnectionCount(), before);
    EXPECT_EQ(token->getObjectCount(), 0u);
    // Looks for the PIN's hex form, 3837363534333231, in each argument of each call, so it would
    // be found inside a longer value as well.
    for (const auto &call : fake::journal())
        for (const auto &argument : call.arguments)
            EXPECT_EQ(argument.find(hex("87654321")), std::string::npos) << call.function;

    // Refused: the converted code, the connection closed all the same.
    behaviour.init = API_NOT_IMPLEMENTED;
    fake::setAdminBehaviour(kManagement, behaviour);
    EXPECT_EQ(failureOf([&] { token->init(bytes("87654321"), label(padded("X"))); }), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(fake::openConnectionCount(), before);
    // Not connectable: CKR_GENERAL_ERROR, nothing initialised.
    fake::failCall("CardApplicationConnect", API_NAMED_ENTITY_NOT_FOUND);
    fake::clearJournal();
    // The same connect failure gives CKR_GENERAL_ERROR here but CKR_DEVICE_REMOVED in
    // loadApplet().
    EXPECT_EQ(failureOf([&] { token->init(bytes("87654321"), label(padded("X"))); }), CKR_GENERAL_ERROR);
    EXPECT_EQ(fake::callCount("CardApplicationInit"), 0u);
}

TEST_F(AdminTest, InitOnAnUninitialisedAppletUsesTheTokensConnection)
{
    // Set before the token is bound, because it takes the initialised state from what it reads
    // then. This state makes init() choose CardApplicationInit over the officer's login and the
    // clearing.
    application.flags = fake::APPLICATION_FLAG_UNINITIALISED;
    fake::addPath(kApp, application);
    auto token = bindApplication();
    EXPECT_EQ(infoOf(*token).flags & CKF_TOKEN_INITIALIZED, 0u);
    fake::AdminBehaviour behaviour;
    behaviour.init = API_OK;
    fake::setAdminBehaviour(kApp, behaviour);
    fake::clearJournal();

    token->init(bytes("87654321"), label(padded("Applet")));

    const auto inits = callsOf("CardApplicationInit");
    ASSERT_EQ(inits.size(), 1u);
    // Unlike on the management application, the handle is the token's own; no temporary connection
    // is opened.
    EXPECT_EQ(inits[0].arguments.at(0), std::to_string(token->getAppHandle()));
    EXPECT_EQ(inits[0].arguments.at(1), hex("Applet"));
    EXPECT_EQ(fake::callCount("DIDAuthenticate"), 0u);
    // The token's connection, made again for the call: no session kept it.
    EXPECT_EQ(fake::callCount("CardApplicationConnect"), 1u);
    EXPECT_EQ(callsOf("CardApplicationConnect").at(0).arguments.at(0), kApp);
    // The information is read again after the call.
    EXPECT_GE(fake::callCount("PathObjectCapabilities"), 2u);
    EXPECT_TRUE(token->areObjectsStale());

    behaviour.init = API_NOT_IMPLEMENTED;
    fake::setAdminBehaviour(kApp, behaviour);
    EXPECT_EQ(failureOf([&] { token->init(bytes("87654321"), label(padded("X"))); }), CKR_FUNCTION_NOT_SUPPORTED);
}

// --- deleteApplet and loadApplet --------------------------------------------

TEST_F(AdminTest, DeleteAppletDeletesTheInstanceAndPackageThroughTheParent)
{
    configureFiles();
    auto token = bindApplication();
    // The deletion connects to the slot's path, two levels above the applet, so the fake needs an
    // application record there. The behaviour is set on kSlot for the same reason.
    fake::addApplicationPath(kSlot, fake::encode(application));
    fake::AdminBehaviour behaviour;
    behaviour.deleteApplet = API_OK;
    fake::setAdminBehaviour(kSlot, behaviour);
    const std::size_t before = fake::openConnectionCount();
    fake::clearJournal();

    EXPECT_TRUE(token->deleteApplet());

    const auto connects = callsOf("CardApplicationConnect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].arguments.at(0), kSlot);
    const auto deletes = callsOf("DeleteApplet");
    ASSERT_EQ(deletes.size(), 1u);
    // The instance is expected as the hex of its name's characters, 'A' as 41 and '0' as 30, so it
    // begins 41303030. The package identifier two lines down is expected as plain text.
    EXPECT_EQ(deletes[0].arguments.at(1), hex(kAppName));
    EXPECT_EQ(deletes[0].arguments.at(2), keyPath());
    EXPECT_EQ(deletes[0].arguments.at(3), "F2D8470019AA0403040103");
    EXPECT_EQ(fake::openConnectionCount(), before);

    // Refused: the converted code, the connection closed.
    behaviour.deleteApplet = API_NOT_IMPLEMENTED;
    fake::setAdminBehaviour(kSlot, behaviour);
    EXPECT_EQ(failureOf([&] { token->deleteApplet(); }), CKR_FUNCTION_NOT_SUPPORTED);
    EXPECT_EQ(fake::openConnectionCount(), before);
}

TEST_F(AdminTest, DeleteAppletWithoutCardWork)
{
    struct Case {
        const char *what;
        bool management;
        bool uninitialised;
        bool java;
        bool cap;
        bool expected;
    };
    // The result does not tell whether something was deleted: the last two rows return true
    // without a DeleteApplet call. False comes back for the management application and for an
    // applet that is still uninitialised.
    const Case cases[] = {
        {"management application", true, false, true, true, false},
        {"uninitialised applet", false, true, true, true, false},
        {"not a Java card", false, false, false, true, true},
        {"no CAP file", false, false, true, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        if (c.cap)
            configureFiles();
        // The card is entered again with a default record, which lacks the Java flag set in SetUp.
        // This and the next change come before the token is bound.
        if (!c.java) {
            fake::CardRecord card;
            fake::addPath(kCard, card);
        }
        if (c.uninitialised) {
            application.flags = fake::APPLICATION_FLAG_UNINITIALISED;
            fake::addPath(kApp, application);
        }
        auto token = c.management ? bindManagement() : bindApplication();
        fake::clearJournal();
        EXPECT_EQ(token->deleteApplet(), c.expected);
        EXPECT_EQ(fake::callCount("DeleteApplet"), 0u);
        EXPECT_EQ(fake::callCount("CardApplicationConnect"), 0u);
        TearDown();
    }
}

TEST_F(AdminTest, LoadAppletLoadsWithTheFixedIdentifiers)
{
    auto token = bindManagement();
    // The token's own connection, as while a session is open.
    const unsigned long own = token->getAppHandle();
    fake::AdminBehaviour behaviour;
    behaviour.loadApplet = API_OK;
    fake::setAdminBehaviour(kManagement, behaviour);

    // Without a CAP file nothing happens.
    fake::clearJournal();
    // Without the setting loadApplet() returns quietly: no exception and not a single call to the
    // service.
    token->loadApplet();
    EXPECT_EQ(fake::callCount(), 0u);

    // The settings change after the token was bound and still take effect, so they are looked up
    // when the applet is loaded, not when the token is made.
    configureFiles();
    const std::size_t before = fake::openConnectionCount();
    token->loadApplet();
    const auto loads = callsOf("LoadApplet");
    ASSERT_EQ(loads.size(), 1u);
    EXPECT_NE(loads[0].arguments.at(0), std::to_string(own));
    EXPECT_EQ(loads[0].arguments.at(1), capPath());
    EXPECT_EQ(loads[0].arguments.at(2), keyPath());
    EXPECT_EQ(loads[0].arguments.at(3), "A000000003000000");
    EXPECT_EQ(loads[0].arguments.at(4), "F2D8470019AB040304010301");
    EXPECT_EQ(loads[0].arguments.at(5), "A000000063504B43532D3135");
    EXPECT_EQ(callsOf("CardApplicationConnect").at(0).arguments.at(0), kManagement);
    EXPECT_EQ(fake::openConnectionCount(), before);

    behaviour.loadApplet = 20;
    fake::setAdminBehaviour(kManagement, behaviour);
    // The expected value is computed with the token's own conversion, so this checks that the
    // service's code passes through it, not which CKR_ value results.
    EXPECT_EQ(failureOf([&] { token->loadApplet(); }),
              pkcs11::P11Token::translateReturnCode(static_cast<iso24727ReturnCode>(20)));
    EXPECT_EQ(fake::openConnectionCount(), before);
    // The application gone: the card left.
    fake::failCall("CardApplicationConnect", API_NAMED_ENTITY_NOT_FOUND);
    // When the connection fails the code depends on the cause: an application that is not found
    // means that the card was removed, a communication failure is a device error.
    EXPECT_EQ(failureOf([&] { token->loadApplet(); }), CKR_DEVICE_REMOVED);
    fake::failCall("CardApplicationConnect", API_COMMUNICATION_FAILURE);
    EXPECT_EQ(failureOf([&] { token->loadApplet(); }), CKR_DEVICE_ERROR);
}

// A token still bound to the applet's application (its slot was dropped
// when the applet left, another application of the card staying) loads
// through the card's management application all the same.
TEST_F(AdminTest, LoadAppletGoesThroughTheManagementApplicationFromTheApplet)
{
    configureFiles();
    auto token = bindApplication();
    fake::AdminBehaviour behaviour;
    behaviour.loadApplet = API_OK;
    // The answer is set for the management application only, although the token is bound to kApp;
    // the load has to find its way there by the card's path.
    fake::setAdminBehaviour(kManagement, behaviour);
    const std::size_t before = fake::openConnectionCount();
    fake::clearJournal();

    token->loadApplet();

    const auto connects = callsOf("CardApplicationConnect");
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0].arguments.at(0), kManagement);
    EXPECT_EQ(callsOf("LoadApplet").size(), 1u);
    EXPECT_EQ(fake::openConnectionCount(), before);
}

// --- Secure-messaging keys ----------------------------------------------------

class SmKeyTest : public AdminTest
{
protected:
    // Two key DIDs are put into the security domain, so a setter has to pick the right one by
    // name. The token is bound to kApp, not to the domain, and the base count and the empty
    // journal are taken after the binding.
    void SetUp() override
    {
        AdminTest::SetUp();
        for (const fake::Bytes &name : {fake::Bytes{'Q', 'V', 'A', 'u', 't', 'h'}, kMtAuth}) {
            fake::KeyDid did;
            did.name = name;
            fake::addKeyDid(kSd, did);
        }
        token = bindApplication();
        before = fake::openConnectionCount();
        fake::clearJournal();
    }
    std::shared_ptr<P11Token> token;
    std::size_t before = 0;
};

TEST_F(SmKeyTest, ThePrivateKeyRecordHoldsTheSevenComponentsInOrder)
{
    // Makes the DID accept a record; the failure table sets other answers here.
    fake::setKeyDidUpdateAnswer(kSd, kMtAuth, API_OK);
    token->setSMPrivKey(kSdAid, "MTAuth", privateComponents());

    const auto paths = callsOf("CardApplicationPath");
    // The setter first searches for the security domain by its identifier and then lists the DIDs
    // there, before it sends anything.
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0].arguments.at(0), kSd);
    EXPECT_EQ(callsOf("DIDList").at(0).arguments.at(1), "");
    const auto received = fake::keyDidReceived(kSd, kMtAuth);
    // The outer list holds one entry for each update the DID received, the inner one the records
    // of that update: a single update with a single record is expected.
    ASSERT_EQ(received.size(), 1u);
    ASSERT_EQ(received[0].size(), 1u);
    EXPECT_EQ(hex(received[0][0]), knownRecords()["private"]);
    EXPECT_EQ(fake::openConnectionCount(), before);
    // No component reaches the journal.
    const std::string component = privateComponents()[2].toHex("", true);
    // The component searched for is the 64-byte one, 33 to 72 hex. The first is empty and would
    // match any argument, and the second is a single byte that could turn up by chance.
    for (const auto &call : fake::journal())
        for (const auto &argument : call.arguments)
            EXPECT_EQ(argument.find(component), std::string::npos) << call.function;
}

TEST_F(SmKeyTest, ThePublicKeyRecordHoldsTheExponentFirst)
{
    fake::setKeyDidUpdateAnswer(kSd, kMtAuth, API_OK);
    // The usual public exponent 65537, most significant byte first.
    const unsigned char exponent[] = {1, 0, 1};
    token->setSMPubKey(kSdAid, "MTAuth", qv::Buffer(exponent, 3), modulus());
    const auto received = fake::keyDidReceived(kSd, kMtAuth);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(hex(received[0].at(0)), knownRecords()["public"]);
    EXPECT_EQ(fake::openConnectionCount(), before);
}

TEST_F(SmKeyTest, FailuresAndTheirCodes)
{
    struct Case {
        const char *what;
        std::string sdAid;
        std::string didName;
        const char *failing; // a call made to fail, or null
        int code;
        int keyAnswer; // -1: as a key DID of the generic application
        CK_RV expected;
        bool updated;
    };
    // A missing security domain or DID and a failed search or connection give CKR_DEVICE_ERROR; a
    // refused list or record gives CKR_GENERAL_ERROR, even when an access rule is the cause. The
    // unknown domain differs from kSdAid only in its last two bytes, so a comparison of the
    // beginning alone would wrongly accept it.
    const Case cases[] = {
        {"security domain not on the card", "F2D8470019BC04030401FFFF", "MTAuth", nullptr, 0, API_OK, CKR_DEVICE_ERROR,
         false},
        {"path search refused", kSdAid, "MTAuth", "CardApplicationPath", API_COMMUNICATION_FAILURE, API_OK,
         CKR_DEVICE_ERROR, false},
        {"not connectable", kSdAid, "MTAuth", "CardApplicationConnect", API_NAMED_ENTITY_NOT_FOUND, API_OK,
         CKR_DEVICE_ERROR, false},
        {"DID list refused", kSdAid, "MTAuth", "DIDList", API_SECURITY_CONDITION_NOT_SATISFIED, API_OK,
         CKR_GENERAL_ERROR, false},
        {"DID not in the security domain", kSdAid, "ICCAuth", nullptr, 0, API_OK, CKR_DEVICE_ERROR, false},
        {"a key-pair DID refuses the record", kSdAid, "MTAuth", nullptr, 0, -1, CKR_GENERAL_ERROR, true},
        {"the DID's access rule refuses", kSdAid, "MTAuth", nullptr, 0, API_SECURITY_CONDITION_NOT_SATISFIED,
         CKR_GENERAL_ERROR, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        SetUp();
        fake::setKeyDidUpdateAnswer(kSd, kMtAuth, c.keyAnswer);
        if (c.failing)
            fake::failCall(c.failing, c.code);
        EXPECT_EQ(failureOf([&] { token->setSMPrivKey(c.sdAid, c.didName, privateComponents()); }), c.expected);
        // A refused record still counts as received, which separates a refusal by the DID from a
        // failure before the update was sent.
        EXPECT_EQ(fake::keyDidReceived(kSd, kMtAuth).size(), c.updated ? 1u : 0u);
        EXPECT_EQ(fake::openConnectionCount(), before);
        // Armed again so that the public-key setter meets the same failure as the private-key one.
        if (c.failing)
            fake::failCall(c.failing, c.code);
        const unsigned char one[] = {1};
        EXPECT_EQ(failureOf([&] { token->setSMPubKey(c.sdAid, c.didName, qv::Buffer(one, 1), modulus()); }),
                  c.expected);
        // The fake is not reset between the two setters, so the updates add up to 2.
        EXPECT_EQ(fake::keyDidReceived(kSd, kMtAuth).size(), c.updated ? 2u : 0u);
        EXPECT_EQ(fake::openConnectionCount(), before);
        // The token is released before TearDown resets the fake service and the settings; kept in
        // the member, it would live on until the next SetUp replaced it.
        token.reset();
        TearDown();
    }
}

} // namespace
