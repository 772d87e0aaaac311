// The token over the fake card service: binding and token information,
// re-binding, the translation of the service's codes, card random numbers
// and the card half of the mechanism list.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "Configuration.h"
#include "FailureOf.h"
#include "FakeHub.h"
#include "IsoAppRepresentation.h"
#include "IsoPallixAppRepresentation.h"
#include "MechanismTables.h"
#include "P11Exception.h"
#include "P11Token.h"
#include "qvtest/TestEnvironment.h"

namespace
{

namespace fake = p11test::fakehub;
using pkcs11::P11Token;

const qvtest::Environment &g_environment = qvtest::environment();

const std::string kCard = "\\\\localhost\\Fake Reader 01\\1\\Card";
const std::string kApp = kCard + "\\A000000001";
const std::string kOther = kCard + "\\A000000002";
const std::string kManagement = kCard + "\\E82881C11702";

std::shared_ptr<pkcs11::IsoPathLeafRepresentation> appLeaf(const std::string &path)
{
    return std::make_shared<pkcs11::IsoAppRepresentation>(path);
}
std::shared_ptr<pkcs11::IsoPathLeafRepresentation> managementLeaf()
{
    return std::make_shared<pkcs11::IsoPallixAppRepresentation>(kManagement);
}

using p11test::failureOf;

std::string field(const CK_UTF8CHAR *bytes, std::size_t n)
{
    return std::string(reinterpret_cast<const char *>(bytes), n);
}

std::string padded(const std::string &text, std::size_t n)
{
    return text.substr(0, n) + std::string(n > text.size() ? n - text.size() : 0, ' ');
}

class TokenTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fake::reset();
        card.serial = "SERIAL-0001";
        fake::addPath(kCard, card);
        // The service's model text comes first in the record, the label later.
        application.label = "Model";
        application.infoName = "Label";
        application.manufacturer = "Maker";
        for (const std::string &path : {kApp, kOther, kManagement})
            fake::addPath(path, application);
    }
    void TearDown() override
    {
        std::remove((g_environment.userConfigDir() + "/Quorvane.conf").c_str());
        pkcs11::Configuration::destroyInstance();
        fake::reset();
    }

    void javaCard(std::uint16_t minPin = 4, std::uint16_t maxPin = 8)
    {
        card.flags = fake::CARD_FLAG_JAVA;
        fake::addPath(kCard, card);
        application.minPin = minPin;
        application.maxPin = maxPin;
        for (const std::string &path : {kApp, kOther, kManagement})
            fake::addPath(path, application);
    }
    static void configureMechanisms(const std::vector<std::string> &texts)
    {
        std::string conf = "TARVOPKCS11\n{\n  AID\n  MECH\n  {\n";
        for (const std::string &text : texts)
            conf += "    " + text + "\n";
        std::ofstream(g_environment.userConfigDir() + "/Quorvane.conf", std::ios::trunc) << conf << "  }\n}\n";
        pkcs11::Configuration::destroyInstance();
    }

    static CK_TOKEN_INFO infoOf(P11Token &token)
    {
        CK_TOKEN_INFO info;
        token.getTokenInfo(&info, false);
        return info;
    }

    fake::CardRecord card;
    fake::ApplicationRecord application;
};

