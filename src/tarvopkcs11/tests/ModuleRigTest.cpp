// The module as unchanged PKCS#11 clients load it, given by its path only,
// on the card rig: pkcs11-tool. The module finds the
// client library beside it, which starts cardhub from the same directory
// with the build's card plug-ins; the configuration names pcscplug. Each
// client runs once per case.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "ClientCommands.h"
#include "ModuleRigSupport.h"
#include "qvtest/Rig.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"

namespace
{

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

using p11rig::run;
using p11rig::sanitizerPreload;

const std::string kModule = std::string(LIBRARY_DIR) + "/libtarvopkcs11.so";

class ModuleRig : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        qvtest::environment();
        runtime_ = new qvtest::TempDir;
        ASSERT_TRUE(p11rig::prepareModuleRig(*runtime_));
        qvtest::rig("rig-card.sh' --reader 0 remove", true);
        qvtest::rig("rig-card.sh' --reader 1 remove", true);
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert rec-brellin-cplc", true), 0);
        prefix_ = sanitizerPreload();
    }
    static void TearDownTestSuite()
    {
        stopService();
        qvtest::rig("rig-card.sh' --reader 0 remove", true);
        qvtest::rig("rig-card.sh' --reader 1 remove", true);
        qvtest::rig("rig-card.sh' --reader 0 insert iso7816", true);
        std::remove((qvtest::environment().userConfigDir() + "/Quorvane.conf").c_str());
        delete runtime_;
    }
    // The cardhub the clients' client library started for our runtime
    // directory.
    static void stopService()
    {
        for (const pid_t pid : p11rig::runtimeServices(runtime_->path() + "/run"))
            kill(pid, SIGTERM);
    }
    static std::string tool(const std::string &arguments, int *status)
    {
        return run("timeout 60 env " + prefix_ + "pkcs11-tool --module '" + kModule + "' " + arguments, status);
    }

    static qvtest::TempDir *runtime_;
    static std::string prefix_;
};

qvtest::TempDir *ModuleRig::runtime_ = nullptr;
std::string ModuleRig::prefix_;

TEST_F(ModuleRig, Pkcs11ToolInformationAndSlots)
{
    int status = -1;
    // -I ends with status 1 when no slot holds a token; it prints first.
    const std::string info = tool("-I", &status);
    EXPECT_NE(info.find("Tarvo"), std::string::npos) << info;
    EXPECT_NE(info.find("Veldmark Management Suite PKCS11"), std::string::npos) << info;
    EXPECT_NE(info.find("2.20"), std::string::npos) << info;

    const std::string slots = tool("-L", &status);
    EXPECT_EQ(status, 0) << slots;
    EXPECT_NE(slots.find(qvtest::rigReaderName(0)), std::string::npos) << slots;
    EXPECT_NE(slots.find(qvtest::rigReaderName(1)), std::string::npos) << slots;
    // A reader slot stays listed whether or not a token was built on its
    // card; a second run finds the service started by the first.
    const std::string again = tool("-L", &status);
    EXPECT_EQ(status, 0) << again;
    EXPECT_NE(again.find(qvtest::rigReaderName(1)), std::string::npos) << again;

    const std::string locked = tool("--use-locking -L", &status);
    EXPECT_EQ(status, 0) << locked;
    EXPECT_NE(locked.find(qvtest::rigReaderName(0)), std::string::npos) << locked;
}

// The Java card in reader 0 is a token: -T lists its slot, -M the token's
// mechanisms.
TEST_F(ModuleRig, Pkcs11ToolTokenAndMechanisms)
{
    int status = -1;
    const std::string tokens = tool("-T", &status);
    EXPECT_EQ(status, 0) << tokens;
    EXPECT_NE(tokens.find(qvtest::rigReaderName(0)), std::string::npos) << tokens;
    EXPECT_EQ(tokens.find(qvtest::rigReaderName(1)), std::string::npos) << tokens;
    // The Java card's token is not initialised: pkcs11-tool shows its state
    // instead of its label.
    EXPECT_NE(tokens.find("token state:"), std::string::npos) << tokens;

    const std::string mechanisms = tool("-M", &status);
    EXPECT_EQ(status, 0) << mechanisms;
    EXPECT_NE(mechanisms.find("Supported mechanisms"), std::string::npos) << mechanisms;
    // The host digests of every token.
    EXPECT_NE(mechanisms.find("SHA256"), std::string::npos) << mechanisms;
}

