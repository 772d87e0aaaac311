// The C interface end to end on the card rig: the plain C program
// hubclientdemo and hubclient_handles_child run as processes of their own
// against the real cardhub, which serves the rig's iso7816 card through the
// node manager's test plug-ins (a PIN object over the card's user PIN and a
// key pair at key reference 01). The key is made by `openssl genpkey` and
// put on the card beforehand; `openssl` checks the signature and makes the
// cipher text.
//
// cardhub loads its plug-ins from the directory of the configuration
// library it runs with, so the programs run with a library directory of
// their own (LD_LIBRARY_PATH): the libraries of the build, cardhub, the
// PC/SC provider and the two test plug-ins with their descriptors.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <dirent.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/wait.h>
#include <unistd.h>

#include "qvtest/KeyNumbers.h"
#include "qvtest/Rig.h"
#include "qvtest/StagedHub.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"

namespace
{

namespace fs = boost::filesystem;

const qvtest::Environment &g_environment = qvtest::environment();
const std::string kAid = "A000000001515649534F";
const std::string kPinDid = "50494E";             // "PIN"
const std::string kKeyDid = "4B4559";             // "KEY"
const std::string kGreeting = "6772656574696E67"; // "greeting"
const std::string kReader = qvtest::rigReaderName(0);

struct Outcome {
    int status = -1;
    std::string output;
};

Outcome shell(const std::string &command)
{
    Outcome run;
    FILE *pipe = popen(("( " + command + " ) 2>&1").c_str(), "r");
    if (!pipe)
        return run;
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, pipe))
        run.output += buffer;
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

std::string shellWord(const std::string &text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// "<step>: <code> ..." lines of hubclientdemo, by step.
std::map<std::string, std::string> steps(const std::string &output)
{
    std::map<std::string, std::string> found;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.find(": ");
        if (colon == std::string::npos || line.compare(0, 2, "  ") == 0)
            continue;
        found.emplace(line.substr(0, colon), line.substr(colon + 2));
    }
    return found;
}

class CApiRig : public ::testing::Test
{
protected:
    // The programs' first call starts cardhub, which answers Initialize once
    // its reader layer has read the rig: under ThreadSanitizer on a busy
    // machine that took longer than the client's usual wait of 5 s.
    static void SetUpTestSuite()
    {
        qvtest::useRigReaders("  ProviderMonitoringInterval 1\n");
        std::ofstream(qvtest::environment().userConfigDir() + "/Quorvane.conf", std::ios::app)
            << "ISO24727C\n{\n  WaitTimeForServer 20000\n}\n";
    }
    // Each test starts with a fresh card of its own, so only the last one
    // puts the rig's default card back.
    static void TearDownTestSuite() { qvtest::rig("rig-card.sh' --reader 0 insert iso7816", true); }

    void SetUp() override
    {
        ASSERT_EQ(qvtest::rig("rig-pcscd.sh' start", true), 0);
        // The insert takes the old card out first and waits until pcscd has
        // seen it go.
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert iso7816", true), 0);
        qvtest::stageHub(LIBRARY_DIR, stage_.path(), runtime_.path());
        qvtest::configurePlugin("detection_card_b", "answer=Test Card\n");
        // The user PIN as DID "PIN"; the key pair "KEY" at reference 01,
        // whose signing and deciphering need that PIN; a public data object
        // "greeting" (directory of the plug-in's objects in EF 5100).
        qvtest::configurePlugin("detection_application", "card=" + kAid + "\npins=" + kPinDid + ":81:3\npinrules." +
                                                             kPinDid + "=04:always\nkeys=" + kKeyDid +
                                                             ":01\nkeyrules." + kKeyDid + "=04:" + kPinDid +
                                                             "\nobjects=5100\ndata=5110\ndata.5110.label=greeting"
                                                             "\ndata.5110.flags=01\ndata.5110.value=" +
                                                             hex("hello") + "\n");
        ASSERT_NO_FATAL_FAILURE(putKey());
    }

    void TearDown() override
    {
        stopService();
        qvtest::removePluginConfigs();
        if (removed_)
            qvtest::rig("rig-card.sh' --reader 1 insert iso7816-t0", true);
    }

