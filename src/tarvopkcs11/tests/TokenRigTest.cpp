// Tokens over the real client library and cardhub on the card rig: a Java
// card of the node manager's test plug-ins with its management
// application, an applet that is not initialised and a test application.
//
// cardhub loads its plug-ins from the directory of the configuration
// library it runs with. The client library starts the service from its own
// directory; the service inherits LD_LIBRARY_PATH, set here to a directory
// of this test's own (the configuration library, the PC/SC provider and the
// test plug-ins with their descriptors), and a runtime directory of its own.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/filesystem.hpp>

#include "IsoAppRepresentation.h"
#include "IsoPallixAppRepresentation.h"
#include "P11Exception.h"
#include "P11Token.h"
#include "hubclient/iso24727.h"
#include "qvtest/Rig.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"

namespace
{

namespace fs = boost::filesystem;
using namespace std::chrono_literals;
using pkcs11::P11Token;

const qvtest::Environment &g_environment = qvtest::environment();
const std::string kSlot = "\\\\localhost\\" + qvtest::rigReaderName(0) + "\\1";
const std::string kTestAid = "A000000001515649534F";
const char *const kPlugins[][2] = {
    {"detection_card_b", "card"}, {"detection_applet", "applet"}, {"detection_application", "application"}};

template <class Call> CK_RV failureOf(Call call)
{
    try {
        call();
    } catch (const P11Exception &e) {
        return e.getReturnValue();
    }
    return CKR_OK;
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A text field of a capability record read through the C interface.
std::string recordText(const std::string &path, std::size_t offset)
{
    std::string copy = path;
    PathCapabilities *record = nullptr;
    std::string text;
    if (PathObjectCapabilities(&copy[0], &record) == API_OK && record != nullptr) {
        const char *field = reinterpret_cast<const char *>(record) + offset;
        text.assign(field, strnlen(field, 256));
    }
    iso24727Free(record);
    return text;
}

std::string padded(const std::string &text, std::size_t n)
{
    return text.substr(0, n) + std::string(n > text.size() ? n - text.size() : 0, ' ');
}

class TokenRig : public ::testing::Test
{
protected:
    void SetUp() override
    {
        std::ofstream(g_environment.userConfigDir() + "/Quorvane.conf", std::ios::trunc)
            << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n  ProviderMonitoringInterval 1\n}\n"
            << "TARVOPKCS11\n{\n  AID\n  MECH\n  {\n    1.2.840.113549.1.1.11\n  }\n}\n";
        ASSERT_EQ(qvtest::rig("rig-pcscd.sh' start", true), 0);
        qvtest::rig("rig-card.sh' --reader 0 remove", true);
        stage();
        setenv("LD_LIBRARY_PATH", stage_.path().c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (runtime_.path() + "/run").c_str(), 1);
    }

    // The Java card: its management application, an initialised applet
    // with application B1 and an applet that is not initialised.
    void insertJavaCard()
    {
        configure("detection_card_b", "answer=Test JavaCard\njava=1\n");
        configure("detection_applet", "applets=A000000001,A000000002\n");
        configure("detection_application", "applet.A000000001=B1\n");
        profile_ = work_.path() + "/detection.card";
        std::ofstream(profile_) << "applet A000000001 1\napplet A000000002 0\napplication B1\n";
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert detection:" + profile_, true), 0);
        ASSERT_EQ(Initialize(), API_OK);
        ASSERT_TRUE(findJavaPaths()) << "the card's applications did not appear";
    }
    // The rig's iso7816 card with the test application, which answers
    // GetRandom with 1 to 256 bytes.
    void insertTestCard()
    {
        configure("detection_card_b", "answer=Test Card\n");
        configure("detection_application", "card=" + kTestAid + "\n");
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert iso7816", true), 0);
        ASSERT_EQ(Initialize(), API_OK);
        ASSERT_TRUE(findTestPath()) << "the test application did not appear";
    }

    void TearDown() override
    {
        Terminate();
        stopService(SIGTERM);
        for (const auto &plugin : kPlugins)
            std::remove((g_environment.userConfigDir() + "/" + plugin[0] + ".conf").c_str());
        std::remove((g_environment.userConfigDir() + "/Quorvane.conf").c_str());
        qvtest::rig("rig-card.sh' --reader 0 remove", true);
        qvtest::rig("rig-card.sh' --reader 0 insert iso7816", true);
    }

    void stage()
    {
        for (const std::string name : {"libqvcfgl.so", "pcscplug.so"})
            link(name);
        for (const auto &plugin : kPlugins) {
            link(std::string(plugin[0]) + ".so");
            std::ofstream(stage_.path() + "/" + plugin[0] + ".plugin")
                << "<qvplugin type=\"" << plugin[1] << "\" file_name=\"" << plugin[0]
                << "\" entry_point=\"QueryPlugin\" config_file=\"" << plugin[0] << ".conf\"/>\n";
        }
        fs::create_directories(runtime_.path() + "/run");
        fs::permissions(runtime_.path() + "/run", fs::owner_all);
    }
    void link(const std::string &name)
    {
        boost::system::error_code ec;
        fs::create_hard_link(fs::path(LIBRARY_DIR) / name, fs::path(stage_.path()) / name, ec);
        if (ec)
            fs::copy_file(fs::path(LIBRARY_DIR) / name, fs::path(stage_.path()) / name);
    }
    static void configure(const std::string &name, const std::string &text)
    {
        std::ofstream(g_environment.userConfigDir() + "/" + name + ".conf", std::ios::trunc) << text;
    }

    // The rig slot's paths.
    static std::vector<std::string> slotPaths()
    {
        std::vector<std::string> found;
        char **paths = nullptr;
        char *request[] = {nullptr};
        if (CardApplicationPath(request, &paths) == API_OK && paths != nullptr)
            for (char **p = paths; *p != nullptr; ++p)
                if (std::string(*p).compare(0, kSlot.size(), kSlot) == 0)
                    found.emplace_back(*p);
        iso24727Free(paths);
        return found;
    }
    // The test application's path, waiting up to 20 s for it.
    bool findTestPath()
    {
        for (int i = 0; i < 200; ++i) {
            for (const std::string &path : slotPaths())
                if (path.size() > kTestAid.size() &&
                    path.compare(path.size() - kTestAid.size(), kTestAid.size(), kTestAid) == 0)
                    application_ = path;
            if (!application_.empty())
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // The Java card's management, uninitialised applet and B1 paths,
    // waiting up to 20 s for them.
    bool findJavaPaths()
    {
        for (int i = 0; i < 200; ++i) {
            char **paths = nullptr;
            char *request[] = {nullptr};
            if (CardApplicationPath(request, &paths) == API_OK && paths != nullptr) {
                for (char **p = paths; *p != nullptr; ++p) {
                    const std::string path = *p;
                    if (path.compare(0, kSlot.size(), kSlot) != 0)
                        continue;
                    if (path.size() > 13 && path.compare(path.size() - 13, 13, "\\E82881C11702") == 0) {
                        management_ = path;
                        card_ = path.substr(0, path.size() - 13);
                    }
                }
            }
            iso24727Free(paths);
            if (!card_.empty() && hasPath(card_ + "\\B1") && hasPath(card_ + "\\A000000002")) {
                applet_ = card_ + "\\A000000002";
                application_ = card_ + "\\B1";
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    static bool hasPath(const std::string &path)
    {
        std::string copy = path;
        PathCapabilities *record = nullptr;
        const bool found = PathObjectCapabilities(&copy[0], &record) == API_OK;
        iso24727Free(record);
        return found;
    }

    // The cardhub this test's client library started: the one whose
    // runtime directory is ours.
    int stopService(int signal)
    {
        int stopped = 0;
        const std::string marker = "XDG_RUNTIME_DIR=" + runtime_.path() + "/run";
        DIR *dir = opendir("/proc");
        while (dirent *e = dir ? readdir(dir) : nullptr) {
            char *end = nullptr;
            const long pid = std::strtol(e->d_name, &end, 10);
            if (*end != '\0' || pid <= 0 || pid == getpid())
                continue;
            const std::string base = "/proc/" + std::string(e->d_name);
            char exe[4096];
            const ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
            if (n <= 0 || fs::path(std::string(exe, static_cast<std::size_t>(n))).filename() != "cardhub")
                continue;
            const std::string environment = readFile(base + "/environ");
            if (environment.find(marker + '\0') == std::string::npos)
                continue;
            kill(static_cast<pid_t>(pid), signal);
            ++stopped;
            for (int i = 0; i < 1000 && kill(static_cast<pid_t>(pid), 0) == 0 &&
                            readFile(base + "/stat").find(") Z") == std::string::npos;
                 ++i)
                std::this_thread::sleep_for(10ms);
        }
        if (dir)
            closedir(dir);
        return stopped;
    }

    static CK_TOKEN_INFO infoOf(P11Token &token)
    {
        CK_TOKEN_INFO info;
        token.getTokenInfo(&info, false);
        return info;
    }

    qvtest::TempDir stage_, runtime_, work_;
    std::string profile_, card_, management_, applet_, application_;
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

// The card pulled while a token holds its connection: the next card call
// reports a removed device; a new token binds once the card is back.
TEST_F(TokenRig, CardPulledAndPutBack)
{
    ASSERT_NO_FATAL_FAILURE(insertTestCard());
    auto token = std::make_unique<P11Token>(std::make_shared<pkcs11::IsoAppRepresentation>(application_));
    // The test application gives 1 to 255 bytes a call in full.
    std::vector<CK_BYTE> bytes(255, 0);
    EXPECT_EQ(failureOf([&] { token->generateRandom(bytes.data(), bytes.size()); }), CKR_OK);
    EXPECT_NE(bytes, std::vector<CK_BYTE>(255, 0));
    // For 256 the rig's card answers 8 bytes: a short answer is a card
    // failure, never a buffer left partly unfilled.
    std::vector<CK_BYTE> longer(256, 0xEE);
    const CK_RV rv256 = failureOf([&] { token->generateRandom(longer.data(), longer.size()); });
    if (rv256 == CKR_OK)
        EXPECT_NE(std::vector<CK_BYTE>(longer.begin() + 8, longer.end()), std::vector<CK_BYTE>(248, 0xEE));
    else
        EXPECT_EQ(longer, std::vector<CK_BYTE>(256, 0xEE)) << rv256;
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
