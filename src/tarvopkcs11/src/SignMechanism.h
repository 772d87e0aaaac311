#ifndef TARVOPKCS11_SIGNMECHANISM_H
#define TARVOPKCS11_SIGNMECHANISM_H

#include <memory>
#include <string>

#include "MechanismTables.h"
#include "P11Mechanism.h"

namespace pkcs11
{
namespace mechanism
{

// RSA signatures by the card. Until signing on the card is built it answers
// every operation of the contract with CKR_MECHANISM_INVALID; its table,
// look-ups and fresh copy are final.
class SignMechanism : public P11Mechanism
{
public:
    SignMechanism();
    ~SignMechanism() override;

    static MechanismMap getMechanismMap();
    static CK_MECHANISM_INFO &lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags, CK_MECHANISM_TYPE type);
    // The type of the first row whose OID text is the given one;
    // CKM_VENDOR_DEFINED when there is none.
    static CK_MECHANISM_TYPE getMechanismType(const std::string &algorithm);

    void reset() override;
    CK_ULONG getOutputLength(CK_ULONG inputLength) override;

    std::shared_ptr<P11Mechanism> freshCopy() const override;

protected:
    // The signature length before signInit has read it from the key.
    static constexpr CK_ULONG DEFAULT_SIGNATURE_LENGTH = 512;
};

} // namespace mechanism
} // namespace pkcs11

#endif
