// Token administration of the module, loaded by its path, on the card rig.
// C_InitToken with the applet reload: the simulator's Brellin card carries
// the token applet (instance A000000063504B43532D3135 of package
// F2D8470019AA0403040103) behind the real card plug-in, the detection
// plug-ins name its application after the instance. The module deletes the
// applet and its package through the card-management application, loads the
// CAP file made by the CAP library's fixture script and installs the
// instance again, all over the GlobalPlatform secure channel; the
// initialisation that follows is answered as the service answers it. The
// secure-messaging keys: the iso7816 card's security-domain application
// refuses the key records. The management application of an empty Java card
// initialised through the detection plug-ins.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "ModuleLoad.h"
#include "TokenRigSupport.h"
#include "qvtest/Journal.h"
#include "tarvopkcs11.h"

namespace
{

using namespace p11rig;

const std::string kModule = std::string(LIBRARY_DIR) + "/libtarvopkcs11.so";
const std::string kCapFile = std::string(CAPFILE_TEST_DATA) + "/token_applet.cap";
const std::string kInstance = "A000000063504B43532D3135";
const std::string kPackage = "F2D8470019AA0403040103";
const std::string kClass = "F2D8470019AB040304010301";
const std::string kSecurityDomain = "A000000003000000";
const std::string kSoPin = "87654321";

// Each of C_InitToken's waits for the card's applications to settle.
constexpr auto kWait = std::chrono::milliseconds(2000);

CK_UTF8CHAR_PTR text(const std::string &value)
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(value.data()));
}

// An AID as the length-prefixed field of a command.
std::string field(const std::string &aid)
{
    const char digits[] = "0123456789ABCDEF";
    const std::size_t length = aid.size() / 2;
    return std::string{digits[length >> 4], digits[length & 15]} + aid;
}

// The module loaded by its path over the service of the rig.
class ModuleOnRig : public ::testing::Test, protected RigService
{
protected:
    void loadModule()
    {
        ASSERT_TRUE(openModule(kModule, handle_, f_));
        ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    }
    void TearDown() override
    {
        if (f_)
            f_->C_Finalize(nullptr);
        finish();
    }

    // Whether a path of the rig slot ends with the application `aid`,
    // waiting up to 20 s for it to be `present`.
    bool waitForApplication(const std::string &aid, bool present = true)
    {
        for (int i = 0; i < 200; ++i) {
            const auto paths = slotPaths();
            const bool found = std::any_of(paths.begin(), paths.end(), [&aid](const std::string &path) {
                return path.size() > aid.size() && path.compare(path.size() - aid.size(), aid.size(), aid) == 0;
            });
            if (found == present)
                return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // The slot whose token is initialised, waiting up to 30 s.
    CK_SLOT_ID tokenSlot()
    {
        for (int i = 0; i < 300; ++i) {
            CK_SLOT_ID ids[8];
            CK_ULONG count = 8;
            if (f_->C_GetSlotList(CK_TRUE, ids, &count) == CKR_OK) {
                for (CK_ULONG n = 0; n < count; ++n) {
                    CK_TOKEN_INFO info{};
                    if (f_->C_GetTokenInfo(ids[n], &info) == CKR_OK && (info.flags & CKF_TOKEN_INITIALIZED) != 0)
                        return ids[n];
                }
            }
            std::this_thread::sleep_for(100ms);
        }
        ADD_FAILURE() << "no initialised token";
        return 0;
    }

    void *handle_ = nullptr;
    CK_FUNCTION_LIST_PTR f_ = nullptr;
};

// The Brellin card with the token applet behind the real card plug-in; the
// module reloads the applet at C_InitToken.
class ReloadRig : public ModuleOnRig
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(prepare());
        for (const char *file : {"tarvocardplugin.so", "tarvocardplugin.plugin", "tarvocardplugin.conf"})
            link(file);
        // `other_`: a second applet, not initialised, with an application
        // of the same AID that the module takes as a token too.
        configure("detection_applet", "applets=" + kInstance + (other_.empty() ? "" : "," + other_ + ":0") + "\n");
        // The officer guards the clearing; the application has no
        // information object to take a label.
        configure("detection_application", "applet." + kInstance + "=" + kInstance +
                                               (other_.empty() ? "" : "\napplet." + other_ + "=" + other_) +
                                               "\npins=50494E:81:3,534F:82:3:so\nrules=08:534F\n");
        std::ofstream(g_environment.userConfigDir() + "/Quorvane.conf", std::ios::trunc)
            << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n  ProviderMonitoringInterval 1\n}\n"
            << "CardManagement\n{\n  GPStaticKey 404142434445464748494A4B4C4D4E4F\n}\n"
            << "TARVOPKCS11\n{\n  AID\n  {\n    " << kInstance << "\n    " << (other_.empty() ? kInstance : other_)
            << "\n  }\n  MECH\n"
            << "  ReloadAppletOnInitToken 1\n  CapFile " << kCapFile << "\n}\n";
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert brellin-token-applet", true), 0);
        ASSERT_EQ(Initialize(), API_OK);
        ASSERT_TRUE(waitForApplication(kInstance)) << "the applet's application did not appear";
        ASSERT_NO_FATAL_FAILURE(loadModule());
    }
    std::string other_;
};

