#include "VerifyMechanism.h"

#include <algorithm>
#include <climits>
#include <new>

#include "P11Exception.h"
#include "P11Object.h"
#include "cryptoapi/KeyFactory.h"
#include "cryptoapi/KeySpecs.h"
#include "cryptoapi/Keys.h"
#include "cryptoapi/Signature.h"

#include <cryptopp/integer.h>

namespace pkcs11
{
namespace mechanism
{

VerifyMechanism::VerifyMechanism() : mode_(Mode::Engine) {}
VerifyMechanism::VerifyMechanism(Mode mode) : mode_(mode) {}
VerifyMechanism::~VerifyMechanism() = default;

MechanismMap VerifyMechanism::getMechanismMap()
{
    return tables::verification.getMechanismMap();
}

CK_MECHANISM_INFO &VerifyMechanism::lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags, CK_MECHANISM_TYPE type)
{
    return tables::verification.lookupMechanismInfo(info, flags, type);
}

std::shared_ptr<P11Mechanism> VerifyMechanism::freshCopy() const
{
    auto copy = std::make_shared<VerifyMechanism>();
    copyIdentityTo(*copy);
    return copy;
}

namespace
{

// A copy of an unsigned big-endian value without its leading zero bytes;
// a value of zero keeps one byte.
qv::Buffer withoutLeadingZeros(const P11Attribute &attribute)
{
    const CK_BYTE *value = attribute.getValue();
    std::size_t length = attribute.getLength();
    while (length > 1 && *value == 0x00) {
        ++value;
        --length;
    }
    return qv::Buffer(value, length);
}

} // namespace

void VerifyMechanism::reset()
{
    engine_.reset();
}

CK_ULONG VerifyMechanism::getOutputLength(CK_ULONG)
{
    return 0;
}

void VerifyMechanism::verifyInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Object> &key,
                                 const std::shared_ptr<P11Token> &token)
{
    if (!pMechanism || !key || !token)
        P11_THROW(CKR_ARGUMENTS_BAD);
    if (pMechanism->mechanism != getType())
        P11_THROW(CKR_MECHANISM_INVALID);
    if (key->getObjectClass() != CKO_PUBLIC_KEY || key->getKeyType() != CKK_RSA)
        P11_THROW(CKR_KEY_TYPE_INCONSISTENT);
    setParameter(pMechanism->pParameter, pMechanism->ulParameterLen);
    // Every operation starts afresh; the old key material is wiped.
    engine_.reset();
    modulus_ = qv::Buffer();
    exponent_ = qv::Buffer();

    const std::shared_ptr<P11Attribute> modulus = key->findAttributeSave(CKA_MODULUS, 0);
    const std::shared_ptr<P11Attribute> exponent = key->findAttributeSave(CKA_PUBLIC_EXPONENT, 0);
    if (!modulus || !exponent)
        P11_THROW(CKR_KEY_SIZE_RANGE);
    qv::Buffer modulusValue = withoutLeadingZeros(*modulus);
    qv::Buffer exponentValue = withoutLeadingZeros(*exponent);
    if (modulusValue.size() > MAX_MODULUS_LENGTH || exponentValue.size() > modulusValue.size())
        P11_THROW(CKR_KEY_SIZE_RANGE);
    modulus_ = std::move(modulusValue);
    exponent_ = std::move(exponentValue);
    if (mode_ == Mode::Raw)
        return;

    try {
        std::unique_ptr<cryptoapi::Signature> engine(cryptoapi::Signature::getInstance(getAlgorithm()));
        std::unique_ptr<cryptoapi::KeyFactory> factory(cryptoapi::KeyFactory::getInstance(oid::RSA_KEY_FACTORY));
        const cryptoapi::RSAPublicKeySpec spec(modulus_, exponent_);
        std::unique_ptr<cryptoapi::PublicKey> publicKey(factory->generatePublic(&spec));
        engine->initVerify(publicKey.get());
        engine_ = std::move(engine);
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &) {
        reset();
        P11_THROW(CKR_FUNCTION_FAILED);
    }
}

void VerifyMechanism::verifyUpdate(unsigned char *const pData, CK_ULONG ulDataLen)
{
    if (!engine_)
        P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
    if (!pData && ulDataLen != 0)
        P11_THROW(CKR_ARGUMENTS_BAD);
    checkDataLength(ulDataLen);
    try {
        // The engine takes at most UINT_MAX bytes at a time.
        for (CK_ULONG offset = 0; offset < ulDataLen;) {
            const auto piece = static_cast<unsigned int>(std::min<CK_ULONG>(ulDataLen - offset, UINT_MAX));
            engine_->update(pData + offset, piece);
            offset += piece;
        }
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &) {
        reset();
        P11_THROW(CKR_FUNCTION_FAILED);
    }
}

void VerifyMechanism::verifyFinal(unsigned char *pSignature, CK_ULONG ulSignatureLen)
{
    if (!engine_)
        P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
    if (ulSignatureLen != modulus_.size()) {
        reset();
        P11_THROW(CKR_SIGNATURE_LEN_RANGE);
    }
    if (!pSignature) {
        reset();
        P11_THROW(CKR_ARGUMENTS_BAD);
    }
    // Whatever the engine answers, the verification is over.
    const std::unique_ptr<cryptoapi::Signature> engine = std::move(engine_);
    bool valid = false;
    try {
        valid = engine->verify(pSignature, static_cast<unsigned int>(ulSignatureLen));
    } catch (const std::bad_alloc &) {
        reset();
        throw;
    } catch (const std::exception &) {
        valid = false;
    }
    reset();
    if (!valid)
        P11_THROW(CKR_SIGNATURE_INVALID);
}

qv::Buffer VerifyMechanism::directAction(unsigned char *pSignature, CK_ULONG ulSignatureLen)
{
    if (modulus_.empty() || exponent_.empty())
        P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
    if (ulSignatureLen != modulus_.size()) {
        reset();
        P11_THROW(CKR_SIGNATURE_LEN_RANGE);
    }
    if (!pSignature) {
        reset();
        P11_THROW(CKR_ARGUMENTS_BAD);
    }
    // The result is formed in a buffer of the modulus's length.
    qv::Buffer block(modulus_.size());
    try {
        const CryptoPP::Integer signature(pSignature, ulSignatureLen);
        const CryptoPP::Integer exponent(exponent_.data(), exponent_.size());
        const CryptoPP::Integer modulus(modulus_.data(), modulus_.size());
        // Found by argument-dependent lookup: Crypto++ declares it a friend.
        const CryptoPP::Integer result = a_exp_b_mod_c(signature, exponent, modulus);
        result.Encode(block.data(), block.size());
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &) {
        reset();
        P11_THROW(CKR_FUNCTION_FAILED);
    }
    // Only signature blocks (type 01) are accepted here.
    try {
        if (block.get(1) != 0x01)
            P11_THROW(CKR_GENERAL_ERROR);
        return removeFillBytes(block, getType());
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &) {
        reset();
        P11_THROW(CKR_SIGNATURE_INVALID);
    }
}

} // namespace mechanism
} // namespace pkcs11
