#ifndef TARVOPKCS11_HASHMECHANISM_H
#define TARVOPKCS11_HASHMECHANISM_H

#include <memory>

#include "MechanismTables.h"
#include "P11Mechanism.h"

namespace cryptoapi
{
class MessageDigest;
}

namespace pkcs11
{
namespace mechanism
{

// A message digest on the host, through the digest engine named by the
// entry's OID text. One digest at a time; the engine exists only while one
// runs.
class HashMechanism : public P11Mechanism
{
public:
    HashMechanism();
    ~HashMechanism() override;

    static MechanismMap getMechanismMap();
    static CK_MECHANISM_INFO &lookupMechanismInfo(CK_MECHANISM_INFO &info, CK_FLAGS flags, CK_MECHANISM_TYPE type);

    void reset() override;
    CK_ULONG getOutputLength(CK_ULONG inputLength) override;

    void hashInit(CK_MECHANISM_PTR pMechanism) override;
    void hashUpdate(unsigned char *const pPart, CK_ULONG ulPartLen) override;
    // A buffer shorter than the digest gets CKR_BUFFER_TOO_SMALL with the
    // needed length, and the digest keeps running.
    void hashFinal(unsigned char *pDigest, CK_ULONG *pulDigestLen) override;

    std::shared_ptr<P11Mechanism> freshCopy() const override;

private:
    std::unique_ptr<cryptoapi::MessageDigest> engine_;
};

} // namespace mechanism
} // namespace pkcs11

#endif
