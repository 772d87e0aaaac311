// wrap plus unwrap of one command (5 and 247 data bytes) per protocol,
// against the same MAC computed directly with kpx's ciphers: SCP01 the
// triple-DES CBC MAC, SCP02 the retail MAC and the ICV encryption, SCP03 the
// AES-CMAC subkey block and CBC pass over chaining value and MAC input.
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>

#include "ChannelTestSupport.h"
#include "EngineTestSupport.h"
#include "ScriptedChannel.h"
#include "card/crypto/spec/GPAuthenticationSpec.h"
#include "card/util/CardCrypto.h"
#include "cryptoapi/Cipher.h"
#include "cryptoapi/DestroyBuffer.h"
#include "cryptoapi/KeySpecs.h"
#include "cryptoapi/ParameterSpecs.h"
#include "qv/AutoPtr.h"

namespace
{

using card::crypto::spec::GPAuthenticationSpec;
using cryptoapi::Cipher;
using cryptoapi::CipherSPI;

std::map<std::string, std::string> vector(const std::string &name)
{
    std::ifstream in(GP_TEST_DATA "/gp_kat.txt");
    std::map<std::string, std::string> fields;
    bool inside = false;
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "name")
            inside = value == name;
        else if (inside && key != "command")
            fields[key] = value;
    }
    if (fields.empty())
        throw std::runtime_error("no vector " + name);
    return fields;
}

// An engine authenticated over the scripted channel with the vector's answers.
struct Session {
    card::tarvo::bnx::sm::testing::GpTestCard card;
    boost::shared_ptr<card::testing::ScriptedChannel> script = boost::make_shared<card::testing::ScriptedChannel>();
    card::testing::TestCardChannel channel{0, script};
    boost::shared_ptr<card::tarvo::bnx::sm::testing::SeamEngine> engine;
    qv::Buffer sessionMac;

    explicit Session(const std::string &name)
        : engine(boost::make_shared<card::tarvo::bnx::sm::testing::SeamEngine>(card))
    {
        auto v = vector(name);
        engine->init(GPAuthenticationSpec(0, GPAuthenticationSpec::C_MAC, qv::Buffer::fromHex(v["enc"]),
                                          qv::Buffer::fromHex(v["mac"]), qv::Buffer::fromHex(v["dek"])));
        engine->challenges.push_back(qv::Buffer::fromHex(v["host"]));
        script->answerAny(qv::Buffer::fromHex(v["iuresponse"] + "9000")).answerAny(qv::Buffer::fromHex("9000"));
        channel.startSM(engine);
        sessionMac = qv::Buffer::fromHex(v["smac"]);
    }
};

const char *names[] = {"scp01-static", "scp02-static", "scp03-static"};

card::Apdu commandOf(std::size_t size)
{
    return card::Apdu(0x80, 0xE8, 0x00, 0x00, qv::Buffer(size));
}

void WrapUnwrap(benchmark::State &state)
{
    Session session(names[state.range(0) - 1]);
    const card::Apdu command = commandOf(static_cast<std::size_t>(state.range(1)));
    const card::Response answer(qv::Buffer::fromHex("9000"));
    for (auto _ : state) {
        const card::Apdu wrapped = session.engine->wrap(session.channel, command);
        const card::Response plain = session.engine->unwrap(session.channel, answer);
        benchmark::DoNotOptimize(wrapped.getBytes().data());
        benchmark::DoNotOptimize(plain.size());
    }
}

qv::Buffer run(const char *algorithm, CipherSPI::OpMode op, const qv::Buffer &key, const char *label,
               const qv::Buffer *iv, const qv::Buffer &data)
{
    const cryptoapi::SecretKeySpec spec(key.data(), static_cast<unsigned int>(key.size()), label);
    qv::AutoPtr<Cipher> cipher(Cipher::getInstance(algorithm));
    if (iv) {
        const cryptoapi::IVParameterSpec ivSpec(iv->data(), static_cast<unsigned int>(iv->size()));
        cipher->init(op, &spec, nullptr, &ivSpec);
    } else {
        cipher->init(op, &spec);
    }
    cipher->setPadding("NOPADDING");
    unsigned int length = 0;
    unsigned char *out = cipher->doFinal(length, data.data(), static_cast<unsigned int>(data.size()));
    qv::Buffer result(out, length);
    cryptoapi::DestroyBuffer(out);
    return result;
}