// The fields from the two records: texts cut to their fields and padded
// with blanks, the fixed values and the flags by card and leaf.
TEST_F(TokenTest, TokenInformationFromTheRecords)
{
    const std::string label32(32, 'L');
    const struct {
        const char *what;
        bool java;
        std::uint16_t minPin, maxPin;
        std::uint32_t appFlags;
        bool management;
        std::string serial, label;
        CK_ULONG expectMin, expectMax;
        bool initialised;
    } cases[] = {
        {"plain card", false, 4, 8, 0, false, "SERIAL-0001", "Label", 0, 0, true},
        {"long serial, full label", false, 4, 8, 0, false, "0123456789ABCDEFGHIJ", label32, 0, 0, true},
        {"label over its field", false, 4, 8, 0, false, "S", label32 + "tail", 0, 0, true},
        {"java card", true, 4, 8, 0, false, "S", "L", 4, 8, true},
        {"java card, unknown lengths", true, 0xFFFF, 0xFFFF, 0, false, "S", "L", 0, 0, true},
        {"java card, no maximum", true, 0, 0, 0, false, "S", "L", 0, 0, true},
        {"java card, uninitialised applet", true, 4, 8, fake::APPLICATION_FLAG_UNINITIALISED, false, "S", "L", 4, 8,
         false},
        {"other card, uninitialised flag ignored", false, 4, 8, fake::APPLICATION_FLAG_UNINITIALISED, false, "S", "L",
         0, 0, true},
        {"management application", false, 4, 8, 0, true, "S", "L", 0, 0, false},
    };
    configureMechanisms({});
    for (const auto &c : cases) {
        card.serial = c.serial;
        card.flags = c.java ? fake::CARD_FLAG_JAVA : 0;
        fake::addPath(kCard, card);
        application.infoName = c.label;
        application.minPin = c.minPin;
        application.maxPin = c.maxPin;
        application.flags = c.appFlags;
        application.label = "Model name over sixteen";
        fake::addPath(c.management ? kManagement : kApp, application);
        P11Token token(c.management ? managementLeaf() : appLeaf(kApp));
        const CK_TOKEN_INFO info = infoOf(token);
        EXPECT_EQ(field(info.serialNumber, 16), padded(c.serial, 16)) << c.what;
        EXPECT_EQ(field(info.label, 32), padded(c.label, 32)) << c.what;
        EXPECT_EQ(field(info.manufacturerID, 32), padded("Maker", 32)) << c.what;
        EXPECT_EQ(field(info.model, 16), padded("Model name over sixteen", 16)) << c.what;
        EXPECT_EQ(info.ulMinPinLen, c.expectMin) << c.what;
        EXPECT_EQ(info.ulMaxPinLen, c.expectMax) << c.what;
        CK_FLAGS flags = CKF_RNG | CKF_LOGIN_REQUIRED;
        if (c.java)
            flags |= 0x80000000UL;
        if (c.initialised)
            flags |= CKF_TOKEN_INITIALIZED;
        EXPECT_EQ(info.flags, flags) << c.what;
        EXPECT_EQ(token.isJavaCard(), c.java) << c.what;
        EXPECT_EQ(info.ulMaxSessionCount, 0u) << c.what;
        EXPECT_EQ(info.ulMaxRwSessionCount, 0u) << c.what;
        for (CK_ULONG memory :
             {info.ulTotalPublicMemory, info.ulFreePublicMemory, info.ulTotalPrivateMemory, info.ulFreePrivateMemory})
            EXPECT_EQ(memory, ~0UL) << c.what;
        EXPECT_EQ(info.hardwareVersion.major, 1) << c.what;
        EXPECT_EQ(info.hardwareVersion.minor, 0) << c.what;
        EXPECT_EQ(info.firmwareVersion.major, 1) << c.what;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.utcTime), 16), std::string(16, '\0')) << c.what;
    }
}

fake::Bytes header(std::int32_t kind, std::int32_t size, std::size_t length)
{
    fake::Bytes bytes(length, 0);
    std::memcpy(bytes.data(), &kind, 4);
    std::memcpy(bytes.data() + 4, &size, 4);
    return bytes;
}

// A record of the wrong kind, shorter than its kind's length or missing
// makes no token; its connection is closed again.
TEST_F(TokenTest, MalformedRecordsMakeNoToken)
{
    const struct {
        const char *what;
        bool forCard;
        fake::Bytes record; // empty: the path is unknown
    } cases[] = {
        {"card record of the application kind", true, fake::encode(application)},
        {"card record short", true, header(1, 1303, 1303)},
        {"card record header only", true, header(1, 8, 8)},
        {"card path unknown", true, {}},
        {"application record of the card kind", false, fake::encode(card)},
        {"application record short", false, header(2, 2579, 2579)},
        {"application record of kind 0", false, header(0, 2580, 2580)},
        {"application path unknown", false, {}},
    };
    for (const auto &c : cases) {
        SetUp();
        const std::string path = c.forCard ? kCard : kApp;
        if (c.record.empty())
            fake::removePath(path);
        else
            fake::addPath(path, c.record);
        if (c.record.empty() && !c.forCard)
            fake::addPath(kCard, card);
        EXPECT_EQ(failureOf([&] { P11Token token(appLeaf(kApp)); }), CKR_GENERAL_ERROR) << c.what;
        EXPECT_EQ(fake::openConnectionCount(), 0u) << c.what;
    }
    // A connection refused: no token.
    SetUp();
    fake::failCall("CardApplicationConnect", 10);
    EXPECT_EQ(failureOf([&] { P11Token token(appLeaf(kApp)); }), CKR_GENERAL_ERROR);
}

