#include "SignRecoverMechanism.h"

#include "P11Exception.h"

namespace pkcs11
{
namespace mechanism
{

SignRecoverMechanism::SignRecoverMechanism() = default;
SignRecoverMechanism::~SignRecoverMechanism() = default;

MechanismMap SignRecoverMechanism::getMechanismMap()
{
    return tables::signRecover.getMechanismMap();
}

CK_MECHANISM_INFO &SignRecoverMechanism::lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags,
                                                             CK_MECHANISM_TYPE type)
{
    return tables::signRecover.lookupMechanismInfo(info, flags, type);
}

std::shared_ptr<P11Mechanism> SignRecoverMechanism::freshCopy() const
{
    auto copy = std::make_shared<SignRecoverMechanism>();
    copyIdentityTo(*copy);
    return copy;
}

void SignRecoverMechanism::signRecoverInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Object> &key,
                                           const std::shared_ptr<P11Token> &token)
{
    signInit(pMechanism, key, token);
}

void SignRecoverMechanism::signRecover(unsigned char *const in, CK_ULONG inLength, unsigned char *out,
                                       CK_ULONG *outLength)
{
    // A buffer too small for the card's answer keeps the operation without
    // this call's input, so the retry feeds it once.
    const CK_ULONG before = getCollectedLength();
    signUpdate(in, inLength);
    try {
        signFinal(out, outLength);
    } catch (const P11Exception &e) {
        if (e.getReturnValue() == CKR_BUFFER_TOO_SMALL)
            truncateCollected(before);
        throw;
    }
}

} // namespace mechanism
} // namespace pkcs11
