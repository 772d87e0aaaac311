#include "RSAEncryptMechanism.h"

#include <climits>
#include <cstring>
#include <new>

#include "P11Exception.h"
#include "P11Object.h"
#include "cryptoapi/Cipher.h"
#include "cryptoapi/KeyFactory.h"
#include "cryptoapi/KeySpecs.h"
#include "cryptoapi/Keys.h"

namespace pkcs11
{
namespace mechanism
{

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

unsigned int engineLength(CK_ULONG length)
{
    return length > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(length);
}

} // namespace

RSAEncryptMechanism::RSAEncryptMechanism() : outputSize_(0) {}
RSAEncryptMechanism::~RSAEncryptMechanism() = default;

MechanismMap RSAEncryptMechanism::getMechanismMap()
{
    return tables::rsaEncryption.getMechanismMap();
}

CK_MECHANISM_INFO &RSAEncryptMechanism::lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags,
                                                            CK_MECHANISM_TYPE type)
{
    return tables::rsaEncryption.lookupMechanismInfo(info, flags, type);
}

std::shared_ptr<P11Mechanism> RSAEncryptMechanism::freshCopy() const
{
    auto copy = std::make_shared<RSAEncryptMechanism>();
    copyIdentityTo(*copy);
    return copy;
}

void RSAEncryptMechanism::setReferences(const std::shared_ptr<P11Token> &token, const std::shared_ptr<P11Object> &key)
{
    token_ = token;
    key_ = key;
}

void RSAEncryptMechanism::reset()
{
    cipher_.reset();
    token_.reset();
    key_.reset();
    outputSize_ = 0;
}

CK_ULONG RSAEncryptMechanism::getOutputLength(CK_ULONG inputLength)
{
    return getUpdateOutputLength(inputLength) + getFinalOutputLength();
}

CK_ULONG RSAEncryptMechanism::getUpdateOutputLength(CK_ULONG inputLength)
{
    if (!cipher_)
        return outputSize_;
    try {
        return cipher_->getOutputSize(engineLength(inputLength));
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &) {
        reset();
        P11_THROW(CKR_FUNCTION_FAILED);
    }
}

void RSAEncryptMechanism::encryptInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Object> &key,
                                      const std::shared_ptr<P11Token> &token)
{
    if (!pMechanism || !key || !token)
        P11_THROW(CKR_ARGUMENTS_BAD);
    if (pMechanism->mechanism != getType())
        P11_THROW(CKR_MECHANISM_INVALID);
    if (key->getObjectClass() != CKO_PUBLIC_KEY || key->getKeyType() != CKK_RSA)
        P11_THROW(CKR_KEY_TYPE_INCONSISTENT);
    setParameter(pMechanism->pParameter, pMechanism->ulParameterLen);

    const std::shared_ptr<P11Attribute> modulus = key->findAttributeSave(CKA_MODULUS, 0);
    const std::shared_ptr<P11Attribute> exponent = key->findAttributeSave(CKA_PUBLIC_EXPONENT, 0);
    if (!modulus || !exponent)
        P11_THROW(CKR_KEY_SIZE_RANGE);
    // The working copies wipe themselves on every path out of here.
    const qv::Buffer modulusValue = withoutLeadingZeros(*modulus);
    const qv::Buffer exponentValue = withoutLeadingZeros(*exponent);
    if (modulusValue.size() > MAX_MODULUS_LENGTH || exponentValue.size() > modulusValue.size())
        P11_THROW(CKR_KEY_SIZE_RANGE);

    try {
        std::unique_ptr<cryptoapi::Cipher> cipher(cryptoapi::Cipher::getInstance(getAlgorithm()));
        std::unique_ptr<cryptoapi::KeyFactory> factory(cryptoapi::KeyFactory::getInstance(oid::RSA_KEY_FACTORY));
        const cryptoapi::RSAPublicKeySpec spec(modulusValue, exponentValue);
        std::unique_ptr<cryptoapi::PublicKey> publicKey(factory->generatePublic(&spec));
        cipher->init(cryptoapi::CipherSPI::ENCRYPT_MODE, publicKey.get());
        cipher_ = std::move(cipher);
        outputSize_ = static_cast<std::uint32_t>(modulus->getLength());
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &) {
        reset();
        P11_THROW(CKR_FUNCTION_FAILED);
    }
}

void RSAEncryptMechanism::encryptUpdate(unsigned char *const pPart, CK_ULONG ulPartLen, unsigned char *pEncryptedPart,
                                        CK_ULONG *pulEncryptedPartLen)
{
    if (!cipher_)
        P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
    if (!pulEncryptedPartLen || (!pPart && ulPartLen != 0))
        P11_THROW(CKR_ARGUMENTS_BAD);
    CK_ULONG needed = 0;
    try {
        if (ulPartLen > cipher_->getBlockSize())
            P11_THROW(CKR_DATA_LEN_RANGE);
        needed = cipher_->getOutputSize(engineLength(ulPartLen));
    } catch (const P11Exception &) {
        throw;
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &) {
        reset();
        P11_THROW(CKR_FUNCTION_FAILED);
    }
    if (*pulEncryptedPartLen < needed) {
        *pulEncryptedPartLen = needed;
        P11_THROW(CKR_BUFFER_TOO_SMALL);
    }
    if (!pEncryptedPart)
        P11_THROW(CKR_ARGUMENTS_BAD);
    try {
        // The engine writes into the caller's buffer, whose room was checked.
        const unsigned int written = cipher_->doFinal(pEncryptedPart, engineLength(*pulEncryptedPartLen), pPart,
                                                      static_cast<unsigned int>(ulPartLen));
        *pulEncryptedPartLen = written;
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &) {
        reset();
        P11_THROW(CKR_FUNCTION_FAILED);
    }
}

void RSAEncryptMechanism::encryptFinal(unsigned char *, CK_ULONG *pulLastEncryptedPartLen)
{
    if (!cipher_)
        P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
    if (!pulLastEncryptedPartLen)
        P11_THROW(CKR_ARGUMENTS_BAD);
    *pulLastEncryptedPartLen = 0;
    reset();
}

} // namespace mechanism
} // namespace pkcs11
