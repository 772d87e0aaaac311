#ifndef TARVOPKCS11_KEYPAIRGENMECHANISM_H
#define TARVOPKCS11_KEYPAIRGENMECHANISM_H

#include <memory>

#include "MechanismTables.h"
#include "P11Mechanism.h"

namespace pkcs11
{
namespace mechanism
{

// RSA key-pair generation by the card. For now it is a list entry: its
// one row, look-up and fresh copy are final; generating is not yet offered
// (CKR_MECHANISM_INVALID).
class KeyPairGenMechanism : public P11Mechanism
{
public:
    KeyPairGenMechanism();
    ~KeyPairGenMechanism() override;

    static MechanismMap getMechanismMap();
    // The key sizes of the one row for its type; other types keep theirs.
    static CK_MECHANISM_INFO &lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags, CK_MECHANISM_TYPE type);

    void reset() override;
    CK_ULONG getOutputLength(CK_ULONG inputLength) override;
    std::shared_ptr<P11Mechanism> freshCopy() const override;
};

} // namespace mechanism
} // namespace pkcs11

#endif
