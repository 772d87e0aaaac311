#ifndef TARVOPKCS11_KEYPAIRGENMECHANISM_H
#define TARVOPKCS11_KEYPAIRGENMECHANISM_H

#include <memory>
#include <string>

#include "ISO24727_ASN1/OSSC.h"
#include "MechanismTables.h"
#include "P11Mechanism.h"

namespace pkcs11
{
namespace mechanism
{

// RSA key-pair generation by the card: one DIDCreate of a key DID whose
// crypto marker asks for generation. The templates only shape the request
// (modulus size, key attributes); no key value passes through the host.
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

    void keyPairGenInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Token> &token) override;
    // CKA_MODULUS_BITS must be one CK_ULONG inside the entry's key sizes
    // (1024 when absent); the card chooses the public exponent.
    void keyPairGen(CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate,
                    CK_ULONG privateCount, CK_ULONG *publicHandle, CK_ULONG *privateHandle) override;

    // The key-attributes record of one generated key, from its template
    // completed with the defaults and forced bits; `present` is set when
    // the record holds anything. A count of 0 builds nothing.
    static void setNewPrivateKeyAttributes(ISO24727_ASN1::OSSC &context, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count,
                                           asn1_KeyAttributes_t &record, bool &present);
    static void setNewPublicKeyAttributes(ISO24727_ASN1::OSSC &context, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count,
                                          asn1_KeyAttributes_t &record, bool &present);
    // The public CKA_ID, else the private one (one zero byte counts as
    // none), else a drawn name the token's DID list does not hold.
    static std::string getKeyPairName(P11Token &token, CK_ATTRIBUTE_PTR privateTemplate, CK_ULONG privateCount,
                                      CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicCount);

private:
    std::weak_ptr<P11Token> token_;
};

} // namespace mechanism
} // namespace pkcs11

#endif