// Where the reload's commands stand among the commands since `mark`: the
// instance and its package deleted, the package loaded into the card
// manager's domain, the instance installed from the class. All over the
// secure channel (class 84, a C-MAC after the data); -1 when missing.
struct Reload {
    long deleteInstance = -1, deletePackage = -1, installForLoad = -1, installApplet = -1, loads = 0;
};

Reload reloadSince(std::size_t mark)
{
    const auto log = qvtest::rigLoggedCommands(0);
    Reload found;
    const auto first = [](long &at, long i) { at = at < 0 ? i : at; };
    for (std::size_t n = std::min(mark, log.size()); n < log.size(); ++n) {
        const std::string &command = log[n];
        const long i = static_cast<long>(n - mark);
        const auto is = [&](const std::string &head, const std::string &data) {
            return command.compare(0, head.size(), head) == 0 && command.find(data) == 10;
        };
        if (is("84E400", "4F" + field(kInstance)))
            first(found.deleteInstance, i);
        if (is("84E400", "4F" + field(kPackage)))
            first(found.deletePackage, i);
        if (is("84E60200", field(kPackage) + field(kSecurityDomain)))
            first(found.installForLoad, i);
        if (is("84E60C00", field(kPackage) + field(kClass) + field(kInstance)))
            first(found.installApplet, i);
        found.loads += command.compare(0, 4, "84E8") == 0 ? 1 : 0;
    }
    return found;
}

void expectReload(const Reload &reload)
{
    EXPECT_GE(reload.deleteInstance, 0);
    EXPECT_GT(reload.deletePackage, reload.deleteInstance);
    EXPECT_GT(reload.installForLoad, reload.deletePackage);
    EXPECT_GE(reload.loads, 1);
    EXPECT_GT(reload.installApplet, reload.installForLoad + reload.loads);
}

long milliseconds(std::chrono::steady_clock::duration d)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

// A wrong SO PIN deletes nothing. The reload then runs twice: the first
// applet comes back initialised, where the clearing, with no information
// object to take the label, is answered 20 (CKR_GENERAL_ERROR) before the
// last wait; the second comes back not initialised and is initialised by
// the detection plug-in's applet, the call succeeds and the token is read
// again.
TEST_F(ReloadRig, InitTokenDeletesAndReloadsTheApplet)
{
    const CK_SLOT_ID slot = tokenSlot();
    const std::string label = padded("Reloaded", 32);
    std::size_t mark = qvtest::rigLoggedCommands(0).size();
    const std::string wrong = "11112222";
    EXPECT_EQ(f_->C_InitToken(slot, text(wrong), wrong.size(), text(label)), CKR_PIN_INCORRECT);
    EXPECT_LT(reloadSince(mark).deleteInstance, 0);

    mark = qvtest::rigLoggedCommands(0).size();
    auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(f_->C_InitToken(slot, text(kSoPin), kSoPin.size(), text(label)), CKR_GENERAL_ERROR);
    auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, 2 * kWait);
    std::cout << "[ figure ] C_InitToken, reload and refused clearing: " << milliseconds(took - 2 * kWait)
              << " ms beyond its two waits\n";
    expectReload(reloadSince(mark));
    ASSERT_TRUE(waitForApplication(kInstance));

    configure("detection_applet", "applets=" + kInstance + ":0\n");
    qvtest::clearJournal();
    const CK_SLOT_ID again = tokenSlot();
    mark = qvtest::rigLoggedCommands(0).size();
    before = std::chrono::steady_clock::now();
    EXPECT_EQ(f_->C_InitToken(again, text(kSoPin), kSoPin.size(), text(label)), CKR_OK);
    took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, 3 * kWait);
    std::cout << "[ figure ] C_InitToken, reload and initialisation: " << milliseconds(took - 3 * kWait)
              << " ms beyond its three waits\n";
    expectReload(reloadSince(mark));
    // The plug-ins found the new applet and named its application.
    const auto journal = qvtest::readJournal();
    const auto noted = [&](const std::string &line) {
        return std::find(journal.begin(), journal.end(), line) != journal.end();
    };
    EXPECT_TRUE(noted("detection_applet getApplets"));
    EXPECT_TRUE(noted("detection_application getApplications applet " + kInstance));
    CK_TOKEN_INFO info{};
    ASSERT_EQ(f_->C_GetTokenInfo(again, &info), CKR_OK);
    // The applet initialised: the token's information read again.
    EXPECT_NE(info.flags & CKF_TOKEN_INITIALIZED, 0u);

    if (HasFailure()) {
        std::ifstream in(qvtest::rigDir() + "/apdu-0.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line.substr(0, 90));
        for (std::size_t i = lines.size() > 150 ? lines.size() - 150 : 0; i < lines.size(); ++i)
            std::cout << lines[i] << "\n";
        for (const auto &line : journal)
            std::cout << line << "\n";
    }
}