// A token keeps a connection only while it has sessions: its construction
// connects to read the application and lets go, the first session connects,
// the last one's end lets go, and a card call connects again when needed.
// getTokenInfo without refresh asks the service nothing; a destructor meets
// a service gone without throwing.
TEST_F(TokenTest, AConnectionOnlyWhileSessionsAreOpen)
{
    {
        P11Token token(appLeaf(kApp));
        EXPECT_EQ(fake::callCount("CardApplicationConnect"), 1u);
        EXPECT_EQ(fake::openConnectionCount(), 0u);
        const std::size_t calls = fake::callCount();
        for (int i = 0; i < 3; ++i)
            infoOf(token);
        EXPECT_EQ(fake::callCount(), calls);

        const CK_SESSION_HANDLE first = token.openSession(CKF_SERIAL_SESSION);
        const CK_SESSION_HANDLE second = token.openSession(CKF_SERIAL_SESSION);
        EXPECT_EQ(fake::callCount("CardApplicationConnect"), 2u);
        EXPECT_EQ(fake::openConnectionCount(), 1u);
        const unsigned long handle = token.getAppHandle();
        EXPECT_NE(handle, 0u);
        token.closeSession(token.getSession(first));
        token.releaseIdleConnection();
        EXPECT_EQ(fake::openConnectionCount(), 1u);
        EXPECT_EQ(token.getAppHandle(), handle);
        token.closeSession(token.getSession(second));
        token.releaseIdleConnection();
        EXPECT_EQ(fake::openConnectionCount(), 0u);
        EXPECT_EQ(fake::callCount("CardApplicationDisconnect"), 2u);

        EXPECT_NE(token.getAppHandle(), 0u);
        EXPECT_EQ(fake::callCount("CardApplicationConnect"), 3u);
        EXPECT_EQ(fake::openConnectionCount(), 1u);
    }
    EXPECT_EQ(fake::callCount("CardApplicationDisconnect"), 3u);
    EXPECT_EQ(fake::openConnectionCount(), 0u);

    // The service started again meanwhile: the disconnect answers 2.
    auto token = std::make_unique<P11Token>(appLeaf(kApp));
    token->openSession(CKF_SERIAL_SESSION);
    fake::restartService();
    EXPECT_NO_THROW(token.reset());

    // A connection let go that cannot be made again: a card that left is
    // CKR_DEVICE_REMOVED, a refusal CKR_DEVICE_ERROR.
    SetUp();
    P11Token idle(appLeaf(kApp));
    CK_BYTE buffer[4];
    fake::failCall("CardApplicationConnect", API_COMMUNICATION_FAILURE);
    EXPECT_EQ(failureOf([&] { idle.generateRandom(buffer, 4); }), CKR_DEVICE_ERROR);
    fake::removePath(kApp);
    EXPECT_EQ(failureOf([&] { idle.generateRandom(buffer, 4); }), CKR_DEVICE_REMOVED);
}

// The translation table over every code of the service.
TEST(ReturnCodes, OneTableOverAllCodes)
{
    const CK_RV expected[27] = {
        CKR_GENERAL_ERROR,                  // 0
        CKR_GENERAL_ERROR,                  // 1
        CKR_ARGUMENTS_BAD,                  // 2
        CKR_CRYPTOKI_NOT_INITIALIZED,       // 3
        CKR_GENERAL_ERROR,                  // 4
        CKR_USER_ANOTHER_ALREADY_LOGGED_IN, // 5
        CKR_GENERAL_ERROR,                  // 6
        CKR_HOST_MEMORY,                    // 7
        CKR_SIGNATURE_INVALID,              // 8
        CKR_TEMPLATE_INCONSISTENT,          // 9
        CKR_DEVICE_ERROR,                   // 10
        CKR_GENERAL_ERROR,                  // 11
        CKR_OPERATION_NOT_INITIALIZED,      // 12
        CKR_USER_NOT_LOGGED_IN,             // 13
        CKR_GENERAL_ERROR,                  // 14
        CKR_USER_NOT_LOGGED_IN,             // 15
        CKR_GENERAL_ERROR,                  // 16
        CKR_GENERAL_ERROR,                  // 17
        CKR_GENERAL_ERROR,                  // 18
        CKR_FUNCTION_NOT_SUPPORTED,         // 19
        CKR_GENERAL_ERROR,                  // 20
        CKR_GENERAL_ERROR,                  // 21
        CKR_GENERAL_ERROR,                  // 22
        CKR_GENERAL_ERROR,                  // 23
        CKR_GENERAL_ERROR,                  // 24
        CKR_GENERAL_ERROR,                  // 25
        CKR_GENERAL_ERROR,                  // 26
    };
    for (int code = 0; code < 27; ++code)
        EXPECT_EQ(P11Token::translateReturnCode(static_cast<iso24727ReturnCode>(code)), expected[code]) << code;
}

