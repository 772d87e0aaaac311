#ifndef TARVOPKCS11_P11OBJECT_H
#define TARVOPKCS11_P11OBJECT_H

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "P11Attribute.h"
#include "Pkcs11Types.h"

namespace pkcs11
{

class P11Token;
class P11Session;

// A PKCS#11 object: its attributes by type, its handle and the links to the
// token, session, partner key and card entry it belongs to. Token objects,
// session objects, search templates and scratch objects all use it.
//
// The lock guards the attribute map only. Attributes are never changed in
// place by this class: a change builds new attributes and swaps them in, so
// an attribute that a reader holds keeps its bytes.
class P11Object : public std::enable_shared_from_this<P11Object>
{
public:
    using AttributeMap = std::map<CK_ATTRIBUTE_TYPE, std::shared_ptr<P11Attribute>>;

    // Tag of the constructor for objects no caller can ever name: search
    // templates and scratch objects keep handle 0 and draw none.
    struct WithoutHandle {
    };

    // An empty object with a new handle.
    P11Object();
    explicit P11Object(WithoutHandle);
    // Links, texts and deep copies of the attributes; a new handle.
    P11Object(const P11Object &source);
    P11Object &operator=(const P11Object &) = delete;
    virtual ~P11Object();

    // Stores a new attribute made from the entry, replacing one of its type;
    // a null entry does nothing. On error nothing is stored.
    void addAttribute(const CK_ATTRIBUTE *attribute);
    // Empties the object and adds the entries in order, the last entry of a
    // type winning. An error stops the loop; the entries before it stay.
    void setAttributes(const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount, bool checkRequired);
    // The same for a search template, without the required ones: an empty
    // entry of a type with an empty default stays without bytes (not the one
    // zero byte an empty text becomes in an object, which such an object
    // reads), so that it finds exactly the objects that read empty for it.
    void setSearchAttributes(const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount);
    // Applies a caller's change as a whole: the template is checked first,
    // then swapped in, then written back to the card for a token object. A
    // failing write-back restores the previous attributes and passes on.
    void changeAttributes(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount);
    void checkGivenAttributesLogical(const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount) const;
    // Takes the source's attributes in place of its own at once: a reader
    // sees either set whole, never a part. The source is left as it is.
    void takeAttributesOf(const P11Object &source);
    void checkMyAttributesNeededList() const;

    // Empty when absent.
    std::shared_ptr<P11Attribute> getAttribute(CK_ATTRIBUTE_TYPE type) const;
    // Empty when absent; a present attribute without bytes, or not of the
    // expected length (0: any), gives CKR_ATTRIBUTE_VALUE_INVALID.
    std::shared_ptr<P11Attribute> findAttributeSave(CK_ATTRIBUTE_TYPE type, CK_ULONG expectedLength) const;
    // CKA_VALUE with bytes, else CKR_TEMPLATE_INCONSISTENT.
    std::shared_ptr<P11Attribute> getValidValue() const;

    // A present one-byte CK_BBOOL of 1 (true) or 0 (false); anything else
    // is neither.
    bool isAttributeTrue(CK_ATTRIBUTE_TYPE type) const;
    bool isAttributeFalse(CK_ATTRIBUTE_TYPE type) const;

    // The CK_ULONG value, or kNoValue when absent or not sizeof(CK_ULONG) long.
    static constexpr CK_ULONG kNoValue = 0x80000000UL;
    CK_OBJECT_CLASS getObjectClass() const;
    CK_CERTIFICATE_TYPE getCertificateType() const;
    CK_KEY_TYPE getKeyType() const;
    // Absent: false; a CK_ULONG value: whether it differs; another length: true.
    bool isNotOfClass(CK_OBJECT_CLASS wanted) const;
    bool isNotOfKeyType(CK_KEY_TYPE wanted) const;

    // Whether an object of the class that lacks the type reads it as empty:
    // a data object's application, object identifier and value.
    static bool hasEmptyDefault(CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type);

    // Sum of the value lengths.
    CK_ULONG getSize() const;
    // Whether every attribute of the template object is here with equal
    // type and bytes, or is empty where this object lacks it and reads it
    // empty (hasEmptyDefault). An empty template matches every object.
    bool matches(const std::shared_ptr<P11Object> &templateObject) const;
    // A template's attributes in type order, taken once for a walk over
    // many objects.
    using AttributeList = std::vector<std::shared_ptr<P11Attribute>>;
    AttributeList getAttributeList() const;
    // What a search asks of one object, under one lock and without copies:
    // every attribute in wanted matches as in matches(), or the object holds
    // no value bytes at all (such an object is found by every template);
    // and, with hidePrivate, its CKA_PRIVATE is not true.
    bool isFoundBy(const AttributeList &wanted, bool hidePrivate) const;
    // Adds the CK_TRUE defaults of the key kind that the object lacks.
    void addDefaultKeyAttributes(bool generatedOnToken, bool privateKey);

