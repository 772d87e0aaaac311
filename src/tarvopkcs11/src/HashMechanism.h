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

private:
    std::unique_ptr<cryptoapi::MessageDigest> engine_;
};

} // namespace mechanism
} // namespace pkcs11

#endif
