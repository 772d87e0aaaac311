#include "SignMechanism.h"

#include "P11Exception.h"

namespace pkcs11
{
namespace mechanism
{

SignMechanism::SignMechanism() = default;
SignMechanism::~SignMechanism() = default;

MechanismMap SignMechanism::getMechanismMap()
{
    return tables::signature.getMechanismMap();
}

CK_MECHANISM_INFO &SignMechanism::lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags, CK_MECHANISM_TYPE type)
{
    return tables::signature.lookupMechanismInfo(info, flags, type);
}

std::shared_ptr<P11Mechanism> SignMechanism::freshCopy() const
{
    auto copy = std::make_shared<SignMechanism>();
    copyIdentityTo(*copy);
    return copy;
}

CK_MECHANISM_TYPE SignMechanism::getMechanismType(const std::string &algorithm)
{
    for (const MechanismDescription &row : tables::signature)
        if (algorithm == row.algorithm)
            return row.type;
    return CKM_VENDOR_DEFINED;
}

void SignMechanism::reset() {}

CK_ULONG SignMechanism::getOutputLength(CK_ULONG)
{
    return DEFAULT_SIGNATURE_LENGTH;
}

} // namespace mechanism
} // namespace pkcs11
