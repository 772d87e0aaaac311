// Building a token on the real stack: the client library, cardhub and the
// rig's iso7816 card with the test application. The remote calls that a
// token makes are counted over the fake service (tarvopkcs11_token_bench).
// Starts the rig's card itself; needs pcscd's rig (scripts/rig-start.sh)
// and the rig lock.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <memory>

#include "IsoAppRepresentation.h"
#include "P11Token.h"
#include "TokenRigSupport.h"

namespace
{

p11rig::RigService *g_rig = nullptr;

void BM_BuildTokenOnTheRig(benchmark::State &state)
{
    auto leaf = std::make_shared<pkcs11::IsoAppRepresentation>(g_rig->application_);
    for (auto _ : state) {
        pkcs11::P11Token token(leaf);
        benchmark::DoNotOptimize(token.getAppHandle());
    }
}
BENCHMARK(BM_BuildTokenOnTheRig)->Unit(benchmark::kMillisecond);

void BM_GetTokenInfoOnTheRig(benchmark::State &state)
{
    pkcs11::P11Token token(std::make_shared<pkcs11::IsoAppRepresentation>(g_rig->application_));
    CK_TOKEN_INFO info;
    for (auto _ : state) {
        token.getTokenInfo(&info, false);
        benchmark::DoNotOptimize(info.flags);
    }
}
BENCHMARK(BM_GetTokenInfoOnTheRig);

} // namespace

int main(int argc, char **argv)
{
    p11rig::RigService rig;
    if (!rig.prepare() || !rig.insertTestCard()) {
        std::fprintf(stderr, "rig: the test application did not appear\n");
        rig.finish();
        return 1;
    }
    g_rig = &rig;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    rig.finish();
    return 0;
}
