// C_GenerateKeyPair of a 2,048-bit RSA pair on the real stack: the module
// loaded by its path over the client library and cardhub, with the rig's
// iso7816 card and the test application (objects in EF 5100, user PIN 81).
// The token first holds 10, then 500 token objects: data objects and a
// tenth of them in 1,024-bit key pairs, made through the module. Before
// each case the module starts afresh and lists every object, as a client
// that opens the token does. Three traced generations per case print the
// remote calls of the generating thread by function with their times (the
// client library's "++ iso24727-C::" trace lines), the module's own time
// beside them, and what the module's event thread does on the notification
// that follows; the same for the destruction of each pair. The timed
// generations (nine per case) run with tracing off; each new pair is
// destroyed again untimed, so that the token keeps its count, and the
// event thread's work ends before the next one. The simulator's own key
// generation dominates the time. Starts the rig's card itself; needs
// pcscd's rig and the rig lock:
//   flock /tmp/qv-rig.lock sh -c 'scripts/rig-start.sh &&
//     build/release/bench/tarvopkcs11_keygen_rig_bench; scripts/rig-stop.sh'
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TokenRigSupport.h"
#include "qv/QVConfiguration.h"
#include "tarvopkcs11.h"

namespace
{

const std::string kModule = std::string(LIBRARY_DIR) + "/libtarvopkcs11.so";
const std::string kUserPin = "1234";
const std::string kCallMarker = "++ iso24727-C::";

CK_FUNCTION_LIST_PTR g_module = nullptr;
CK_SLOT_ID g_slot = 0;
CK_SESSION_HANDLE g_session = 0;
// The token object count of the module's last fresh start; 0 before it.
std::size_t g_objects = 0;
// Set when the card took no more objects.
bool g_full = false;
int g_made = 0;
// The cases whose remote calls are printed already.
std::map<long, bool> g_counted;

CK_UTF8CHAR_PTR pin()
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(kUserPin.data()));
}

void setLog(bool on)
{
    qv::QVConfiguration::setLogStatus(on);
}