// --test-fork: the child of an initialised client initialises on its own
// and exits cleanly; the parent then still lists its slots. --test-threads:
// three threads initialise (two racing with and without OS locking), ask
// the library information, the slot list and the token of slot index 0.
TEST_F(ModuleRig, Pkcs11ToolForkAndThreads)
{
    int status = -1;
    const std::string fork = tool("--test-fork -L", &status);
    EXPECT_EQ(status, 0) << fork;
    EXPECT_NE(fork.find("*** Calling C_Initialize in forked child process ***"), std::string::npos) << fork;
    EXPECT_EQ(fork.find("Child process exited with status"), std::string::npos) << fork;
    EXPECT_NE(fork.find(qvtest::rigReaderName(0)), std::string::npos) << fork;

    // The third thread waits until the main thread's C_Initialize (with
    // its quiet second) is over.
    const std::string threads =
        tool("--test-threads ILGISLT0 --test-threads INGISLT0 --test-threads P5GISLT0 -L", &status);
    EXPECT_EQ(status, 0) << threads;
    EXPECT_EQ(threads.find("Unknown test"), std::string::npos) << threads;
    const auto count = [&threads](const std::string &text) {
        std::size_t n = 0;
        for (auto at = threads.find(text); at != std::string::npos; at = threads.find(text, at + 1))
            ++n;
        return n;
    };
    // Of the three racing initialisations one succeeds.
    EXPECT_EQ(count("C_Initialize returned CKR_OK") + count("C_Initialize  returned CKR_OK") +
                  count("Main C_Initialize(NULL) rv:CKR_OK"),
              1u)
        << threads;
    EXPECT_EQ(count("C_GetInfo returned CKR_OK"), 3u) << threads;
    EXPECT_EQ(count("C_GetTokenInfo from slot_index 0"), 3u) << threads;
    EXPECT_EQ(count("returning rv = 0"), 3u) << threads;
    EXPECT_NE(threads.find("all threads have ended"), std::string::npos) << threads;
    EXPECT_NE(threads.find(qvtest::rigReaderName(0)), std::string::npos) << threads;
}

// --test-hotplug: pkcs11-tool lists the slots each time it reads a line;
// a card inserted into reader 1 between two lines shows as a token there,
// and its removal empties the slot again.
TEST_F(ModuleRig, Pkcs11ToolHotplug)
{
    const std::string card = std::string("'") + RIG_SCRIPTS + "/rig-card.sh' --reader 1 ";
    const std::string feed = "( sleep 3; echo; sleep 1; " + card +
                             "insert rec-brellin-cplc >/dev/null 2>&1; sleep 8; echo; " + "sleep 1; " + card +
                             "remove >/dev/null 2>&1; sleep 8; echo; sleep 1; echo x ) | ";
    int status = -1;
    const std::string out =
        run(feed + "timeout 90 env " + prefix_ + "pkcs11-tool --module '" + kModule + "' --test-hotplug", &status);
    EXPECT_EQ(status, 0) << out;
    // The listing after each line, and what it shows under reader 1; the
    // C_WaitForSlotEvent round that follows ends at once without input.
    const std::string polled = out.substr(0, out.find("Testing card detection using C_WaitForSlotEvent()"));
    std::vector<std::string> rounds;
    const std::string prompt = "Please press return to continue";
    for (auto at = polled.find(prompt); at != std::string::npos;) {
        const auto next = polled.find(prompt, at + 1);
        rounds.push_back(polled.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    ASSERT_EQ(rounds.size(), 4u) << out;
    const auto emptyReader1 = [](const std::string &round) {
        const auto slot = round.find(qvtest::rigReaderName(1));
        if (slot == std::string::npos)
            return std::string("not listed");
        const auto line = round.find('\n', slot);
        return round.compare(line + 1, 9, "  (empty)") == 0 ? std::string("empty") : std::string("token");
    };
    EXPECT_EQ(emptyReader1(rounds[0]), "empty") << out;
    EXPECT_EQ(emptyReader1(rounds[1]), "token") << out;
    EXPECT_EQ(emptyReader1(rounds[2]), "empty") << out;
}

// PyKCS11: the queries, the length conventions it uses, and
// waitForSlotEvent without blocking and blocking in a thread that a card
// inserted into reader 1 wakes. Runs last: it leaves reader 1 with a card.
TEST_F(ModuleRig, PyKcs11Queries)
{
    int status = -1;
    const std::string out = run("timeout 90 env " + prefix_ + "/usr/bin/python3 '" + std::string(PYKCS11_SCRIPT) +
                                    "' '" + kModule + "' '" + RIG_SCRIPTS + "'",
                                &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("info Tarvo | Veldmark Management Suite PKCS11 | 2.20"), std::string::npos) << out;
    EXPECT_NE(out.find(qvtest::rigReaderName(0)), std::string::npos) << out;
    EXPECT_NE(out.find(qvtest::rigReaderName(1)), std::string::npos) << out;
    EXPECT_NE(out.find("present 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\ntoken "), std::string::npos) << out;
    // As many information lines as listed mechanisms, and some of them.
    const auto listed = out.find("mechanisms ");
    ASSERT_NE(listed, std::string::npos) << out;
    const unsigned long count = std::strtoul(out.c_str() + listed + 11, nullptr, 10);
    EXPECT_GT(count, 0u) << out;
    std::size_t lines = 0;
    for (auto at = out.find("\nmechanism "); at != std::string::npos; at = out.find("\nmechanism ", at + 1))
        ++lines;
    EXPECT_EQ(lines, count) << out;
    EXPECT_NE(out.find("dont_block CKR_NO_EVENT"), std::string::npos) << out;
    const auto woken = out.find("woken ");
    ASSERT_NE(woken, std::string::npos) << out;
    EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(out[woken + 6]))) << out;
}

} // namespace
