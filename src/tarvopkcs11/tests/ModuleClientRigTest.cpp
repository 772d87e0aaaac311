// The module loaded by its path in a threaded C client on the card rig: the
// client library beside the module starts cardhub for the test's own
// runtime folder. cardhub killed while the module is initialised, during
// C_Initialize's start-up enumeration and soon after each start, threads
// calling the entry functions while cards come and go and the library stops
// and starts, and the readers back after pcscd restarts (also in the
// ThreadSanitizer tree).
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "ModuleLoad.h"
#include "ModuleRigSupport.h"
#include "ProcessStacks.h"
#include "hubclient/iso24727.h"
#include "qvtest/Rig.h"
#include "qvtest/TempDir.h"
#include "qvtest/TestEnvironment.h"
#include "tarvopkcs11.h"
#include "qvtest/SpawnHook.h"

namespace
{
// When the client library started cardhub, and whether Initialize asked
// for it: every start goes through posix_spawn, which the program exports,
// notes and hands on.
struct ServiceStart {
    std::chrono::steady_clock::time_point at;
    bool byInitialize = false;
};
std::mutex g_spawnMutex;
std::vector<ServiceStart> g_serviceStarts;

std::vector<ServiceStart> serviceStarts()
{
    std::lock_guard<std::mutex> guard(g_spawnMutex);
    return g_serviceStarts;
}

// Whether the client library's Initialize is on the calling thread's
// stack: a frame counts only inside the extent of the symbol it names.
bool inInitialize()
{
    void *frames[64];
    const int count = backtrace(frames, 64);
    for (int i = 0; i < count; ++i) {
        Dl_info info;
        void *entry = nullptr;
        if (dladdr1(frames[i], &info, &entry, RTLD_DL_SYMENT) == 0 || !entry || !info.dli_sname || !info.dli_saddr)
            continue;
        const auto *symbol = static_cast<const ElfW(Sym) *>(entry);
        const auto at = reinterpret_cast<std::uintptr_t>(frames[i]);
        const auto start = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
        if (at < start || at > start + symbol->st_size)
            continue;
        const std::string name = info.dli_sname;
        if (name == "Initialize" || name == "_ZN2qv8iso247276client10ClientStub10InitializeEv")
            return true;
    }
    return false;
}
} // namespace

extern "C" __attribute__((visibility("default"))) int posix_spawn(pid_t *pid, const char *path,
                                                                  const posix_spawn_file_actions_t *actions,
                                                                  const posix_spawnattr_t *attributes,
                                                                  char *const argv[], char *const envp[])
{
    if (qvtest::spawnsCardhub(path)) {
        const ServiceStart start{std::chrono::steady_clock::now(), inInitialize()};
        std::lock_guard<std::mutex> guard(g_spawnMutex);
        g_serviceStarts.push_back(start);
    }
    return qvtest::nextSpawn(pid, path, actions, attributes, argv, envp);
}

