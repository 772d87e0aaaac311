// Listing 1, 10 and 60 certificates from EF.CDF and 1, 6 and 18 private
// keys from EF.PrKDF (18 fills the card mode's three key ranges) on the fake
// card: time per listing, which grows linearly with the entries (the reader
// decodes each entry once and records it by appending).
#include <benchmark/benchmark.h>

#include <boost/make_shared.hpp>

#include "FakeCard.h"
#include "TestDirectory.h"
#include "app/object/IKey.h"
#include "app/pkcs15/P15Application.h"
#include "app/pkcs15/fs/ODF.h"

namespace
{

const char ODF[] = "A006300404024001A106300404024002A406300404024004A706300404024005A806300404024003";

void listCertificates(benchmark::State &state)
{
    const auto count = static_cast<int>(state.range(0));
    const auto card = p15test::FakeCard::make();
    card->state().files["5031"] = qv::Buffer::fromHex(ODF);
    card->state().files["4004"] = qv::Buffer(16000);
    p15test::SizedChannel channel;
    const auto application = boost::make_shared<app::pkcs15::P15Application>(card, "bench", "");
    qv::Buffer value(600);
    for (int i = 0; i < count; ++i) {
        auto certificate = application->createCertificate(0, {});
        certificate->setLabel("certificate " + std::to_string(i));
        certificate->setValue(value);
        application->writeCardObject(channel, *certificate);
    }
    for (auto _ : state) {
        auto list = application->getCertificates(channel);
        if (static_cast<int>(list.size()) != count)
            state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(list);
        card->state().calls.clear();
    }
    state.SetComplexityN(count);
}

void listPrivateKeys(benchmark::State &state)
{
    const auto count = static_cast<int>(state.range(0));
    const auto card = p15test::FakeCard::make();
    card->state().files["5031"] = qv::Buffer::fromHex(ODF);
    card->state().files["4001"] = qv::Buffer(8000);
    p15test::SizedChannel channel;
    const auto application = boost::make_shared<app::pkcs15::P15Application>(card, "bench", "");
    const app::AccessControlRule rule{
        app::AccessControlRule::UPDATE,
        app::SecurityConditionPtr(new app::AuthIdSecurityCondition(qv::Buffer::fromHex("01")))};
    const unsigned short sizes[] = {1024, 1536, 2048};
    for (int i = 0; i < count; ++i) {
        auto key = application->createPrivateKey(0, {rule});
        key->setLabel("key " + std::to_string(i));
        dynamic_cast<app::object::IPrivateRSAKey &>(*key).setModulusLength(sizes[i / 6]);
        application->writeCardObject(channel, *key);
    }
    for (auto _ : state) {
        auto list = application->getPrivateKeys(channel);
        if (static_cast<int>(list.size()) != count)
            state.SkipWithError("wrong count");
        benchmark::DoNotOptimize(list);
        card->state().calls.clear();
    }
    state.SetComplexityN(count);
}

} // namespace

BENCHMARK(listCertificates)->Arg(1)->Arg(10)->Arg(60)->Complexity(benchmark::oN);
BENCHMARK(listPrivateKeys)->Arg(1)->Arg(6)->Arg(18)->Complexity(benchmark::oN);
BENCHMARK_MAIN();
