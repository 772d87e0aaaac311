#ifndef TARVOPKCS11_SIGNRECOVERMECHANISM_H
#define TARVOPKCS11_SIGNRECOVERMECHANISM_H

#include "SignMechanism.h"

namespace pkcs11
{
namespace mechanism
{

// Signing with message recovery: with CKM_RSA_PKCS, the only type of its
// table, the card signs the input unchanged, so this is the signature
// mechanism's initialisation, one update and the final step.
class SignRecoverMechanism : public SignMechanism
{
public:
    SignRecoverMechanism();
    ~SignRecoverMechanism() override;

    static MechanismMap getMechanismMap();
    static CK_MECHANISM_INFO &lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags, CK_MECHANISM_TYPE type);

    void signRecoverInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Object> &key,
                         const std::shared_ptr<P11Token> &token) override;
    void signRecover(unsigned char *const in, CK_ULONG inLength, unsigned char *out, CK_ULONG *outLength) override;

    std::shared_ptr<P11Mechanism> freshCopy() const override;
};

} // namespace mechanism
} // namespace pkcs11

#endif
