#ifndef TARVOPKCS11_VERIFYRECOVERMECHANISM_H
#define TARVOPKCS11_VERIFYRECOVERMECHANISM_H

#include <memory>

#include "VerifyMechanism.h"

namespace pkcs11
{
namespace mechanism
{

// Verification with message recovery on the host, over the raw RSA
// operation of the verification mechanism: only a PKCS#1 v1.5 signature
// block (00 01, at least eight FF bytes, 00, data) gives data back.
class VerifyRecoverMechanism : public VerifyMechanism
{
public:
    VerifyRecoverMechanism();
    ~VerifyRecoverMechanism() override;

    static MechanismMap getMechanismMap();
    static CK_MECHANISM_INFO &lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags, CK_MECHANISM_TYPE type);

    void reset() override;
    // The length of the loaded modulus without leading zero bytes; 0 while
    // no operation runs.
    CK_ULONG getOutputLength(CK_ULONG inputLength) override;

    void verifyRecoverInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Object> &key,
                           const std::shared_ptr<P11Token> &token) override;
    // *outLength holds the room at out on entry. Recovered data longer than
    // that gives CKR_BUFFER_TOO_SMALL with its length and keeps the
    // operation; every other outcome ends it.
    void verifyRecover(unsigned char *const in, CK_ULONG inLength, unsigned char *out, CK_ULONG *outLength) override;

    std::shared_ptr<P11Mechanism> freshCopy() const override;

private:
    bool active_ = false;
};

} // namespace mechanism
} // namespace pkcs11

#endif
