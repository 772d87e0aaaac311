#ifndef TARVOPKCS11_TESTS_SIGNTESTSUPPORT_H
#define TARVOPKCS11_TESTS_SIGNTESTSUPPORT_H

// Signing keys on the fake card service and the OpenSSL checks of what the
// card signed: the fixture keys' PEM files, the digests of the known-answer
// file, the DigestInfo prefixes and the block OpenSSL recovers.

#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FakeHub.h"
#include "MechanismTestSupport.h"
#include "OpenSslCheck.h"
#include "P11Object.h"

namespace p11test
{
namespace sign
{

inline std::string pemOf(const std::string &key)
{
    std::ifstream in(std::string(TARVOPKCS11_MECHANISM_DATA) + "/" + key + ".pem");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::shared_ptr<EVP_PKEY> opensslKey(const std::string &key)
{
    return ossl::privateKey(std::string(TARVOPKCS11_MECHANISM_DATA) + "/" + key + ".pem");
}

// The DER prefix of the DigestInfo of each hash-and-sign type (RFC 8017
// section 9.2 note 1; the RIPEMD ones spelt out from their OIDs).
inline Octets digestInfoPrefix(CK_MECHANISM_TYPE type)
{
    static const std::map<CK_MECHANISM_TYPE, std::string> prefixes = {
        {CKM_MD2_RSA_PKCS, "3020300c06082a864886f70d020205000410"},
        {CKM_MD5_RSA_PKCS, "3020300c06082a864886f70d020505000410"},
        {CKM_SHA1_RSA_PKCS, "3021300906052b0e03021a05000414"},
        {CKM_SHA224_RSA_PKCS, "302d300d06096086480165030402040500041c"},
        {CKM_SHA256_RSA_PKCS, "3031300d060960864801650304020105000420"},
        {CKM_SHA384_RSA_PKCS, "3041300d060960864801650304020205000430"},
        {CKM_SHA512_RSA_PKCS, "3051300d060960864801650304020305000440"},
        {CKM_RIPEMD128_RSA_PKCS, "301d300906052b2403020205000410"},
        {CKM_RIPEMD160_RSA_PKCS, "3021300906052b2403020105000414"},
    };
    return fromHex(prefixes.at(type));
}

// The digest type of a hash-and-sign type.
inline CK_MECHANISM_TYPE digestTypeOf(CK_MECHANISM_TYPE type)
{
    static const std::map<CK_MECHANISM_TYPE, CK_MECHANISM_TYPE> digests = {
        {CKM_MD2_RSA_PKCS, CKM_MD2},
        {CKM_MD5_RSA_PKCS, CKM_MD5},
        {CKM_SHA1_RSA_PKCS, CKM_SHA_1},
        {CKM_SHA224_RSA_PKCS, CKM_SHA224},
        {CKM_SHA256_RSA_PKCS, CKM_SHA256},
        {CKM_SHA384_RSA_PKCS, CKM_SHA384},
        {CKM_SHA512_RSA_PKCS, CKM_SHA512},
        {CKM_RIPEMD128_RSA_PKCS, CKM_RIPEMD128},
        {CKM_RIPEMD160_RSA_PKCS, CKM_RIPEMD160},
    };
    return digests.at(type);
}

// The known answers of data/sign/digests.txt by digest type and message id.
inline const std::map<std::pair<CK_MECHANISM_TYPE, std::string>, Octets> &knownDigests()
{
    static const std::map<std::pair<CK_MECHANISM_TYPE, std::string>, Octets> loaded = [] {
        static const std::map<std::string, CK_MECHANISM_TYPE> names = {
            {"CKM_SHA_1", CKM_SHA_1},   {"CKM_SHA224", CKM_SHA224},       {"CKM_SHA256", CKM_SHA256},
            {"CKM_SHA384", CKM_SHA384}, {"CKM_SHA512", CKM_SHA512},       {"CKM_MD5", CKM_MD5},
            {"CKM_MD2", CKM_MD2},       {"CKM_RIPEMD128", CKM_RIPEMD128}, {"CKM_RIPEMD160", CKM_RIPEMD160},
        };
        std::map<std::pair<CK_MECHANISM_TYPE, std::string>, Octets> digests;
        std::ifstream in(std::string(TARVOPKCS11_SIGN_DATA) + "/digests.txt");
        std::string name, message, hex;
        while (in >> name >> message >> hex)
            digests[{names.at(name), message}] = fromHex(hex);
        return digests;
    }();
    return loaded;
}

// The block inside a PKCS#1 v1.5 signature, as OpenSSL recovers it with the
// public half of the key; empty when OpenSSL refuses the signature.
inline Octets recover(EVP_PKEY *key, const Octets &signature)
{
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    std::size_t length = static_cast<std::size_t>(EVP_PKEY_get_size(key));
    Octets out(length);
    if (!ctx || EVP_PKEY_verify_recover_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0 ||
        EVP_PKEY_verify_recover(ctx.get(), out.data(), &length, signature.data(), signature.size()) <= 0)
        return {};
    out.resize(length);
    return out;
}

// A private RSA key object whose card name is the DID name, with its public
// partner when a modulus is given.
struct KeyPair {
    std::shared_ptr<pkcs11::P11Object> privateKey;
    std::shared_ptr<pkcs11::P11Object> publicKey;
};
inline KeyPair makeKeyPair(const std::string &cardName, const Octets &partnerModulus, bool withPartner = true,
                           std::vector<AttributeValue> extra = {})
{
    std::vector<AttributeValue> attributes = {{CKA_CLASS, ulongValue(CKO_PRIVATE_KEY)},
                                              {CKA_KEY_TYPE, ulongValue(CKK_RSA)}};
    attributes.insert(attributes.end(), extra.begin(), extra.end());
    KeyPair pair;
    pair.privateKey = makeObject(attributes);
    pair.privateKey->setCardName(cardName);
    if (withPartner) {
        pair.publicKey = makeObject({{CKA_CLASS, ulongValue(CKO_PUBLIC_KEY)},
                                     {CKA_KEY_TYPE, ulongValue(CKK_RSA)},
                                     {CKA_MODULUS, partnerModulus}});
        pair.privateKey->setPartnerKey(pair.publicKey);
        pair.publicKey->setPartnerKey(pair.privateKey);
    }
    return pair;
}

inline fakehub::Bytes nameBytes(const std::string &name)
{
    return fakehub::Bytes(name.begin(), name.end());
}

} // namespace sign
} // namespace p11test

#endif
