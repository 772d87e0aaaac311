#ifndef TARVOPKCS11_P11TOKENMECHBASE_H
#define TARVOPKCS11_P11TOKENMECHBASE_H

#include <list>
#include <memory>
#include <mutex>
#include <set>

#include "P11Mechanism.h"
#include "Pkcs11Types.h"
#include "ShardedSharedMutex.h"

namespace pkcs11
{

class P11Object;
class P11Token;

// The operations in progress of one session, one per kind; an empty field
// means no operation of that kind runs. Each operation is a mechanism object
// of its own, never an entry of a token's list, so sessions share no state.
// Ending the record resets every running operation, which wipes collected
// data and plain text at once.
class P11Operations
{
public:
    using Mechanism = std::shared_ptr<mechanism::P11Mechanism>;

    P11Operations() = default;
    P11Operations(const P11Operations &) = delete;
    P11Operations &operator=(const P11Operations &) = delete;
    ~P11Operations();

    // Resets and drops every running operation.
    void endAll();

    Mechanism hashMechanism;
    Mechanism encryptMechanism;
    Mechanism decryptMechanism;
    Mechanism signMechanism;
    Mechanism signRecoverMechanism;
    Mechanism verifyMechanism;
    Mechanism verifyRecoverMechanism;
    Mechanism keyGenMechanism;
    Mechanism keyPairMechanism;
};

// The token's mechanisms and the start and end of operations. The list
// holds one entry per type and kind; an init finds the entry of its kind and
// runs the operation on a fresh copy of it in the caller's record.
//
// The list has its own lock, held only while the list is walked or changed.
// A record is used by one thread at a time (its session's slot lock).
class P11TokenMechBase
{
public:
    using Mechanism = std::shared_ptr<mechanism::P11Mechanism>;

    P11TokenMechBase();
    P11TokenMechBase(const P11TokenMechBase &) = delete;
    P11TokenMechBase &operator=(const P11TokenMechBase &) = delete;
    virtual ~P11TokenMechBase();

    // The shared pointer that owns the token; empty when none does.
    virtual std::shared_ptr<P11Token> getSharedToken() = 0;
    // Appends the host mechanisms: digests, symmetric ciphers in both
    // directions and secret-key generation, each section when offered.
    virtual void buildMechanismList();

    // Each returns the record's field of its kind, empty when the list has
    // no entry of the type and kind. A running operation of the kind is
    // finished (encryption, decryption), reset (signature) or makes the init
    // fail with CKR_OPERATION_ACTIVE (the others). An init that fails leaves
    // the kind without an operation.
    virtual const Mechanism &initHashMechanism(P11Operations &operations, CK_MECHANISM_PTR pMechanism);
    virtual const Mechanism &initEncryptMechanism(P11Operations &operations, CK_MECHANISM_PTR pMechanism,
                                                  const std::shared_ptr<P11Object> &key);
    virtual const Mechanism &initDecryptMechanism(P11Operations &operations, CK_MECHANISM_PTR pMechanism,
                                                  const std::shared_ptr<P11Object> &key);
    virtual const Mechanism &initSignMechanism(P11Operations &operations, CK_MECHANISM_PTR pMechanism,
                                               const std::shared_ptr<P11Object> &key);
    virtual const Mechanism &initSignRecoverMechanism(P11Operations &operations, CK_MECHANISM_PTR pMechanism,
                                                      const std::shared_ptr<P11Object> &key);
    virtual const Mechanism &initVerifyMechanism(P11Operations &operations, CK_MECHANISM_PTR pMechanism,
                                                 const std::shared_ptr<P11Object> &key);
    virtual const Mechanism &initVerifyRecoverMechanism(P11Operations &operations, CK_MECHANISM_PTR pMechanism,
                                                        const std::shared_ptr<P11Object> &key);
    virtual const Mechanism &initKeyGenMechanism(P11Operations &operations, CK_MECHANISM_PTR pMechanism);
    virtual const Mechanism &initKeyPairMechanism(P11Operations &operations, CK_MECHANISM_PTR pMechanism);

    virtual bool supportsDigest();
    virtual bool supportsEncrypt();
    virtual bool supportsDecrypt();
    virtual bool supportsSign() = 0;
    virtual bool supportsSignRecover() = 0;
    virtual bool supportsVerify() = 0;
    virtual bool supportsVerifyRecover() = 0;
    virtual bool supportsKeyGen();
    virtual bool supportsKeyPairGen() = 0;

    virtual void generateRandom(CK_BYTE_PTR buffer, CK_ULONG length) = 0;

    // Each resets the record's operation of its kind, if any, and drops it.
    static void finishHashOperation(P11Operations &operations);
    static void finishEncryptOperation(P11Operations &operations);
    static void finishDecryptOperation(P11Operations &operations);
    static void finishSignOperation(P11Operations &operations);
    static void finishSignRecoverOperation(P11Operations &operations);
    static void finishVerifyOperation(P11Operations &operations);
    static void finishVerifyRecoverOperation(P11Operations &operations);
    static void finishKeyGenOperation(P11Operations &operations);
    static void finishKeyPairOperation(P11Operations &operations);

    // The distinct types of all entries.
    std::set<CK_MECHANISM_TYPE> getMechanismList() const;
    // The smallest minimum and largest maximum key size and all flags of the
    // type's entries; CKR_MECHANISM_INVALID when it has none.
    void getMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) const;
    // The first entry of the type whose flags hold flag, or empty.
    Mechanism findMechanism(CK_MECHANISM_TYPE type, CK_FLAGS flag) const;
    void clearMechanismList();

protected:
    // Appends one entry under the list lock; the token's own builder uses it.
    void appendMechanism(const Mechanism &entry);
    // A copy of the list in its order.
    std::list<Mechanism> snapshotMechanismList() const;

private:
    enum class Kind;
    const Mechanism &initOperation(Kind kind, Mechanism &field, CK_MECHANISM_PTR pMechanism,
                                   const std::shared_ptr<P11Object> *key);

    // Every mechanism query reads the list, only a rebuild writes it.
    mutable ShardedSharedMutex mechanismListMutex_;
    std::list<Mechanism> mechanismList_;
};

} // namespace pkcs11

#endif
