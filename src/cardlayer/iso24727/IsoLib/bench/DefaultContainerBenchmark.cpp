// DefaultContainerDS::getDSIList over 100 smart-card-logon certificates,
// 100 key-pair DIDs and 100 container names, computed anew at every call.
// The worst case: only the first-listed certificate's key pair has a
// private key, so every certificate and every DID is walked. Compare with
// one APDU round trip to the simulator (isolib_channel_bench,
// selectThroughChannel: 1000 SELECTs per iteration).
#include <benchmark/benchmark.h>

#include <boost/make_shared.hpp>

#include "FrameFakes.h"
#include "iso24727/application/DataSets.h"
#include "iso24727/application/protocol/GenericCryptography.h"
#include "isotest/FakeObjects.h"
#include "isotest/NullChannel.h"

namespace
{

using namespace iso24727::application;

// Serves a list of DIDs from memory, so that reading them costs no APDU and the result is the data
// set's own computation.
class KeyPairApplication : public frametest::TestCardApplication
{
public:
    KeyPairApplication(frametest::Recorder &recorder, frametest::Failures &failures)
        : TestCardApplication(recorder, failures)
    {
    }
    // Returns the list by value, so each call copies all the shared pointers, 100 of them at the
    // registered size.
    std::vector<boost::shared_ptr<IDifferentialIdentity>> readDids(card::IChannel &, const std::string &) const override
    {
        return keyPairs;
    }
    std::vector<boost::shared_ptr<IDifferentialIdentity>> keyPairs;
};

void defaultContainer(benchmark::State &state)
{
    const int count = static_cast<int>(state.range(0));
    // Declared before the application that takes them by reference, so they are destroyed after
    // it.
    frametest::Recorder recorder;
    frametest::Failures failures;
    auto cardApplication = boost::make_shared<KeyPairApplication>(recorder, failures);
    auto application = boost::make_shared<isotest::FakeApplication>();
    isotest::NullChannel channel;
    std::vector<boost::shared_ptr<app::object::ICertificate>> certificates;
    auto names = boost::make_shared<ContainerNamesDS>(application);
    for (int i = 0; i < count; ++i) {
        // One id ties an entry together: for i = 7, the certificate and both keys carry "key-7",
        // and "container-7" is stored under that id.
        const std::string id = "key-" + std::to_string(i);
        auto certificate = boost::make_shared<isotest::FakeCertificate>();
        certificate->id = isotest::bytes(id);
        app::object::ICertificate::Usage usage;
        usage.keyUsage = 0x100;
        // Every certificate gets the same usages, client authentication and smart-card logon, so
        // usage cannot tell them apart.
        usage.extKeyUsage = std::vector<std::string>{"1.3.6.1.5.5.7.3.2", "1.3.6.1.4.1.311.20.2.2"};
        certificate->usage = usage;
        certificates.push_back(certificate);
        auto privateKey = boost::make_shared<isotest::FakePrivateKey>();
        auto publicKey = boost::make_shared<isotest::FakePublicKey>();
        privateKey->id = publicKey->id = isotest::bytes(id);
        // Only i = 0 passes its private key on; the other DIDs get a null pointer and have just
        // the public key.
        cardApplication->keyPairs.push_back(
            boost::make_shared<protocol::GenericCryptography>(application, i == 0 ? privateKey : nullptr, publicKey));
        names->createDSI(channel, "container-" + std::to_string(i), isotest::bytes(id));
    }
    auto certificateSet = boost::make_shared<CertificateDS>(application, certificates);
    DefaultContainerDS defaultContainer(*certificateSet, *names, *cardApplication);
    // Checks the answer once before timing. After SkipWithError the loop below runs no iteration,
    // so a wrong answer yields no time.
    if (defaultContainer.getDSIList(channel) != std::vector<std::string>{"container-0"})
        state.SkipWithError("wrong answer");
    for (auto _ : state)
        benchmark::DoNotOptimize(defaultContainer.getDSIList(channel));
}

} // namespace

// In microseconds per call, the same scale as selectThroughChannel's milliseconds per 1000
// commands.
BENCHMARK(defaultContainer)->Arg(100)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