    // An RSA key of 1024 bits from openssl onto the card at reference 01:
    // modulus, public exponent and the primes by PUT DATA, each one command.
    void putKey()
    {
        keyPath_ = work_.path() + "/key.pem";
        publicPath_ = work_.path() + "/public.pem";
        Outcome made =
            shell("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 -out " + shellWord(keyPath_) +
                  " && openssl pkey -in " + shellWord(keyPath_) + " -pubout -out " + shellWord(publicPath_));
        ASSERT_EQ(made.status, 0) << made.output;
        FILE *file = std::fopen(keyPath_.c_str(), "r");
        ASSERT_NE(file, nullptr);
        EVP_PKEY *key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
        std::fclose(file);
        ASSERT_NE(key, nullptr);
        const std::pair<const char *, const char *> parts[] = {{"81", OSSL_PKEY_PARAM_RSA_N},
                                                               {"82", OSSL_PKEY_PARAM_RSA_E},
                                                               {"92", OSSL_PKEY_PARAM_RSA_FACTOR1},
                                                               {"93", OSSL_PKEY_PARAM_RSA_FACTOR2}};
        std::string command =
            "/usr/bin/python3 '" RIG_SCRIPTS "/../tests/rig/pcsc_tool.py' transmit " + shellWord(kReader);
        for (const auto &part : parts) {
            const std::string bytes = qvtest::keyNumber(key, part.second);
            ASSERT_FALSE(bytes.empty());
            ASSERT_LT(bytes.size(), 256u);
            char length[3];
            std::snprintf(length, sizeof length, "%02X", static_cast<unsigned>(bytes.size()));
            command += " 00DB01" + std::string(part.first) + length + hex(bytes);
        }
        EVP_PKEY_free(key);
        Outcome put = shell(command);
        ASSERT_EQ(put.status, 0) << put.output;
        ASSERT_EQ(put.output, "9000\n9000\n9000\n9000\n");
    }

    // Runs a program of the build with the staged libraries, its own
    // runtime directory (so its cardhub is this test's) and sanitizer
    // reports in files of the test.
    std::string command(const std::string &path, const std::string &arguments)
    {
        // The caller's sanitizer options, with every report going to a file.
        const std::string reports = "log_path=" + work_.path() + "/sanitizer";
        std::string environment;
        for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
            const char *given = std::getenv(name);
            environment += std::string(" ") + name + "=" +
                           shellWord(given && *given ? std::string(given) + ":" + reports : reports);
        }
        return "env LD_LIBRARY_PATH=" + shellWord(stage_.path()) +
               " XDG_RUNTIME_DIR=" + shellWord(runtime_.path() + "/run") + environment + " " + shellWord(path) + " " +
               arguments;
    }
    Outcome program(const std::string &path, const std::string &arguments) { return shell(command(path, arguments)); }

    // The sanitizer reports of the programs and the service, if any.
    std::string sanitizerReports()
    {
        std::string all;
        for (fs::directory_iterator it(work_.path()), end; it != end; ++it)
            if (it->path().filename().string().compare(0, 9, "sanitizer") == 0)
                all += readAll(it->path().string());
        return all;
    }

    // The test's cardhub (the one started from the staged directory) ends
    // by SIGTERM, as at a user's logout; answers how many there were.
    int stopService() { return qvtest::stopStagedHub(stage_.path()); }

    qvtest::TempDir stage_;
    qvtest::TempDir runtime_;
    qvtest::TempDir work_;
    std::string keyPath_;
    std::string publicPath_;
    bool removed_ = false; // the second reader's card is out
};

} // namespace