qv::Buffer shifted(const qv::Buffer &block)
{
    qv::Buffer out(16);
    for (std::size_t i = 0; i < 16; ++i)
        out[i] = static_cast<unsigned char>((block[i] << 1) | (i + 1 < 16 ? block[i + 1] >> 7 : 0));
    if (block[0] & 0x80)
        out[15] ^= 0x87;
    return out;
}

// The MAC input of the wrapped command (header with Lc + 8, then the data),
// padded as each protocol pads it.
qv::Buffer macInput(std::size_t size)
{
    qv::Buffer m = qv::Buffer::fromHex("84E80000");
    m.append(static_cast<unsigned char>(size + 8));
    m.append(qv::Buffer(size));
    return m;
}

void BareCrypto(benchmark::State &state)
{
    const int protocol = static_cast<int>(state.range(0)) - 1;
    Session session(names[protocol]);
    const qv::Buffer key = session.sessionMac;
    const qv::Buffer m = macInput(static_cast<std::size_t>(state.range(1)));
    qv::Buffer chain(protocol == 2 ? 16 : 8);
    const qv::Buffer zero(protocol == 2 ? 16 : 8);
    for (auto _ : state) {
        if (protocol == 2) {
            const qv::Buffer k1 = shifted(run("AES/CBC", CipherSPI::ENCRYPT_MODE, key, "AES", &zero, qv::Buffer(16)));
            const qv::Buffer k2 = shifted(k1);
            qv::Buffer input(chain);
            input.append(m);
            const std::size_t full =
                input.size() / 16 * 16 == input.size() ? input.size() : input.size() / 16 * 16 + 16;
            const bool complete = full == input.size();
            if (!complete) {
                input.append(static_cast<unsigned char>(0x80));
                input.resize(full, 0x00);
            }
            const qv::Buffer &sub = complete ? k1 : k2;
            for (std::size_t i = 0; i < 16; ++i)
                input[full - 16 + i] ^= sub[i];
            const qv::Buffer out = run("AES/CBC", CipherSPI::ENCRYPT_MODE, key, "AES", &zero, input);
            chain = out.get(out.size() - 16, 16);
        } else {
            qv::Buffer padded(m);
            padded.append(static_cast<unsigned char>(0x80));
            padded.resize((padded.size() + 7) / 8 * 8, 0x00);
            if (protocol == 0) {
                const qv::Buffer out = run("DES2/CBC", CipherSPI::ENCRYPT_MODE, key, "DES3", &chain, padded);
                chain = out.get(out.size() - 8, 8);
            } else {
                const qv::Buffer k1 = key.get(0, 8), k2 = key.get(8, 8);
                const qv::Buffer out = run("DES/CBC", CipherSPI::ENCRYPT_MODE, k1, "DES", &chain, padded);
                const qv::Buffer d =
                    run("DES/ECB", CipherSPI::DECRYPT_MODE, k2, "DES", nullptr, out.get(out.size() - 8, 8));
                const qv::Buffer mac = run("DES/ECB", CipherSPI::ENCRYPT_MODE, k1, "DES", nullptr, d);
                chain = run("DES/CBC", CipherSPI::ENCRYPT_MODE, k1, "DES", &zero, mac);
            }
        }
        benchmark::DoNotOptimize(chain.data());
    }
}

void Arguments(benchmark::internal::Benchmark *b)
{
    for (int protocol = 1; protocol <= 3; ++protocol)
        for (int size : {5, 247})
            b->Args({protocol, size});
    b->ArgNames({"scp", "bytes"});
}

} // namespace

BENCHMARK(WrapUnwrap)->Apply(Arguments)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BareCrypto)->Apply(Arguments)->Repetitions(5)->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
