// The PKCS#15 token of a blank Halcyte 3.2 card as a user meets it through
// pkcs11-tool, the module given by its path: personalised by the module,
// a key pair and a private data object with application name and
// identifier, then a cardhub restart with the plug-in's re-select interval
// set. The listing shows every attribute without a warning, the data
// object's application and identifier as given. A personalised Halcyte card
// and the applet token, personalised and empty, under a broken
// "Quorvane.conf", with and without a running cardhub: the card shown,
// never as a blank token, CKR_FUNCTION_FAILED, and the file named.
//
// The service loads its plug-ins and their settings from the directory of
// the configuration library it runs with: LD_LIBRARY_PATH names a
// directory of the test's own with the card plug-ins and a
// tarvoappplugin.conf that sets WaitingTime.Reselect.
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include <boost/filesystem.hpp>

#include "ClientCommands.h"
#include "RuntimeServices.h"
#include "qvtest/CopyFile.h"
#include "qvtest/Rig.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"

namespace
{

namespace fs = boost::filesystem;

using p11rig::has;
using p11rig::run;

const std::string kModule = std::string(LIBRARY_DIR) + "/libtarvopkcs11.so";
const std::string kSoPin = "87654321";
const std::string kUserPin = "135790";

class Pkcs15ClientRig : public ::testing::Test
{
protected:
    void SetUp() override
    {
        const qvtest::Environment &environment = qvtest::environment();
        fs::create_directories(runtime_.path() + "/run");
        fs::permissions(runtime_.path() + "/run", fs::owner_all);
        setenv("XDG_RUNTIME_DIR", (runtime_.path() + "/run").c_str(), 1);
        for (const char *name :
             {"libqvcfgl.so", "pcscplug.so", "tarvocardplugin.so", "tarvocardplugin.plugin", "tarvocardplugin.conf",
              "tarvoappplugin.so", "tarvoappplugin.plugin", "tarvoappletplugin.so", "tarvoappletplugin.plugin"})
            link(name);
        std::ofstream(libraries_.path() + "/tarvoappplugin.conf") << "[WaitingTime]\nReselect = 600000\n";
        setenv("LD_LIBRARY_PATH", libraries_.path().c_str(), 1);
        std::ofstream(environment.userConfigDir() + "/Quorvane.conf", std::ios::trunc)
            << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n  ProviderMonitoringInterval 1\n}\n"
            << "TARVOPKCS11\n{\n  AID\n  {\n    A000000063504B43532D3135\n  }\n  MECH\n}\n";
        ASSERT_EQ(qvtest::rig("rig-pcscd.sh' start", true), 0);
        qvtest::rig("rig-card.sh' --reader 0 remove", true);
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert halcyte32-blank", true), 0);
        prefix_ = p11rig::sanitizerPreload();
    }
    void TearDown() override
    {
        stopService();
        qvtest::rig("rig-card.sh' --reader 0 remove", true);
        qvtest::rig("rig-card.sh' --reader 0 insert iso7816", true);
        std::remove((qvtest::environment().userConfigDir() + "/Quorvane.conf").c_str());
        unsetenv("LD_LIBRARY_PATH");
    }
    void link(const std::string &name)
    {
        boost::system::error_code ec;
        fs::create_hard_link(fs::path(LIBRARY_DIR) / name, fs::path(libraries_.path()) / name, ec);
        if (ec)
            qvtest::copyFile(std::string(LIBRARY_DIR) + "/" + name, libraries_.path() + "/" + name);
    }
    // The cardhub the clients' client library started for our runtime
    // folder, stopped and gone.
    void stopService()
    {
        for (int i = 0; i < 100; ++i) {
            const auto services = p11rig::runtimeServices(runtime_.path() + "/run");
            if (services.empty())
                return;
            for (const pid_t pid : services)
                kill(pid, SIGTERM);
            usleep(50000);
        }
    }
    std::string tool(const std::string &arguments, int *status)
    {
        return run("timeout 90 env " + prefix_ + "pkcs11-tool --module '" + kModule + "' " + arguments, status);
    }

    qvtest::TempDir runtime_;
    qvtest::TempDir libraries_;
    qvtest::TempDir work_;
    std::string prefix_;
};