namespace
{

namespace fs = boost::filesystem;
using namespace std::chrono_literals;

const std::string kModule = std::string(LIBRARY_DIR) + "/libtarvopkcs11.so";

class ModuleClientRig : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        qvtest::environment();
        runtime_ = new qvtest::TempDir;
        ASSERT_TRUE(p11rig::prepareModuleRig(*runtime_));
        qvtest::rig("rig-card.sh' --reader 1 remove", true);
        ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 0 insert rec-brellin-cplc", true), 0);
        ASSERT_TRUE(p11rig::openModule(kModule, module_, f_));
    }
    static void TearDownTestSuite()
    {
        // Finalised, not unloaded: the module stays until the process ends.
        if (f_)
            f_->C_Finalize(nullptr);
        signalService(SIGTERM);
        // The rig's cards as it starts them, for the next program on it.
        qvtest::rig("rig-card.sh' --reader 1 insert iso7816-t0", true);
        qvtest::rig("rig-card.sh' --reader 0 insert iso7816", true);
        std::remove((qvtest::environment().userConfigDir() + "/Quorvane.conf").c_str());
        delete runtime_;
    }
    void TearDown() override
    {
        withinOrExit(60s, "C_Finalize in the test's tear-down", [] { f_->C_Finalize(nullptr); });
    }

    // Runs a step that may wait on the service without a limit (a client
    // call, a slot call behind a token being built, C_Finalize joining the
    // module's event thread); one that has not returned within the limit
    // ends the program with its name and the stacks of the test's cardhub
    // and of this program: a service that no longer answers would otherwise
    // hang the test silently until CTest's time-out, after its failure.
    template <class Step> static void withinOrExit(std::chrono::seconds limit, const char *what, Step step)
    {
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        std::thread watchdog([&finished, limit, what] {
            if (finished.wait_for(limit) == std::future_status::ready)
                return;
            std::cout << std::flush;
            std::cerr << "hung: " << what << " has not returned after " << limit.count() << " s" << std::endl;
            for (const pid_t pid : p11rig::runtimeServices(runtime_->path() + "/run"))
                p11test::printStacks(pid, "the test's cardhub");
            p11test::printStacks(getpid(), "the test program");
            std::_Exit(1);
        });
        step();
        done.set_value();
        watchdog.join();
    }

    // Signals the cardhub started for the test's runtime folder; how many
    // there were.
    static int signalService(int signal)
    {
        int signalled = 0;
        for (const pid_t pid : p11rig::runtimeServices(runtime_->path() + "/run"))
            if (kill(pid, signal) == 0)
                ++signalled;
        return signalled;
    }
    // The test's cardhub stopped and gone, so that the next call starts one.
    static void stopService()
    {
        signalService(SIGTERM);
        for (int i = 0; i < 1000 && !p11rig::runtimeServices(runtime_->path() + "/run").empty(); ++i)
            std::this_thread::sleep_for(10ms);
    }
    static std::vector<CK_SLOT_ID> slots(CK_BBOOL tokenPresent)
    {
        CK_SLOT_ID ids[16];
        CK_ULONG count = 16;
        if (f_->C_GetSlotList(tokenPresent, ids, &count) != CKR_OK)
            return {};
        return std::vector<CK_SLOT_ID>(ids, ids + count);
    }

    static qvtest::TempDir *runtime_;
    static void *module_;
    static CK_FUNCTION_LIST_PTR f_;
};

qvtest::TempDir *ModuleClientRig::runtime_ = nullptr;
void *ModuleClientRig::module_ = nullptr;
CK_FUNCTION_LIST_PTR ModuleClientRig::f_ = nullptr;

// The blocked waiter hears the token go, the token comes back on the same
// slot from the service the client library starts again, without
// C_Initialize, and blocking waits block again; C_Finalize returns within a
// few seconds, and the next C_Initialize finds the slots and the token.
TEST_F(ModuleClientRig, ServiceKilledWhileInitialised)
{
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    const std::vector<CK_SLOT_ID> all = slots(CK_FALSE);
    const std::vector<CK_SLOT_ID> withToken = slots(CK_TRUE);
    ASSERT_EQ(withToken.size(), 1u);
    std::atomic<int> waits{0};
    const auto waitOnce = [&waits] {
        ++waits;
        CK_SLOT_ID id = 0;
        const CK_RV rv = f_->C_WaitForSlotEvent(0, &id, nullptr);
        return std::make_pair(rv, id);
    };
    auto blocked = std::async(std::launch::async, waitOnce);
    std::this_thread::sleep_for(200ms);
    ASSERT_GE(signalService(SIGKILL), 1);
    if (blocked.wait_for(30s) != std::future_status::ready) {
        f_->C_Finalize(nullptr);
        FAIL() << "the waiter was not woken by the lost service";
    }
    const auto first = blocked.get();
    EXPECT_EQ(first.first, CKR_OK);
    EXPECT_NE(std::find(all.begin(), all.end(), first.second), all.end());

    // Events until the token is back, each one awaited.
    for (int i = 0; i < 50 && slots(CK_TRUE) != withToken; ++i) {
        auto next = std::async(std::launch::async, waitOnce);
        if (next.wait_for(30s) != std::future_status::ready) {
            f_->C_Finalize(nullptr);
            FAIL() << "no event brought the token back";
        }
        EXPECT_EQ(next.get().first, CKR_OK);
    }
    ASSERT_EQ(slots(CK_TRUE), withToken);
    EXPECT_EQ(slots(CK_FALSE), all);
    EXPECT_LT(waits.load(), 20);
    CK_TOKEN_INFO tokenInfo;
    EXPECT_EQ(f_->C_GetTokenInfo(withToken[0], &tokenInfo), CKR_OK);
    CK_SESSION_HANDLE session = 0;
    EXPECT_EQ(f_->C_OpenSession(withToken[0], CKF_SERIAL_SESSION, nullptr, nullptr, &session), CKR_OK);
    // A slot's event is queued after the slot list shows its change: the
    // token's last event may still come once it is listed. Events are
    // taken until none has come for half a second; each names a listed
    // slot, and they stay few.
    CK_SLOT_ID id = 0;
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quietSince < 500ms) {
        const CK_RV rv = f_->C_WaitForSlotEvent(CKF_DONT_BLOCK, &id, nullptr);
        if (rv == CKR_NO_EVENT) {
            std::this_thread::sleep_for(20ms);
            continue;
        }
        ASSERT_EQ(rv, CKR_OK);
        EXPECT_NE(std::find(all.begin(), all.end(), id), all.end()) << id;
        ASSERT_LT(++waits, 20);
        quietSince = std::chrono::steady_clock::now();
    }

    const auto before = std::chrono::steady_clock::now();
    EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    EXPECT_EQ(slots(CK_FALSE).size(), all.size());
    EXPECT_EQ(slots(CK_TRUE).size(), 1u);
    EXPECT_EQ(f_->C_GetTokenInfo(slots(CK_TRUE).at(0), &tokenInfo), CKR_OK);
}

