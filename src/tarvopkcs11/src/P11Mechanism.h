#ifndef TARVOPKCS11_P11MECHANISM_H
#define TARVOPKCS11_P11MECHANISM_H

#include <cstdint>
#include <memory>
#include <string>

#include "Pkcs11Types.h"
#include "qv/Buffer.h"

namespace pkcs11
{

class P11Object;
class P11Token;

namespace mechanism
{

// One mechanism type in one role. The same object is the entry of a token's
// mechanism list and, while an operation of its role runs, that operation.
// Every failure is a P11Exception; operations a class does not serve answer
// CKR_MECHANISM_INVALID and change nothing.
class P11Mechanism
{
public:
    P11Mechanism();
    P11Mechanism(const P11Mechanism &) = delete;
    P11Mechanism &operator=(const P11Mechanism &) = delete;
    virtual ~P11Mechanism();

    // Ends the operation in progress and returns the object to idle.
    virtual void reset() = 0;
    virtual CK_ULONG getOutputLength(CK_ULONG inputLength) = 0;
    virtual CK_ULONG getUpdateOutputLength(CK_ULONG inputLength);
    virtual CK_ULONG getFinalOutputLength();

    virtual void hashInit(CK_MECHANISM_PTR pMechanism);
    virtual void hashUpdate(unsigned char *const pPart, CK_ULONG ulPartLen);
    virtual void hashFinal(unsigned char *pDigest, CK_ULONG *pulDigestLen);
    virtual void encryptInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Object> &key,
                             const std::shared_ptr<P11Token> &token);
    virtual void encryptUpdate(unsigned char *const in, CK_ULONG inLength, unsigned char *out, CK_ULONG *outLength);
    virtual void encryptFinal(unsigned char *out, CK_ULONG *outLength);
    virtual void decryptInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Object> &key,
                             const std::shared_ptr<P11Token> &token);
    virtual void decryptUpdate(unsigned char *const in, CK_ULONG inLength, unsigned char *out, CK_ULONG *outLength);
    virtual void decryptFinal(unsigned char *out, CK_ULONG *outLength);
    virtual void signInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Object> &key,
                          const std::shared_ptr<P11Token> &token);
    virtual void signUpdate(unsigned char *const pPart, CK_ULONG ulPartLen);
    virtual void signFinal(unsigned char *pSignature, CK_ULONG *pulSignatureLen);
    virtual void signRecoverInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Object> &key,
                                 const std::shared_ptr<P11Token> &token);
    virtual void signRecover(unsigned char *const in, CK_ULONG inLength, unsigned char *out, CK_ULONG *outLength);
    virtual void verifyInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Object> &key,
                            const std::shared_ptr<P11Token> &token);
    virtual void verifyUpdate(unsigned char *const pPart, CK_ULONG ulPartLen);
    virtual void verifyFinal(unsigned char *pSignature, CK_ULONG ulSignatureLen);
    virtual void verifyRecoverInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Object> &key,
                                   const std::shared_ptr<P11Token> &token);
    virtual void verifyRecover(unsigned char *const in, CK_ULONG inLength, unsigned char *out, CK_ULONG *outLength);
    virtual void keyPairGenInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Token> &token);
    virtual void keyPairGen(CK_ATTRIBUTE_PTR publicTemplate, CK_ULONG publicCount, CK_ATTRIBUTE_PTR privateTemplate,
                            CK_ULONG privateCount, CK_ULONG *publicHandle, CK_ULONG *privateHandle);
    virtual void secKeyGenInit(CK_MECHANISM_PTR pMechanism, const std::shared_ptr<P11Token> &token);
    virtual qv::Buffer secKeyGen(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count);

    // A new idle object of the same class with the same type, mechanism
    // information and algorithm text: each session's operation runs on its
    // own copy of the list entry.
    virtual std::shared_ptr<P11Mechanism> freshCopy() const = 0;

    CK_MECHANISM_TYPE getType() const { return mechanism_.mechanism; }
    void setType(CK_MECHANISM_TYPE type) { mechanism_.mechanism = type; }
    const CK_MECHANISM_INFO &getMechanismInfo() const { return mechanismInfo_; }
    void setMechanismInfo(const CK_MECHANISM_INFO &info) { mechanismInfo_ = info; }
    const std::string &getAlgorithm() const { return algorithm_; }
    void setAlgorithm(const std::string &algorithm) { algorithm_ = algorithm; }
    // The type with the parameter copy of the current operation.
    const CK_MECHANISM &getMechanism() const { return mechanism_; }

    // Keeps a copy of a new operation's parameter; a pointer without length
    // or a length without pointer is refused and the previous copy stays.
    void setParameter(void *const parameter, const CK_ULONG length);

    static bool isPaddingMechanism(CK_MECHANISM_TYPE type);
    static bool isRC2Algorithm(const std::string &algorithm);
    // "AES/CBC" -> "AES"; a text without "/" stands for itself.
    static std::string getKeyAlgorithm(const std::string &transformation);
    static bool needsIV(const std::string &transformation);
    // The digest OID text of a hash-and-sign type, empty for any other.
    static std::string getDigestOid(CK_MECHANISM_TYPE type);

    // The host digest of data for a hash-and-sign type; other types give the
    // data itself.
    qv::Buffer hash(const qv::Buffer &data, CK_ULONG type) const;
    qv::Buffer createDigestInfo(const qv::Buffer &hash, CK_ULONG type) const;
    // The digest inside a DigestInfo of exactly the form createDigestInfo
    // writes for the type.
    qv::Buffer removePKCS1Padding(const qv::Buffer &data, CK_ULONG type) const;
    // The message inside a PKCS#1 v1.5 block of type 01 or 02.
    qv::Buffer removeFillBytes(const qv::Buffer &data, CK_ULONG type) const;

    // The most data one operation takes, in one part or in all its parts
    // together: the largest object the platform allows.
    static constexpr CK_ULONG MAX_DATA_LENGTH = static_cast<CK_ULONG>(PTRDIFF_MAX);

protected:
    // The list entry's identity, for freshCopy.
    void copyIdentityTo(P11Mechanism &other) const;
    // A length no buffer can have is CKR_HOST_MEMORY, before a byte of it is
    // read and before any length is added to it.
    static void checkDataLength(CK_ULONG length);

private:
    CK_MECHANISM mechanism_;
    CK_MECHANISM_INFO mechanismInfo_;
    std::string algorithm_;
    qv::Buffer parameter_;
};

} // namespace mechanism
} // namespace pkcs11

#endif
