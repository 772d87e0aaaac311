/*
 * Keeps the list of mechanisms a token offers and runs the start and end of each cryptographic
 * operation on it. The list holds templates: an init method looks one up by type and usage flag,
 * takes a fresh copy into the caller's P11Operations record and starts it there, so operations
 * share only the list. That list has its own reader-writer lock, which is released before a
 * mechanism is started. The operation fields have no lock here, so the caller must keep one record
 * to one thread at a time. Each started operation is ended by its finish method or, at the latest,
 * when the record is destroyed.
 */
#include "P11TokenMechBase.h"

#include <algorithm>
#include <shared_mutex>

#include "HashMechanism.h"
#include "MechanismTables.h"
#include "P11Exception.h"
#include "P11Object.h"
#include "P11Token.h"
#include "SecKeyGenMechanism.h"
#include "SymCryptMechanism.h"
#include "qv/Buffer.h"

namespace pkcs11
{

namespace
{

// The room a replaced encryption's or decryption's last output goes to.
constexpr CK_ULONG SCRATCH_LENGTH = 2048;

// The field is empty afterwards, whatever reset raises.
void endOperation(P11Operations::Mechanism &field)
{
    // The local takes over the mechanism so that it outlives the emptied field while its reset
    // runs. An exception from that reset still reaches the caller of the finish method, but a
    // second finish then finds an empty field and does nothing.
    const P11Operations::Mechanism ended = std::move(field);
    field.reset();
    if (ended)
        ended->reset();
}

} // namespace

P11Operations::~P11Operations()
{
    endAll();
}

// Ends whatever is still running, field by field, and can be called repeatedly because empty
// fields are skipped. The destructor relies on it letting no exception out, since one leaving a
// destructor terminates the process.
void P11Operations::endAll()
{
    for (Mechanism *field :
         {&hashMechanism, &encryptMechanism, &decryptMechanism, &signMechanism, &signRecoverMechanism, &verifyMechanism,
          &verifyRecoverMechanism, &keyGenMechanism, &keyPairMechanism}) {
        // The try block sits inside the loop so that one mechanism failing to reset does not keep
        // the later fields from being ended.
        try {
            endOperation(*field);
        } catch (...) {
            // A record ends on a destructor's path: the field is gone either way.
        }
    }
}

// The order is significant: initOperation uses the value as an index into kindFlags, so a new kind
// needs its flag at the same position there as well as a case in the switch that starts it.
enum class P11TokenMechBase::Kind {
    Digest,
    Encrypt,
    Decrypt,
    Sign,
    SignRecover,
    Verify,
    VerifyRecover,
    KeyGen,
    KeyPair,
};

P11TokenMechBase::P11TokenMechBase() = default;

P11TokenMechBase::~P11TokenMechBase()
{
    clearMechanismList();
}

// This and the next three answers switch on the blocks of buildMechanismList. P11Token overrides
// the questions about signing, verifying and key pairs, but not these four.
bool P11TokenMechBase::supportsDigest()
{
    return true;
}
bool P11TokenMechBase::supportsEncrypt()
{
    return true;
}
bool P11TokenMechBase::supportsDecrypt()
{
    return true;
}
bool P11TokenMechBase::supportsKeyGen()
{
    return true;
}

void P11TokenMechBase::appendMechanism(const Mechanism &entry)
{
    // The exclusive lock covers this one entry only, so readers can run between two appends and
    // see a list that is still being built.
    std::lock_guard<ShardedSharedMutex> guard(mechanismListMutex_);
    mechanismList_.push_back(entry);
}

namespace
{

// Builds a list template, which carries just the type, the algorithm text and the key sizes with
// flags. Key and parameters arrive later, with the init call on a copy.
template <class MechanismClass>
std::shared_ptr<MechanismClass> makeEntry(CK_MECHANISM_TYPE type, const std::string &algorithm,
                                          const CK_MECHANISM_INFO &info)
{
    auto entry = std::make_shared<MechanismClass>();
    entry->setType(type);
    entry->setAlgorithm(algorithm);
    entry->setMechanismInfo(info);
    return entry;
}

} // namespace

// Appends without clearing first, so a caller that rebuilds must call clearMechanismList before
// this or every entry is listed twice.
void P11TokenMechBase::buildMechanismList()
{
    using namespace mechanism;
    if (supportsDigest()) {
        for (const auto &row : HashMechanism::getMechanismMap())
            appendMechanism(makeEntry<HashMechanism>(row.first, row.second, CK_MECHANISM_INFO{0, 0, flags::DIGEST}));
    }
    // The two arrays run in parallel, index 0 for encryption and index 1 for decryption. With both
    // offered, a cipher row yields two entries of the same type, one for each direction;
    // getMechanismInfo joins them again and getMechanismList reports the type once.
    const CK_FLAGS cipherFlags[] = {flags::SYMMETRIC_ENCRYPT, flags::SYMMETRIC_DECRYPT};
    const bool cipherOffered[] = {supportsEncrypt(), supportsDecrypt()};
    for (int direction = 0; direction < 2; ++direction) {
        if (!cipherOffered[direction])
            continue;
        for (const auto &row : SymCryptMechanism::getMechanismMap()) {
            CK_MECHANISM_INFO info{0, 0, 0};
            SymCryptMechanism::lookupMechanismInfo(info, cipherFlags[direction], row.first);
            appendMechanism(makeEntry<SymCryptMechanism>(row.first, row.second, info));
        }
    }
    if (supportsKeyGen()) {
        for (const auto &row : SecKeyGenMechanism::getMechanismMap()) {
            CK_MECHANISM_INFO info{0, 0, 0};
            SecKeyGenMechanism::lookupMechanismInfo(info, flags::SECRET_KEY_GENERATION, row.first);
            appendMechanism(makeEntry<SecKeyGenMechanism>(row.first, row.second, info));
        }
    }
}

// Returns a copy so that the caller can walk it without holding the lock; later appends or a
// clearing do not change it.
std::list<P11TokenMechBase::Mechanism> P11TokenMechBase::snapshotMechanismList() const
{
    std::shared_lock<ShardedSharedMutex> guard(mechanismListMutex_);
    return mechanismList_;
}

void P11TokenMechBase::clearMechanismList()
{
    // Declared outside the locked block so that the entries are released after the lock is given
    // up, and their destructors do not run while readers wait.
    std::list<Mechanism> dropped;
    {
        std::lock_guard<ShardedSharedMutex> guard(mechanismListMutex_);
        dropped.swap(mechanismList_);
    }
}

std::set<CK_MECHANISM_TYPE> P11TokenMechBase::getMechanismList() const
{
    std::set<CK_MECHANISM_TYPE> types;
    std::shared_lock<ShardedSharedMutex> guard(mechanismListMutex_);
    for (const Mechanism &entry : mechanismList_)
        types.insert(entry->getType());
    return types;
}

// Merges all entries of the type into one answer: the smallest minimum, the largest maximum and
// the union of the flags. Entries of 16 to 24 with CKF_ENCRYPT (0x100) and 8 to 32 with
// CKF_DECRYPT (0x200) give 8 to 32 with 0x300. The caller's structure is written only on success.
void P11TokenMechBase::getMechanismInfo(CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR info) const
{
    if (!info)
        P11_THROW(CKR_ARGUMENTS_BAD);
    bool found = false;
    // The minimum starts at the largest 32-bit value so that the first matching entry replaces it;
    // starting at 0 would make every reported minimum 0.
    CK_MECHANISM_INFO merged{0xFFFFFFFFUL, 0, 0};
    {
        std::shared_lock<ShardedSharedMutex> guard(mechanismListMutex_);
        for (const Mechanism &entry : mechanismList_) {
            if (entry->getType() != type)
                continue;
            const CK_MECHANISM_INFO &own = entry->getMechanismInfo();
            merged.ulMinKeySize = std::min(merged.ulMinKeySize, own.ulMinKeySize);
            merged.ulMaxKeySize = std::max(merged.ulMaxKeySize, own.ulMaxKeySize);
            merged.flags |= own.flags;
            found = true;
        }
    }
    if (!found)
        P11_THROW(CKR_MECHANISM_INVALID);
    *info = merged;
}

// The first entry in list order that has the type and all bits of the flag wins, so the order of
// appending decides between equals. An empty result means no match. Returning by value keeps the
// entry alive even if the list is cleared right afterwards.
P11TokenMechBase::Mechanism P11TokenMechBase::findMechanism(CK_MECHANISM_TYPE type, CK_FLAGS flag) const
{
    std::shared_lock<ShardedSharedMutex> guard(mechanismListMutex_);
    for (const Mechanism &entry : mechanismList_)
        if (entry->getType() == type && (entry->getMechanismInfo().flags & flag) == flag)
            return entry;
    return Mechanism();
}

// Common path of all init methods. The key is a pointer because digests and the two generation
// kinds pass null; only the cases that need a key dereference it. The result refers to the field
// in the caller's record, so it changes when that operation ends.
const P11TokenMechBase::Mechanism &P11TokenMechBase::initOperation(Kind kind, Mechanism &field,
                                                                   CK_MECHANISM_PTR pMechanism,
                                                                   const std::shared_ptr<P11Object> *key)
{
    if (!pMechanism)
        P11_THROW(CKR_ARGUMENTS_BAD);
    // An operation already in the field is dealt with before the new mechanism is looked up. A
    // request for an unknown mechanism therefore still ends a running encryption, decryption or
    // signature.
    if (field) {
        switch (kind) {
        case Kind::Encrypt:
        case Kind::Decrypt: {
            // The replaced operation's last output is discarded; a failing
            // final step leaves that operation running.
            qv::Buffer scratch(SCRATCH_LENGTH);
            CK_ULONG length = SCRATCH_LENGTH;
            if (kind == Kind::Encrypt)
                field->encryptFinal(scratch.data(), &length);
            else
                field->decryptFinal(scratch.data(), &length);
            field.reset();
            break;
        }
        // A running signature is dropped without a final step, as there is no output to collect.
        // If its reset raises, the field keeps it and the new operation does not start.
        case Kind::Sign:
            field->reset();
            field.reset();
            break;
        // The remaining kinds refuse to be replaced: a second digest init, for example, raises
        // CKR_OPERATION_ACTIVE and leaves the first digest running.
        default:
            P11_THROW(CKR_OPERATION_ACTIVE);
        }
    }

    // Indexed by Kind, so Kind::Sign, the fourth enumerator with value 3, selects CKF_SIGN.
    static constexpr CK_FLAGS kindFlags[] = {CKF_DIGEST,         CKF_ENCRYPT,      CKF_DECRYPT,
                                             CKF_SIGN,           CKF_SIGN_RECOVER, CKF_VERIFY,
                                             CKF_VERIFY_RECOVER, CKF_GENERATE,     CKF_GENERATE_KEY_PAIR};
    try {
        const Mechanism entry = findMechanism(pMechanism->mechanism, kindFlags[static_cast<int>(kind)]);
        // The field is empty at this point, and returning it so is how the caller learns that no
        // listed mechanism fits; no exception is raised for that.
        if (!entry)
            return field;
        // The copy keeps the state of this operation out of the shared list entry, which other
        // sessions may be using as their template at the same time.
        field = entry->freshCopy();
        switch (kind) {
        case Kind::Digest:
            field->hashInit(pMechanism);
            break;
        case Kind::Encrypt:
            field->encryptInit(pMechanism, *key, getSharedToken());
            break;
        case Kind::Decrypt:
            field->decryptInit(pMechanism, *key, getSharedToken());
            break;
        case Kind::Sign:
            field->signInit(pMechanism, *key, getSharedToken());
            break;
        case Kind::SignRecover:
            field->signRecoverInit(pMechanism, *key, getSharedToken());
            break;
        case Kind::Verify:
            field->verifyInit(pMechanism, *key, getSharedToken());
            break;
        case Kind::VerifyRecover:
            field->verifyRecoverInit(pMechanism, *key, getSharedToken());
            break;
        case Kind::KeyGen:
            field->secKeyGenInit(pMechanism, getSharedToken());
            break;
        case Kind::KeyPair:
            field->keyPairGenInit(pMechanism, getSharedToken());
            break;
        }
    } catch (...) {
        // A mechanism whose init failed must not stay in the field, or the next init of that kind
        // would take it for a running operation.
        field.reset();
        throw;
    }
    return field;
}

const P11TokenMechBase::Mechanism &P11TokenMechBase::initHashMechanism(P11Operations &operations,
                                                                       CK_MECHANISM_PTR pMechanism)
{
    return initOperation(Kind::Digest, operations.hashMechanism, pMechanism, nullptr);
}
const P11TokenMechBase::Mechanism &P11TokenMechBase::initEncryptMechanism(P11Operations &operations,
                                                                          CK_MECHANISM_PTR pMechanism,
                                                                          const std::shared_ptr<P11Object> &key)
{
    return initOperation(Kind::Encrypt, operations.encryptMechanism, pMechanism, &key);
}
const P11TokenMechBase::Mechanism &P11TokenMechBase::initDecryptMechanism(P11Operations &operations,
                                                                          CK_MECHANISM_PTR pMechanism,
                                                                          const std::shared_ptr<P11Object> &key)
{
    return initOperation(Kind::Decrypt, operations.decryptMechanism, pMechanism, &key);
}
const P11TokenMechBase::Mechanism &P11TokenMechBase::initSignMechanism(P11Operations &operations,
                                                                       CK_MECHANISM_PTR pMechanism,
                                                                       const std::shared_ptr<P11Object> &key)
{
    return initOperation(Kind::Sign, operations.signMechanism, pMechanism, &key);
}
const P11TokenMechBase::Mechanism &P11TokenMechBase::initSignRecoverMechanism(P11Operations &operations,
                                                                              CK_MECHANISM_PTR pMechanism,
                                                                              const std::shared_ptr<P11Object> &key)
{
    return initOperation(Kind::SignRecover, operations.signRecoverMechanism, pMechanism, &key);
}
const P11TokenMechBase::Mechanism &P11TokenMechBase::initVerifyMechanism(P11Operations &operations,
                                                                         CK_MECHANISM_PTR pMechanism,
                                                                         const std::shared_ptr<P11Object> &key)
{
    return initOperation(Kind::Verify, operations.verifyMechanism, pMechanism, &key);
}
const P11TokenMechBase::Mechanism &P11TokenMechBase::initVerifyRecoverMechanism(P11Operations &operations,
                                                                                CK_MECHANISM_PTR pMechanism,
                                                                                const std::shared_ptr<P11Object> &key)
{
    return initOperation(Kind::VerifyRecover, operations.verifyRecoverMechanism, pMechanism, &key);
}
const P11TokenMechBase::Mechanism &P11TokenMechBase::initKeyGenMechanism(P11Operations &operations,
                                                                         CK_MECHANISM_PTR pMechanism)
{
    return initOperation(Kind::KeyGen, operations.keyGenMechanism, pMechanism, nullptr);
}
const P11TokenMechBase::Mechanism &P11TokenMechBase::initKeyPairMechanism(P11Operations &operations,
                                                                          CK_MECHANISM_PTR pMechanism)
{
    return initOperation(Kind::KeyPair, operations.keyPairMechanism, pMechanism, nullptr);
}

// The finish methods can be called with no operation active, since endOperation ignores an empty
// field. Unlike endAll, they let an exception from the mechanism's reset through.
void P11TokenMechBase::finishHashOperation(P11Operations &operations)
{
    endOperation(operations.hashMechanism);
}
void P11TokenMechBase::finishEncryptOperation(P11Operations &operations)
{
    endOperation(operations.encryptMechanism);
}
void P11TokenMechBase::finishDecryptOperation(P11Operations &operations)
{
    endOperation(operations.decryptMechanism);
}
void P11TokenMechBase::finishSignOperation(P11Operations &operations)
{
    endOperation(operations.signMechanism);
}
void P11TokenMechBase::finishSignRecoverOperation(P11Operations &operations)
{
    endOperation(operations.signRecoverMechanism);
}
void P11TokenMechBase::finishVerifyOperation(P11Operations &operations)
{
    endOperation(operations.verifyMechanism);
}
void P11TokenMechBase::finishVerifyRecoverOperation(P11Operations &operations)
{
    endOperation(operations.verifyRecoverMechanism);
}
void P11TokenMechBase::finishKeyGenOperation(P11Operations &operations)
{
    endOperation(operations.keyGenMechanism);
}
void P11TokenMechBase::finishKeyPairOperation(P11Operations &operations)
{
    endOperation(operations.keyPairMechanism);
}

} // namespace pkcs11
