#ifndef TARVOPKCS11_TESTS_SYMCRYPTTESTSUPPORT_H
#define TARVOPKCS11_TESTS_SYMCRYPTTESTSUPPORT_H

// Mechanism objects of the symmetric table as a token's list holds them,
// secret-key objects and mechanism records of the vector file's notation.

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "P11Object.h"
#include "Pkcs11Types.h"
#include "SymCryptMechanism.h"
#include "Templates.h"

namespace p11test
{

using Octets = std::vector<unsigned char>;

inline Octets octetsFromHex(const std::string &hex)
{
    Octets bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The rows of the symmetric table by the names the vector file uses.
inline CK_MECHANISM_TYPE symmetricTypeNamed(const std::string &name)
{
    static const std::map<std::string, CK_MECHANISM_TYPE> types = {
        {"DES_ECB", CKM_DES_ECB},
        {"DES_CBC", CKM_DES_CBC},
        {"DES3_ECB", CKM_DES3_ECB},
        {"DES3_CBC", CKM_DES3_CBC},
        {"DES_CBC_PAD", CKM_DES_CBC_PAD},
        {"AES_ECB", CKM_AES_ECB},
        {"AES_CBC", CKM_AES_CBC},
        {"AES_CBC_PAD", CKM_AES_CBC_PAD},
        {"RC2_ECB", CKM_RC2_ECB},
        {"RC2_CBC", CKM_RC2_CBC},
        {"RC4", CKM_RC4},
        {"RC5_ECB", CKM_RC5_ECB},
        {"RC5_CBC", CKM_RC5_CBC},
    };
    return types.at(name);
}

inline std::shared_ptr<pkcs11::mechanism::SymCryptMechanism> symMechanism(CK_MECHANISM_TYPE type, bool decrypt)
{
    using pkcs11::mechanism::SymCryptMechanism;
    auto mechanism = std::make_shared<SymCryptMechanism>();
    mechanism->setType(type);
    mechanism->setAlgorithm(SymCryptMechanism::getMechanismMap().at(type));
    CK_MECHANISM_INFO info{};
    mechanism->setMechanismInfo(
        SymCryptMechanism::lookupMechanismInfo(info, decrypt ? CKF_DECRYPT : CKF_ENCRYPT, type));
    return mechanism;
}

inline std::shared_ptr<pkcs11::P11Object> keyObject(const std::vector<CK_BYTE> &value,
                                                    CK_OBJECT_CLASS objectClass = CKO_SECRET_KEY)
{
    Template keyTemplate;
    keyTemplate.ulong(CKA_CLASS, objectClass);
    if (!value.empty())
        keyTemplate.bytes(CKA_VALUE, value);
    auto key = std::make_shared<pkcs11::P11Object>(pkcs11::P11Object::WithoutHandle());
    key->setAttributes(keyTemplate.data(), keyTemplate.size(), false);
    return key;
}

// A mechanism record that owns its parameter bytes.
struct MechanismRecord {
    std::vector<CK_BYTE> parameter;
    CK_MECHANISM record{};

    MechanismRecord(CK_MECHANISM_TYPE type, std::vector<CK_BYTE> bytes) : parameter(std::move(bytes))
    {
        record.mechanism = type;
        record.pParameter = parameter.empty() ? nullptr : parameter.data();
        record.ulParameterLen = parameter.size();
    }
    MechanismRecord(const MechanismRecord &) = delete;
    MechanismRecord &operator=(const MechanismRecord &) = delete;
    CK_MECHANISM_PTR get() { return &record; }
};

inline std::vector<CK_BYTE> rc2Parameter(CK_ULONG bits)
{
    std::vector<CK_BYTE> bytes(sizeof(CK_RC2_PARAMS));
    std::memcpy(bytes.data(), &bits, sizeof(bits));
    return bytes;
}

inline std::vector<CK_BYTE> rc2CbcParameter(CK_ULONG bits, const std::vector<CK_BYTE> &iv)
{
    CK_RC2_CBC_PARAMS parameter{};
    parameter.ulEffectiveBits = bits;
    std::memcpy(parameter.iv, iv.data(), std::min(iv.size(), sizeof(parameter.iv)));
    std::vector<CK_BYTE> bytes(sizeof(parameter));
    std::memcpy(bytes.data(), &parameter, sizeof(parameter));
    return bytes;
}

} // namespace p11test

#endif
