#include "RSADecryptMechanism.h"

namespace pkcs11
{
namespace mechanism
{

RSADecryptMechanism::RSADecryptMechanism() = default;
RSADecryptMechanism::~RSADecryptMechanism() = default;

MechanismMap RSADecryptMechanism::getMechanismMap()
{
    return tables::rsaEncryption.getMechanismMap();
}

CK_MECHANISM_INFO &RSADecryptMechanism::lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags,
                                                            CK_MECHANISM_TYPE type)
{
    return tables::rsaEncryption.lookupMechanismInfo(info, flags, type);
}

std::shared_ptr<P11Mechanism> RSADecryptMechanism::freshCopy() const
{
    auto copy = std::make_shared<RSADecryptMechanism>();
    copyIdentityTo(*copy);
    return copy;
}

} // namespace mechanism
} // namespace pkcs11
