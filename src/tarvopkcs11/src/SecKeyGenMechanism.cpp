#include "SecKeyGenMechanism.h"

#include <cstring>

#include "P11Exception.h"
#include "P11Object.h"
#include "cryptoapi/KeyGenerator.h"
#include "cryptoapi/Keys.h"

namespace pkcs11
{
namespace mechanism
{

namespace
{

struct KeyTypeOfMechanism {
    CK_MECHANISM_TYPE mechanism;
    CK_KEY_TYPE keyType;
};

const KeyTypeOfMechanism keyTypes[] = {
    {CKM_DES_KEY_GEN, CKK_DES}, {CKM_DES3_KEY_GEN, CKK_DES3}, {CKM_RC2_KEY_GEN, CKK_RC2},
    {CKM_RC4_KEY_GEN, CKK_RC4}, {CKM_RC5_KEY_GEN, CKK_RC5},   {CKM_AES_KEY_GEN, CKK_AES},
};

bool lengthAccepted(CK_ULONG length, CK_KEY_TYPE keyType)
{
    switch (keyType) {
    case CKK_DES:
        return length == 8;
    case CKK_DES3:
        return length == 24;
    case CKK_AES:
        return length == 16 || length == 24 || length == 32;
    case CKK_RC2:
        return length >= 1 && length <= 128;
    case CKK_RC4:
        return length >= 1 && length <= 256;
    case CKK_RC5:
        return length >= 1 && length <= 255;
    default:
        return true;
    }
}

} // namespace

SecKeyGenMechanism::SecKeyGenMechanism() : currentMechanism_(nullptr), keyType_(CKK_VENDOR_DEFINED) {}
SecKeyGenMechanism::~SecKeyGenMechanism() = default;

MechanismMap SecKeyGenMechanism::getMechanismMap()
{
    return tables::secretKeyGeneration.getMechanismMap();
}

CK_MECHANISM_INFO &SecKeyGenMechanism::lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags,
                                                           CK_MECHANISM_TYPE type)
{
    return tables::secretKeyGeneration.lookupMechanismInfo(info, flags, type);
}

std::shared_ptr<P11Mechanism> SecKeyGenMechanism::freshCopy() const
{
    auto copy = std::make_shared<SecKeyGenMechanism>();
    copyIdentityTo(*copy);
    return copy;
}

void SecKeyGenMechanism::reset()
{
    currentMechanism_ = nullptr;
}

CK_ULONG SecKeyGenMechanism::getOutputLength(CK_ULONG)
{
    return 0;
}

void SecKeyGenMechanism::secKeyGenInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Token> &)
{
    currentMechanism_ = pMechanism;
    if (!pMechanism)
        P11_THROW(CKR_ARGUMENTS_BAD);
    if (pMechanism->mechanism != getType()) {
        reset();
        P11_THROW(CKR_MECHANISM_INVALID);
    }
    setParameter(pMechanism->pParameter, pMechanism->ulParameterLen);
    for (const KeyTypeOfMechanism &row : keyTypes) {
        if (row.mechanism == pMechanism->mechanism) {
            keyType_ = row.keyType;
            return;
        }
    }
    reset();
    P11_THROW(CKR_MECHANISM_INVALID);
}

void SecKeyGenMechanism::CheckGivenValueLen(CK_ULONG valueLen, CK_KEY_TYPE keyType)
{
    if (!lengthAccepted(valueLen, keyType)) {
        reset();
        P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
    }
}

qv::Buffer SecKeyGenMechanism::secKeyGen(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    // A scratch object draws no handle; its attributes wipe their values.
    P11Object scratch{P11Object::WithoutHandle()};
    scratch.setAttributes(pTemplate, ulCount, false);
    if (scratch.isNotOfClass(CKO_SECRET_KEY) || scratch.isNotOfKeyType(keyType_)) {
        reset();
        P11_THROW(CKR_TEMPLATE_INCONSISTENT);
    }
    bool lengthGiven = false;
    CK_ULONG valueLen = 0;
    if (const std::shared_ptr<P11Attribute> given = scratch.getAttribute(CKA_VALUE_LEN)) {
        // Only a value of exactly one CK_ULONG is read.
        if (given->getLength() != sizeof(CK_ULONG)) {
            reset();
            P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
        }
        std::memcpy(&valueLen, given->getValue(), sizeof(CK_ULONG));
        CheckGivenValueLen(valueLen, keyType_);
        lengthGiven = true;
    }

    std::unique_ptr<cryptoapi::KeyGenerator> generator(cryptoapi::KeyGenerator::getInstance(getAlgorithm()));
    if (lengthGiven)
        generator->initialize(static_cast<unsigned int>(valueLen * 8));
    qv::Buffer result;
    {
        std::unique_ptr<cryptoapi::SecretKey> key(generator->generateKey());
        // The encoded copy is the result itself; the key object goes at once.
        result = key->getEncoded();
    }
    reset();
    return result;
}

} // namespace mechanism
} // namespace pkcs11
