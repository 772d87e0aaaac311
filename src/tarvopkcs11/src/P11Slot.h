#ifndef TARVOPKCS11_P11SLOT_H
#define TARVOPKCS11_P11SLOT_H

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "IsoPathLeafRepresentation.h"
#include "Pkcs11Types.h"
#include "ShardedSharedMutex.h"

namespace pkcs11
{

class P11Token;

// One PKCS#11 slot: a reader slot of the card service, or a further card
// application on the card in it. It stands for one path leaf at a time and
// holds at most one token. Always held by std::shared_ptr.
//
// The recursive mutex serialises the entry functions on the slot and the
// event thread's changes of its token; the leaf and the token are also
// guarded by a small lock of their own, so look-ups never wait for a token
// being built.
class alignas(64) P11Slot : public std::enable_shared_from_this<P11Slot>
{
public:
    using Leaf = std::shared_ptr<IsoPathLeafRepresentation>;

    // Reads the reader slot's capability record of the leaf's path, then
    // draws the slot ID; a failing read is CKR_GENERAL_ERROR and draws none.
    explicit P11Slot(const Leaf &leaf);
    P11Slot(const P11Slot &) = delete;
    P11Slot &operator=(const P11Slot &) = delete;
    // Gives the slot ID back.
    ~P11Slot();

    // A slot for a further application on the same card: the parent of
    // this slot's leaf, the same slot information, a new ID, no token.
    std::shared_ptr<P11Slot> createSiblingSlot() const;

    // The slot information with the computed token-present and detecting
    // flags; NULL is CKR_ARGUMENTS_BAD.
    void fillSlotInfo(CK_SLOT_INFO_PTR info) const;

    CK_SLOT_ID getSlotId() const { return slotId_; }
    std::shared_ptr<P11Token> getToken() const;
    bool hasToken() const;
    // Calls f with the token (nullptr when none), which cannot be replaced
    // until f returns; unlike getToken it takes no reference, so that
    // concurrent queries write to no shared cache line.
    template <typename F> decltype(auto) withToken(F &&f) const
    {
        std::shared_lock<ShardedSharedMutex> guard(stateLock_);
        return f(token_.get());
    }
    std::string getPath() const;
    // The path of the topmost leaf: the reader slot's.
    std::string getHardwarePath() const;

    // Card present while its token is not built yet.
    bool isDetecting() const { return detecting_.load(); }
    void setDetecting(bool detecting) { detecting_.store(detecting); }

    // Replaces the token and tells the old and the new one; false when the
    // token is held already.
    bool setToken(const std::shared_ptr<P11Token> &token);
    // Builds a token on the leaf and takes it.
    void createToken(const Leaf &leaf);
    // Moves one level down to the leaf, building or re-binding the token;
    // false when the current leaf does not take it as a new child.
    bool updateToken(const Leaf &leaf);
    // Moves one level up after the application left, re-binding or dropping
    // the token; true when other applications below the parent remain.
    bool removeApplication();
    // The card service that reported the card went away: the slot stands
    // for its reader again, without a token and not detecting. Returns the
    // token it had, which has forgotten its connection of the lost service,
    // for the caller to release once every slot is done.
    std::shared_ptr<P11Token> dropCard();
    // The token forgets the objects it read, to read them again.
    void removeKeyObjects();
    // The token re-reads its application; false without a token.
    bool updateApplication();

    std::recursive_mutex &getMutex() const { return mutex_; }

private:
    struct Sibling {
    };

public:
    P11Slot(Sibling, const P11Slot &from);

private:
    void createSlotInformation();
    Leaf leaf() const;
    void setLeaf(const Leaf &leaf);

    std::atomic<bool> detecting_{false};
    Leaf leaf_;
    CK_SLOT_ID slotId_ = 0;
    std::shared_ptr<P11Token> token_;
    CK_SLOT_INFO slotInfo_;
    mutable std::recursive_mutex mutex_;
    // leaf_ and token_: every query reads them, only the slot's changes
    // write them, so readers on different threads share no cache line.
    mutable ShardedSharedMutex stateLock_;
};

} // namespace pkcs11

#endif
