// A burst of new clients beside a connected application, as real processes
// on the card rig: cardhub running with its default settings (at most 256
// connections), a blank Halcyte 3.2 card personalised through the module,
// and this program as a desktop application that logs in once and then,
// every half second, lists the slots, reads the token's information,
// searches its key and signs. Then clients start all at once, half
// pkcs11-tool -L, half a PyKCS11 slot listing; each keys three
// connections, so that together they pass the cap. Every client ends by
// itself and lists the token (a call whose wait ran out fails it), no
// PyKCS11 call after C_Initialize waits longer than the client's wait, and
// each of the application's calls is answered all the while. Time spent
// runnable without a processor is the machine's, not the service's: during
// each call, the application thread's and, for the service, pcscd and the
// card simulator each, that of its most waiting thread, are taken off the
// waits checked and shown in the figures.
//
// What a burst costs depends on the machine as well as on the service: on a
// machine whose load rose from 13 to 160 during the burst, calls of the
// application waited 1.8 s and a client's key agreement outlasted its wait
// (that client fails, as its wait says: the library cannot tell a starved
// machine from a stuck service). So the test holds the service to what no
// load excuses: every client ends by itself, listing the token or, where
// its wait ran out, answering CKR_FUNCTION_FAILED; most clients are
// served; the application's calls all succeed, none waiting for the
// service longer than a new client's whole wait; one service serves it
// all. The speed bounds (every client served, the application's calls
// within 1.5 s, every PyKCS11 call within its wait) are a benchmark's, on
// a quiet machine: QV_BURST_BENCH=1, which scripts/bench.sh sets.
//
// The clients run as a script beside a desktop starts them: in a session of
// their own and at a lower priority (pykcs11/burst.py), so that the
// application's share of the processor stays its own whatever the
// scheduler groups; what the burst then costs the application is what the
// service and the card do for the newcomers (200 processes that only used
// the processor left the application's calls at 0.17 s).
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ClientCommands.h"
#include "ModuleLoad.h"
#include "ModuleRigSupport.h"
#include "RuntimeServices.h"
#include "qvtest/ProcessorWaits.h"
#include "qvtest/Rig.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"
#include "tarvopkcs11.h"

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string kModule = std::string(LIBRARY_DIR) + "/libtarvopkcs11.so";
const std::string kSoPin = "87654321";
const std::string kUserPin = "135790";
const std::string kLabel = "burst token";
// The clients of the burst: 25 for each processor this program may use, up
// to 200 (three connections each, past the service's default cap of 256).
// A burst that outgrows the machine measures the machine: on two processors
// 100 clients under a sanitizer took 150 s, and their set-up waits ran out
// behind one another's starts.
int burstClients()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    const int processors = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 8;
    return std::min(200, 25 * std::max(processors, 1));
}
const int kClients = burstClients();
// The benchmark's bound of the time each of the application's calls beside
// the burst waits for the service and the card. The time it and the
// processes that serve it waited for a processor is not counted: that is
// the machine's, and the figures show it.
constexpr double kCallBound = 1.5;
const bool kBench = [] {
    const char *bench = std::getenv("QV_BURST_BENCH");
    return bench && std::string(bench) == "1";
}();
// A client's wait for the service with the default settings
// (WaitTimeForServer), the bound of each call after C_Initialize; its time
// without a processor is not counted either. C_Initialize also builds the
// token, card reads that no wait bounds: its figure is shown.
constexpr double kClientWait = 5.0;

