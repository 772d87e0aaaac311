#ifndef TARVOPKCS11_RSAENCRYPTMECHANISM_H
#define TARVOPKCS11_RSAENCRYPTMECHANISM_H

#include <cstddef>
#include <cstdint>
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

// RSA PKCS#1 v1.5 encryption on the host with a public-key object: every
// update is one complete message that gives one block as long as the
// modulus; nothing is carried from one update to the next. The decrypting
// subclass deciphers on the card and keeps its token and key here.
class RSAEncryptMechanism : public P11Mechanism
{
public:
    RSAEncryptMechanism();
    ~RSAEncryptMechanism() override;

    static MechanismMap getMechanismMap();
    static CK_MECHANISM_INFO &lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags, CK_MECHANISM_TYPE type);

    void reset() override;
    CK_ULONG getOutputLength(CK_ULONG inputLength) override;
    // With a cipher the block length; otherwise the recorded modulus length.
    CK_ULONG getUpdateOutputLength(CK_ULONG inputLength) override;

    void encryptInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Object> &key,
                     const std::shared_ptr<P11Token> &token) override;
    // *pulEncryptedPartLen holds the room at pEncryptedPart on entry; less
    // room than one block gives CKR_BUFFER_TOO_SMALL with the block length,
    // and the operation keeps running.
    void encryptUpdate(unsigned char *const pPart, CK_ULONG ulPartLen, unsigned char *pEncryptedPart,
                       CK_ULONG *pulEncryptedPartLen) override;
    // Writes nothing, reports length 0 and ends the operation.
    void encryptFinal(unsigned char *pLastEncryptedPart, CK_ULONG *pulLastEncryptedPartLen) override;

    std::shared_ptr<P11Mechanism> freshCopy() const override;

    // The longest modulus accepted, in bytes.
    static constexpr std::size_t MAX_MODULUS_LENGTH = 1024;

protected:
    // The decrypting subclass's token and key; reset drops both.
    void setReferences(const std::shared_ptr<P11Token> &token, const std::shared_ptr<P11Object> &key);
    std::shared_ptr<P11Token> getTokenReference() const { return token_.lock(); }
    std::shared_ptr<P11Object> getKeyReference() const { return key_.lock(); }
    bool hasCipher() const { return cipher_ != nullptr; }
    std::uint32_t getOutputSize() const { return outputSize_; }

private:
    std::unique_ptr<cryptoapi::Cipher> cipher_;
    std::weak_ptr<P11Token> token_;
    std::weak_ptr<P11Object> key_;
    std::uint32_t outputSize_;
};

} // namespace mechanism
} // namespace pkcs11

#endif
