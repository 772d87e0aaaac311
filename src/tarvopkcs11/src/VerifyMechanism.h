#ifndef TARVOPKCS11_VERIFYMECHANISM_H
#define TARVOPKCS11_VERIFYMECHANISM_H

#include <cstddef>
#include <cstdint>
#include <memory>

#include "MechanismTables.h"
#include "P11Mechanism.h"

namespace cryptoapi
{
class Signature;
}

namespace pkcs11
{
namespace mechanism
{

// RSA signature verification on the host with the public key rebuilt from
// the key object's CKA_MODULUS and CKA_PUBLIC_EXPONENT. In engine mode the
// signature engine named by the entry's OID text checks; raw mode (the
// verify-recover subclass) serves only verifyInit and directAction.
//
// A modulus value's leading zero bytes are dropped: the signature and block
// lengths are the modulus's own byte length.
class VerifyMechanism : public P11Mechanism
{
public:
    VerifyMechanism();
    ~VerifyMechanism() override;

    static MechanismMap getMechanismMap();
    static CK_MECHANISM_INFO &lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags, CK_MECHANISM_TYPE type);

    void reset() override;
    CK_ULONG getOutputLength(CK_ULONG inputLength) override;

    void verifyInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Object> &key,
                    const std::shared_ptr<P11Token> &token) override;
    void verifyUpdate(unsigned char *const pData, CK_ULONG ulDataLen) override;
    // A signature of another length than the modulus is refused before the
    // engine sees it; every outcome ends the verification.
    void verifyFinal(unsigned char *pSignature, CK_ULONG ulSignatureLen) override;

    std::shared_ptr<P11Mechanism> freshCopy() const override;

    // The raw RSA public-key operation on the loaded key, then removal of a
    // PKCS#1 v1.5 type 01 block: the message inside the signature.
    qv::Buffer directAction(unsigned char *pSignature, CK_ULONG ulSignatureLen);

    // The longest modulus accepted, in bytes.
    static constexpr std::size_t MAX_MODULUS_LENGTH = 1024;

protected:
    enum class Mode : std::uint32_t {
        Engine,
        Raw,
    };
    explicit VerifyMechanism(Mode mode);

    Mode getMode() const { return mode_; }
    const qv::Buffer &getModulus() const { return modulus_; }
    const qv::Buffer &getPublicExponent() const { return exponent_; }

private:
    qv::Buffer modulus_;
    qv::Buffer exponent_;
    Mode mode_;
    std::unique_ptr<cryptoapi::Signature> engine_;
};

} // namespace mechanism
} // namespace pkcs11

#endif