double seconds(Clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

CK_BYTE_PTR bytes(const std::string &text)
{
    return reinterpret_cast<CK_BYTE_PTR>(const_cast<char *>(text.data()));
}

// One call of the application: what, when, how long it took, how long of
// that it and the service's processes waited for a processor, and how long
// it waited for the service and the card otherwise.
struct Call {
    std::string name;
    Clock::time_point began;
    double took;
    double starved;
    double waited;
    CK_RV rv;
};

// Seconds the calling thread has been runnable without a processor; 0
// where the kernel does not tell.
double processorWait()
{
    std::ifstream in("/proc/self/task/" + std::to_string(gettid()) + "/schedstat");
    unsigned long long run = 0, wait = 0;
    if (!(in >> run >> wait))
        return 0;
    return static_cast<double>(wait) / 1e9;
}

// The NAME=VALUE pairs of a shell prefix such as the sanitizer's preload
// (single quotes around a value with blanks), each quoted for the shell.
std::string quotedPairs(const std::string &prefix)
{
    std::string pairs, word;
    bool quoted = false, any = false;
    for (const char c : prefix + " ") {
        if (c == '\'') {
            quoted = !quoted;
            any = true;
        } else if (c == ' ' && !quoted) {
            if (any)
                pairs += " '" + word + "'";
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    return pairs;
}

class BurstRig : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(p11rig::prepareModuleRig(runtime_));
        std::ofstream(qvtest::environment().userConfigDir() + "/Quorvane.conf", std::ios::trunc)
            << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n  ProviderMonitoringInterval 1\n}\n"
            << "TARVOPKCS11\n{\n  AID\n  {\n    A000000063504B43532D3135\n  }\n  MECH\n}\n";
        qvtest::rig("rig-card.sh' --reader 1 remove", true);
        qvtest::rig("rig-card.sh' --reader 0 remove", true);
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert halcyte32-blank", true), 0);
        prefix_ = p11rig::sanitizerPreload();
    }
    void TearDown() override
    {
        if (f_)
            f_->C_Finalize(nullptr);
        for (const pid_t pid : p11rig::runtimeServices(runtime_.path() + "/run"))
            kill(pid, SIGTERM);
        qvtest::rig("rig-card.sh' --reader 0 remove", true);
        qvtest::rig("rig-card.sh' --reader 0 insert iso7816", true);
        qvtest::rig("rig-card.sh' --reader 1 insert iso7816-t0", true);
        std::remove((qvtest::environment().userConfigDir() + "/Quorvane.conf").c_str());
    }
    std::string tool(const std::string &arguments, int *status)
    {
        return p11rig::run("timeout 120 env " + prefix_ + "pkcs11-tool --module '" + kModule + "' " + arguments,
                           status);
    }
    // The application's session: logged in, its key found.
    ::testing::AssertionResult openApplication()
    {
        if (!p11rig::openModule(kModule, module_, f_))
            return ::testing::AssertionFailure() << "the module did not load";
        if (f_->C_Initialize(nullptr) != CKR_OK)
            return ::testing::AssertionFailure() << "C_Initialize failed";
        CK_SLOT_ID slots[4];
        CK_ULONG count = 4;
        if (f_->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count != 1)
            return ::testing::AssertionFailure() << "no single token";
        slot_ = slots[0];
        if (f_->C_OpenSession(slot_, CKF_SERIAL_SESSION, nullptr, nullptr, &session_) != CKR_OK ||
            f_->C_Login(session_, CKU_USER, bytes(kUserPin), kUserPin.size()) != CKR_OK)
            return ::testing::AssertionFailure() << "no session logged in";
        return findKey() ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << "no private key";
    }
    bool findKey()
    {
        CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
        CK_ATTRIBUTE search[] = {{CKA_CLASS, &privateClass, sizeof privateClass}};
        CK_ULONG found = 0;
        const bool ok = f_->C_FindObjectsInit(session_, search, 1) == CKR_OK &&
                        f_->C_FindObjects(session_, &key_, 1, &found) == CKR_OK;
        return f_->C_FindObjectsFinal(session_) == CKR_OK && ok && found == 1;
    }
    // One round of the application, each call timed.
    void round(std::vector<Call> &calls)
    {
        const auto timed = [&](const char *name, auto call) {
            const double waits = processorWait();
            const auto chainBefore = chain_.read();
            const auto began = Clock::now();
            const CK_RV rv = call();
            const double took = seconds(Clock::now() - began);
            const double starved =
                processorWait() - waits + seconds(qvtest::ChainWaits::between(chainBefore, chain_.read()));
            calls.push_back({name, began, took, starved, std::max(0.0, took - starved), rv});
        };
        timed("C_GetSlotList", [&] {
            CK_SLOT_ID slots[4];
            CK_ULONG count = 4;
            return f_->C_GetSlotList(CK_TRUE, slots, &count);
        });
        timed("C_GetTokenInfo", [&] {
            CK_TOKEN_INFO info;
            return f_->C_GetTokenInfo(slot_, &info);
        });
        timed("C_FindObjects", [&] { return findKey() ? CKR_OK : CKR_GENERAL_ERROR; });
        timed("C_Sign", [&] {
            CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
            const std::string data = "signed beside a burst";
            CK_BYTE signature[256];
            CK_ULONG length = sizeof signature;
            CK_RV rv = f_->C_SignInit(session_, &mechanism, key_);
            if (rv == CKR_OK)
                rv = f_->C_Sign(session_, bytes(data), data.size(), signature, &length);
            return rv;
        });
    }

    qvtest::TempDir runtime_;
    qvtest::TempDir work_;
    std::string prefix_;
    void *module_ = nullptr;
    CK_FUNCTION_LIST_PTR f_ = nullptr;
    CK_SLOT_ID slot_ = 0;
    CK_SESSION_HANDLE session_ = 0;
    CK_OBJECT_HANDLE key_ = 0;
    // The service, pcscd and the card simulator, once the service runs.
    qvtest::ChainWaits chain_;
};

