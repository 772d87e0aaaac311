#include "HashMechanism.h"

#include <algorithm>
#include <climits>
#include <new>

#include "P11Exception.h"
#include "cryptoapi/MessageDigest.h"

namespace pkcs11
{
namespace mechanism
{

HashMechanism::HashMechanism() = default;
HashMechanism::~HashMechanism() = default;

MechanismMap HashMechanism::getMechanismMap()
{
    return tables::digest.getMechanismMap();
}

CK_MECHANISM_INFO &HashMechanism::lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags, CK_MECHANISM_TYPE type)
{
    return tables::digest.lookupMechanismInfo(info, flags, type);
}

std::shared_ptr<P11Mechanism> HashMechanism::freshCopy() const
{
    auto copy = std::make_shared<HashMechanism>();
    copyIdentityTo(*copy);
    return copy;
}

void HashMechanism::reset()
{
    engine_.reset();
}

CK_ULONG HashMechanism::getOutputLength(CK_ULONG)
{
    return engine_ ? engine_->getDigestLength() : 0;
}

void HashMechanism::hashInit(CK_MECHANISM_PTR pMechanism)
{
    if (!pMechanism)
        P11_THROW(CKR_ARGUMENTS_BAD);
    if (pMechanism->mechanism != getType())
        P11_THROW(CKR_MECHANISM_INVALID);
    setParameter(pMechanism->pParameter, pMechanism->ulParameterLen);
    try {
        engine_.reset(cryptoapi::MessageDigest::getInstance(getAlgorithm()));
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &) {
        reset();
        P11_THROW(CKR_FUNCTION_FAILED);
    }
}

void HashMechanism::hashUpdate(unsigned char *const pPart, CK_ULONG ulPartLen)
{
    if (!engine_)
        P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
    // The engine refuses a null part and an empty one; either ends the digest.
    if (!pPart || ulPartLen == 0) {
        reset();
        P11_THROW(CKR_FUNCTION_FAILED);
    }
    checkDataLength(ulPartLen);
    try {
        for (CK_ULONG offset = 0; offset < ulPartLen;) {
            const auto piece = static_cast<unsigned int>(std::min<CK_ULONG>(ulPartLen - offset, UINT_MAX));
            engine_->update(pPart + offset, piece);
            offset += piece;
        }
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &) {
        reset();
        P11_THROW(CKR_FUNCTION_FAILED);
    }
}

void HashMechanism::hashFinal(unsigned char *pDigest, CK_ULONG *pulDigestLen)
{
    if (!engine_)
        P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
    if (!pulDigestLen)
        P11_THROW(CKR_ARGUMENTS_BAD);
    qv::Buffer digest;
    try {
        const unsigned int length = engine_->getDigestLength();
        if (*pulDigestLen < length) {
            *pulDigestLen = length;
            P11_THROW(CKR_BUFFER_TOO_SMALL);
        }
        if (!pDigest)
            P11_THROW(CKR_ARGUMENTS_BAD);
        digest = qv::Buffer(length);
        engine_->digest(digest.data(), length);
    } catch (const P11Exception &) {
        throw;
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &) {
        reset();
        P11_THROW(CKR_FUNCTION_FAILED);
    }
    std::copy(digest.begin(), digest.end(), pDigest);
    *pulDigestLen = digest.size();
    reset();
}

} // namespace mechanism
} // namespace pkcs11
