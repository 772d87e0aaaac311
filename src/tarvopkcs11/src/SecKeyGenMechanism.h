#ifndef TARVOPKCS11_SECKEYGENMECHANISM_H
#define TARVOPKCS11_SECKEYGENMECHANISM_H

#include <memory>

#include "MechanismTables.h"
#include "P11Mechanism.h"

namespace pkcs11
{
namespace mechanism
{

// The value of a new secret key for C_GenerateKey, made on the host by the
// key generator of the entry's algorithm. DES and DES3 keys have DES parity
// and are never weak; the key bytes live only in the returned buffer.
class SecKeyGenMechanism : public P11Mechanism
{
public:
    SecKeyGenMechanism();
    ~SecKeyGenMechanism() override;

    static MechanismMap getMechanismMap();
    static CK_MECHANISM_INFO &lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags, CK_MECHANISM_TYPE type);

    void reset() override;
    CK_ULONG getOutputLength(CK_ULONG inputLength) override;

    void secKeyGenInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Token> &token) override;
    // A template without CKA_CLASS or CKA_KEY_TYPE passes; a CKA_VALUE_LEN
    // must be sizeof(CK_ULONG) long and inside the key type's length rule.
    // Errors of the cryptography API pass out unchanged.
    qv::Buffer secKeyGen(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount) override;
    // The key type's length rule in bytes; 0 is never accepted.
    void CheckGivenValueLen(CK_ULONG valueLen, CK_KEY_TYPE keyType);

    // The key type of the keys made, set by secKeyGenInit.
    CK_KEY_TYPE getKeyType() const { return keyType_; }

    void hashInit(CK_MECHANISM_PTR) override;
    void hashUpdate(unsigned char *const, CK_ULONG) override;
    void hashFinal(unsigned char *, CK_ULONG *) override;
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

    std::shared_ptr<P11Mechanism> freshCopy() const override;

private:
    // Valid only during the call that set it; never read afterwards.
    CK_MECHANISM_PTR currentMechanism_;
    CK_KEY_TYPE keyType_;
};

} // namespace mechanism
} // namespace pkcs11

#endif