TEST_F(Pkcs15ClientRig, PersonalisedTokenListsItsObjectsWithTheirAttributesAfterARestart)
{
    int status = -1;
    std::string out = tool("--init-token --label 'p15 token' --so-pin " + kSoPin, &status);
    ASSERT_EQ(status, 0) << out;
    out = tool("--login --login-type so --so-pin " + kSoPin + " --init-pin --pin " + kUserPin, &status);
    ASSERT_EQ(status, 0) << out;
    out = tool("--login --pin " + kUserPin + " --keypairgen --key-type rsa:1024 --id 01 --label 'p15 key'", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_FALSE(has(out, "warning")) << out;
    const std::string data = work_.path() + "/data.bin";
    std::ofstream(data) << "p15 private data";
    out = tool("--login --pin " + kUserPin + " --write-object '" + data +
                   "' --type data --private --label 'p15 data' --application-label 'p15 app' --application-id "
                   "1.2.3.4.5",
               &status);
    ASSERT_EQ(status, 0) << out;

    // A new service with the re-select interval: the application is found
    // again and every object listed with what was given.
    stopService();
    out = tool("-T", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_TRUE(has(out, "token initialized, PIN initialized")) << out;
    out = tool("--login --pin " + kUserPin + " -O", &status);
    ASSERT_EQ(status, 0) << out;
    EXPECT_FALSE(has(out, "warning")) << out;
    EXPECT_TRUE(has(out, "Private Key Object; RSA")) << out;
    EXPECT_TRUE(has(out, "Public Key Object; RSA 1024 bits")) << out;
    EXPECT_TRUE(has(out, "label:          'p15 data'")) << out;
    EXPECT_TRUE(has(out, "application:    'p15 app'")) << out;
    EXPECT_TRUE(has(out, "app_id:         1.2.3.4.5")) << out;
    // The generated pair is the card's own.
    EXPECT_TRUE(has(out, "Access:     sensitive, always sensitive, never extractable, local")) << out;
}

TEST_F(Pkcs15ClientRig, ABrokenConfigurationNeverShowsAPersonalisedCardAsBlank)
{
    const std::string file = qvtest::environment().userConfigDir() + "/Quorvane.conf";
    std::string good;
    {
        std::ifstream in(file);
        good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The personalised Halcyte card, and the applet token personalised and
    // empty: each slot shows its card, whatever token it holds.
    struct Card {
        std::string profile;
        const char *state; // -L under the good file
    };
    const Card cards[] = {
        {"halcyte32:user-pin=" + kUserPin, "token initialized"},
        {"qvapplet", "token initialized"},
        {"qvapplet-empty", "uninitialized"},
    };
    struct Form {
        const char *name;
        std::string text;
        const char *said; // on the error stream, after the file's name
    };
    const Form forms[] = {
        {"cut short", good.substr(0, good.rfind('}')), ", line "},
        {"stray line", good + "}\n", ", line "},
        {"lists missing", good.substr(0, good.find("TARVOPKCS11")), ": no TARVOPKCS11.AID list"},
    };
    for (const Card &card : cards) {
        SCOPED_TRACE(card.profile);
        std::ofstream(file, std::ios::trunc) << good;
        qvtest::rig("rig-card.sh' --reader 0 remove", true);
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert " + card.profile, true), 0);
        int status = -1;
        std::string out;
        // Until the service has read the card the slot may show it empty.
        for (int i = 0; i < 50 && !has(out, card.state); ++i)
            out = tool("-L", &status);
        ASSERT_EQ(status, 0) << out;
        ASSERT_TRUE(has(out, card.state)) << out;
        // The two syntax faults take one path: on the applet tokens one
        // of them, beside the missing list, is enough.
        const bool halcyte = card.profile.compare(0, 7, "halcyte") == 0;
        for (const Form &form : forms) {
            if (!halcyte && std::string(form.name) == "stray line")
                continue;
            for (const bool running : {true, false}) {
                SCOPED_TRACE(std::string(form.name) + (running ? ", service running" : ", no service"));
                if (running) {
                    std::ofstream(file, std::ios::trunc) << good;
                    out = tool("-T", &status);
                    ASSERT_EQ(status, 0) << out;
                } else {
                    stopService();
                }
                std::ofstream(file, std::ios::trunc) << form.text;
                for (const std::string &arguments :
                     {std::string("-L"), std::string("-O"), "--login --pin " + kUserPin + " -O"}) {
                    SCOPED_TRACE(arguments);
                    out = tool(arguments, &status);
                    EXPECT_TRUE(has(out, "configuration file " + file + form.said)) << out;
                    EXPECT_TRUE(has(out, "CKR_FUNCTION_FAILED")) << out;
                    EXPECT_FALSE(has(out, "uninitialized")) << out;
                }
            }
        }
        stopService();
    }
    std::ofstream(file, std::ios::trunc) << good;
}

} // namespace