TEST_F(BurstRig, AConnectedApplicationIsAnsweredWhileManyClientsStart)
{
    // The card personalised, with a key pair; the first call started the
    // service, which runs on.
    int status = -1;
    std::string out = tool("--init-token --label '" + kLabel + "' --so-pin " + kSoPin, &status);
    ASSERT_EQ(status, 0) << out;
    out = tool("--login --login-type so --so-pin " + kSoPin + " --init-pin --pin " + kUserPin, &status);
    ASSERT_EQ(status, 0) << out;
    out = tool("--login --pin " + kUserPin + " --keypairgen --key-type rsa:1024 --id 01 --label key", &status);
    ASSERT_EQ(status, 0) << out;
    const std::vector<pid_t> services = p11rig::runtimeServices(runtime_.path() + "/run");
    ASSERT_EQ(services.size(), 1u);
    ASSERT_TRUE(openApplication());
    chain_ = qvtest::ChainWaits(qvtest::cardServingProcesses());

    // The application signs every half second from before the burst until
    // the last client has ended.
    std::atomic<bool> stop{false};
    std::mutex callsLock;
    std::vector<Call> calls;
    std::thread application([&] {
        while (!stop) {
            const auto roundStart = Clock::now();
            std::vector<Call> these;
            round(these);
            {
                std::lock_guard<std::mutex> guard(callsLock);
                calls.insert(calls.end(), these.begin(), these.end());
            }
            std::this_thread::sleep_until(roundStart + 500ms);
        }
    });

    // A few rounds before the burst, then the clients.
    std::this_thread::sleep_for(2s);
    const std::string command = "/usr/bin/python3 '" PYKCS11_BURST "' '" + kModule + "' '" PYKCS11_SLOTS "' " +
                                std::to_string(kClients) + " '" + work_.path() + "'" + quotedPairs(prefix_);
    FILE *launcher = popen(command.c_str(), "r");
    ASSERT_NE(launcher, nullptr);
    struct Ended {
        int n;
        std::string kind;
        int status;
        double took;
    };
    std::vector<Ended> ended;
    Clock::time_point gate;
    char line[512];
    while (std::fgets(line, sizeof line, launcher)) {
        std::istringstream words(line);
        std::string word;
        words >> word;
        if (word == "open") {
            double at = 0;
            words >> at;
            gate = Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(at)));
        } else if (word == "client") {
            Ended e{};
            words >> e.n >> e.kind >> e.status >> e.took;
            ended.push_back(e);
        }
    }
    const int launcherStatus = pclose(launcher);
    const auto burstEnd = Clock::now();
    // Two more rounds after the last client.
    std::this_thread::sleep_for(1s);
    stop = true;
    application.join();
    EXPECT_EQ(launcherStatus, 0);
    ASSERT_EQ(ended.size(), static_cast<std::size_t>(kClients));
    std::cout << "[ figure ] " << kClients << " clients ended within " << seconds(burstEnd - gate) << " s of the gate"
              << std::endl;

    // Every client ended by itself (none waits for ever) and listed the
    // token, or failed as a call whose wait ran out does
    // (CKR_FUNCTION_FAILED), which the benchmark counts as a failure too.
    // No call of a PyKCS11 client after C_Initialize waited longer than the
    // client's wait (the benchmark's bound).
    int failed = 0, ranOut = 0;
    double longest = 0, longestWait = 0;
    for (const Ended &e : ended) {
        std::ifstream in(work_.path() + "/client-" + std::to_string(e.n) + ".txt");
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string listed = e.kind == "pkcs11-tool" ? "token label        : " + kLabel : "token " + kLabel;
        if (e.status != 0 || !p11rig::has(text, listed)) {
            if (!kBench && e.status == 1 && p11rig::has(text, "CKR_FUNCTION_FAILED")) {
                ++ranOut;
                continue;
            }
            if (++failed <= 5)
                ADD_FAILURE() << "client " << e.n << " (" << e.kind << ") ended with " << e.status << " after "
                              << e.took << " s:\n"
                              << text;
            continue;
        }
        std::istringstream lines(text);
        for (std::string callLine; std::getline(lines, callLine);) {
            std::istringstream words(callLine);
            std::string word, name;
            double took = 0, waited = 0;
            if (words >> word >> name >> took >> waited && word == "call") {
                longest = std::max(longest, took);
                longestWait = std::max(longestWait, waited);
                if (kBench && name != "C_Initialize") {
                    EXPECT_LE(waited, kClientWait) << "client " << e.n << ": " << name << " took " << took << " s";
                }
            }
        }
    }
    EXPECT_EQ(failed, 0) << "of " << kClients << " clients";
    EXPECT_LT(ranOut, kClients / 2) << "clients whose wait ran out";
    std::cout << "[ figure ] clients whose wait ran out: " << ranOut << " of " << kClients << std::endl;
    std::cout << "[ figure ] longest call of a PyKCS11 client: " << longest << " s; longest wait for others "
              << longestWait << " s" << std::endl;

    // The application's calls from the gate to the last client's end: each
    // answered, within the bound.
    const double callBound = kBench ? kCallBound : kClientWait;
    const double window = seconds(burstEnd - gate);
    std::size_t during = 0;
    Call slowest{"", gate, 0, 0, 0, CKR_OK}, longestWaiting = slowest;
    for (const Call &c : calls) {
        const double at = seconds(c.began - gate);
        if (at < 0 || at > window)
            continue;
        ++during;
        EXPECT_EQ(c.rv, static_cast<CK_RV>(CKR_OK)) << c.name << " at " << at << " s";
        EXPECT_LE(c.waited, callBound) << c.name << " at " << at << " s took " << c.took << " s, " << c.starved
                                       << " s of it without a processor";
        if (c.took > slowest.took)
            slowest = c;
        if (c.waited > longestWaiting.waited)
            longestWaiting = c;
    }
    std::cout << "[ figure ] the application's " << during << " calls beside the burst: the slowest " << slowest.name
              << ", " << slowest.took << " s at " << seconds(slowest.began - gate) << " s (" << slowest.starved
              << " s without a processor); the longest wait for others " << longestWaiting.name << ", "
              << longestWaiting.waited << " s at " << seconds(longestWaiting.began - gate) << " s" << std::endl;
    // It kept calling all through the burst.
    EXPECT_GE(during, static_cast<std::size_t>(4 * window / 2));
    // The service served all of it: the one started before.
    EXPECT_EQ(p11rig::runtimeServices(runtime_.path() + "/run"), services);
}

} // namespace
