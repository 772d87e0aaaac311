#include "VerifyRecoverMechanism.h"

#include <cstring>

#include "P11Exception.h"

namespace pkcs11
{
namespace mechanism
{

VerifyRecoverMechanism::VerifyRecoverMechanism() : VerifyMechanism(Mode::Raw) {}
VerifyRecoverMechanism::~VerifyRecoverMechanism() = default;

MechanismMap VerifyRecoverMechanism::getMechanismMap()
{
    return tables::verifyRecover.getMechanismMap();
}

CK_MECHANISM_INFO &VerifyRecoverMechanism::lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags,
                                                               CK_MECHANISM_TYPE type)
{
    return tables::verifyRecover.lookupMechanismInfo(info, flags, type);
}

std::shared_ptr<P11Mechanism> VerifyRecoverMechanism::freshCopy() const
{
    auto copy = std::make_shared<VerifyRecoverMechanism>();
    copyIdentityTo(*copy);
    return copy;
}

void VerifyRecoverMechanism::reset()
{
    active_ = false;
    VerifyMechanism::reset();
}

CK_ULONG VerifyRecoverMechanism::getOutputLength(CK_ULONG)
{
    return active_ ? getModulus().size() : 0;
}

void VerifyRecoverMechanism::verifyRecoverInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Object> &key,
                                               const std::shared_ptr<P11Token> &token)
{
    active_ = false;
    verifyInit(pMechanism, key, token);
    active_ = true;
}

void VerifyRecoverMechanism::verifyRecover(unsigned char *const in, CK_ULONG inLength, unsigned char *out,
                                           CK_ULONG *outLength)
{
    if (!active_ || getModulus().empty() || getPublicExponent().empty())
        P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
    if (!outLength) {
        reset();
        P11_THROW(CKR_ARGUMENTS_BAD);
    }
    // The signature length, the RSA operation and the strict block check;
    // each failure there has ended the operation.
    const qv::Buffer data = removePKCS1Padding(directAction(in, inLength), getType());
    if (data.size() > *outLength) {
        *outLength = data.size();
        P11_THROW(CKR_BUFFER_TOO_SMALL);
    }
    if (!out) {
        reset();
        P11_THROW(CKR_ARGUMENTS_BAD);
    }
    std::memcpy(out, data.data(), data.size());
    *outLength = data.size();
    reset();
}

} // namespace mechanism
} // namespace pkcs11