TEST_F(CApiRig, CProgramSignsDeciphersAndListsThroughTheService)
{
    const std::string message = work_.path() + "/message", signature = work_.path() + "/signature";
    const std::string plain = work_.path() + "/plain", cipher = work_.path() + "/cipher", back = work_.path() + "/back";
    std::ofstream(message) << "a message signed on the rig's card through the C interface";
    std::ofstream(plain) << "a secret for the card";
    Outcome enciphered = shell("openssl pkeyutl -encrypt -pubin -inkey " + shellWord(publicPath_) + " -in " +
                               shellWord(plain) + " -out " + shellWord(cipher));
    ASSERT_EQ(enciphered.status, 0) << enciphered.output;

    const Outcome run = program(HUBCLIENTDEMO, "--app " + kAid + " --pin 1234 --dsi " + kGreeting + " --message " +
                                                   shellWord(message) + " --signature " + shellWord(signature) +
                                                   " --cipher " + shellWord(cipher) + " --plain " + shellWord(back));
    EXPECT_EQ(run.status, 0) << run.output;
    auto found = steps(run.output);
    auto code = [&](const std::string &step) {
        const auto it = found.find(step);
        return it == found.end() ? std::string("(missing)") : it->second.substr(0, it->second.find(' '));
    };
    // The steps and the codes the service answers on this card.
    const std::pair<std::string, std::string> expected[] = {
        {"Initialize", "0"},
        {"CardApplicationPath", "0"},
        {"PathObjectCapabilities slot", "0"},
        {"PathObjectCapabilities card", "0"},
        {"PathObjectCapabilities application", "0"},
        {"CardApplicationConnect", "0"},
        {"ACLList application", "0"},
        {"DIDList", "0"},
        {"DIDGet " + kPinDid, "0"},
        {"DIDGet " + kKeyDid, "0"},
        {"DIDAuthenticate " + kPinDid, "0"},
        {"Sign " + kKeyDid + " 1.2.840.113549.1.1.11", "0"},
        {"Decipher " + kKeyDid, "0"},
        {"GetRandom 16", "0"},
        {"Hash (not served)", "19"},
        {"VerifyCertificate (not served)", "19"},
        {"DataSetCreate (not served)", "19"},
        {"DataSetDelete (not served)", "19"},
        {"CardApplicationDisconnect", "0"},
        {"Terminate", "0"},
    };
    for (const auto &step : expected)
        EXPECT_EQ(code(step.first), step.second) << step.first << "\n" << run.output;
    // The capability records carry their kinds.
    EXPECT_NE(found["PathObjectCapabilities slot"].find(", type 0,"), std::string::npos);
    EXPECT_NE(found["PathObjectCapabilities card"].find(", type 1,"), std::string::npos);
    EXPECT_NE(found["PathObjectCapabilities application"].find(", type 2,"), std::string::npos);
    EXPECT_NE(found["DIDGet " + kPinDid].find("protocol 1.0.24727.3.0.0.7"), std::string::npos);
    EXPECT_NE(found["DIDGet " + kKeyDid].find("protocol 1.0.24727.3.0.0.2"), std::string::npos);
    EXPECT_NE(found["GetRandom 16"].find(", 16 bytes"), std::string::npos);
    // The generic card application's eight data sets; the data object is an
    // item of the public one, written and read back.
    EXPECT_EQ(found["DataSetList"], "0 API_OK, 8 data set(s)");
    EXPECT_EQ(found["DataSetSelect public_data"], "0 API_OK") << run.output;
    EXPECT_EQ(found["DSIWrite " + kGreeting], "0 API_OK, 24 bytes") << run.output;
    EXPECT_EQ(found["DSIRead " + kGreeting], "0 API_OK, 24 bytes, the bytes written") << run.output;

    // openssl accepts the card's signature over the message, and the card
    // gave back what openssl enciphered.
    const Outcome verified = shell("openssl dgst -sha256 -verify " + shellWord(publicPath_) + " -signature " +
                                   shellWord(signature) + " " + shellWord(message));
    EXPECT_EQ(verified.status, 0) << verified.output;
    EXPECT_EQ(readAll(back), readAll(plain));
    // The PIN never reaches the output.
    EXPECT_EQ(run.output.find("1234"), std::string::npos);

    EXPECT_EQ(stopService(), 1);
    EXPECT_EQ(sanitizerReports(), "");
}

TEST_F(CApiRig, WithoutThePinTheKeyRefusesAndNothingBreaks)
{
    const Outcome run = program(HUBCLIENTDEMO, "--app " + kAid);
    auto found = steps(run.output);
    EXPECT_EQ(found["DIDAuthenticate"], "skipped, no PIN given (--pin)") << run.output;
    // Signing and deciphering need the PIN: the service's refusal, not a
    // signature.
    const std::string sign = found["Sign " + kKeyDid + " 1.2.840.113549.1.1.11"];
    EXPECT_EQ(sign.substr(0, sign.find(' ')), "15") << run.output;
    EXPECT_EQ(found["Terminate"].substr(0, 1), "0") << run.output;
    EXPECT_EQ(stopService(), 1);
    EXPECT_EQ(sanitizerReports(), "");
}

