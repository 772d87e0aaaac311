#ifndef TARVOPKCS11_TESTS_OPENSSLCHECK_H
#define TARVOPKCS11_TESTS_OPENSSLCHECK_H

// Cross-checks with libcrypto: RSA PKCS#1 v1.5 decryption with the fixture
// keys' PEM files, symmetric encryption and decryption, digests.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace p11test
{
namespace ossl
{

using Bytes = std::vector<unsigned char>;

// The default and legacy providers, loaded once and unloaded at exit (DES,
// RC2 and RC4 live in the legacy one).
inline void loadProviders()
{
    struct Providers {
        OSSL_PROVIDER *defaults = OSSL_PROVIDER_load(nullptr, "default");
        OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        ~Providers()
        {
            OSSL_PROVIDER_unload(legacy);
            OSSL_PROVIDER_unload(defaults);
        }
    };
    static const Providers loaded;
    (void)loaded;
}

inline std::shared_ptr<EVP_PKEY> privateKey(const std::string &pemPath)
{
    FILE *file = std::fopen(pemPath.c_str(), "r");
    if (!file)
        throw std::runtime_error("cannot open " + pemPath);
    EVP_PKEY *key = PEM_read_PrivateKey(file, nullptr, nullptr, nullptr);
    std::fclose(file);
    if (!key)
        throw std::runtime_error("cannot read " + pemPath);
    return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
}

// The message inside a PKCS#1 v1.5 encryption block; throws when OpenSSL
// refuses the block.
inline Bytes rsaDecrypt(EVP_PKEY *key, const Bytes &block)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
        throw std::runtime_error("decrypt init");
    // Implicit rejection would hide a bad block behind random bytes.
    EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0");
    size_t length = 0;
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, block.data(), block.size()) <= 0)
        throw std::runtime_error("decrypt size");
    Bytes out(length);
    if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, block.data(), block.size()) <= 0)
        throw std::runtime_error("decrypt");
    out.resize(length);
    return out;
}

// One-shot symmetric operation. keyLength 0 keeps the cipher's own; RC2's
// effective bits follow the key length.
inline Bytes symmetric(const std::string &name, const Bytes &key, const Bytes &iv, const Bytes &in, bool encrypt,
                       bool padding)
{
    loadProviders();
    std::unique_ptr<EVP_CIPHER, decltype(&EVP_CIPHER_free)> cipher(EVP_CIPHER_fetch(nullptr, name.c_str(), nullptr),
                                                                   EVP_CIPHER_free);
    if (!cipher)
        throw std::runtime_error("no cipher " + name);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    if (EVP_CipherInit_ex2(ctx.get(), cipher.get(), nullptr, nullptr, encrypt ? 1 : 0, nullptr) <= 0 ||
        EVP_CIPHER_CTX_set_key_length(ctx.get(), static_cast<int>(key.size())) <= 0)
        throw std::runtime_error("cipher init " + name);
    if (name.rfind("RC2", 0) == 0 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_SET_RC2_KEY_BITS, static_cast<int>(key.size() * 8), nullptr) <= 0)
        throw std::runtime_error("rc2 bits");
    if (EVP_CipherInit_ex2(ctx.get(), nullptr, key.data(), iv.empty() ? nullptr : iv.data(), -1, nullptr) <= 0)
        throw std::runtime_error("cipher key " + name);
    EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0);
    Bytes out(in.size() + 64);
    int length = 0, last = 0;
    if (EVP_CipherUpdate(ctx.get(), out.data(), &length, in.data(), static_cast<int>(in.size())) <= 0 ||
        EVP_CipherFinal_ex(ctx.get(), out.data() + length, &last) <= 0)
        throw std::runtime_error("cipher run " + name);
    out.resize(static_cast<size_t>(length + last));
    return out;
}

inline Bytes digest(const std::string &name, const Bytes &in)
{
    Bytes out(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    std::unique_ptr<EVP_MD, decltype(&EVP_MD_free)> md(EVP_MD_fetch(nullptr, name.c_str(), nullptr), EVP_MD_free);
    if (!md || EVP_Digest(in.data(), in.size(), out.data(), &length, md.get(), nullptr) <= 0)
        throw std::runtime_error("digest " + name);
    out.resize(length);
    return out;
}

} // namespace ossl
} // namespace p11test

#endif
