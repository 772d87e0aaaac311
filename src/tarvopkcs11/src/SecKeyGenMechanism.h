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

    std::shared_ptr<P11Mechanism> freshCopy() const override;

private:
    // Valid only during the call that set it; never read afterwards.
    CK_MECHANISM_PTR currentMechanism_;
    CK_KEY_TYPE keyType_;
};

} // namespace mechanism
} // namespace pkcs11

#endif