// After a failing card call of 4, 3, 23, 2 or 15 the application's path
// decides: gone or unreadable is a removed device, otherwise 4, 3 and 23
// (a connection of a service that has gone) a device error, while 2 stays
// a bad argument and 15 a missing login; other codes follow the table.
TEST_F(TokenTest, LostConnectionsAreToldApartByThePath)
{
    const struct {
        const char *what;
        int code;
        int probe; // -1: the path answers; 10 and others: PathObjectCapabilities answers it
        CK_RV expected;
    } cases[] = {
        {"4, path there", 4, -1, CKR_DEVICE_ERROR},          {"4, path gone", 4, 10, CKR_DEVICE_REMOVED},
        {"4, card unreadable", 4, 2, CKR_DEVICE_REMOVED},    {"4, service restarted", 4, 3, CKR_DEVICE_ERROR},
        {"3, path there", 3, -1, CKR_DEVICE_ERROR},          {"3, still uninitialised", 3, 3, CKR_DEVICE_ERROR},
        {"2, path there", 2, -1, CKR_ARGUMENTS_BAD},         {"2, path gone", 2, 10, CKR_DEVICE_REMOVED},
        {"2, service gone", 2, 4, CKR_ARGUMENTS_BAD},        {"10 asks nothing", 10, 10, CKR_DEVICE_ERROR},
        {"15, path there", 15, -1, CKR_USER_NOT_LOGGED_IN},  {"15, card pulled", 15, 10, CKR_DEVICE_REMOVED},
        {"15, service gone", 15, 4, CKR_USER_NOT_LOGGED_IN}, {"23, path there", 23, -1, CKR_DEVICE_ERROR},
        {"23, path gone", 23, 10, CKR_DEVICE_REMOVED},       {"13 asks nothing", 13, 10, CKR_USER_NOT_LOGGED_IN},
    };
    P11Token token(appLeaf(kApp));
    for (const auto &c : cases) {
        fake::clearFailures();
        fake::clearJournal();
        if (c.probe >= 0)
            fake::failCall("PathObjectCapabilities", c.probe);
        EXPECT_EQ(token.convertReturnCode(static_cast<iso24727ReturnCode>(c.code)), c.expected) << c.what;
        const bool asks = c.code == 2 || c.code == 3 || c.code == 4 || c.code == 15 || c.code == 23;
        EXPECT_EQ(fake::callCount("PathObjectCapabilities"), asks ? 1u : 0u) << c.what;
    }
}