// cardhub killed while C_Initialize's start-up enumeration runs: the
// module starts the next one, as it does for a service lost later, and
// C_Initialize succeeds with the slots and the token.
TEST_F(ModuleClientRig, ServiceKilledDuringTheStartUpEnumeration)
{
    // A running service, which the next C_Initialize reaches at once.
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    const std::size_t all = slots(CK_FALSE).size();
    ASSERT_EQ(slots(CK_TRUE).size(), 1u);
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    const std::vector<pid_t> running = p11rig::runtimeServices(runtime_->path() + "/run");
    ASSERT_EQ(running.size(), 1u);
    const std::size_t startsBefore = serviceStarts().size();

    const auto before = std::chrono::steady_clock::now();
    auto initialised = std::async(std::launch::async, [] { return f_->C_Initialize(nullptr); });
    // The enumeration ends after a quiet second.
    std::this_thread::sleep_for(500ms);
    ASSERT_EQ(initialised.wait_for(0s), std::future_status::timeout) << "C_Initialize returned before the kill";
    ASSERT_EQ(kill(running[0], SIGKILL), 0);
    ASSERT_EQ(initialised.wait_for(60s), std::future_status::ready);
    const CK_RV rv = initialised.get();
    const auto took = std::chrono::steady_clock::now() - before;
    std::cout << "C_Initialize with cardhub killed 0.5 s into it: " << rv << " after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms" << std::endl;
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_LT(took, 15s);
    const auto starts = serviceStarts();
    ASSERT_EQ(starts.size(), startsBefore + 1);
    EXPECT_TRUE(starts.back().byInitialize);
    const std::vector<pid_t> now = p11rig::runtimeServices(runtime_->path() + "/run");
    ASSERT_EQ(now.size(), 1u);
    EXPECT_NE(now[0], running[0]);
    EXPECT_EQ(slots(CK_FALSE).size(), all);
    EXPECT_EQ(slots(CK_TRUE).size(), 1u);
}

