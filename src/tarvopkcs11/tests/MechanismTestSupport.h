#ifndef TARVOPKCS11_TESTS_MECHANISMTESTSUPPORT_H
#define TARVOPKCS11_TESTS_MECHANISMTESTSUPPORT_H

// Fixtures of the mechanism tests: the OpenSSL-made vectors of
// data/mechanism (make_fixtures.sh), kpx's digest vector files and the
// helpers that read them.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "FailureOf.h"
#include "P11Exception.h"
#include "P11Object.h"
#include "Pkcs11Types.h"
#include "qv/Buffer.h"

namespace p11test
{

using Octets = std::vector<unsigned char>;

inline Octets fromHex(const std::string &hex)
{
    Octets bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

inline Octets toBytes(const qv::Buffer &buffer)
{
    return Octets(buffer.begin(), buffer.end());
}

inline qv::Buffer toBuffer(const Octets &bytes)
{
    return qv::Buffer(bytes.data(), bytes.size());
}

inline qv::Buffer toBuffer(const std::string &text)
{
    return qv::Buffer(text.data(), text.size());
}

// The messages named by the vector files.
inline std::string messageFor(const std::string &id)
{
    static const std::map<std::string, std::string> messages = {
        {"empty", ""},
        {"a", "a"},
        {"abc", "abc"},
        {"md", "message digest"},
        {"az", "abcdefghijklmnopqrstuvwxyz"},
        {"448", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"},
        {"896", "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnop"
                "qrstnopqrstu"},
        {"alnum", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"},
        {"digits",
         [] {
             std::string text;
             for (int i = 0; i < 8; ++i)
                 text += "1234567890";
             return text;
         }()},
        {"million", std::string(1000000, 'a')},
        {"kib", std::string(1024, 'q')},
    };
    return messages.at(id);
}

// The mechanism type names the fixtures and the table transcript use.
inline CK_MECHANISM_TYPE typeNamed(const std::string &name)
{
    static const std::map<std::string, CK_MECHANISM_TYPE> types = {
        {"CKM_SHA_1", CKM_SHA_1},
        {"CKM_SHA256", CKM_SHA256},
        {"CKM_SHA384", CKM_SHA384},
        {"CKM_SHA512", CKM_SHA512},
        {"CKM_SHA224", CKM_SHA224},
        {"CKM_MD2", CKM_MD2},
        {"CKM_MD5", CKM_MD5},
        {"CKM_RIPEMD128", CKM_RIPEMD128},
        {"CKM_RIPEMD160", CKM_RIPEMD160},
        {"CKM_DES_ECB", CKM_DES_ECB},
        {"CKM_DES_CBC", CKM_DES_CBC},
        {"CKM_DES3_ECB", CKM_DES3_ECB},
        {"CKM_DES3_CBC", CKM_DES3_CBC},
        {"CKM_DES_CBC_PAD", CKM_DES_CBC_PAD},
        {"CKM_AES_ECB", CKM_AES_ECB},
        {"CKM_AES_CBC", CKM_AES_CBC},
        {"CKM_AES_CBC_PAD", CKM_AES_CBC_PAD},
        {"CKM_RC2_ECB", CKM_RC2_ECB},
        {"CKM_RC2_CBC", CKM_RC2_CBC},
        {"CKM_RC4", CKM_RC4},
        {"CKM_RC5_ECB", CKM_RC5_ECB},
        {"CKM_RC5_CBC", CKM_RC5_CBC},
        {"CKM_DES_KEY_GEN", CKM_DES_KEY_GEN},
        {"CKM_DES3_KEY_GEN", CKM_DES3_KEY_GEN},
        {"CKM_RC2_KEY_GEN", CKM_RC2_KEY_GEN},
        {"CKM_RC4_KEY_GEN", CKM_RC4_KEY_GEN},
        {"CKM_RC5_KEY_GEN", CKM_RC5_KEY_GEN},
        {"CKM_AES_KEY_GEN", CKM_AES_KEY_GEN},
        {"CKM_SHA1_RSA_PKCS", CKM_SHA1_RSA_PKCS},
        {"CKM_RSA_PKCS", CKM_RSA_PKCS},
        {"CKM_MD2_RSA_PKCS", CKM_MD2_RSA_PKCS},
        {"CKM_MD5_RSA_PKCS", CKM_MD5_RSA_PKCS},
        {"CKM_SHA224_RSA_PKCS", CKM_SHA224_RSA_PKCS},
        {"CKM_SHA256_RSA_PKCS", CKM_SHA256_RSA_PKCS},
        {"CKM_SHA384_RSA_PKCS", CKM_SHA384_RSA_PKCS},
        {"CKM_SHA512_RSA_PKCS", CKM_SHA512_RSA_PKCS},
        {"CKM_RIPEMD128_RSA_PKCS", CKM_RIPEMD128_RSA_PKCS},
        {"CKM_RIPEMD160_RSA_PKCS", CKM_RIPEMD160_RSA_PKCS},
    };
    return types.at(name);
}

struct KeyVector {
    std::string name;
    Octets modulus;
    Octets exponent;
};

struct SignatureVector {
    std::string key;
    std::string mechanism;
    std::string messageId;
    Octets signature;
    Octets digestInfo;
};

struct RawVector {
    std::string key;
    Octets data;
    Octets signature;
    Octets block;
};

struct BadBlockVector {
    std::string key;
    std::string name;
    Octets signature;
};

inline void PrintTo(const BadBlockVector &v, std::ostream *os)
{
    *os << v.key << " " << v.name;
}

inline void PrintTo(const SignatureVector &v, std::ostream *os)
{
    *os << v.key << " " << v.mechanism << " " << v.messageId;
}

inline void PrintTo(const RawVector &v, std::ostream *os)
{
    *os << v.key << " " << v.data.size() << " bytes";
}

struct MechanismFixtures {
    std::map<std::string, KeyVector> keys;
    std::vector<SignatureVector> signatures;
    std::vector<RawVector> raws;
    std::vector<BadBlockVector> badBlocks;
};

inline const MechanismFixtures &fixtures()
{
    static const MechanismFixtures loaded = [] {
        MechanismFixtures f;
        std::ifstream in(std::string(TARVOPKCS11_MECHANISM_DATA) + "/vectors.txt");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string kind;
            fields >> kind;
            if (kind == "key") {
                KeyVector k;
                std::string modulus, exponent;
                fields >> k.name >> modulus >> exponent;
                k.modulus = fromHex(modulus);
                k.exponent = fromHex(exponent);
                f.keys[k.name] = k;
            } else if (kind == "sig") {
                SignatureVector s;
                std::string signature, info;
                fields >> s.key >> s.mechanism >> s.messageId >> signature >> info;
                s.signature = fromHex(signature);
                s.digestInfo = fromHex(info);
                f.signatures.push_back(s);
            } else if (kind == "raw") {
                RawVector r;
                std::string data, signature, block;
                fields >> r.key >> data >> signature >> block;
                r.data = fromHex(data);
                r.signature = fromHex(signature);
                r.block = fromHex(block);
                f.raws.push_back(r);
            } else if (kind == "bad") {
                BadBlockVector b;
                std::string signature;
                fields >> b.key >> b.name >> signature;
                b.signature = fromHex(signature);
                f.badBlocks.push_back(b);
            }
        }
        return f;
    }();
    return loaded;
}

// The signatures of one key (rsa1024, rsa2048).
inline std::vector<SignatureVector> signaturesOf(const std::string &key)
{
    std::vector<SignatureVector> selected;
    for (const auto &s : fixtures().signatures)
        if (s.key == key)
            selected.push_back(s);
    return selected;
}

// A key object with the given attributes; values of CK_ULONG attributes
// are sizeof(CK_ULONG) bytes unless given as bytes.
struct AttributeValue {
    CK_ATTRIBUTE_TYPE type;
    Octets value;
};

inline Octets ulongValue(CK_ULONG value)
{
    Octets bytes(sizeof(CK_ULONG));
    std::memcpy(bytes.data(), &value, sizeof(CK_ULONG));
    return bytes;
}

inline std::shared_ptr<pkcs11::P11Object> makeObject(const std::vector<AttributeValue> &attributes)
{
    std::vector<CK_ATTRIBUTE> entries;
    for (const AttributeValue &a : attributes)
        entries.push_back({a.type, const_cast<unsigned char *>(a.value.data()), a.value.size()});
    auto object = std::make_shared<pkcs11::P11Object>();
    if (!entries.empty())
        object->setAttributes(entries.data(), entries.size(), false);
    return object;
}

// An RSA public-key object of a fixture key.
inline std::vector<AttributeValue> publicKeyAttributes(const std::string &key)
{
    const KeyVector &k = fixtures().keys.at(key);
    return {
        {CKA_CLASS, ulongValue(CKO_PUBLIC_KEY)},
        {CKA_KEY_TYPE, ulongValue(CKK_RSA)},
        {CKA_MODULUS, k.modulus},
        {CKA_PUBLIC_EXPONENT, k.exponent},
    };
}

inline std::shared_ptr<pkcs11::P11Object> publicKey(const std::string &key)
{
    return makeObject(publicKeyAttributes(key));
}

} // namespace p11test

#endif
