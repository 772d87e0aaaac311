#ifndef TARVOPKCS11_VERIFYRECOVERMECHANISM_H
#define TARVOPKCS11_VERIFYRECOVERMECHANISM_H

#include <memory>

#include "VerifyMechanism.h"

namespace pkcs11
{
namespace mechanism
{

// Verification with message recovery on the host, over the raw RSA
// operation of the verification mechanism. For now it is a list entry: its
// table, look-up and fresh copy are final; the recovery itself is not yet
// offered (CKR_MECHANISM_INVALID).
class VerifyRecoverMechanism : public VerifyMechanism
{
public:
    VerifyRecoverMechanism();
    ~VerifyRecoverMechanism() override;

    static MechanismMap getMechanismMap();
    static CK_MECHANISM_INFO &lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags, CK_MECHANISM_TYPE type);

    std::shared_ptr<P11Mechanism> freshCopy() const override;
};

} // namespace mechanism
} // namespace pkcs11

#endif
