#ifndef TARVOPKCS11_RSADECRYPTMECHANISM_H
#define TARVOPKCS11_RSADECRYPTMECHANISM_H

#include <memory>

#include "RSAEncryptMechanism.h"

namespace pkcs11
{
namespace mechanism
{

// RSA PKCS#1 v1.5 decryption by the card with a private key object: the
// whole cryptogram goes to the key's DID in one Decipher call and the card
// service answers the plain data with the block formatting removed. The
// private key never leaves the card.
class RSADecryptMechanism : public RSAEncryptMechanism
{
public:
    RSADecryptMechanism();
    ~RSADecryptMechanism() override;

    static MechanismMap getMechanismMap();
    static CK_MECHANISM_INFO &lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags, CK_MECHANISM_TYPE type);

    // The key's modulus length without leading zero bytes, or the input
    // length for a key without CKA_MODULUS or once the key is gone.
    CK_ULONG getUpdateOutputLength(CK_ULONG inputLength) override;

    void decryptInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Object> &key,
                     const std::shared_ptr<P11Token> &token) override;
    // Deciphers the whole cryptogram. *outLength holds the room at out on
    // entry; plain data longer than that gives CKR_BUFFER_TOO_SMALL with its
    // length, writes nothing and keeps the operation, so that a retry with
    // more room deciphers again.
    void decryptUpdate(unsigned char *const in, CK_ULONG inLength, unsigned char *out, CK_ULONG *outLength) override;
    // Writes nothing, reports length 0 and ends the operation.
    void decryptFinal(unsigned char *out, CK_ULONG *outLength) override;

    std::shared_ptr<P11Mechanism> freshCopy() const override;
};

} // namespace mechanism
} // namespace pkcs11

#endif
