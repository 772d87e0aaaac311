/*
 * Ties a slot to a leaf in the path tree and to the token built on that leaf, and holds both
 * halves of the slot-token link. Arriving applications move the slot a level down through
 * updateToken, departing ones a level up through removeApplication, and dropCard returns it to the
 * reader at once. These changes run under the recursive mutex, while stateLock_ is held just long
 * enough to read or swap a pointer. setToken and P11Token::setSlot call each other until both
 * sides agree.
 */
#include "P11Slot.h"

#include <algorithm>
#include <cstring>
#include <shared_mutex>

#include <boost/thread/thread.hpp>

#include "HandleGenerator.h"
#include "IsoHWSlotRepresentation.h"
#include "P11Exception.h"
#include "P11Token.h"
#include "hubclient/iso24727.h"

namespace pkcs11
{

namespace
{

// The reader slot's capability record: kind 0 and at least the service's
// length, texts in 256-byte fields ended by a zero byte or the field's end.
constexpr std::uint32_t KIND_SLOT = 0;
constexpr std::size_t SLOT_RECORD_SIZE = 2068;
constexpr std::size_t TEXT_FIELD = 256;
constexpr std::size_t SLOT_NAME = 8;
constexpr std::size_t SLOT_VENDOR_NAME = 776;

// The vendor flag of CK_SLOT_INFO.flags: a card is present and its token
// is not built yet.
constexpr CK_FLAGS SLOT_FLAG_DETECTING = 0x00000008UL;

// Puts the lowest byte first whatever the host's byte order: 14 08 00 00 in hex gives 0x0814,
// which is 2068.
std::uint32_t readU32(const unsigned char *bytes)
{
    return std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
           std::uint32_t(bytes[3]) << 24;
}

std::string readText(const unsigned char *field)
{
    const auto *end = static_cast<const unsigned char *>(std::memchr(field, 0, TEXT_FIELD));
    return std::string(reinterpret_cast<const char *>(field), end ? static_cast<std::size_t>(end - field) : TEXT_FIELD);
}

// Owns the record the client library hands out, so that a throw during the checks still frees it.
// Copying is off because two owners would free the same block.
class CapabilityBlock
{
public:
    CapabilityBlock() = default;
    CapabilityBlock(const CapabilityBlock &) = delete;
    CapabilityBlock &operator=(const CapabilityBlock &) = delete;
    ~CapabilityBlock() { iso24727Free(block_); }
    PathCapabilities **out() { return &block_; }
    const unsigned char *bytes() const { return reinterpret_cast<const unsigned char *>(block_); }

private:
    PathCapabilities *block_ = nullptr;
};

} // namespace

P11Slot::P11Slot(const Leaf &leaf) : leaf_(leaf)
{
    if (!leaf_)
        P11_THROW(CKR_GENERAL_ERROR);
    // Comes before the ID is drawn: a constructor that throws runs no destructor, so an ID drawn
    // earlier would not be released.
    createSlotInformation();
    slotId_ = HandleGenerator::instance().newHandle();
}

// Fails with CKR_GENERAL_ERROR when the other slot stands for its reader, whose leaf has no
// parent.
P11Slot::P11Slot(Sibling, const P11Slot &from) : leaf_(from.leaf()->getParent()), slotInfo_(from.slotInfo_)
{
    if (!leaf_)
        P11_THROW(CKR_GENERAL_ERROR);
    slotId_ = HandleGenerator::instance().newHandle();
}

P11Slot::~P11Slot()
{
    HandleGenerator::release(slotId_);
}

std::shared_ptr<P11Slot> P11Slot::createSiblingSlot() const
{
    // make_shared needs a public constructor; the private Sibling tag keeps code outside the class
    // from naming it.
    return std::make_shared<P11Slot>(Sibling(), *this);
}

void P11Slot::createSlotInformation()
{
    std::string path = getHardwarePath();
    CapabilityBlock record;
    if (PathObjectCapabilities(&path[0], record.out()) != API_OK)
        P11_THROW(CKR_GENERAL_ERROR);
    const unsigned char *bytes = record.bytes();
    // The size check covers both texts read below: the later one ends at 776 + 256 = 1032, well
    // inside 2068.
    if (bytes == nullptr || readU32(bytes) != KIND_SLOT || readU32(bytes + 4) < SLOT_RECORD_SIZE)
        P11_THROW(CKR_GENERAL_ERROR);

    std::memset(&slotInfo_, 0, sizeof slotInfo_);
    // PKCS#11 texts are padded with blanks and carry no terminating zero, so the fields are
    // blanked before the names are copied over them.
    std::memset(slotInfo_.slotDescription, ' ', sizeof slotInfo_.slotDescription);
    std::memset(slotInfo_.manufacturerID, ' ', sizeof slotInfo_.manufacturerID);
    slotInfo_.flags = CKF_REMOVABLE_DEVICE | CKF_HW_SLOT;
    slotInfo_.hardwareVersion.major = 1;
    slotInfo_.hardwareVersion.minor = 0;
    slotInfo_.firmwareVersion.major = 1;
    slotInfo_.firmwareVersion.minor = 0;

    // The reader layer names a reader "location\name"; the name alone
    // describes the slot.
    std::string name = readText(bytes + SLOT_NAME);
    // Cuts at the first backslash only: "USB\Reader A" becomes "Reader A", and a name without one
    // stays whole.
    const std::size_t backslash = name.find('\\');
    if (backslash != std::string::npos)
        name.erase(0, backslash + 1);
    std::memcpy(slotInfo_.slotDescription, name.data(), std::min(name.size(), sizeof slotInfo_.slotDescription));
    const std::string vendor = readText(bytes + SLOT_VENDOR_NAME);
    std::memcpy(slotInfo_.manufacturerID, vendor.data(), std::min(vendor.size(), sizeof slotInfo_.manufacturerID));
}

void P11Slot::fillSlotInfo(CK_SLOT_INFO_PTR info) const
{
    if (info == nullptr)
        P11_THROW(CKR_ARGUMENTS_BAD);
    *info = slotInfo_;
    // Both flags are worked out at each query, since the stored information is filled once, when
    // the slot is made.
    info->flags &= ~(CKF_TOKEN_PRESENT | SLOT_FLAG_DETECTING);
    if (hasToken())
        info->flags |= CKF_TOKEN_PRESENT;
    if (detecting_.load())
        info->flags |= SLOT_FLAG_DETECTING;
}

P11Slot::Leaf P11Slot::leaf() const
{
    std::shared_lock<ShardedSharedMutex> guard(stateLock_);
    // Returns a counted reference, so the leaf outlives a setLeaf that follows.
    return leaf_;
}

void P11Slot::setLeaf(const Leaf &leaf)
{
    std::lock_guard<ShardedSharedMutex> guard(stateLock_);
    leaf_ = leaf;
}

std::shared_ptr<P11Token> P11Slot::getToken() const
{
    std::shared_lock<ShardedSharedMutex> guard(stateLock_);
    return token_;
}

bool P11Slot::hasToken() const
{
    std::shared_lock<ShardedSharedMutex> guard(stateLock_);
    return token_ != nullptr;
}

std::string P11Slot::getPath() const
{
    return leaf()->getPath();
}

std::string P11Slot::getHardwarePath() const
{
    Leaf top = leaf();
    for (Leaf parent = top->getParent(); parent; parent = parent->getParent())
        top = parent;
    return top->getPath();
}

bool P11Slot::setToken(const std::shared_ptr<P11Token> &token)
{
    // Declared outside the locked block, so a token whose last reference this is gets destroyed
    // after stateLock_ is free.
    std::shared_ptr<P11Token> previous;
    {
        std::lock_guard<ShardedSharedMutex> guard(stateLock_);
        if (token == token_)
            return false;
        previous = token_;
        token_ = token;
    }
    // Each side tells the other only while the other still points back, so
    // the exchange ends after one round.
    if (previous && previous->getSlot().get() == this)
        previous->setSlot(nullptr);
    // Called without stateLock_, because setSlot comes back through getToken and setToken, which
    // take it again. That second setToken finds the token already held and returns false.
    if (token)
        token->setSlot(shared_from_this());
    return true;
}

void P11Slot::createToken(const Leaf &leaf)
{
    setToken(std::make_shared<P11Token>(leaf));
}

bool P11Slot::updateToken(const Leaf &leaf)
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    const Leaf current = this->leaf();
    if (!leaf || !current->addChild(leaf))
        return false;
    try {
        if (std::shared_ptr<P11Token> token = getToken()) {
            token->update(leaf);
        } else {
            detecting_.store(false);
            createToken(leaf);
            // With other applications under the same parent, the new token also goes through
            // update, which runs steps its constructor does not, such as readPins.
            if (current->getChildCount() > 1)
                getToken()->update(leaf);
        }
    } catch (...) {
        // Not read: the application can come again.
        current->removeChild(leaf);
        throw;
    }
    // Moves only once the token has taken the leaf, so after a failure the slot still stands for
    // its former leaf.
    setLeaf(leaf);
    return true;
}