// The module's token with a logged-in read-write session; false when it
// does not come.
bool begin()
{
    if (g_module->C_Initialize(nullptr) != CKR_OK)
        return false;
    for (int i = 0; i < 300; ++i) {
        CK_ULONG count = 1;
        if (g_module->C_GetSlotList(CK_TRUE, &g_slot, &count) == CKR_OK && count == 1)
            return g_module->C_OpenSession(g_slot, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &g_session) ==
                       CKR_OK &&
                   g_module->C_Login(g_session, CKU_USER, pin(), kUserPin.size()) == CKR_OK;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool load()
{
    setLog(false);
    std::ofstream(p11rig::g_environment.userConfigDir() + "/Quorvane.conf", std::ios::trunc)
        << "IFD\n{\n  Provider\n  {\n    pcscplug \"\"\n  }\n  ProviderMonitoringInterval 1\n}\n"
        << "TARVOPKCS11\n{\n  AID\n  {\n    " << p11rig::kTestAid << "\n  }\n  MECH\n}\n";
    void *handle = dlopen(kModule.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return false;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    return get && get(&g_module) == CKR_OK && begin();
}

// Every token object, read by one search.
std::size_t tokenObjects()
{
    CK_BBOOL yes = CK_TRUE;
    CK_ATTRIBUTE onToken = {CKA_TOKEN, &yes, sizeof yes};
    std::vector<CK_OBJECT_HANDLE> found(4096);
    CK_ULONG count = 0;
    if (g_module->C_FindObjectsInit(g_session, &onToken, 1) != CKR_OK ||
        g_module->C_FindObjects(g_session, found.data(), found.size(), &count) != CKR_OK ||
        g_module->C_FindObjectsFinal(g_session) != CKR_OK)
        return 0;
    return count;
}

CK_RV generate(CK_ULONG bits, CK_OBJECT_HANDLE *publicKey, CK_OBJECT_HANDLE *privateKey)
{
    CK_MECHANISM mechanism = {CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL yes = CK_TRUE;
    const std::string label = "gen" + std::to_string(g_made++);
    CK_ATTRIBUTE publicTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                     {CKA_VERIFY, &yes, sizeof yes},
                                     {CKA_MODULUS_BITS, &bits, sizeof bits},
                                     {CKA_LABEL, const_cast<char *>(label.data()), label.size()}};
    CK_ATTRIBUTE privateTemplate[] = {{CKA_TOKEN, &yes, sizeof yes},
                                      {CKA_PRIVATE, &yes, sizeof yes},
                                      {CKA_SIGN, &yes, sizeof yes},
                                      {CKA_LABEL, const_cast<char *>(label.data()), label.size()}};
    return g_module->C_GenerateKeyPair(g_session, &mechanism, publicTemplate, 4, privateTemplate, 4, publicKey,
                                       privateKey);
}

CK_RV destroy(CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey)
{
    const CK_RV rv = g_module->C_DestroyObject(g_session, privateKey);
    const CK_RV second = g_module->C_DestroyObject(g_session, publicKey);
    return rv != CKR_OK ? rv : second;
}

CK_RV addData(int n)
{
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL yes = CK_TRUE;
    const std::string label = "d" + std::to_string(n);
    char value[] = "v";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                        {CKA_TOKEN, &yes, sizeof yes},
                        {CKA_LABEL, const_cast<char *>(label.data()), label.size()},
                        {CKA_VALUE, value, 1}};
    CK_OBJECT_HANDLE handle = 0;
    return g_module->C_CreateObject(g_session, t, 4, &handle);
}

// The token brought to `target` token objects (a tenth of them in key
// pairs, the rest data objects), then the module started afresh and every
// object listed. False with a message when the card takes no more.
bool hold(std::size_t target, std::string *why)
{
    std::size_t now = tokenObjects();
    if (g_objects != 0 && now == g_objects && (now >= target || g_full))
        return true;
    const std::size_t pairs = target / 10;
    static std::size_t madePairs = 0;
    static int dataCount = 0;
    const auto started = std::chrono::steady_clock::now();
    while (madePairs < pairs && now + 2 <= target) {
        CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
        const CK_RV rv = generate(1024, &publicKey, &privateKey);
        if (rv != CKR_OK) {
            *why = "1,024-bit pair " + std::to_string(madePairs) + ": CKR 0x" + std::to_string(rv);
            return false;
        }
        ++madePairs;
        now += 2;
    }
    while (now < target) {
        const CK_RV rv = addData(dataCount++);
        if (rv != CKR_OK) {
            char text[96];
            std::snprintf(text, sizeof text, "data object %d refused (0x%lX) at %zu token objects", dataCount - 1,
                          static_cast<unsigned long>(rv), now);
            *why = text;
            g_full = true;
            break;
        }
        ++now;
    }
    const double filled = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    g_module->C_Finalize(nullptr);
    const auto restarted = std::chrono::steady_clock::now();
    if (!begin()) {
        *why = "the token did not come back";
        return false;
    }
    g_objects = tokenObjects();
    std::printf("token objects: %zu (%zu pairs; filled in %.1f s, listed after the restart in %.1f s)\n", g_objects,
                madePairs, filled, std::chrono::duration<double>(std::chrono::steady_clock::now() - restarted).count());
    std::fflush(stdout);
    return why->empty();
}

// Long enough for the module's event thread to take in the notification
// that a changed application brings.
constexpr std::chrono::milliseconds kSettle(2000);

struct Traced {
    std::map<std::string, int> mine; // the calling thread's remote calls
    std::map<std::string, int> others;
    // Microseconds: the entry function as a whole, each of its remote
    // calls by name; the other threads' remote calls but their waits for
    // a notification.
    long long whole = 0, othersTime = 0;
    std::map<std::string, long long> mineTime;
};

// The client library's remote calls in the log since it was cleared: those
// of the thread that ran `function` and those of other threads, with their
// times from the entry and exit lines.
Traced tracedCalls(const std::string &function)
{
    Traced traced;
    std::istringstream in(qvtest::Environment::log());
    struct Line {
        std::string thread, message;
        long long micros;
    };
    std::vector<Line> lines;
    std::string caller;
    for (std::string raw; std::getline(in, raw);) {
        // "L<level> P<pid> T<thread> <date> <time>: <microseconds> (<depth>)
        // <message>", the numbers zero-padded.
        std::istringstream fields(raw);
        std::string level, process, thread;
        fields >> level >> process >> thread;
        if (process.size() < 2 || std::atol(process.c_str() + 1) != getpid())
            continue;
        const std::size_t colon = raw.find(": ");
        const long long micros = colon == std::string::npos ? 0 : std::atoll(raw.c_str() + colon + 2);
        std::string message = qvtest::Environment::messageOf(raw);
        message.erase(0, message.find_first_not_of(' '));
        if (message.compare(0, 3, "++ ") == 0 && message.find("::" + function + "(") != std::string::npos)
            caller = thread;
        lines.push_back({thread, message, micros});
    }
    long long entered = 0;
    std::map<std::string, long long> called; // by thread
    for (const Line &line : lines) {
        const bool entry = line.message.compare(0, 3, "++ ") == 0, exit = line.message.compare(0, 3, "-- ") == 0;
        if (!entry && !exit)
            continue;
        const bool mine = line.thread == caller;
        if (mine && line.message.find("::" + function + "(") != std::string::npos) {
            if (entry)
                entered = line.micros;
            else
                traced.whole = line.micros - entered;
        }
        // The client library's lines may name the calling convention too.
        const std::size_t at = line.message.find(kCallMarker.substr(3));
        if (at == std::string::npos)
            continue;
        const std::size_t from = at + kCallMarker.size() - 3;
        const std::string name = line.message.substr(from, line.message.find('(', from) - from);
        if (entry) {
            ++(mine ? traced.mine : traced.others)[name];
            called[line.thread] = line.micros;
            continue;
        }
        // A wait that began before the log was cleared has no entry line.
        const auto began = called.find(line.thread);
        if (began == called.end())
            continue;
        const long long took = line.micros - began->second;
        called.erase(began);
        if (mine)
            traced.mineTime[name] += took;
        else if (name != "CardApplicationNotify")
            traced.othersTime += took;
    }
    return traced;
}

// "Name count" for each function, with its milliseconds when `times` has
// them.
std::string listed(const std::map<std::string, int> &calls, int *total,
                   const std::map<std::string, long long> &times = {})
{
    std::string text;
    *total = 0;
    for (const auto &entry : calls) {
        text += " " + entry.first + " " + std::to_string(entry.second);
        const auto time = times.find(entry.first);
        if (time != times.end()) {
            char took[32];
            std::snprintf(took, sizeof took, " (%.2f ms)", time->second / 1000.0);
            text += took;
        }
        *total += entry.second;
    }
    return text;
}

// `action` traced, and what the other threads did until kSettle after it.
template <class Action> Traced traceOf(const std::string &function, Action action, CK_RV *rv)
{
    qvtest::Environment::clearLog();
    setLog(true);
    *rv = action();
    std::this_thread::sleep_for(kSettle);
    setLog(false);
    return tracedCalls(function);
}

// Traced generations and the destruction of each pair, their remote calls
// printed; false when one fails or the generation's calls differ between
// rounds.
bool countCalls(long target, benchmark::State &state)
{
    std::map<std::string, int> first;
    for (int round = 0; round < 3; ++round) {
        CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
        CK_RV rv = CKR_OK;
        Traced traced = traceOf(
            "C_GenerateKeyPair", [&] { return generate(2048, &publicKey, &privateKey); }, &rv);
        if (rv != CKR_OK) {
            state.SkipWithError("traced C_GenerateKeyPair failed");
            return false;
        }
        int mine = 0, others = 0;
        std::string mineText = listed(traced.mine, &mine, traced.mineTime), othersText = listed(traced.others, &others);
        long long calls = 0;
        for (const auto &entry : traced.mineTime)
            calls += entry.second;
        std::printf("case %ld, %zu token objects, traced 2048-bit C_GenerateKeyPair: %.1f ms, %d remote calls:%s, "
                    "the module's own %.2f ms; the event thread until %lld ms after: %d calls:%s, %.2f ms\n",
                    target, g_objects, traced.whole / 1000.0, mine, mineText.c_str(), (traced.whole - calls) / 1000.0,
                    static_cast<long long>(kSettle.count()), others, othersText.c_str(), traced.othersTime / 1000.0);
        state.counters["calls"] = mine;
        if (round == 0)
            first = traced.mine;
        else if (traced.mine != first) {
            state.SkipWithError("the remote calls differ between generations");
            return false;
        }
        traced = traceOf(
            "C_DestroyObject", [&] { return destroy(publicKey, privateKey); }, &rv);
        mineText = listed(traced.mine, &mine, traced.mineTime);
        othersText = listed(traced.others, &others);
        std::printf("  C_DestroyObject of both keys: 0x%lX, %d remote calls:%s; the event thread until "
                    "%lld ms after: %d calls:%s, %.2f ms\n",
                    static_cast<unsigned long>(rv), mine, mineText.c_str(), static_cast<long long>(kSettle.count()),
                    others, othersText.c_str(), traced.othersTime / 1000.0);
        std::fflush(stdout);
    }
    return true;
}

void BM_GenerateKeyPair2048(benchmark::State &state)
{
    const long target = state.range(0);
    std::string why;
    if (!hold(static_cast<std::size_t>(target), &why)) {
        std::printf("case %ld: %s\n", target, why.c_str());
        if (g_objects == 0) {
            state.SkipWithError(why.c_str());
            return;
        }
    }
    if (!g_counted[target]) {
        g_counted[target] = true;
        if (!countCalls(target, state))
            return;
    }
    CK_OBJECT_HANDLE publicKey = 0, privateKey = 0;
    for (auto _ : state) {
        if (generate(2048, &publicKey, &privateKey) != CKR_OK) {
            state.SkipWithError("C_GenerateKeyPair failed");
            return;
        }
    }
    state.counters["objects"] = static_cast<double>(g_objects);
    // Untimed: the token keeps its count for the next repetition, whose
    // generation does not meet the event thread's work.
    if (destroy(publicKey, privateKey) != CKR_OK) {
        state.SkipWithError("C_DestroyObject of the new pair failed");
        g_objects = 0;
    }
    std::this_thread::sleep_for(kSettle);
}
BENCHMARK(BM_GenerateKeyPair2048)
    ->Arg(10)
    ->Arg(500)
    ->Iterations(1)
    ->Repetitions(9)
    ->ComputeStatistics("min", [](const std::vector<double> &v) { return *std::min_element(v.begin(), v.end()); })
    ->ComputeStatistics("max", [](const std::vector<double> &v) { return *std::max_element(v.begin(), v.end()); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    p11rig::RigService rig;
    if (!rig.prepare() || !rig.insertTestCard("objects=5100\npins=50494E:81:3,534F:82:3:so\n")) {
        std::fprintf(stderr, "rig: the test application did not appear\n");
        rig.finish();
        return 1;
    }
    if (!load()) {
        std::fprintf(stderr, "rig: the module shows no token\n");
        rig.finish();
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    g_module->C_Finalize(nullptr);
    rig.finish();
    return 0;
}
