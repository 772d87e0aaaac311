// Tokens over the real client library and cardhub on the card rig: a Java
// card of the node manager's test plug-ins with its management
// application, an applet that is not initialised and a test application;
// the card pulled and put back; cardhub killed under the tokens.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FailureOf.h"
#include "IsoAppRepresentation.h"
#include "IsoPallixAppRepresentation.h"
#include "MechanismTables.h"
#include "P11Exception.h"
#include "P11Session.h"
#include "P11Token.h"
#include "TokenRigSupport.h"

namespace
{

using namespace p11rig;
using namespace std::chrono_literals;
using pkcs11::P11Token;

using p11test::failureOf;

class TokenRig : public ::testing::Test, protected RigService
{
protected:
    void SetUp() override { ASSERT_TRUE(prepare()); }
    void TearDown() override { finish(); }
    void insertJavaCard() { ASSERT_TRUE(RigService::insertJavaCard()) << "the card's applications did not appear"; }
    void insertTestCard(const std::string &settings = "")
    {
        ASSERT_TRUE(RigService::insertTestCard(settings)) << "the test application did not appear";
    }

    static CK_TOKEN_INFO infoOf(P11Token &token)
    {
        CK_TOKEN_INFO info;
        token.getTokenInfo(&info, false);
        return info;
    }
};

// The three applications of the Java card as tokens: their information
// from the same records the C interface gives, the configured mechanisms
// on the uninitialised ones, card random numbers where the application
// gives them, and a Java card's application kept while it connects.
TEST_F(TokenRig, TokensOverTheJavaCardsApplications)
{
    ASSERT_NO_FATAL_FAILURE(insertJavaCard());
    P11Token management(std::make_shared<pkcs11::IsoPallixAppRepresentation>(management_));
    P11Token applet(std::make_shared<pkcs11::IsoAppRepresentation>(applet_));
    auto application = std::make_shared<P11Token>(std::make_shared<pkcs11::IsoAppRepresentation>(application_));

    const struct {
        const char *what;
        P11Token &token;
        const std::string &path;
        bool initialised;
    } tokens[] = {
        {"management", management, management_, false},
        {"applet", applet, applet_, false},
        {"application", *application, application_, true},
    };
    for (const auto &t : tokens) {
        const CK_TOKEN_INFO info = infoOf(t.token);
        EXPECT_TRUE(t.token.isJavaCard()) << t.what;
        EXPECT_NE(t.token.getAppHandle(), 0u) << t.what;
        EXPECT_EQ(info.flags & 0x80000000UL, 0x80000000UL) << t.what;
        EXPECT_EQ((info.flags & CKF_TOKEN_INITIALIZED) != 0, t.initialised) << t.what;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.serialNumber), 16),
                  padded(recordText(card_, 776), 16))
            << t.what;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.label), 32), padded(recordText(t.path, 1292), 32))
            << t.what;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.model), 16), padded(recordText(t.path, 268), 16))
            << t.what;
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(info.manufacturerID), 32),
                  padded(recordText(t.path, 2316), 32))
            << t.what;
        // Every application of the rig lists no algorithms: only the
        // configured signature on the uninitialised ones.
        EXPECT_EQ(t.token.getMechanismList().count(CKM_SHA256_RSA_PKCS), t.initialised ? 0u : 1u) << t.what;
        EXPECT_EQ(t.token.getMechanismList().count(CKM_RSA_PKCS_KEY_PAIR_GEN), 1u) << t.what;
    }

    // A token's connections, in the service's own trace: the construction
    // connects to read and lets go; a session connects and keeps it until
    // the token ends.
    qvtest::Environment::clearLog();
    {
        P11Token token(std::make_shared<pkcs11::IsoAppRepresentation>(application_));
        EXPECT_EQ(qvtest::Environment::logLinesEndingWith("++ iso24727-R::P_CardApplicationConnect(...)"), 1);
        EXPECT_EQ(qvtest::Environment::logLinesEndingWith("++ iso24727-R::P_CardApplicationDisconnect(...)"), 1);
        token.openSession(CKF_SERIAL_SESSION);
        EXPECT_EQ(qvtest::Environment::logLinesEndingWith("++ iso24727-R::P_CardApplicationConnect(...)"), 2);
        EXPECT_EQ(qvtest::Environment::logLinesEndingWith("++ iso24727-R::P_CardApplicationDisconnect(...)"), 1);
    }
    EXPECT_EQ(qvtest::Environment::logLinesEndingWith("++ iso24727-R::P_CardApplicationConnect(...)"), 2);
    EXPECT_EQ(qvtest::Environment::logLinesEndingWith("++ iso24727-R::P_CardApplicationDisconnect(...)"), 2);

    // The management application refuses random numbers (6).
    std::vector<CK_BYTE> buffer(16, 0);
    EXPECT_EQ(failureOf([&] { management.generateRandom(buffer.data(), 16); }), CKR_GENERAL_ERROR);

    // The management application offered while the test application still
    // connects: the token stays on it.
    EXPECT_TRUE(application->update(std::make_shared<pkcs11::IsoPallixAppRepresentation>(management_)));
    EXPECT_EQ(application->getLeaf()->getPath(), application_);
    EXPECT_NE(infoOf(*application).flags & CKF_TOKEN_INITIALIZED, 0u);
    EXPECT_NE(application->getAppHandle(), 0u);
}