    CK_OBJECT_HANDLE getHandle() const { return handle_; }

    std::weak_ptr<P11Token> getOwningToken() const { return owningToken_; }
    void setOwningToken(const std::weak_ptr<P11Token> &token) { owningToken_ = token; }
    std::weak_ptr<P11Session> getOwningSession() const { return owningSession_; }
    void setOwningSession(const std::weak_ptr<P11Session> &session) { owningSession_ = session; }
    std::weak_ptr<P11Object> getPartnerKey() const { return partnerKey_; }
    void setPartnerKey(const std::weak_ptr<P11Object> &partner) { partnerKey_ = partner; }
    const std::string &getCardName() const { return cardName_; }
    void setCardName(const std::string &name) { cardName_ = name; }
    const std::string &getCardContainer() const { return cardContainer_; }
    void setCardContainer(const std::string &container) { cardContainer_ = container; }

private:
    // The attributes in ascending type order, one block of memory: a look-up
    // reads one or two cache lines instead of walking tree nodes spread over
    // the heap, which dominates a search over many objects.
    struct Slot {
        CK_ATTRIBUTE_TYPE type;
        std::shared_ptr<P11Attribute> attribute;
        // Where the value bytes were when the attribute came in: only ever
        // prefetched, never read, so a value freed since does no harm.
        const void *bytesHint;
    };
    using Slots = std::vector<Slot>;
    static Slot makeSlot(CK_ATTRIBUTE_TYPE type, std::shared_ptr<P11Attribute> attribute);
    // Checks a template and drops every attribute, making room for its
    // entries.
    void emptyFor(const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount);
    static Slots::iterator lowerBound(Slots &slots, CK_ATTRIBUTE_TYPE type);
    // The lock is held. Null when absent.
    const Slot *findSlotLocked(CK_ATTRIBUTE_TYPE type) const;
    const P11Attribute *findLocked(CK_ATTRIBUTE_TYPE type) const;
    // The lock is held. Replaces an attribute of the type or inserts it in
    // order; keepExisting leaves a present one in place.
    void putLocked(std::shared_ptr<P11Attribute> attribute, bool keepExisting);
    // The lock is held; after any change of the slots.
    void publishHintsLocked();
    Slots snapshot() const;

    // A walk over many objects (P11ObjectSearchBase) asks for the memory of
    // objects ahead of the one it checks, so that their cache misses overlap
    // instead of following one another. Without the lock: it goes by the
    // hints below, through which nothing is ever read.
    friend class P11ObjectSearchBase;
    // The lines of the object that a search reads: the lock, the slots and
    // the hints. Taking a member's address reads nothing.
    void prefetchObject() const
    {
        __builtin_prefetch(&lock_);
        __builtin_prefetch(&attributes_);
        __builtin_prefetch(&privateBytesHint_);
    }
    void prefetchForSearch(bool hidePrivate) const;
    // The lock is held. Sets *sawBytes when an attribute met on the way
    // holds bytes.
    bool matchesLocked(const AttributeList &wanted, bool *sawBytes) const;
    // The lock is held. getObjectClass() of the object.
    CK_OBJECT_CLASS classLocked() const;
    CK_ULONG ulongValue(CK_ATTRIBUTE_TYPE type) const;
    bool isNotOf(CK_ATTRIBUTE_TYPE type, CK_ULONG wanted) const;

    mutable std::mutex lock_;
    Slots attributes_;
    // Where the slots and the CKA_PRIVATE attribute and its bytes are, for
    // prefetching only; a stale one does no harm. CKA_PRIVATE has its own,
    // since every search that hides private objects asks every object for it.
    std::atomic<const void *> slotsHint_{nullptr};
    std::atomic<const void *> privateHint_{nullptr};
    std::atomic<const void *> privateBytesHint_{nullptr};
    std::weak_ptr<P11Token> owningToken_;
    std::weak_ptr<P11Session> owningSession_;
    std::weak_ptr<P11Object> partnerKey_;
    std::string cardName_;
    std::string cardContainer_;
    CK_OBJECT_HANDLE handle_ = CK_INVALID_HANDLE;
};

} // namespace pkcs11

#endif
