// createMac plus checkMac of the Halcyte engine over 16 and 256 bytes,
// against two retail MACs computed directly over the same input with the
// 8-byte ICV in front; and the host cryptography of one mutual
// authentication (the task's execute over a scripted channel); wrap plus
// unwrap of one command per ISO case against two retail MACs over the same
// MAC inputs, each keyed anew as retailMac does and keyed once as the
// engine does.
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

qv::Buffer padded(const qv::Buffer &data)
{
    qv::Buffer out(data);
    out.append(static_cast<unsigned char>(0x80));
    while (out.size() % 8 != 0)
        out.append(static_cast<unsigned char>(0x00));
    return out;
}

// One exchange of ISO case state.range(0) with state.range(1) data bytes
// (command data in cases 3 and 4, response data in cases 2 and 4), and
// the MAC inputs of its command and response with the ICV in front.
struct Exchange {
    card::Apdu command{qv::Buffer::fromHex("00A40400")};
    card::Response response{qv::Buffer::fromHex("9000")};
    qv::Buffer commandInput, responseInput;

    Exchange(Session &s, int isoCase, std::size_t n)
    {
        const std::string data = qv::Buffer(n).toHex();
        qv::Buffer lcByte(1);
        lcByte[0] = static_cast<unsigned char>(n);
        const std::string lc = lcByte.toHex();
        const std::string text[] = {"00A40400", "00B0000000", "00D60000" + lc + data, "00A40400" + lc + data + "00"};
        command = card::Apdu(qv::Buffer::fromHex(text[isoCase - 1]));
        const qv::Buffer wrapped = s.engine.wrap(channel, command).getBytes();
        commandInput = s.icv;
        commandInput.append(padded(wrapped.get(0, 4)));
        if (wrapped.size() > 16)
            commandInput.append(padded(wrapped.get(5, wrapped.size() - 16)));
        qv::Buffer object;
        if (isoCase == 2 || isoCase == 4) {
            object = qv::Buffer::fromHex(n < 128 ? "81" + lc : "8181" + lc);
            object.append(qv::Buffer(n));
        } else {
            object = qv::Buffer::fromHex("99029000");
        }
        responseInput = s.icv;
        responseInput.append(padded(object));
        qv::Buffer bytes(object);
        bytes.append(qv::Buffer::fromHex("8E08"));
        bytes.append(
            card::util::retailMac(s.engine.macCreationKey(), qv::Buffer(), responseInput, card::util::NO_PADDING));
        bytes.append(qv::Buffer::fromHex("9000"));
        response = card::Response(bytes);
    }
    card::testing::ScriptedChannel channel;
};

void EngineWrapAndUnwrap(benchmark::State &state)
{
    Session s;
    Exchange e(s, static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    for (auto _ : state) {
        const card::Apdu wrapped = s.engine.wrap(e.channel, e.command);
        const card::Response plain = s.engine.unwrap(e.channel, e.response);
        benchmark::DoNotOptimize(wrapped.getBytes().data());
        benchmark::DoNotOptimize(plain.size());
    }
}

void DirectExchangeMacs(benchmark::State &state)
{
    Session s;
    Exchange e(s, static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    const cryptoapi::SecretKeySpec key = s.engine.macCreationKey();
    for (auto _ : state) {
        const qv::Buffer first = card::util::retailMac(key, qv::Buffer(), e.commandInput, card::util::NO_PADDING);
        const qv::Buffer second = card::util::retailMac(key, qv::Buffer(), e.responseInput, card::util::NO_PADDING);
        benchmark::DoNotOptimize(first.data());
        benchmark::DoNotOptimize(second.data());
    }
}

// The same two MACs with the key schedules set up once, as the engine keeps
// them for a session: what wrap and unwrap add beyond their cryptography.
void KeyedExchangeMacs(benchmark::State &state)
{
    Session s;
    Exchange e(s, static_cast<int>(state.range(0)), static_cast<std::size_t>(state.range(1)));
    const card::util::KeyedRetailMac key(s.engine.macCreationKey());
    for (auto _ : state) {
        const qv::Buffer first = key.compute(e.commandInput);
        const qv::Buffer second = key.compute(e.responseInput);
        benchmark::DoNotOptimize(first.data());
        benchmark::DoNotOptimize(second.data());
    }
}

} // namespace

BENCHMARK(EngineCreateAndCheckMac)->Arg(16)->Arg(256);
BENCHMARK(DirectRetailMacs)->Arg(16)->Arg(256);
BENCHMARK(MutualAuthenticationExecute);
BENCHMARK(EngineWrapAndUnwrap)->ArgsProduct({{1, 2, 3, 4}, {5, 227}});
BENCHMARK(DirectExchangeMacs)->ArgsProduct({{1, 2, 3, 4}, {5, 227}});
BENCHMARK(KeyedExchangeMacs)->ArgsProduct({{1, 2, 3, 4}, {5, 227}});
BENCHMARK_MAIN();
