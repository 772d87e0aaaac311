// The mechanisms against the same steps done directly: digests of 1 MiB in
// 64 KiB parts through HashMechanism and through kpx's MessageDigest;
// SHA-256 RSA verification of 1 KiB through VerifyMechanism and through
// kpx's key factory and signature engine; directAction against Crypto++'s
// modular exponentiation of the same numbers. Keys and signatures are the
// OpenSSL-made test fixtures.
#include <benchmark/benchmark.h>

#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <cryptopp/integer.h>

#include "HashMechanism.h"
#include "P11Object.h"
#include "P11Token.h"
#include "TestTokens.h"
#include "VerifyMechanism.h"
#include "cryptoapi/KeyFactory.h"
#include "cryptoapi/KeySpecs.h"
#include "cryptoapi/Keys.h"
#include "cryptoapi/MessageDigest.h"
#include "cryptoapi/Signature.h"

using namespace pkcs11::mechanism;

namespace
{

using Octets = std::vector<unsigned char>;

Octets fromHex(const std::string &hex)
{
    Octets bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

struct Key {
    Octets modulus, exponent, kibSignature, rawSignature;
};

// The fixture key of the given size, its signature of 1 KiB 'q' and one
// raw signature.
const Key &fixtureKey(int bits)
{
    static std::map<int, Key> keys;
    if (keys.empty()) {
        std::ifstream in(std::string(TARVOPKCS11_MECHANISM_DATA) + "/vectors.txt");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string kind, name, a, b, c, d;
            f >> kind >> name >> a >> b >> c >> d;
            const int size = name == "rsa1024" ? 1024 : name == "rsa2048" ? 2048 : 0;
            if (!size)
                continue;
            if (kind == "key") {
                keys[size].modulus = fromHex(a);
                keys[size].exponent = fromHex(b);
            } else if (kind == "sig" && a == "CKM_SHA256_RSA_PKCS" && b == "kib") {
                keys[size].kibSignature = fromHex(c);
            } else if (kind == "raw" && keys[size].rawSignature.empty()) {
                keys[size].rawSignature = fromHex(b);
            }
        }
    }
    const Key &key = keys.at(bits);
    if (key.kibSignature.empty() || key.rawSignature.empty())
        throw std::runtime_error("fixtures missing");
    return key;
}

const std::size_t kMessageSize = 1 << 20;
const std::size_t kPartSize = 64 << 10;

Octets &message()
{
    static Octets bytes = [] {
        Octets m(kMessageSize);
        for (std::size_t i = 0; i < m.size(); ++i)
            m[i] = static_cast<unsigned char>(i * 131 + 7);
        return m;
    }();
    return bytes;
}

void digestViaMechanism(benchmark::State &state, CK_MECHANISM_TYPE type)
{
    HashMechanism m;
    m.setType(type);
    m.setAlgorithm(HashMechanism::getMechanismMap().at(type));
    Octets &data = message();
    unsigned char out[64];
    for (auto _ : state) {
        CK_MECHANISM mechanism = {type, nullptr, 0};
        m.hashInit(&mechanism);
        for (std::size_t offset = 0; offset < data.size(); offset += kPartSize)
            m.hashUpdate(data.data() + offset, kPartSize);
        CK_ULONG length = sizeof(out);
        m.hashFinal(out, &length);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void digestViaKpx(benchmark::State &state, CK_MECHANISM_TYPE type)
{
    const std::string oid = HashMechanism::getMechanismMap().at(type);
    Octets &data = message();
    unsigned char out[64];
    for (auto _ : state) {
        std::unique_ptr<cryptoapi::MessageDigest> md(cryptoapi::MessageDigest::getInstance(oid));
        for (std::size_t offset = 0; offset < data.size(); offset += kPartSize)
            md->update(data.data() + offset, kPartSize);
        benchmark::DoNotOptimize(md->digest(out, sizeof out));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

std::shared_ptr<pkcs11::P11Object> keyObject(const Key &key)
{
    CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    Octets modulus = key.modulus, exponent = key.exponent;
    CK_ATTRIBUTE entries[] = {
        {CKA_CLASS, &keyClass, sizeof(keyClass)},
        {CKA_KEY_TYPE, &keyType, sizeof(keyType)},
        {CKA_MODULUS, modulus.data(), modulus.size()},
        {CKA_PUBLIC_EXPONENT, exponent.data(), exponent.size()},
    };
    auto object = std::make_shared<pkcs11::P11Object>();
    object->setAttributes(entries, 4, false);
    return object;
}

const std::string kKib(1024, 'q');

void verifyViaMechanism(benchmark::State &state)
{
    const Key &key = fixtureKey(static_cast<int>(state.range(0)));
    const auto object = keyObject(key);
    const auto token = p11test::makeToken();
    VerifyMechanism m;
    m.setType(CKM_SHA256_RSA_PKCS);
    m.setAlgorithm(oid::SHA256_RSA);
    std::string data = kKib;
    Octets signature = key.kibSignature;
    for (auto _ : state) {
        CK_MECHANISM mechanism = {CKM_SHA256_RSA_PKCS, nullptr, 0};
        m.verifyInit(&mechanism, object, token);
        m.verifyUpdate(reinterpret_cast<unsigned char *>(data.data()), data.size());
        m.verifyFinal(signature.data(), signature.size());
    }
}

void verifyViaKpx(benchmark::State &state)
{
    const Key &key = fixtureKey(static_cast<int>(state.range(0)));
    const qv::Buffer modulus(key.modulus.data(), key.modulus.size());
    const qv::Buffer exponent(key.exponent.data(), key.exponent.size());
    const std::string data = kKib;
    for (auto _ : state) {
        std::unique_ptr<cryptoapi::Signature> engine(cryptoapi::Signature::getInstance(oid::SHA256_RSA));
        std::unique_ptr<cryptoapi::KeyFactory> factory(cryptoapi::KeyFactory::getInstance(oid::RSA_KEY_FACTORY));
        const cryptoapi::RSAPublicKeySpec spec(modulus, exponent);
        std::unique_ptr<cryptoapi::PublicKey> publicKey(factory->generatePublic(&spec));
        engine->initVerify(publicKey.get());
        engine->update(reinterpret_cast<const unsigned char *>(data.data()), static_cast<unsigned int>(data.size()));
        if (!engine->verify(key.kibSignature.data(), static_cast<unsigned int>(key.kibSignature.size())))
            state.SkipWithError("signature refused");
    }
}

class RawVerifyMechanism : public VerifyMechanism
{
public:
    RawVerifyMechanism() : VerifyMechanism(Mode::Raw) {}
    std::shared_ptr<P11Mechanism> freshCopy() const override { return std::make_shared<RawVerifyMechanism>(); }
};

void directActionOfMechanism(benchmark::State &state)
{
    const Key &key = fixtureKey(static_cast<int>(state.range(0)));
    RawVerifyMechanism m;
    m.setType(CKM_RSA_PKCS);
    m.setAlgorithm(oid::RSA_PKCS);
    CK_MECHANISM mechanism = {CKM_RSA_PKCS, nullptr, 0};
    m.verifyInit(&mechanism, keyObject(key), p11test::makeToken());
    Octets signature = key.rawSignature;
    for (auto _ : state)
        benchmark::DoNotOptimize(m.directAction(signature.data(), signature.size()));
}

void modularExponentiationOfCryptoPP(benchmark::State &state)
{
    const Key &key = fixtureKey(static_cast<int>(state.range(0)));
    const CryptoPP::Integer signature(key.rawSignature.data(), key.rawSignature.size());
    const CryptoPP::Integer exponent(key.exponent.data(), key.exponent.size());
    const CryptoPP::Integer modulus(key.modulus.data(), key.modulus.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(a_exp_b_mod_c(signature, exponent, modulus));
}

} // namespace

BENCHMARK_CAPTURE(digestViaMechanism, SHA256, CKM_SHA256);
BENCHMARK_CAPTURE(digestViaKpx, SHA256, CKM_SHA256);
BENCHMARK_CAPTURE(digestViaMechanism, SHA1, CKM_SHA_1);
BENCHMARK_CAPTURE(digestViaKpx, SHA1, CKM_SHA_1);
BENCHMARK(verifyViaMechanism)->Arg(2048)->Arg(1024);
BENCHMARK(verifyViaKpx)->Arg(2048)->Arg(1024);
BENCHMARK(directActionOfMechanism)->Arg(2048)->Arg(1024);
BENCHMARK(modularExponentiationOfCryptoPP)->Arg(2048)->Arg(1024);

BENCHMARK_MAIN();