// The card's bytes fill the buffer exactly, asked in pieces of at most
// 65,535 bytes; a failing or short answer leaves the buffer as it was.
TEST_F(TokenTest, RandomNumbersFromTheCard)
{
    P11Token token(appLeaf(kApp));
    const struct {
        const char *what;
        CK_ULONG length;
        std::vector<fake::Bytes> answers; // queued; none: the fake's own bytes
        int refusal;
        CK_RV expected;
        std::size_t calls;
    } cases[] = {
        {"one byte", 1, {{0x42}}, 0, CKR_OK, 1},
        {"a longer answer is cut", 4, {fake::Bytes(9, 0x42)}, 0, CKR_OK, 1},
        {"most one call carries", 65535, {}, 0, CKR_OK, 1},
        {"above 16 bits in two pieces", 70000, {}, 0, CKR_OK, 2},
        {"three pieces", 3 * 65535 + 1, {}, 0, CKR_OK, 4},
        {"short answer", 8, {fake::Bytes(7, 0x42)}, 0, CKR_DEVICE_ERROR, 1},
        {"empty answer", 8, {fake::Bytes()}, 0, CKR_DEVICE_ERROR, 1},
        {"second piece short", 65536, {fake::Bytes(65535, 0x42), fake::Bytes()}, 0, CKR_DEVICE_ERROR, 2},
        {"refused with 6", 8, {}, 6, CKR_GENERAL_ERROR, 1},
    };
    for (const auto &c : cases) {
        fake::clearJournal();
        fake::RandomBehaviour behaviour;
        behaviour.refusal = c.refusal;
        fake::setRandomBehaviour(kApp, behaviour);
        for (const auto &answer : c.answers)
            fake::queueRandomAnswer(kApp, answer);
        std::vector<CK_BYTE> buffer(c.length + 16, 0xEE);
        const CK_RV rv = failureOf([&] { token.generateRandom(buffer.data(), c.length); });
        EXPECT_EQ(rv, c.expected) << c.what;
        EXPECT_EQ(fake::callCount("GetRandom"), c.calls) << c.what;
        EXPECT_EQ(std::vector<CK_BYTE>(buffer.end() - 16, buffer.end()), std::vector<CK_BYTE>(16, 0xEE)) << c.what;
        if (rv != CKR_OK) {
            EXPECT_EQ(buffer, std::vector<CK_BYTE>(c.length + 16, 0xEE)) << c.what;
        } else if (!c.answers.empty()) {
            EXPECT_EQ(std::vector<CK_BYTE>(buffer.begin(), buffer.begin() + c.length),
                      std::vector<CK_BYTE>(c.length, 0x42))
                << c.what;
        } else {
            // The fake's pseudo-random bytes reached the end of the buffer.
            std::set<CK_BYTE> tail(buffer.end() - 16 - 64, buffer.end() - 16);
            EXPECT_GT(tail.size(), 8u) << c.what;
        }
        // Every block is released: the fake checks that at its end.
    }
}

// The card pulled, the service restarted or the connection lost: the next
// card call says which.
TEST_F(TokenTest, CardCallsAfterTheCardOrServiceLeft)
{
    CK_BYTE buffer[8];
    // Each with a session open, whose connection it is.
    {
        P11Token token(appLeaf(kApp));
        token.openSession(CKF_SERIAL_SESSION);
        fake::dropConnections(kApp);
        EXPECT_EQ(failureOf([&] { token.generateRandom(buffer, 8); }), CKR_DEVICE_ERROR);
    }
    {
        P11Token token(appLeaf(kApp));
        token.openSession(CKF_SERIAL_SESSION);
        fake::restartService();
        EXPECT_EQ(failureOf([&] { token.generateRandom(buffer, 8); }), CKR_DEVICE_ERROR);
    }
    SetUp();
    P11Token token(appLeaf(kApp));
    token.openSession(CKF_SERIAL_SESSION);
    fake::removePath(kCard);
    EXPECT_EQ(failureOf([&] { token.generateRandom(buffer, 8); }), CKR_DEVICE_REMOVED);
}

// Re-binding with a session open: the same leaf keeps the connection;
// another application or a lost connection connects anew; the management
// application drops the objects; a Java card keeps an application that
// still connects.
TEST_F(TokenTest, UpdateFollowsTheLeaf)
{
    auto leaf = appLeaf(kApp);
    auto token = std::make_shared<P11Token>(leaf);
    token->openSession(CKF_SERIAL_SESSION);
    const unsigned long first = token->getAppHandle();

    fake::clearJournal();
    application.infoName = "Renamed";
    fake::addPath(kApp, application);
    EXPECT_EQ(token->update(leaf), token->areObjectsStale());
    EXPECT_EQ(fake::callCount("CardApplicationConnect"), 0u);
    EXPECT_EQ(token->getAppHandle(), first);
    EXPECT_EQ(field(infoOf(*token).label, 7), "Renamed");

    // Another application: its own connection and its list.
    fake::setAlgorithms(kOther, {pkcs11::mechanism::oid::SHA256_RSA});
    fake::clearJournal();
    EXPECT_TRUE(token->update(appLeaf(kOther)));
    EXPECT_EQ(token->getLeaf()->getPath(), kOther);
    EXPECT_EQ(fake::callCount("CardApplicationDisconnect"), 1u);
    EXPECT_EQ(fake::callCount("CardApplicationConnect"), 1u);
    EXPECT_EQ(fake::openConnectionCount(), 1u);
    EXPECT_TRUE(token->getMechanismList().count(CKM_SHA256_RSA_PKCS));
    EXPECT_TRUE(token->areObjectsStale());

    // A reconnection that fails leaves no connection, and the token answers
    // as a card that has gone; the next update connects again.
    fake::failCall("CardApplicationConnect", 10);
    EXPECT_EQ(failureOf([&] { token->update(appLeaf(kApp)); }), CKR_GENERAL_ERROR);
    EXPECT_EQ(token->getAppHandle(), 0u);
    CK_BYTE buffer[4];
    EXPECT_EQ(failureOf([&] { token->generateRandom(buffer, 4); }), CKR_DEVICE_REMOVED);
    fake::clearJournal();
    EXPECT_TRUE(token->update(token->getLeaf()));
    EXPECT_NE(token->getAppHandle(), 0u);
    EXPECT_EQ(fake::callCount("CardApplicationConnect"), 1u);
    EXPECT_EQ(failureOf([&] { token->generateRandom(buffer, 4); }), CKR_OK);

    // The management application of another card: objects dropped, not
    // initialised, connected to it.
    EXPECT_TRUE(token->update(managementLeaf()));
    EXPECT_EQ(token->getLeaf()->getPath(), kManagement);
    EXPECT_EQ(infoOf(*token).flags & CKF_TOKEN_INITIALIZED, 0u);
    EXPECT_EQ(token->getObjectCount(), 0u);
    EXPECT_EQ(fake::openConnectionCount(), 1u);
    // Updated again on the same leaf it stays uninitialised.
    token->update(token->getLeaf());
    EXPECT_EQ(infoOf(*token).flags & CKF_TOKEN_INITIALIZED, 0u);
}