// The Brellin card with a second applet beside the token applet: the
// javacard profile's fixed applet A0000000015156504B49, whose application
// the module takes as a token too.
class ReloadBesideAnotherApplet : public ReloadRig
{
protected:
    ReloadBesideAnotherApplet() { other_ = "A0000000015156504B49"; }
};

// The applet's leaving drops its slot, the other application staying: the
// token still names the deleted application, and the loading goes through
// the card's management application all the same, so the card gets its
// applet back. The token's own connection went with the application: the
// initialisation ends with CKR_DEVICE_ERROR, and the applet's application
// comes back as a new token.
TEST_F(ReloadBesideAnotherApplet, InitTokenStillLoadsTheApplet)
{
    const CK_SLOT_ID slot = tokenSlot();
    const std::string label = padded("Reloaded", 32);
    const std::size_t mark = qvtest::rigLoggedCommands(0).size();
    EXPECT_EQ(f_->C_InitToken(slot, text(kSoPin), kSoPin.size(), text(label)), CKR_DEVICE_ERROR);
    expectReload(reloadSince(mark));
    EXPECT_TRUE(waitForApplication(kInstance));
    CK_TOKEN_INFO info{};
    EXPECT_EQ(f_->C_GetTokenInfo(tokenSlot(), &info), CKR_OK);
}

// The rig's iso7816 card with a second application DF, the security
// domain, that the application plug-in lists beside the test application
// with RSA key-pair DIDs named QVAuth and MTAuth.
class SmKeyRig : public ModuleOnRig
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(prepare());
        configure("detection_card_b", "answer=Test Card\n");
        configure("detection_application", "card=" + kTestAid + "," + kSdAid +
                                               "\npins=50494E:81:3,534F:82:3:so\nkeys=" + hexOf("QVAuth") + ":01," +
                                               hexOf("MTAuth") + ":02\n");
        std::ofstream(g_environment.userConfigDir() + "/Quorvane.conf", std::ios::trunc)
            << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n  ProviderMonitoringInterval 1\n}\n"
            << "TARVOPKCS11\n{\n  AID\n  {\n    " << kTestAid << "\n  }\n  MECH\n  SD_AID " << kSdAid
            << "\n  QVAUTH QVAuth\n  MTAUTH MTAuth\n  ICCAUTH NoSuchKey\n}\n";
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert iso7816-sd", true), 0);
        ASSERT_EQ(Initialize(), API_OK);
        ASSERT_TRUE(waitForApplication(kTestAid));
        ASSERT_TRUE(waitForApplication(kSdAid)) << "the security domain did not appear";
        ASSERT_NO_FATAL_FAILURE(loadModule());
    }
    static std::string hexOf(const std::string &name)
    {
        const char digits[] = "0123456789ABCDEF";
        std::string hex;
        for (const unsigned char c : name)
            hex += std::string{digits[c >> 4], digits[c & 15]};
        return hex;
    }
    const std::string kSdAid = "A000000001515653444D";
};

