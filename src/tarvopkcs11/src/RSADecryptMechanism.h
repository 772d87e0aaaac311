#ifndef TARVOPKCS11_RSADECRYPTMECHANISM_H
#define TARVOPKCS11_RSADECRYPTMECHANISM_H

#include <memory>

#include "RSAEncryptMechanism.h"

namespace pkcs11
{
namespace mechanism
{

// RSA decryption by the card with a private key. For now it is a list
// entry: its table, look-up and fresh copy are final; deciphering on the
// card is not yet offered (CKR_MECHANISM_INVALID).
class RSADecryptMechanism : public RSAEncryptMechanism
{
public:
    RSADecryptMechanism();
    ~RSADecryptMechanism() override;

    static MechanismMap getMechanismMap();
    static CK_MECHANISM_INFO &lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags, CK_MECHANISM_TYPE type);

    std::shared_ptr<P11Mechanism> freshCopy() const override;
};

} // namespace mechanism
} // namespace pkcs11

#endif