// cardhub killed soon after each start for 12 s, the card's token present
// and an application waiting for slot events all along: only the module's
// Initialize starts the next service, after its pause, which grows from
// 50 ms to 2 s while the services keep dying (the lost service's dropped
// token no longer starts one at once). Each service dies 0.3 s after its
// start, or once the token is back from it when that takes longer (a
// sanitizer's start), so that every loss drops a token. Once the services
// stay, the token comes back.
TEST_F(ModuleClientRig, ServiceDyingSoonAfterEachStartIsStartedAfterThePause)
{
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    ASSERT_EQ(slots(CK_TRUE).size(), 1u);
    auto waiter = std::async(std::launch::async, [] {
        CK_SLOT_ID id = 0;
        while (f_->C_WaitForSlotEvent(0, &id, nullptr) == CKR_OK) {
        }
    });
    using Clock = std::chrono::steady_clock;
    const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
    const std::size_t startsBefore = serviceStarts().size();
    const auto begin = Clock::now();
    // Each loss is stamped before its signal: the module cannot learn of it
    // sooner. A stamp after kill() returns came late by however long the
    // test thread then waited for a processor (up to 26 ms seen on a loaded
    // machine): a pause kept in full measured short, 197 ms for 200, and a
    // start at once came before its loss, -139 ms.
    std::vector<Clock::time_point> kills;
    const auto killAll = [&] {
        std::vector<Clock::time_point> killed;
        for (const pid_t pid : p11rig::runtimeServices(runtime_->path() + "/run")) {
            const Clock::time_point asked = Clock::now();
            if (kill(pid, SIGKILL) == 0)
                killed.push_back(asked);
        }
        if (!killed.empty())
            kills.push_back(killed.front());
    };
    killAll();
    std::size_t handled = startsBefore;
    while (Clock::now() - begin < 12s) {
        const auto starts = serviceStarts();
        if (starts.size() > handled) {
            const Clock::duration age = Clock::now() - starts.back().at;
            // A service that does not bring the token back within 3 s
            // dies all the same.
            if ((age >= 300ms && slots(CK_TRUE).size() == 1) || age >= 3s) {
                killAll();
                handled = starts.size();
            }
        }
        std::this_thread::sleep_for(2ms);
    }
    const auto starts = serviceStarts();
    bool back = false;
    for (int i = 0; i < 600 && !back; ++i) {
        back = slots(CK_TRUE).size() == 1;
        if (!back)
            std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(back) << "the token did not come back";
    ASSERT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(waiter.wait_for(30s), std::future_status::ready);

    // Each start: how long after the loss before it, the life of the
    // service lost then, and the least pause the module keeps then. A
    // service that lived 1.9 s or longer from its start may have counted
    // as healthy, after which the pauses start over.
    std::size_t inWindow = 0;
    std::size_t k = 0;
    long pause = 0;
    Clock::time_point previous = begin;
    for (std::size_t i = startsBefore; i < starts.size(); ++i) {
        if (starts[i].at - begin < 12s)
            ++inWindow;
        while (k + 1 < kills.size() && kills[k + 1] <= starts[i].at)
            ++k;
        const long afterLoss = ms(starts[i].at - kills[k]);
        const long life = ms(kills[k] - previous);
        if (i > startsBefore)
            pause = life >= 1900 ? 0 : pause == 0 ? 50 : std::min(pause * 2, 2000L);
        std::cout << "start " << i - startsBefore + 1 << " at " << ms(starts[i].at - begin) << " ms"
                  << (starts[i].byInitialize ? " by Initialize" : " by another call") << ": " << afterLoss
                  << " ms after the loss of a service that lived " << life << " ms" << std::endl;
        EXPECT_TRUE(starts[i].byInitialize) << "start " << i - startsBefore + 1;
        EXPECT_GE(afterLoss, pause) << "start " << i - startsBefore + 1;
        previous = starts[i].at;
    }
    std::cout << "cardhub started " << inWindow << " times in 12 s" << std::endl;
    EXPECT_GE(inWindow, 3u);
    EXPECT_LE(inWindow, 11u);
}

// pcscd stopped: the service waits for it, and C_Initialize answers
// CKR_FUNCTION_FAILED within the client library's wait for the service
// (ISO24727C.WaitTimeForServer, 2 s here); once pcscd is back the next
// C_Initialize finds the slots and the token, under a longer wait: the
// waiting service notices pcscd on its next look, which a sanitizer on a
// busy machine may slow past 2 s.
TEST_F(ModuleClientRig, InitializeWithoutPcscd)
{
    const std::string config = qvtest::environment().userConfigDir() + "/Quorvane.conf";
    std::ifstream in(config);
    const std::string settings((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The settings and pcscd back for the next test, whatever happens here.
    struct Restore {
        std::string path, text;
        ~Restore()
        {
            std::ofstream(path, std::ios::trunc) << text;
            qvtest::rig("rig-pcscd.sh' start", true);
        }
    } restore{config, settings};
    std::ofstream(config, std::ios::app) << "ISO24727C\n{\n  WaitTimeForServer 2000\n}\n";
    stopService();
    ASSERT_EQ(qvtest::rig("rig-pcscd.sh' stop", true), 0);
    const auto initialise = [] {
        const auto before = std::chrono::steady_clock::now();
        auto initialised = std::async(std::launch::async, [] { return f_->C_Initialize(nullptr); });
        if (initialised.wait_for(60s) != std::future_status::ready) {
            qvtest::rig("rig-pcscd.sh' start", true);
            withinOrExit(60s, "C_Initialize, after pcscd came back", [&] { initialised.wait(); });
            ADD_FAILURE() << "C_Initialize waits for pcscd";
        }
        const CK_RV rv = initialised.get();
        return std::make_pair(rv, std::chrono::steady_clock::now() - before);
    };
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto [rv, took] = initialise();
        std::cout << "C_Initialize without pcscd: " << rv << " after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
        EXPECT_EQ(rv, CKR_FUNCTION_FAILED);
        // The first also starts cardhub, which comes before the wait (a
        // sanitizer's start on a busy machine took 2 s); the next one
        // finds it running.
        EXPECT_LT(took, attempt == 0 ? 8s : 3s);
    }

    ASSERT_EQ(qvtest::rig("rig-pcscd.sh' start", true), 0);
    std::ofstream(config, std::ios::trunc) << settings << "ISO24727C\n{\n  WaitTimeForServer 8000\n}\n";
    const auto [rv, took] = initialise();
    ASSERT_EQ(rv, CKR_OK);
    EXPECT_LT(took, 10s);
    EXPECT_GE(slots(CK_FALSE).size(), 2u);
    EXPECT_EQ(slots(CK_TRUE).size(), 1u);
}

// 16 threads: ten query every slot, three wait for slot events blocking
// and three without blocking, while a card goes into the second reader and
// out again and the main thread stops and starts the library. Every call
// answers a code of its function's list; every blocked waiter returns
// when the library stops.
TEST_F(ModuleClientRig, ThreadedClientWhileCardsComeAndGo)
{
    const std::set<CK_RV> queryCodes = {CKR_OK,
                                        CKR_CRYPTOKI_NOT_INITIALIZED,
                                        CKR_BUFFER_TOO_SMALL,
                                        CKR_DEVICE_ERROR,
                                        CKR_DEVICE_MEMORY,
                                        CKR_DEVICE_REMOVED,
                                        CKR_FUNCTION_FAILED,
                                        CKR_GENERAL_ERROR,
                                        CKR_HOST_MEMORY,
                                        CKR_SLOT_ID_INVALID,
                                        CKR_TOKEN_NOT_PRESENT,
                                        CKR_TOKEN_NOT_RECOGNIZED,
                                        CKR_MECHANISM_INVALID};
    const std::set<CK_RV> waitCodes = {
        CKR_OK, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_FUNCTION_FAILED, CKR_GENERAL_ERROR, CKR_HOST_MEMORY, CKR_NO_EVENT};
    std::mutex mutex;
    std::vector<std::string> strays;
    std::atomic<long> answered{0}, woken{0};
    const auto note = [&](const char *function, CK_RV rv, const std::set<CK_RV> &codes) {
        if (codes.count(rv) == 0) {
            std::lock_guard<std::mutex> guard(mutex);
            strays.push_back(std::string(function) + " " + std::to_string(rv));
        }
    };

    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    std::atomic<bool> stop{false};
    std::vector<std::future<void>> clients;
    for (int t = 0; t < 10; ++t)
        clients.push_back(std::async(std::launch::async, [&, t] {
            while (!stop) {
                CK_SLOT_ID ids[8];
                CK_ULONG count = 8;
                const CK_RV rv = f_->C_GetSlotList(t % 2 == 0 ? CK_TRUE : CK_FALSE, ids, &count);
                note("C_GetSlotList", rv, queryCodes);
                if (rv != CKR_OK) {
                    std::this_thread::sleep_for(5ms);
                    continue;
                }
                for (CK_ULONG i = 0; i < count; ++i) {
                    CK_SLOT_INFO slotInfo;
                    note("C_GetSlotInfo", f_->C_GetSlotInfo(ids[i], &slotInfo), queryCodes);
                    CK_TOKEN_INFO tokenInfo;
                    note("C_GetTokenInfo", f_->C_GetTokenInfo(ids[i], &tokenInfo), queryCodes);
                    CK_MECHANISM_TYPE mechanisms[64];
                    CK_ULONG mechanismCount = 64;
                    note("C_GetMechanismList", f_->C_GetMechanismList(ids[i], mechanisms, &mechanismCount), queryCodes);
                    CK_MECHANISM_INFO mechanismInfo;
                    const CK_RV info = f_->C_GetMechanismInfo(ids[i], CKM_SHA256, &mechanismInfo);
                    note("C_GetMechanismInfo", info, queryCodes);
                    if (info == CKR_OK)
                        ++answered;
                }
            }
        }));
    for (int t = 0; t < 6; ++t)
        clients.push_back(std::async(std::launch::async, [&, t] {
            const CK_FLAGS flags = t % 2 == 0 ? 0 : CKF_DONT_BLOCK;
            while (!stop) {
                CK_SLOT_ID slot = 0;
                const CK_RV rv = f_->C_WaitForSlotEvent(flags, &slot, nullptr);
                note("C_WaitForSlotEvent", rv, waitCodes);
                if (flags == 0 && rv == CKR_CRYPTOKI_NOT_INITIALIZED)
                    ++woken;
                if (rv != CKR_OK)
                    std::this_thread::sleep_for(5ms);
            }
        }));

    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(qvtest::rig("rig-card.sh' --reader 1 insert rec-brellin-cplc", true), 0);
        std::this_thread::sleep_for(1s);
        EXPECT_EQ(qvtest::rig("rig-card.sh' --reader 1 remove", true), 0);
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
        EXPECT_EQ(f_->C_Initialize(nullptr), CKR_OK);
    }
    stop = true;
    EXPECT_EQ(f_->C_Finalize(nullptr), CKR_OK);
    for (auto &client : clients)
        ASSERT_EQ(client.wait_for(30s), std::future_status::ready) << "a client did not return after C_Finalize";
    std::lock_guard<std::mutex> guard(mutex);
    EXPECT_EQ(strays, std::vector<std::string>());
    EXPECT_GT(answered.load(), 0);
    EXPECT_GT(woken.load(), 0);
}

// pcscd stopped and started five times in a row under the initialised
// module, once with reader 1 empty and once with a card in each reader.
// Another client of the service (the client library that the module loads,
// called directly, as a second application would) asks for the
// card-application paths all the while, so that its queries meet the
// readers that pcscd lists again before the service's reader layer
// announces them. Each time both readers come back within a few seconds
// of pcscd listing them again, under new slot IDs, each card with its
// token; a card then put into the reader that was empty shows as a token.
TEST_F(ModuleClientRig, ReadersComeBackAfterPcscdRestarts)
{
    using Clock = std::chrono::steady_clock;
    void *client = dlopen((std::string(LIBRARY_DIR) + "/libhubclient.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(client, nullptr) << "the module did not load the client library";
    const auto initialize = reinterpret_cast<decltype(&Initialize)>(dlsym(client, "Initialize"));
    const auto terminate = reinterpret_cast<decltype(&Terminate)>(dlsym(client, "Terminate"));
    const auto listPaths = reinterpret_cast<decltype(&CardApplicationPath)>(dlsym(client, "CardApplicationPath"));
    const auto release = reinterpret_cast<decltype(&iso24727Free)>(dlsym(client, "iso24727Free"));
    ASSERT_TRUE(initialize && terminate && listPaths && release);
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);

    std::atomic<bool> stop{false};
    auto asker = std::async(std::launch::async, [&] {
        initialize();
        char *const all[] = {nullptr};
        while (!stop) {
            char **paths = nullptr;
            listPaths(all, &paths);
            release(paths);
            std::this_thread::sleep_for(20ms);
        }
        terminate();
    });
    // The asker stopped, pcscd running and reader 1 empty for the next
    // test, however this one ends.
    struct Cleanup {
        std::atomic<bool> &stop;
        std::future<void> &asker;
        ~Cleanup()
        {
            stop = true;
            withinOrExit(60s, "the other client's CardApplicationPath or Terminate", [this] { asker.wait(); });
            qvtest::rig("rig-pcscd.sh' start", true);
            qvtest::rig("rig-card.sh' --reader 1 remove", true);
        }
    } cleanup{stop, asker};

    const auto description = [](CK_SLOT_ID id) {
        CK_SLOT_INFO info;
        if (f_->C_GetSlotInfo(id, &info) != CKR_OK)
            return std::string();
        std::string text(reinterpret_cast<const char *>(info.slotDescription), sizeof info.slotDescription);
        return text.erase(text.find_last_not_of(' ') + 1);
    };
    // The readers by name, each with its slot and whether it has a token.
    using Readers = std::map<std::string, std::pair<CK_SLOT_ID, bool>>;
    const auto readers = [&] {
        Readers found;
        const std::vector<CK_SLOT_ID> tokens = slots(CK_TRUE);
        for (const CK_SLOT_ID id : slots(CK_FALSE))
            found[description(id)] = {id, std::find(tokens.begin(), tokens.end(), id) != tokens.end()};
        return found;
    };
    const std::string first = qvtest::rigReaderName(0), second = qvtest::rigReaderName(1);
    // Both readers listed with the cards expected, neither under a slot ID
    // of `before`; the state reached, or the last one seen after 15 s.
    const auto waitForReaders = [&](const Readers &before, bool secondCard) {
        Readers now;
        for (const auto until = Clock::now() + 15s; Clock::now() < until; std::this_thread::sleep_for(100ms)) {
            // A slot whose token is being built waits for the service.
            withinOrExit(60s, "listing the slots (C_GetSlotList, C_GetSlotInfo)", [&] { now = readers(); });
            bool fresh = true;
            for (const auto &reader : now)
                for (const auto &old : before)
                    fresh = fresh && reader.second.first != old.second.first;
            if (fresh && now.size() == 2 && now.count(first) && now[first].second && now.count(second) &&
                now[second].second == secondCard)
                break;
        }
        return now;
    };
    const auto show = [](const Readers &listed) {
        std::string text;
        for (const auto &reader : listed)
            text += " [" + reader.first + (reader.second.second ? ", token]" : "]");
        return text;
    };

    Readers before = readers();
    // From the end of the start script, which waits for pcscd to list the
    // readers with their cards: the script's own time (tens of seconds
    // under a sanitizer beside busy loops) is the rig's, not the system's.
    Clock::duration longest{}, longestStart{};
    for (const bool secondCard : {false, true}) {
        if (secondCard) {
            // The card into the reader that came back empty each time.
            ASSERT_EQ(qvtest::rig("rig-card.sh' --reader 1 insert rec-brellin-cplc", true), 0);
            const Readers now = waitForReaders({}, true);
            ASSERT_TRUE(now.count(second) && now.at(second).second)
                << "the card in the reader that was empty shows no token:" << show(now);
            before = now;
        }
        for (int restart = 1; restart <= 5; ++restart) {
            ASSERT_EQ(qvtest::rig("rig-pcscd.sh' stop", true), 0);
            const auto stopped = Clock::now();
            ASSERT_EQ(qvtest::rig("rig-pcscd.sh' start", true), 0);
            const auto started = Clock::now();
            longestStart = std::max(longestStart, started - stopped);
            const Readers now = waitForReaders(before, secondCard);
            const auto took = Clock::now() - started;
            longest = std::max(longest, took);
            ASSERT_TRUE(now.size() == 2 && now.count(first) && now.at(first).second && now.count(second) &&
                        now.at(second).second == secondCard)
                << (secondCard ? "a card in each reader" : "reader 1 empty") << ", restart " << restart
                << ": the readers after 15 s:" << show(now);
            EXPECT_LT(took, 10s) << "restart " << restart;
            before = now;
        }
    }
    std::cout << "longest return of the readers once pcscd listed them: "
              << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()
              << " ms; longest start of pcscd (the rig script): "
              << std::chrono::duration_cast<std::chrono::milliseconds>(longestStart).count() << " ms\n";
}

} // namespace
