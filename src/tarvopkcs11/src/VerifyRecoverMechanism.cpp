#include "VerifyRecoverMechanism.h"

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

} // namespace mechanism
} // namespace pkcs11
