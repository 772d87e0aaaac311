// Sessions, logins and random numbers on the real stack: the module loaded
// by its path over the client library and cardhub, with the rig's iso7816
// card and the test application (user PIN 81). Times one C_Login, one
// C_GetTokenInfo with refresh, C_OpenSession with C_CloseSession and
// C_GetSessionInfo, and C_GenerateRandom of 256 bytes from the card with 1,
// 4 and 8 threads, each in its own session. Their remote calls are counted
// over the fake service (tarvopkcs11_session_entry_tests,
// tarvopkcs11_random_bench). Starts the rig's card itself; needs pcscd's
// rig (scripts/rig-start.sh) and the rig lock. Tracing is off.
#include <benchmark/benchmark.h>

#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

#include "TokenRigSupport.h"
#include "qv/QVConfiguration.h"
#include "tarvopkcs11.h"

namespace
{

const std::string kModule = std::string(LIBRARY_DIR) + "/libtarvopkcs11.so";
const std::string kUserPin = "1234";

CK_FUNCTION_LIST_PTR g_module = nullptr;
CK_SLOT_ID g_slot = 0;

CK_UTF8CHAR_PTR pin()
{
    return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char *>(kUserPin.data()));
}

// The module over the rig's test application; false when no token shows.
bool start()
{
    // The test environment's own log switch, off: the figures are the
    // module's and the service's, not the trace file's.
    if (!qv::QVConfiguration::setLogStatus(false))
        return false;
    p11rig::RigService::configureTestToken();
    void *handle = dlopen(kModule.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return false;
    auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(handle, "C_GetFunctionList"));
    if (!get || get(&g_module) != CKR_OK || g_module->C_Initialize(nullptr) != CKR_OK)
        return false;
    for (int i = 0; i < 300; ++i) {
        CK_ULONG count = 1;
        if (g_module->C_GetSlotList(CK_TRUE, &g_slot, &count) == CKR_OK && count == 1)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// One login each; the logout that undoes it is not timed.
void BM_Login(benchmark::State &state)
{
    CK_SESSION_HANDLE session = 0;
    if (g_module->C_OpenSession(g_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
        state.SkipWithError("C_OpenSession failed");
        return;
    }
    for (auto _ : state) {
        if (g_module->C_Login(session, CKU_USER, pin(), kUserPin.size()) != CKR_OK) {
            state.SkipWithError("C_Login failed");
            break;
        }
        state.PauseTiming();
        g_module->C_Logout(session);
        state.ResumeTiming();
    }
    g_module->C_CloseSession(session);
}
BENCHMARK(BM_Login)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_GetTokenInfo(benchmark::State &state)
{
    CK_TOKEN_INFO info;
    for (auto _ : state) {
        if (g_module->C_GetTokenInfo(g_slot, &info) != CKR_OK) {
            state.SkipWithError("C_GetTokenInfo failed");
            break;
        }
        benchmark::DoNotOptimize(info.flags);
    }
}
BENCHMARK(BM_GetTokenInfo)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OpenAndCloseSession(benchmark::State &state)
{
    for (auto _ : state) {
        CK_SESSION_HANDLE session = 0;
        if (g_module->C_OpenSession(g_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK ||
            g_module->C_CloseSession(session) != CKR_OK) {
            state.SkipWithError("C_OpenSession or C_CloseSession failed");
            break;
        }
    }
}
BENCHMARK(BM_OpenAndCloseSession)->UseRealTime();

void BM_GetSessionInfo(benchmark::State &state)
{
    CK_SESSION_HANDLE session = 0;
    if (g_module->C_OpenSession(g_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
        state.SkipWithError("C_OpenSession failed");
        return;
    }
    CK_SESSION_INFO info;
    for (auto _ : state) {
        if (g_module->C_GetSessionInfo(session, &info) != CKR_OK) {
            state.SkipWithError("C_GetSessionInfo failed");
            break;
        }
        benchmark::DoNotOptimize(info.state);
    }
    g_module->C_CloseSession(session);
}
BENCHMARK(BM_GetSessionInfo)->UseRealTime();

void BM_GenerateRandomFromTheCard(benchmark::State &state)
{
    CK_SESSION_HANDLE session = 0;
    if (g_module->C_OpenSession(g_slot, CKF_SERIAL_SESSION, nullptr, nullptr, &session) != CKR_OK) {
        state.SkipWithError("C_OpenSession failed");
        return;
    }
    std::vector<CK_BYTE> buffer(256);
    for (auto _ : state) {
        if (g_module->C_GenerateRandom(session, buffer.data(), buffer.size()) != CKR_OK) {
            state.SkipWithError("C_GenerateRandom failed");
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    g_module->C_CloseSession(session);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 256);
}
BENCHMARK(BM_GenerateRandomFromTheCard)
    ->Threads(1)
    ->Threads(4)
    ->Threads(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
    p11rig::RigService rig;
    if (!rig.prepare() || !rig.insertTestCard("pins=50494E:81:3,534F:82:3:so\n")) {
        std::fprintf(stderr, "rig: the test application did not appear\n");
        rig.finish();
        return 1;
    }
    if (!start()) {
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
