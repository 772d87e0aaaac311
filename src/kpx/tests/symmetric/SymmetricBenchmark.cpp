// Throughput of the kpx symmetric path against Crypto++ used directly and
// OpenSSL EVP, over 1 MiB messages: AES-128-CBC, 3DES-CBC, HMAC-SHA256, and
// "MAC-DES3" against Crypto++'s CBC-MAC over DES_EDE3 (the DMAC adds one
// block encryption and the subkey derivation at init).
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <cryptopp/aes.h>
#include <cryptopp/cbcmac.h>
#include <cryptopp/des.h>
#include <cryptopp/hmac.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include "cryptoapi/Cipher.h"
#include "cryptoapi/KeySpecs.h"
#include "cryptoapi/Mac.h"
#include "cryptoapi/ParameterSpecs.h"

namespace
{

constexpr unsigned int messageSize = 1 << 20;
const std::vector<unsigned char> key(24, 0x5a);
const std::vector<unsigned char> iv(16, 0xa5);

std::vector<unsigned char> &input()
{
    static std::vector<unsigned char> data(messageSize, 0x3c);
    return data;
}

void kpxCipher(benchmark::State &state, const char *name, unsigned int keyLength, unsigned int ivLength)
{
    std::unique_ptr<cryptoapi::Cipher> cipher(cryptoapi::Cipher::getInstance(name));
    cryptoapi::SecretKeySpec k(key.data(), keyLength, "K");
    cryptoapi::IVParameterSpec v(iv.data(), ivLength);
    cipher->init(cryptoapi::CipherSPI::ENCRYPT_MODE, &k, nullptr, &v);
    cipher->setPadding("NOPADDING");
    std::vector<unsigned char> out(messageSize);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cipher->doFinal(out.data(), messageSize, input().data(), messageSize));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * messageSize);
}

template <class Mode> void cryptoppCipher(benchmark::State &state, unsigned int keyLength, unsigned int ivLength)
{
    Mode mode;
    mode.SetKeyWithIV(key.data(), keyLength, iv.data(), ivLength);
    std::vector<unsigned char> out(messageSize);
    for (auto _ : state) {
        mode.ProcessData(out.data(), input().data(), messageSize);
        mode.Resynchronize(iv.data(), ivLength);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * messageSize);
}

void opensslCipher(benchmark::State &state, const EVP_CIPHER *type)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, type, nullptr, key.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    std::vector<unsigned char> out(messageSize + 32);
    for (auto _ : state) {
        int length = 0, tail = 0;
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, iv.data());
        EVP_EncryptUpdate(ctx, out.data(), &length, input().data(), int(messageSize));
        EVP_EncryptFinal_ex(ctx, out.data() + length, &tail);
        benchmark::ClobberMemory();
    }
    EVP_CIPHER_CTX_free(ctx);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * messageSize);
}

void KpxAes128Cbc(benchmark::State &state)
{
    kpxCipher(state, "AES/CBC", 16, 16);
}
void CryptoppAes128Cbc(benchmark::State &state)
{
    cryptoppCipher<CryptoPP::CBC_Mode<CryptoPP::AES>::Encryption>(state, 16, 16);
}
void OpensslAes128Cbc(benchmark::State &state)
{
    opensslCipher(state, EVP_aes_128_cbc());
}

void KpxDes3Cbc(benchmark::State &state)
{
    kpxCipher(state, "DES3/CBC", 24, 8);
}
void CryptoppDes3Cbc(benchmark::State &state)
{
    cryptoppCipher<CryptoPP::CBC_Mode<CryptoPP::DES_EDE3>::Encryption>(state, 24, 8);
}
void OpensslDes3Cbc(benchmark::State &state)
{
    opensslCipher(state, EVP_des_ede3_cbc());
}

void KpxHmacSha256(benchmark::State &state)
{
    std::unique_ptr<cryptoapi::Mac> mac(cryptoapi::Mac::getInstance("HMAC-SHA256"));
    cryptoapi::SecretKeySpec k(key.data(), 16, "K");
    mac->init(&k);
    unsigned char tag[32];
    for (auto _ : state) {
        benchmark::DoNotOptimize(mac->doFinal(tag, sizeof tag, input().data(), messageSize));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * messageSize);
}

void CryptoppHmacSha256(benchmark::State &state)
{
    CryptoPP::HMAC<CryptoPP::SHA256> mac(key.data(), 16);
    unsigned char tag[32];
    for (auto _ : state) {
        mac.Update(input().data(), messageSize);
        mac.Final(tag);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * messageSize);
}

void OpensslHmacSha256(benchmark::State &state)
{
    EVP_MAC *type = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX *ctx = EVP_MAC_CTX_new(type);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_END};
    unsigned char tag[32];
    for (auto _ : state) {
        std::size_t length = 0;
        EVP_MAC_init(ctx, key.data(), 16, params);
        EVP_MAC_update(ctx, input().data(), messageSize);
        EVP_MAC_final(ctx, tag, &length, sizeof tag);
        benchmark::ClobberMemory();
    }
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(type);
    state.SetBytesProcessed(std::int64_t(state.iterations()) * messageSize);
}

void KpxMacDes3(benchmark::State &state)
{
    std::unique_ptr<cryptoapi::Mac> mac(cryptoapi::Mac::getInstance("MAC-DES3"));
    cryptoapi::SecretKeySpec k(key.data(), 24, "K");
    mac->init(&k);
    unsigned char tag[8];
    for (auto _ : state) {
        benchmark::DoNotOptimize(mac->doFinal(tag, sizeof tag, input().data(), messageSize));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * messageSize);
}

void CryptoppCbcMacDes3(benchmark::State &state)
{
    CryptoPP::CBC_MAC<CryptoPP::DES_EDE3> mac(key.data(), 24);
    unsigned char tag[8];
    for (auto _ : state) {
        mac.Update(input().data(), messageSize);
        mac.Final(tag);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(std::int64_t(state.iterations()) * messageSize);
}

} // namespace

BENCHMARK(KpxAes128Cbc);
BENCHMARK(CryptoppAes128Cbc);
BENCHMARK(OpensslAes128Cbc);
BENCHMARK(KpxDes3Cbc);
BENCHMARK(CryptoppDes3Cbc);
BENCHMARK(OpensslDes3Cbc);
BENCHMARK(KpxHmacSha256);
BENCHMARK(CryptoppHmacSha256);
BENCHMARK(OpensslHmacSha256);
BENCHMARK(KpxMacDes3);
BENCHMARK(CryptoppCbcMacDes3);

BENCHMARK_MAIN();