TEST_F(TokenTest, JavaCardKeepsAnApplicationThatStillConnects)
{
    javaCard();
    configureMechanisms({});
    auto token = std::make_shared<P11Token>(appLeaf(kApp));
    token->openSession(CKF_SERIAL_SESSION);
    EXPECT_TRUE(token->update(managementLeaf()));
    EXPECT_EQ(token->getLeaf()->getPath(), kApp);
    EXPECT_NE(infoOf(*token).flags & CKF_TOKEN_INITIALIZED, 0u);
    EXPECT_EQ(fake::openConnectionCount(), 1u);

    // Gone: now the management application.
    fake::removePath(kApp);
    EXPECT_TRUE(token->update(managementLeaf()));
    EXPECT_EQ(token->getLeaf()->getPath(), kManagement);
    EXPECT_EQ(infoOf(*token).flags & CKF_TOKEN_INITIALIZED, 0u);
    EXPECT_EQ(fake::openConnectionCount(), 1u);
}

// The card half of the list over the application's algorithm answer.
TEST_F(TokenTest, MechanismListFromTheApplicationsAlgorithms)
{
    using namespace pkcs11::mechanism;
    std::vector<std::string> everything;
    for (const MechanismTable *table :
         {&tables::signature, &tables::signRecover, &tables::verification, &tables::verifyRecover})
        for (const MechanismDescription &row : *table)
            everything.push_back(row.algorithm);
    const struct {
        const char *what;
        std::vector<std::string> algorithms;
        bool fail;
        std::size_t signEntries, verifyEntries, recoverEntries;
    } cases[] = {
        {"none", {}, false, 0, 0, 0},
        {"an OID twice", {oid::SHA256_RSA, oid::SHA256_RSA}, false, 1, 1, 0},
        {"unknown texts only", {"1.2.3", ""}, false, 0, 0, 0},
        {"every table's OIDs", everything, false, tables::signature.size(), tables::verification.size(), 2},
        {"failing call", everything, true, 0, 0, 0},
    };
    for (const auto &c : cases) {
        fake::setAlgorithms(kApp, c.algorithms);
        fake::clearFailures();
        if (c.fail)
            fake::failCall("CardApplicationAlgorithms", 4);
        P11Token token(appLeaf(kApp));
        std::size_t sign = 0, verify = 0, recover = 0;
        CK_MECHANISM_INFO info;
        for (CK_MECHANISM_TYPE type : token.getMechanismList()) {
            token.getMechanismInfo(type, &info);
            sign += (info.flags & CKF_SIGN) != 0;
            verify += (info.flags & CKF_VERIFY) != 0;
            recover += (info.flags & CKF_SIGN_RECOVER) != 0;
            recover += (info.flags & CKF_VERIFY_RECOVER) != 0;
        }
        EXPECT_EQ(sign, c.signEntries) << c.what;
        EXPECT_EQ(verify, c.verifyEntries) << c.what;
        EXPECT_EQ(recover, c.recoverEntries) << c.what;

        token.getMechanismInfo(CKM_RSA_PKCS_KEY_PAIR_GEN, &info);
        EXPECT_EQ(info.ulMinKeySize, 1024u) << c.what;
        EXPECT_EQ(info.ulMaxKeySize, 2048u) << c.what;
        EXPECT_EQ(info.flags, CKF_HW | CKF_GENERATE_KEY_PAIR) << c.what;
        token.getMechanismInfo(CKM_RSA_PKCS, &info);
        CK_FLAGS rsa = CKF_HW | CKF_ENCRYPT | CKF_DECRYPT;
        if (c.recoverEntries != 0)
            rsa |= CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY | CKF_VERIFY_RECOVER;
        EXPECT_EQ(info.flags, rsa) << c.what;
        EXPECT_EQ(info.ulMinKeySize, 1024u) << c.what;
        EXPECT_EQ(info.ulMaxKeySize, 2048u) << c.what;
    }
}