bool P11Slot::removeApplication()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    const Leaf current = leaf();
    const Leaf parent = current->getParent();
    // A reader slot has nothing above it to step back to.
    if (!parent)
        return false;
    setLeaf(parent);
    parent->removeChild(current);
    const std::uint32_t remaining = parent->getChildCount();
    const std::shared_ptr<P11Token> token = getToken();
    // The token survives only if its last sibling is gone and the parent is not the reader. Take
    // reader, card, application: when the sole application leaves, the token is re-bound to the
    // card; if another remains, the token is dropped and the result is true; when the card level
    // itself leaves, the parent is the reader and the token is dropped.
    if (parent->getParent() && remaining == 0 && token) {
        try {
            token->update(parent);
        } catch (...) {
            // A token that cannot be bound to the parent would still refer to the application that
            // left, so the slot lets it go.
            setToken(nullptr);
        }
    } else {
        setToken(nullptr);
    }
    return remaining >= 1;
}

std::shared_ptr<P11Token> P11Slot::dropCard()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    detecting_.store(false);
    setLeaf(std::make_shared<IsoHWSlotRepresentation>(getHardwarePath()));
    // This reference keeps the token alive past setToken, so its destructor does not run here
    // under the slot's mutex.
    std::shared_ptr<P11Token> token = getToken();
    if (token)
        token->forgetConnection();
    setToken(nullptr);
    return token;
}