// Notifications reach the C program while the rig takes the card out of the
// second reader and puts it back.
TEST_F(CApiRig, CProgramSeesACardLeaveAndComeBack)
{
    const std::string reader = "\\\\localhost\\" + qvtest::rigReaderName(1) + "\\1\\";
    // The card the test takes out; an earlier program on this rig may have
    // left the reader empty.
    ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 1 insert iso7816-t0", true), 0);
    FILE *pipe = popen(("( " + command(HUBCLIENTDEMO, "--app " + kAid + " --watch 3") + " ) 2>&1").c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    bool registered = false, treeSeen = false, removed = false, added = false;
    char buffer[1024];
    while (std::fgets(buffer, sizeof buffer, pipe)) {
        const std::string line = buffer;
        output += line;
        if (line.compare(0, 33, "CardApplicationNotifyRegister: 0 ") == 0)
            registered = true;
        // The tree's last event comes with 0.
        if (registered && !treeSeen && line.compare(0, 25, "CardApplicationNotify: 0 ") == 0) {
            treeSeen = true;
            removed_ = qvtest::rig("rig-card.sh' --reader 1 remove", true) == 0;
        }
        if (treeSeen && !removed && line.find(", card removed " + reader) != std::string::npos) {
            removed = true;
            EXPECT_EQ(qvtest::rig("rig-card.sh' --reader 1 insert iso7816-t0", true), 0);
            removed_ = false;
        }
        if (removed && line.find(", card added " + reader) != std::string::npos)
            added = true;
    }
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << output;
    EXPECT_TRUE(treeSeen) << output;
    EXPECT_TRUE(removed) << output;
    EXPECT_TRUE(added) << output;
    auto found = steps(output);
    EXPECT_EQ(found["CardApplicationNotifyUnregister"], "0 API_OK") << output;
    EXPECT_EQ(found["Terminate"], "0 API_OK") << output;
    EXPECT_EQ(stopService(), 1);
    EXPECT_EQ(sanitizerReports(), "");
}

// "<label>: <code>" lines of hubclient_handles_child, by label.
std::map<std::string, std::string> codes(const std::string &output)
{
    std::map<std::string, std::string> found;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        const auto colon = line.rfind(": ");
        if (colon != std::string::npos)
            found[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return found;
}

// The service's client is the process: its threads share its handles, and
// its Terminate ends them for every thread. Ended handles give the service's
// codes: 3 until the next Initialize, then those of unknown handles.
TEST_F(CApiRig, HandlesOfOtherThreadsAndAfterTerminate)
{
    const Outcome run = program(HANDLES_CHILD, "threads " + kAid);
    ASSERT_EQ(run.status, 0) << run.output;
    auto found = codes(run.output);
    std::vector<std::pair<std::string, std::string>> expected = {
        {"Initialize", "0"},
        {"CardApplicationConnect", "0"},
        {"CardApplicationNotifyRegister", "0"},
        {"other thread Initialize", "1"},
        {"Terminate", "0"},
        {"Initialize again", "0"},
        {"after Terminate CardApplicationDisconnect", "3"},
        {"after Terminate CardApplicationNotifyUnregister", "3"},
        {"after a new Initialize CardApplicationDisconnect", "2"},
        {"after a new Initialize CardApplicationNotifyUnregister", "2"},
        {"Terminate again", "0"},
    };
    const std::pair<const char *, const char *> reads[] = {
        {"other thread", "0"},
        {"owner", "0"},
        {"after Terminate", "3"},
        {"other thread after Terminate", "3"},
        {"after a new Initialize", "23"},
    };
    for (const auto &row : reads)
        for (const char *call : {" ACLList", " GetRandom", " CardApplicationNotify"})
            expected.emplace_back(std::string(row.first) + call, row.second);
    for (const auto &step : expected)
        EXPECT_EQ(found[step.first], step.second) << step.first << "\n" << run.output;
    EXPECT_EQ(stopService(), 1);
    EXPECT_EQ(sanitizerReports(), "");
}

// Another process's handles, while that process still holds them: the
// service's codes for unknown handles, and the holder's handles stay
// usable.
TEST_F(CApiRig, HandlesOfAnotherProcess)
{
    const std::string dir = work_.path();
    Outcome holder;
    std::thread holding([&] { holder = program(HANDLES_CHILD, "hold " + kAid + " " + shellWord(dir)); });
    std::string handles;
    for (int i = 0; i < 600 && handles.empty(); ++i) {
        handles = readAll(dir + "/handles");
        if (handles.empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    Outcome other;
    if (!handles.empty())
        other = program(HANDLES_CHILD, "foreign " + handles.substr(0, handles.find('\n')));
    std::ofstream(dir + "/go") << "go\n";
    holding.join();
    ASSERT_FALSE(handles.empty()) << holder.output;
    EXPECT_EQ(holder.status, 0) << holder.output;
    EXPECT_EQ(other.status, 0) << other.output;
    auto held = codes(holder.output);
    auto foreign = codes(other.output);
    const std::pair<std::string, std::string> expectedForeign[] = {
        {"foreign Initialize", "0"},
        {"foreign ACLList", "23"},
        {"foreign GetRandom", "23"},
        {"foreign CardApplicationNotify", "23"},
        {"foreign CardApplicationDisconnect", "2"},
        {"foreign CardApplicationNotifyUnregister", "2"},
        {"foreign Terminate", "0"},
    };
    for (const auto &step : expectedForeign)
        EXPECT_EQ(foreign[step.first], step.second) << step.first << "\n" << other.output;
    for (const char *call :
         {"holder ACLList", "holder GetRandom", "holder CardApplicationNotify", "holder CardApplicationDisconnect",
          "holder CardApplicationNotifyUnregister", "holder Terminate"})
        EXPECT_EQ(held[call], "0") << call << "\n" << holder.output;
    EXPECT_EQ(stopService(), 1);
    EXPECT_EQ(sanitizerReports(), "");
}
