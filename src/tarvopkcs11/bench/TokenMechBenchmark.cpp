// The token's part of an operation against the same steps done directly on
// kpx: SHA-256 of 1 MiB in 64 KiB parts through a record (entry look-up,
// fresh copy, hashInit, updates, hashFinal, finish) and through
// MessageDigest; RSA encryption with the 2048-bit fixture key through
// RSAEncryptMechanism and through the key factory and Cipher. Also the start
// cost of one operation, the list queries and secret-key generation per
// type against KeyGenerator.
#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "MechanismTables.h"
#include "P11Object.h"
#include "P11Token.h"
#include "P11TokenMechBase.h"
#include "RSAEncryptMechanism.h"
#include "SecKeyGenMechanism.h"
#include "TestTokens.h"
#include "cryptoapi/Cipher.h"
#include "cryptoapi/KeyFactory.h"
#include "cryptoapi/KeyGenerator.h"
#include "cryptoapi/KeySpecs.h"
#include "cryptoapi/Keys.h"
#include "cryptoapi/MessageDigest.h"

using namespace pkcs11;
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
    Octets modulus, exponent;
};

const Key &rsa2048()
{
    static const Key key = [] {
        std::ifstream in(std::string(TARVOPKCS11_MECHANISM_DATA) + "/vectors.txt");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string kind, name, modulus, exponent;
            f >> kind >> name >> modulus >> exponent;
            if (kind == "key" && name == "rsa2048")
                return Key{fromHex(modulus), fromHex(exponent)};
        }
        throw std::runtime_error("fixture key missing");
    }();
    return key;
}

std::vector<unsigned char> ulongBytes(CK_ULONG value)
{
    std::vector<unsigned char> bytes(sizeof(CK_ULONG));
    std::memcpy(bytes.data(), &value, sizeof(CK_ULONG));
    return bytes;
}

std::shared_ptr<P11Object> publicKeyObject()
{
    const Key &key = rsa2048();
    const auto objectClass = ulongBytes(CKO_PUBLIC_KEY);
    const auto keyType = ulongBytes(CKK_RSA);
    CK_ATTRIBUTE entries[] = {
        {CKA_CLASS, const_cast<unsigned char *>(objectClass.data()), objectClass.size()},
        {CKA_KEY_TYPE, const_cast<unsigned char *>(keyType.data()), keyType.size()},
        {CKA_MODULUS, const_cast<unsigned char *>(key.modulus.data()), key.modulus.size()},
        {CKA_PUBLIC_EXPONENT, const_cast<unsigned char *>(key.exponent.data()), key.exponent.size()},
    };
    auto object = std::make_shared<P11Object>(P11Object::WithoutHandle());
    object->setAttributes(entries, 4, false);
    return object;
}

const std::shared_ptr<P11Token> &hostToken()
{
    static const std::shared_ptr<P11Token> token = p11test::makeToken();
    return token;
}

constexpr std::size_t kMessageSize = 1 << 20;
constexpr std::size_t kPartSize = 64 << 10;

void DigestThroughRecord(benchmark::State &state)
{
    P11TokenMechBase &token = *hostToken();
    P11Operations record;
    Octets message(kMessageSize, 'a');
    unsigned char digest[32];
    for (auto _ : state) {
        CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
        const auto &operation = token.initHashMechanism(record, &mechanism);
        for (std::size_t offset = 0; offset < message.size(); offset += kPartSize)
            operation->hashUpdate(message.data() + offset, kPartSize);
        CK_ULONG length = sizeof(digest);
        record.hashMechanism->hashFinal(digest, &length);
        P11TokenMechBase::finishHashOperation(record);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageSize));
}
BENCHMARK(DigestThroughRecord);

void DigestDirect(benchmark::State &state)
{
    Octets message(kMessageSize, 'a');
    unsigned char digest[32];
    for (auto _ : state) {
        std::unique_ptr<cryptoapi::MessageDigest> engine(cryptoapi::MessageDigest::getInstance(oid::SHA256));
        for (std::size_t offset = 0; offset < message.size(); offset += kPartSize)
            engine->update(message.data() + offset, kPartSize);
        engine->digest(digest, sizeof(digest));
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kMessageSize));
}
BENCHMARK(DigestDirect);

// Look-up, fresh copy, hashInit and finish of one digest.
void DigestStartCost(benchmark::State &state)
{
    P11TokenMechBase &token = *hostToken();
    P11Operations record;
    for (auto _ : state) {
        CK_MECHANISM mechanism{CKM_SHA256, nullptr, 0};
        benchmark::DoNotOptimize(token.initHashMechanism(record, &mechanism).get());
        P11TokenMechBase::finishHashOperation(record);
    }
}
BENCHMARK(DigestStartCost);