void P11Slot::removeKeyObjects()
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    if (std::shared_ptr<P11Token> token = getToken())
        token->removeKeyObjects();
}

bool P11Slot::updateApplication()
{
    // Throws boost::thread_interrupted if the thread was asked to stop; placed before the lock, so
    // it leaves without waiting for a busy slot.
    boost::this_thread::interruption_point();
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    const std::shared_ptr<P11Token> token = getToken();
    if (!token)
        return false;
    // Another process changed the application: the next search reads the
    // objects again.
    token->markObjectsStale();
    return token->update(leaf());
}

// The token's half of the slot link.

std::shared_ptr<P11Slot> P11Token::getSlot() const
{
    std::lock_guard<std::recursive_mutex> guard(mutex_);
    return slot_.lock();
}

bool P11Token::setSlot(const std::shared_ptr<P11Slot> &slot)
{
    std::shared_ptr<P11Slot> previous;
    {
        std::lock_guard<std::recursive_mutex> guard(mutex_);
        // An expired link counts as no slot, so setSlot(nullptr) after the slot is gone returns
        // false.
        previous = slot_.lock();
        if (previous == slot)
            return false;
        slot_ = slot;
        // A token that lost its slot keeps the ID its sessions report.
        if (slot)
            slotId_ = slot->getSlotId();
    }
    // Runs after the token's mutex is released by this function. When the token moves from one
    // slot to another, the old slot still holds it and is told to drop it; by then getSlot names
    // the new slot, so the old one does not call back.
    if (previous && previous->getToken().get() == this)
        previous->setToken(nullptr);
    if (slot)
        slot->setToken(shared_from_this());
    return true;
}

} // namespace pkcs11
