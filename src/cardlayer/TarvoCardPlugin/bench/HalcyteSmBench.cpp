// createMac plus checkMac of the Halcyte engine over 16 and 256 bytes,
// against two retail MACs computed directly over the same input with the
// 8-byte ICV in front; and the host cryptography of one mutual
// authentication (the task's execute over a scripted channel).
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "ScriptedChannel.h"
#include "card/crypto/spec/SymMutualAuthenticationSpec.h"
#include "card/util/CardCrypto.h"
#include "halcyte/HalcyteSmTestSupport.h"
#include "halcyte/HalcyteTestSupport.h"

namespace
{

using namespace card::tarvo::halcyte::sm;

const halcyte_test::SmVector &pairVector()
{
    static const std::vector<halcyte_test::SmVector> all =
        halcyte_test::loadSmVectors(std::string(HALCYTE_SM_DATA) + "/halcyte_sm_kat.txt");
    return all.front();
}

card::service::KeyRef keyRef()
{
    card::service::KeyRef ref;
    ref.keyNumber = 1;
    ref.global = 1;
    return ref;
}

// An engine established with the vector's answers; its MAC ICV is a fixed
// 8-byte value, so that checkMac accepts what createMac made.
struct Session {
    std::unique_ptr<card::tarvo::halcyte::AbstractHalcyte3xCard> card = halcyte_test::quietCard("Halcyte32");
    halcyte_test::SeamEngine engine{card.get()};
    qv::Buffer icv = qv::Buffer::fromHex("1516171805060709");

    Session()
    {
        const auto &v = pairVector();
        engine.randoms->push_back(qv::Buffer::fromHex(v["kifd"]));
        engine.randoms->push_back(qv::Buffer::fromHex(v["rndifd"]));
        const qv::Buffer terminal = qv::Buffer::fromHex(v["terminalid"]);
        engine.init(card::crypto::spec::SymMutualAuthenticationSpec(
            qv::Buffer::fromHex(v["enckey"]), qv::Buffer::fromHex(v["mackey"]), keyRef(),
            std::string(terminal.begin(), terminal.end()), v["cardid"]));
        card::testing::ScriptedChannel channel;
        channel.answerAny(qv::Buffer::fromHex(v["rndicc"] + "9000"));
        channel.answerAny(qv::Buffer::fromHex(v["eicc"] + v["micc"] + "9000"));
        engine.doInitialization(channel);
        IcvSpec fixed(ICV_VALUE);
        fixed.icv = icv;
        engine.setProtection(SmSpec(SmOptionsEnc(), SmOptionsMac(fixed)));
    }
};

void EngineCreateAndCheckMac(benchmark::State &state)
{
    Session s;
    const qv::Buffer data(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        const qv::Buffer mac = s.engine.createMac(data);
        s.engine.checkMac(data, mac);
        benchmark::DoNotOptimize(mac.data());
    }
}

void DirectRetailMacs(benchmark::State &state)
{
    Session s;
    const qv::Buffer data(static_cast<std::size_t>(state.range(0)));
    const cryptoapi::SecretKeySpec key = s.engine.macCreationKey();
    for (auto _ : state) {
        qv::Buffer input(s.icv);
        input.append(data);
        const qv::Buffer first = card::util::retailMac(key, qv::Buffer(), input, card::util::NO_PADDING);
        qv::Buffer again(s.icv);
        again.append(data);
        const qv::Buffer second = card::util::retailMac(key, qv::Buffer(), again, card::util::NO_PADDING);
        benchmark::DoNotOptimize(first.data());
        benchmark::DoNotOptimize(second.data());
    }
}

void MutualAuthenticationExecute(benchmark::State &state)
{
    const auto &v = pairVector();
    const auto card = halcyte_test::quietCard("Halcyte32");
    const cryptoapi::SecretKeySpec enc(qv::Buffer::fromHex(v["enckey"]).data(), 16, "DES3");
    const cryptoapi::SecretKeySpec mac(qv::Buffer::fromHex(v["mackey"]).data(), 16, "DES3");
    const SymMutualAuthESignKData data(qv::Buffer::fromHex(v["cardid"]), keyRef(), qv::Buffer::fromHex(v["terminalid"]),
                                       enc, mac);
    const qv::Buffer challenge = qv::Buffer::fromHex(v["rndicc"] + "9000");
    const qv::Buffer answer = qv::Buffer::fromHex(v["eicc"] + v["micc"] + "9000");
    for (auto _ : state) {
        auto queue = std::make_shared<std::deque<qv::Buffer>>();
        queue->push_back(qv::Buffer::fromHex(v["kifd"]));
        queue->push_back(qv::Buffer::fromHex(v["rndifd"]));
        card::testing::ScriptedChannel channel;
        channel.answerAny(challenge).answerAny(answer);
        const KeyNegotiationResult result = halcyte_test::SeamTask(queue).execute(card.get(), channel, data);
        if (result.isEmpty())
            state.SkipWithError("negotiation failed");
    }
}

} // namespace

BENCHMARK(EngineCreateAndCheckMac)->Arg(16)->Arg(256);
BENCHMARK(DirectRetailMacs)->Arg(16)->Arg(256);
BENCHMARK(MutualAuthenticationExecute);
BENCHMARK_MAIN();
