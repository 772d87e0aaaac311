#ifndef TARVOPKCS11_SYMCRYPTMECHANISM_H
#define TARVOPKCS11_SYMCRYPTMECHANISM_H

#include <memory>

#include "MechanismTables.h"
#include "P11Mechanism.h"

namespace cryptoapi
{
class Cipher;
}

namespace pkcs11
{
namespace mechanism
{

// Symmetric encryption or decryption on the host with the cipher engine of
// the entry's transformation, keyed with a secret key's CKA_VALUE. The entry's
// CKF_DECRYPT flag makes it a decrypting object; otherwise it encrypts. The
// engine exists only while an operation runs.
class SymCryptMechanism : public P11Mechanism
{
public:
    SymCryptMechanism();
    ~SymCryptMechanism() override;

    static MechanismMap getMechanismMap();
    static CK_MECHANISM_INFO &lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags, CK_MECHANISM_TYPE type);

    void symCryptInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Object> &key);
    // *outLength holds the room at out on entry and the bytes written on
    // return. More output than that room ends the operation with
    // CKR_FUNCTION_FAILED and writes nothing.
    void symCryptUpdate(unsigned char *const in, CK_ULONG inLength, unsigned char *out, CK_ULONG *outLength);
    void symCryptFinal(unsigned char *out, CK_ULONG *outLength);

    bool isDecrypting() const;

    void reset() override;
    CK_ULONG getOutputLength(CK_ULONG inputLength) override;
    CK_ULONG getUpdateOutputLength(CK_ULONG inputLength) override;
    CK_ULONG getFinalOutputLength() override;

    void encryptInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Object> &key,
                     const std::shared_ptr<P11Token> &token) override;
    void encryptUpdate(unsigned char *const in, CK_ULONG inLength, unsigned char *out, CK_ULONG *outLength) override;
    void encryptFinal(unsigned char *out, CK_ULONG *outLength) override;
    void decryptInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Object> &key,
                     const std::shared_ptr<P11Token> &token) override;
    void decryptUpdate(unsigned char *const in, CK_ULONG inLength, unsigned char *out, CK_ULONG *outLength) override;
    void decryptFinal(unsigned char *out, CK_ULONG *outLength) override;

    std::shared_ptr<P11Mechanism> freshCopy() const override;

private:
    // The engine keyed for this operation; failures of the cryptography API
    // surface as its exceptions.
    std::unique_ptr<cryptoapi::Cipher> createEngine(const std::shared_ptr<P11Object> &key) const;
    bool followsBlockRule() const;

    std::unique_ptr<cryptoapi::Cipher> engine_;
};

} // namespace mechanism
} // namespace pkcs11

#endif