// An uninitialised Java card's token adds the configured texts; a text the
// signature table does not know is vendor-defined. Initialised, it does not.
TEST_F(TokenTest, ConfiguredMechanismsOnAnUninitialisedJavaCard)
{
    javaCard();
    configureMechanisms({pkcs11::mechanism::oid::SHA1_RSA, "1.3.6.1.4.1.99999.1"});
    application.flags = fake::APPLICATION_FLAG_UNINITIALISED;
    fake::addPath(kOther, application);
    P11Token uninitialised(appLeaf(kOther));
    CK_MECHANISM_INFO info;
    uninitialised.getMechanismInfo(CKM_SHA1_RSA_PKCS, &info);
    EXPECT_EQ(info.flags, CKF_HW | CKF_SIGN | CKF_VERIFY);
    uninitialised.getMechanismInfo(CKM_VENDOR_DEFINED, &info);
    EXPECT_EQ(info.flags, CKF_HW | CKF_SIGN | CKF_VERIFY);
    EXPECT_EQ(info.ulMinKeySize, 1024u);
    EXPECT_EQ(info.ulMaxKeySize, 2048u);

    P11Token initialised(appLeaf(kApp));
    EXPECT_EQ(initialised.getMechanismList().count(CKM_SHA1_RSA_PKCS), 0u);
    EXPECT_EQ(initialised.getMechanismList().count(CKM_VENDOR_DEFINED), 0u);

    // The list is rebuilt when update reconnects, emptied first.
    const std::size_t before = uninitialised.getMechanismList().size();
    fake::setAlgorithms(kApp, {pkcs11::mechanism::oid::SHA512_RSA});
    uninitialised.update(appLeaf(kApp));
    EXPECT_EQ(uninitialised.getMechanismList().count(CKM_VENDOR_DEFINED), 0u);
    EXPECT_EQ(uninitialised.getMechanismList().count(CKM_SHA512_RSA_PKCS), 1u);
    EXPECT_EQ(uninitialised.getMechanismList().size(), before - 1);
}

// Without a configuration (a file that does not parse) the token of a Java
// card's management application, and of its uninitialised applet, is still
// built, so that its slot shows the card; it offers no configured
// mechanism, and the token calls fail on the configuration elsewhere.
TEST_F(TokenTest, AJavaCardsTokenWithoutAConfiguration)
{
    javaCard();
    configureMechanisms({pkcs11::mechanism::oid::SHA1_RSA});
    std::ofstream(g_environment.userConfigDir() + "/Quorvane.conf", std::ios::app) << "}\n";
    pkcs11::Configuration::destroyInstance();
    application.flags = fake::APPLICATION_FLAG_UNINITIALISED;
    fake::addPath(kOther, application);
    for (const auto &leaf : {managementLeaf(), appLeaf(kOther)}) {
        SCOPED_TRACE(leaf->getPath());
        std::unique_ptr<P11Token> token;
        ASSERT_NO_THROW(token.reset(new P11Token(leaf)));
        EXPECT_TRUE(token->isJavaCard());
        EXPECT_EQ(token->getMechanismList().count(CKM_SHA1_RSA_PKCS), 0u);
        EXPECT_EQ(token->getMechanismList().count(CKM_VENDOR_DEFINED), 0u);
    }
}

} // namespace