void RsaEncryptThroughMechanism(benchmark::State &state)
{
    const auto key = publicKeyObject();
    RSAEncryptMechanism mechanism;
    mechanism.setType(CKM_RSA_PKCS);
    mechanism.setAlgorithm(oid::RSA_PKCS);
    Octets data(100, 0x42), out(256);
    for (auto _ : state) {
        CK_MECHANISM record{CKM_RSA_PKCS, nullptr, 0};
        mechanism.encryptInit(&record, key, hostToken());
        CK_ULONG length = out.size();
        mechanism.encryptUpdate(data.data(), data.size(), out.data(), &length);
        CK_ULONG last = 0;
        mechanism.encryptFinal(nullptr, &last);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(RsaEncryptThroughMechanism);

void RsaEncryptDirect(benchmark::State &state)
{
    const Key &key = rsa2048();
    Octets data(100, 0x42);
    for (auto _ : state) {
        std::unique_ptr<cryptoapi::KeyFactory> factory(cryptoapi::KeyFactory::getInstance(oid::RSA_KEY_FACTORY));
        const cryptoapi::RSAPublicKeySpec spec(qv::Buffer(key.modulus.data(), key.modulus.size()),
                                               qv::Buffer(key.exponent.data(), key.exponent.size()));
        std::unique_ptr<cryptoapi::PublicKey> publicKey(factory->generatePublic(&spec));
        std::unique_ptr<cryptoapi::Cipher> cipher(cryptoapi::Cipher::getInstance(oid::RSA_PKCS));
        cipher->init(cryptoapi::CipherSPI::ENCRYPT_MODE, publicKey.get());
        unsigned char out[256];
        benchmark::DoNotOptimize(
            cipher->doFinal(out, sizeof(out), data.data(), static_cast<unsigned int>(data.size())));
    }
}
BENCHMARK(RsaEncryptDirect);

void GetMechanismList(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(hostToken()->getMechanismList());
}
BENCHMARK(GetMechanismList);

void GetMechanismInfo(benchmark::State &state)
{
    CK_MECHANISM_INFO info{};
    for (auto _ : state) {
        hostToken()->getMechanismInfo(CKM_AES_KEY_GEN, &info);
        benchmark::DoNotOptimize(info);
    }
}
BENCHMARK(GetMechanismInfo);

void FindMechanism(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(hostToken()->findMechanism(CKM_AES_KEY_GEN, CKF_GENERATE));
}
BENCHMARK(FindMechanism);

const CK_MECHANISM_TYPE keyGenTypes[] = {CKM_DES_KEY_GEN, CKM_DES3_KEY_GEN, CKM_RC2_KEY_GEN,
                                         CKM_RC4_KEY_GEN, CKM_RC5_KEY_GEN,  CKM_AES_KEY_GEN};

void SecKeyGen(benchmark::State &state)
{
    const CK_MECHANISM_TYPE type = keyGenTypes[state.range(0)];
    SecKeyGenMechanism mechanism;
    mechanism.setType(type);
    mechanism.setAlgorithm(SecKeyGenMechanism::getMechanismMap().at(type));
    unsigned char label[] = {'k'};
    CK_ATTRIBUTE keyTemplate[] = {{CKA_LABEL, label, sizeof(label)}};
    state.SetLabel(mechanism.getAlgorithm());
    for (auto _ : state) {
        CK_MECHANISM record{type, nullptr, 0};
        mechanism.secKeyGenInit(&record, hostToken());
        benchmark::DoNotOptimize(mechanism.secKeyGen(keyTemplate, 1));
    }
}
BENCHMARK(SecKeyGen)->DenseRange(0, 5);

void KeyGeneratorDirect(benchmark::State &state)
{
    const std::string algorithm = SecKeyGenMechanism::getMechanismMap().at(keyGenTypes[state.range(0)]);
    state.SetLabel(algorithm);
    for (auto _ : state) {
        std::unique_ptr<cryptoapi::KeyGenerator> generator(cryptoapi::KeyGenerator::getInstance(algorithm));
        std::unique_ptr<cryptoapi::SecretKey> key(generator->generateKey());
        benchmark::DoNotOptimize(key->getEncoded());
    }
}
BENCHMARK(KeyGeneratorDirect)->DenseRange(0, 5);

} // namespace

BENCHMARK_MAIN();
