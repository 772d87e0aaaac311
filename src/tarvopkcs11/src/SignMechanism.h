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

    void hashInit(CK_MECHANISM_PTR pMechanism) override;
    void hashUpdate(unsigned char *const pPart, CK_ULONG ulPartLen) override;
    void hashFinal(unsigned char *pDigest, CK_ULONG *pulDigestLen) override;

    void encryptInit(CK_MECHANISM_PTR, const std::shared_ptr<P11Object> &, const std::shared_ptr<P11Token> &) override;
    void encryptUpdate(unsigned char *const, CK_ULONG, unsigned char *, CK_ULONG *) override;
    void encryptFinal(unsigned char *, CK_ULONG *) override;
    void decryptInit(CK_MECHANISM_PTR, const std::shared_ptr<P11Object> &, const std::shared_ptr<P11Token> &) override;
    void decryptUpdate(unsigned char *const, CK_ULONG, unsigned char *, CK_ULONG *) override;
    void decryptFinal(unsigned char *, CK_ULONG *) override;
    void signInit(CK_MECHANISM_PTR, const std::shared_ptr<P11Object> &, const std::shared_ptr<P11Token> &) override;
    void signUpdate(unsigned char *const, CK_ULONG) override;
    void signFinal(unsigned char *, CK_ULONG *) override;
    void signRecoverInit(CK_MECHANISM_PTR, const std::shared_ptr<P11Object> &,
                         const std::shared_ptr<P11Token> &) override;
    void signRecover(unsigned char *const, CK_ULONG, unsigned char *, CK_ULONG *) override;
    void verifyInit(CK_MECHANISM_PTR, const std::shared_ptr<P11Object> &, const std::shared_ptr<P11Token> &) override;
    void verifyUpdate(unsigned char *const, CK_ULONG) override;
    void verifyFinal(unsigned char *, CK_ULONG) override;
    void verifyRecoverInit(CK_MECHANISM_PTR, const std::shared_ptr<P11Object> &,
                           const std::shared_ptr<P11Token> &) override;
    void verifyRecover(unsigned char *const, CK_ULONG, unsigned char *, CK_ULONG *) override;
    void keyPairGenInit(CK_MECHANISM_PTR, const std::shared_ptr<P11Token> &) override;
    void keyPairGen(CK_ATTRIBUTE_PTR, CK_ULONG, CK_ATTRIBUTE_PTR, CK_ULONG, CK_ULONG *, CK_ULONG *) override;
    void secKeyGenInit(CK_MECHANISM_PTR, const std::shared_ptr<P11Token> &) override;
    qv::Buffer secKeyGen(CK_ATTRIBUTE_PTR, CK_ULONG) override;

    std::shared_ptr<P11Mechanism> freshCopy() const override;

protected:
    // The signature length before signInit has read it from the key.
    static constexpr CK_ULONG DEFAULT_SIGNATURE_LENGTH = 512;
};

} // namespace mechanism
} // namespace pkcs11

#endif