// The test application's token: its mechanism list over the algorithms
// the application reports, and card random numbers of 1 to 256 bytes. The
// card pulled while the token holds its connection: the next card call
// reports a removed device; a new token binds once the card is back.
TEST_F(TokenRig, CardPulledAndPutBack)
{
    // The OIDs of every table (some in more than one), one of them in both
    // of the application's lists, and one no table knows.
    using namespace pkcs11::mechanism;
    std::set<std::string> algorithms{"1.2.3"};
    std::string signatures = "1.2.3";
    for (const MechanismTable *table :
         {&tables::signature, &tables::signRecover, &tables::verification, &tables::verifyRecover})
        for (const MechanismDescription &row : *table) {
            algorithms.insert(row.algorithm);
            signatures += std::string(",") + row.algorithm;
        }
    ASSERT_NO_FATAL_FAILURE(
        insertTestCard("signatures=" + signatures + "\nciphers=" + std::string(oid::SHA256_RSA) + "\n"));
    auto token = std::make_unique<P11Token>(std::make_shared<pkcs11::IsoAppRepresentation>(application_));

    std::set<std::string> answered;
    std::string path = application_;
    char **list = nullptr;
    EXPECT_EQ(CardApplicationAlgorithms(&path[0], &list), API_OK);
    for (char **text = list; text != nullptr && *text != nullptr; ++text)
        answered.insert(*text);
    iso24727Free(list);
    EXPECT_EQ(answered, algorithms);
    std::size_t sign = 0, verify = 0, recover = 0;
    CK_MECHANISM_INFO info;
    for (CK_MECHANISM_TYPE type : token->getMechanismList()) {
        token->getMechanismInfo(type, &info);
        sign += (info.flags & CKF_SIGN) != 0;
        verify += (info.flags & CKF_VERIFY) != 0;
        recover += (info.flags & (CKF_SIGN_RECOVER | CKF_VERIFY_RECOVER)) != 0;
    }
    EXPECT_EQ(sign, tables::signature.size());
    EXPECT_EQ(verify, tables::verification.size());
    // CKM_RSA_PKCS carries both recover flags.
    EXPECT_EQ(recover, 1u);
    token->getMechanismInfo(CKM_RSA_PKCS, &info);
    EXPECT_EQ(info.flags,
              CKF_HW | CKF_ENCRYPT | CKF_DECRYPT | CKF_SIGN | CKF_SIGN_RECOVER | CKF_VERIFY | CKF_VERIFY_RECOVER);

    // The test application gives 1 to 256 bytes a call in full.
    for (std::size_t length : {1, 255, 256}) {
        std::vector<CK_BYTE> bytes(length, 0xEE);
        EXPECT_EQ(failureOf([&] { token->generateRandom(bytes.data(), bytes.size()); }), CKR_OK) << length;
        if (length > 16) {
            EXPECT_NE(std::vector<CK_BYTE>(bytes.end() - 16, bytes.end()), std::vector<CK_BYTE>(16, 0xEE)) << length;
        }
    }
    CK_BYTE buffer[16];
    ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 remove", true), 0);
    CK_RV rv = CKR_OK;
    for (int i = 0; i < 100 && rv == CKR_OK; ++i) {
        rv = failureOf([&] { token->generateRandom(buffer, sizeof buffer); });
        if (rv == CKR_OK)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(rv, CKR_DEVICE_REMOVED);
    token.reset();

    ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert iso7816", true), 0);
    application_.clear();
    ASSERT_TRUE(findTestPath());
    P11Token again(std::make_shared<pkcs11::IsoAppRepresentation>(application_));
    EXPECT_EQ(failureOf([&] { again.generateRandom(buffer, sizeof buffer); }), CKR_OK);
}

// Login against the test application's PIN DIDs over the card's user PIN
// (81, "1234") and security officer's PIN (82, "87654321"): the DIDs found
// by update, the PIN bits after a wrong PIN, both user types in and out.
TEST_F(TokenRig, LoginWithTheCardsPins)
{
    ASSERT_NO_FATAL_FAILURE(insertTestCard("pins=50494E:81:3,534F:82:3:so\n"));
    const auto leaf = std::make_shared<pkcs11::IsoAppRepresentation>(application_);
    auto token = std::make_shared<P11Token>(leaf);
    token->update(leaf);
    EXPECT_EQ(token->getUserPinDid(), "PIN");
    EXPECT_EQ(token->getSoPinDid(), "SO");
    // Not a Java card: the limits come from the PIN parameters.
    const CK_TOKEN_INFO before = infoOf(*token);
    EXPECT_GT(before.ulMaxPinLen, 0u);
    EXPECT_EQ(before.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED), 0u);

    auto session = token->getSession(token->openSession(CKF_SERIAL_SESSION | CKF_RW_SESSION));
    const auto pin = [](const std::string &text) { return qv::Buffer(text.data(), text.size()); };
    EXPECT_EQ(failureOf([&] { token->loginSession(session, CKU_USER, pin("9999")); }), CKR_PIN_INCORRECT);
    EXPECT_TRUE(infoOf(*token).flags & CKF_USER_PIN_COUNT_LOW);
    EXPECT_EQ(session->getState(), CKS_RW_PUBLIC_SESSION);
    EXPECT_EQ(failureOf([&] { token->loginSession(session, CKU_USER, pin("1234")); }), CKR_OK);
    EXPECT_EQ(session->getState(), CKS_RW_USER_FUNCTIONS);
    EXPECT_EQ(infoOf(*token).flags & CKF_USER_PIN_COUNT_LOW, 0u);
    EXPECT_EQ(failureOf([&] { token->logoutSession(session); }), CKR_OK);
    EXPECT_EQ(session->getState(), CKS_RW_PUBLIC_SESSION);

    EXPECT_EQ(failureOf([&] { token->loginSession(session, CKU_SO, pin("87654321")); }), CKR_OK);
    EXPECT_EQ(session->getState(), CKS_RW_SO_FUNCTIONS);
    EXPECT_EQ(failureOf([&] { token->logoutSession(session); }), CKR_OK);
    CK_TOKEN_INFO refreshed;
    token->getTokenInfo(&refreshed, true);
    EXPECT_EQ(refreshed.flags & (CKF_SO_PIN_COUNT_LOW | CKF_SO_PIN_FINAL_TRY | CKF_SO_PIN_LOCKED), 0u);
}

// cardhub killed while tokens exist: their card calls report a device
// error at once, and their destructors finish.
TEST_F(TokenRig, ServiceKilledUnderTheTokens)
{
    ASSERT_NO_FATAL_FAILURE(insertJavaCard());
    auto application = std::make_unique<P11Token>(std::make_shared<pkcs11::IsoAppRepresentation>(application_));
    auto management = std::make_unique<P11Token>(std::make_shared<pkcs11::IsoPallixAppRepresentation>(management_));
    ASSERT_EQ(stopService(SIGKILL), 1);
    CK_BYTE buffer[16];
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(failureOf([&] { application->generateRandom(buffer, sizeof buffer); }), CKR_DEVICE_ERROR);
    EXPECT_EQ(failureOf([&] { management->generateRandom(buffer, sizeof buffer); }), CKR_DEVICE_ERROR);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
    application.reset();
    management.reset();
}

} // namespace