// The key records reach the security domain's DIDs, which refuse them (2:
// CKR_GENERAL_ERROR); a DID name the security domain does not list is
// CKR_DEVICE_ERROR.
TEST_F(SmKeyRig, KeysRefusedByTheSecurityDomain)
{
    const CK_SLOT_ID slot = tokenSlot();
    std::vector<CK_BYTE> component(64, 0x5A);
    CK_SM_PRIVATE_KEY_PARAMS params{component.data(), 64, component.data(), 32, component.data(), 32,
                                    component.data(), 32, component.data(), 32, component.data(), 32,
                                    component.data(), 1};
    // The private key through the module's function table, the public key
    // by name.
    auto *table = reinterpret_cast<CK_TARVO_FUNCTION_LIST *>(f_);
    const auto setPublic = reinterpret_cast<decltype(&C_SetSMPublicKey)>(dlsym(handle_, "C_SetSMPublicKey"));
    ASSERT_NE(setPublic, nullptr);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(table->C_SetSMPrivateKey(slot, 0, &params), CKR_GENERAL_ERROR);
    std::cout << "[ figure ] C_SetSMPrivateKey on the rig: " << milliseconds(std::chrono::steady_clock::now() - before)
              << " ms\n";
    CK_BYTE exponent[] = {0x01, 0x00, 0x01};
    EXPECT_EQ(setPublic(slot, 1, exponent, sizeof exponent, component.data(), component.size()), CKR_GENERAL_ERROR);
    EXPECT_EQ(table->C_SetSMPrivateKey(slot, 2, &params), CKR_DEVICE_ERROR);
}

// A Java card without applets behind the detection plug-ins: the token
// stands for the card-management application.
class EmptyCardRig : public ModuleOnRig
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(prepare());
        configure("detection_card_b", "answer=Test JavaCard\njava=1\n");
        configure("detection_applet", "applets=\n");
        configure("detection_application", "");
        std::ofstream(g_environment.userConfigDir() + "/Quorvane.conf", std::ios::trunc)
            << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n  ProviderMonitoringInterval 1\n}\n"
            << "TARVOPKCS11\n{\n  AID\n  MECH\n}\n";
        const std::string profile = files_.path() + "/empty.card";
        std::ofstream(profile) << "# no applets\n";
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert detection:" + profile, true), 0);
        ASSERT_EQ(Initialize(), API_OK);
        ASSERT_TRUE(waitForApplication("\\E82881C11702"));
        ASSERT_NO_FATAL_FAILURE(loadModule());
    }
    qvtest::TempDir files_;
};

// The management application of an empty card is initialised through the
// card's management service (the card plug-in's, which does nothing), after
// which the service looks for the card's applications again; the token's
// information is read again and stays that of an uninitialised token.
TEST_F(EmptyCardRig, InitTokenInitialisesTheManagementApplication)
{
    CK_SLOT_ID slot = 0;
    CK_TOKEN_INFO info{};
    for (int i = 0; i < 300 && slot == 0; ++i) {
        CK_SLOT_ID ids[8];
        CK_ULONG count = 8;
        if (f_->C_GetSlotList(CK_TRUE, ids, &count) == CKR_OK && count > 0)
            slot = ids[0];
        else
            std::this_thread::sleep_for(100ms);
    }
    ASSERT_NE(slot, 0u) << "no token";
    ASSERT_EQ(f_->C_GetTokenInfo(slot, &info), CKR_OK);
    EXPECT_EQ(info.flags & CKF_TOKEN_INITIALIZED, 0u);

    qvtest::clearJournal();
    const std::string label = padded("Empty Card", 32);
    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(f_->C_InitToken(slot, text(kSoPin), kSoPin.size(), text(label)), CKR_OK);
    const auto took = std::chrono::steady_clock::now() - before;
    EXPECT_GE(took, kWait);
    std::cout << "[ figure ] C_InitToken without reload, management application: " << milliseconds(took - kWait)
              << " ms beyond its wait\n";
    const auto journal = qvtest::readJournal();
    EXPECT_NE(std::find(journal.begin(), journal.end(), "detection_application getApplications card"), journal.end());
    ASSERT_EQ(f_->C_GetTokenInfo(slot, &info), CKR_OK);
    EXPECT_EQ(info.flags & CKF_TOKEN_INITIALIZED, 0u);
    if (HasFailure())
        for (const auto &line : journal)
            std::cout << line << "\n";
}

} // namespace
