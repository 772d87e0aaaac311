/*
 * Holds the attributes of a PKCS#11 object as a vector of slots sorted by type, and builds,
 * changes, checks and matches them under the object's own mutex. Templates come in through
 * setAttributes, setSearchAttributes or changeAttributes, become new shared attributes and end up
 * in putLocked, which keeps the order and one slot per type. Searches take a template's list once
 * and then test each object with isFoundBy, which walks the two sorted sequences together.
 * Functions whose names end in Locked expect the caller to hold the mutex, which is not recursive,
 * so they must not call the public getters. Whatever moves or replaces slots must publish the
 * prefetch hints again.
 */
#include "P11Object.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

#include "HandleGenerator.h"
#include "P11Exception.h"
#include "P11Token.h"

namespace pkcs11
{

namespace
{

// Only the presence of the listed types is required; their lengths and contents are not looked at
// through this table.
struct RequiredList {
    CK_OBJECT_CLASS objectClass;
    std::vector<CK_ATTRIBUTE_TYPE> types;
};

// What C_CreateObject needs per class, checked in this order.
const RequiredList kRequired[] = {
    {CKO_DATA, {CKA_CLASS}},
    {CKO_CERTIFICATE, {CKA_CLASS, CKA_CERTIFICATE_TYPE, CKA_VALUE}},
    {CKO_PUBLIC_KEY, {CKA_CLASS, CKA_KEY_TYPE, CKA_MODULUS, CKA_PUBLIC_EXPONENT}},
    {CKO_PRIVATE_KEY, {CKA_CLASS, CKA_KEY_TYPE, CKA_MODULUS, CKA_PRIVATE_EXPONENT}},
    {CKO_SECRET_KEY, {CKA_CLASS, CKA_KEY_TYPE, CKA_VALUE}},
};

// The CK_TRUE attributes a key gets when it lacks them.
const std::vector<CK_ATTRIBUTE_TYPE> kPrivateDefaults = {CKA_DECRYPT, CKA_SIGN,      CKA_SIGN_RECOVER, CKA_UNWRAP,
                                                         CKA_DERIVE,  CKA_SENSITIVE, CKA_EXTRACTABLE,  CKA_MODIFIABLE};
// CKA_EXTRACTABLE is left out here, so a generated private key that lacks it stays without it and
// is then neither true nor false for it.
const std::vector<CK_ATTRIBUTE_TYPE> kPrivateGeneratedDefaults = {
    CKA_DECRYPT,           CKA_SIGN,  CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_DERIVE, CKA_SENSITIVE, CKA_ALWAYS_SENSITIVE,
    CKA_NEVER_EXTRACTABLE, CKA_LOCAL, CKA_MODIFIABLE};
const std::vector<CK_ATTRIBUTE_TYPE> kPublicDefaults = {CKA_ENCRYPT, CKA_VERIFY,      CKA_VERIFY_RECOVER,
                                                        CKA_WRAP,    CKA_EXTRACTABLE, CKA_MODIFIABLE};
// Differs from the list above only by CKA_LOCAL.
const std::vector<CK_ATTRIBUTE_TYPE> kPublicGeneratedDefaults = {
    CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP, CKA_EXTRACTABLE, CKA_LOCAL, CKA_MODIFIABLE};

std::shared_ptr<P11Attribute> attributeFrom(const CK_ATTRIBUTE &entry)
{
    auto attribute = std::make_shared<P11Attribute>();
    attribute->assign(entry);
    return attribute;
}

bool isBool(const P11Attribute *attribute, CK_BYTE value)
{
    // The length must be exactly one byte, so a CK_ULONG holding 1 counts as neither true nor
    // false, and neither does a missing attribute.
    return attribute && attribute->getLength() == 1 && attribute->getValue()[0] == value;
}

bool isBool(const std::shared_ptr<P11Attribute> &attribute, CK_BYTE value)
{
    return isBool(attribute.get(), value);
}

void checkTemplate(const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount)
{
    // The pointer is tested first: a null template with count 0 gives CKR_ARGUMENTS_BAD, not
    // CKR_TEMPLATE_INCOMPLETE.
    if (pTemplate == nullptr)
        P11_THROW(CKR_ARGUMENTS_BAD);
    if (ulCount == 0)
        P11_THROW(CKR_TEMPLATE_INCOMPLETE);
}

} // namespace

P11Object::P11Object() : handle_(HandleGenerator::instance().newHandle()) {}

// handle_ keeps its initial CK_INVALID_HANDLE, which tells the destructor that there is nothing to
// release.
P11Object::P11Object(WithoutHandle) {}

// The base is default-constructed because a copy must get its own shared ownership, not the
// source's. The source's slots are taken under its lock and cloned after that. The new object's
// lock is not needed, since no other thread can know the object yet. The clones keep the source's
// type order, so no sorting follows.
P11Object::P11Object(const P11Object &source)
    : std::enable_shared_from_this<P11Object>(), owningToken_(source.owningToken_),
      owningSession_(source.owningSession_), partnerKey_(source.partnerKey_), cardName_(source.cardName_),
      cardContainer_(source.cardContainer_)
{
    Slots copies;
    const Slots original = source.snapshot();
    copies.reserve(original.size());
    for (const auto &slot : original)
        copies.push_back(makeSlot(slot.type, std::make_shared<P11Attribute>(*slot.attribute)));
    attributes_.swap(copies);
    publishHintsLocked();
    // Drawn last, so a failed copy leaves no handle behind.
    handle_ = HandleGenerator::instance().newHandle();
}

P11Object::~P11Object()
{
    if (handle_ != CK_INVALID_HANDLE)
        HandleGenerator::release(handle_);
}

P11Object::Slot P11Object::makeSlot(CK_ATTRIBUTE_TYPE type, std::shared_ptr<P11Attribute> attribute)
{
    // Read before the move: members in a braced list are initialized left to right, so calling
    // getValue() inside it would go through an already emptied pointer.
    const void *bytes = attribute->getValue();
    return Slot{type, std::move(attribute), bytes};
}

// Gives the first slot whose type is not lower than the wanted one. With slots of types 1, 3 and
// 7, asking for 3 gives 3, asking for 5 gives 7 and asking for 9 gives the end, so callers must
// compare the type before they use the slot.
P11Object::Slots::iterator P11Object::lowerBound(Slots &slots, CK_ATTRIBUTE_TYPE type)
{
    return std::lower_bound(slots.begin(), slots.end(), type,
                            [](const Slot &slot, CK_ATTRIBUTE_TYPE wanted) { return slot.type < wanted; });
}

const P11Object::Slot *P11Object::findSlotLocked(CK_ATTRIBUTE_TYPE type) const
{
    // Objects hold a few dozen attributes at most: a straight scan over the
    // block beats halving, and stops at the first higher type.
    for (const auto &slot : attributes_) {
        // Relies on the ascending order: looking for 5 among 1, 3 and 7 stops at 7 and answers
        // null.
        if (slot.type >= type)
            return slot.type == type ? &slot : nullptr;
    }
    return nullptr;
}

// The raw pointer holds no reference, so it is good only while the lock is held; a later
// replacement may free the attribute.
const P11Attribute *P11Object::findLocked(CK_ATTRIBUTE_TYPE type) const
{
    const Slot *slot = findSlotLocked(type);
    return slot == nullptr ? nullptr : slot->attribute.get();
}

void P11Object::putLocked(std::shared_ptr<P11Attribute> attribute, bool keepExisting)
{
    const CK_ATTRIBUTE_TYPE type = attribute->getType();
    auto it = lowerBound(attributes_, type);
    if (it != attributes_.end() && it->type == type) {
        if (!keepExisting) {
            // Must come before the swap, after which the argument holds the old attribute.
            it->bytesHint = attribute->getValue();
            it->attribute.swap(attribute); // the replaced one goes with the argument
            publishHintsLocked();
        }
        return;
    }
    // Inserting at the lower bound keeps the slots sorted and each type unique, which the look-ups
    // and matchesLocked depend on. It may also move the whole block, hence the new hints.
    attributes_.insert(it, makeSlot(type, std::move(attribute)));
    publishHintsLocked();
}

void P11Object::publishHintsLocked()
{
    // Relaxed order is enough because nobody reads through these pointers; a prefetch that sees a
    // mix of old and new hints merely fetches the wrong memory.
    slotsHint_.store(attributes_.data(), std::memory_order_relaxed);
    const Slot *isPrivate = findSlotLocked(CKA_PRIVATE);
    privateHint_.store(isPrivate == nullptr ? nullptr : isPrivate->attribute.get(), std::memory_order_relaxed);
    privateBytesHint_.store(isPrivate == nullptr ? nullptr : isPrivate->bytesHint, std::memory_order_relaxed);
}

void P11Object::prefetchForSearch(bool hidePrivate) const
{
    // A prefetch never faults, whatever the address.
    if (const char *slots = static_cast<const char *>(slotsHint_.load(std::memory_order_relaxed))) {
        __builtin_prefetch(slots);
        __builtin_prefetch(slots + 64);
    }
    if (hidePrivate) {
        __builtin_prefetch(privateHint_.load(std::memory_order_relaxed));
        __builtin_prefetch(privateBytesHint_.load(std::memory_order_relaxed));
    }
}

// Copies the slots but shares the attributes, so callers can go on without the lock while the
// attributes stay alive.
P11Object::Slots P11Object::snapshot() const
{
    std::lock_guard<std::mutex> guard(lock_);
    return attributes_;
}

void P11Object::addAttribute(const CK_ATTRIBUTE *attribute)
{
    if (attribute == nullptr)
        return;
    auto created = attributeFrom(*attribute);
    std::lock_guard<std::mutex> guard(lock_);
    putLocked(std::move(created), false);
}

void P11Object::emptyFor(const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount)
{
    // Checked before anything is dropped, so a refused template leaves the object as it was.
    checkTemplate(pTemplate, ulCount);
    // Declared before the guard and so destroyed after it: the old attributes are let go once the
    // lock is free.
    Slots dropped;
    std::lock_guard<std::mutex> guard(lock_);
    dropped.swap(attributes_);
    // One block for the whole template, so that most objects never grow it
    // again.
    attributes_.reserve(ulCount);
    publishHintsLocked();
}

// The lock is taken anew for each entry, so another thread can see the object partly filled;
// takeAttributesOf swaps a whole set at once. When the final check throws, the new attributes are
// already in place.
void P11Object::setAttributes(const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount, bool checkRequired)
{
    emptyFor(pTemplate, ulCount);
    for (CK_ULONG i = 0; i < ulCount; ++i)
        addAttribute(&pTemplate[i]);
    if (checkRequired)
        checkMyAttributesNeededList();
}

void P11Object::setSearchAttributes(const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount)
{
    emptyFor(pTemplate, ulCount);
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE &entry = pTemplate[i];
        // The data class is assumed whatever class the template names; matchesLocked later goes by
        // the class of the object it tests. An empty CKA_VALUE is thus kept without bytes, while
        // an empty CKA_LABEL takes the normal way through addAttribute.
        if (entry.ulValueLen != 0 || !hasEmptyDefault(CKO_DATA, entry.type)) {
            addAttribute(&entry);
            continue;
        }
        // No bytes, unlike the one zero byte an empty text becomes in an
        // object: that byte is what such an object reads, and an empty
        // entry finds only the objects that read empty.
        auto empty = std::make_shared<P11Attribute>();
        empty->setType(entry.type);
        std::lock_guard<std::mutex> guard(lock_);
        putLocked(std::move(empty), false);
    }
}

void P11Object::takeAttributesOf(const P11Object &source)
{
    if (&source == this)
        return;
    // Attributes never change in place, so both objects may share them.
    Slots taken = source.snapshot();
    // The source's lock was already given back inside snapshot(), so two objects taking from each
    // other at the same time cannot deadlock.
    std::lock_guard<std::mutex> guard(lock_);
    attributes_.swap(taken);
    publishHintsLocked();
}

void P11Object::checkMyAttributesNeededList() const
{
    CK_OBJECT_CLASS value = getObjectClass();
    auto objectClass = getAttribute(CKA_CLASS);
    // Tests the attribute itself, because getObjectClass() answers kNoValue for a missing class
    // and for one of the wrong length alike.
    if (!objectClass || objectClass->getLength() != sizeof(CK_ULONG))
        P11_THROW(CKR_TEMPLATE_INCOMPLETE);
    if (value > CKO_MECHANISM)
        P11_THROW(CKR_TEMPLATE_INCOMPLETE);
    if (value == CKO_HW_FEATURE || value == CKO_DOMAIN_PARAMETERS || value == CKO_MECHANISM)
        P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
    // A secret key with CKA_CLASS and CKA_KEY_TYPE but no CKA_VALUE passes the first two look-ups
    // and fails on the third with CKR_TEMPLATE_INCOMPLETE.
    for (const auto &list : kRequired) {
        if (list.objectClass != value)
            continue;
        for (CK_ATTRIBUTE_TYPE type : list.types)
            if (!getAttribute(type))
                P11_THROW(CKR_TEMPLATE_INCOMPLETE);
    }
}

void P11Object::checkGivenAttributesLogical(const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount) const
{
    // An object without CKA_MODIFIABLE counts as modifiable here, since only a present false value
    // enters the branch.
    if (isAttributeFalse(CKA_MODIFIABLE)) {
        // Loading the template into a scratch object gives it the same rules as a real one, such
        // as the last entry of a type winning, without using up a handle.
        P11Object scratch{WithoutHandle()};
        scratch.setAttributes(pTemplate, ulCount, false);
        if (scratch.getAttribute(CKA_VALUE))
            P11_THROW(CKR_TEMPLATE_INCONSISTENT);
    }
    if (isAttributeTrue(CKA_SENSITIVE)) {
        P11Object scratch{WithoutHandle()};
        scratch.setAttributes(pTemplate, ulCount, false);
        // A secret key that is sensitive cannot be made non-sensitive again. A template with
        // CKA_SENSITIVE true and then false counts as false and is refused.
        if (getObjectClass() == CKO_SECRET_KEY && scratch.isAttributeFalse(CKA_SENSITIVE))
            P11_THROW(CKR_TEMPLATE_INCONSISTENT);
    }
}

void P11Object::changeAttributes(CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    checkTemplate(pTemplate, ulCount);
    checkGivenAttributesLogical(pTemplate, ulCount);

    // Every entry is made into a new attribute before anything changes.
    std::vector<std::shared_ptr<P11Attribute>> changes;
    changes.reserve(ulCount);
    for (CK_ULONG i = 0; i < ulCount; ++i)
        changes.push_back(attributeFrom(pTemplate[i]));

    // What the changed types held before; an empty pointer for a new type.
    std::map<CK_ATTRIBUTE_TYPE, std::shared_ptr<P11Attribute>> previous;
    bool tokenObject = false;
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The old values are all noted before the first put. A type named twice in the template is
        // noted once, with the value from before the change.
        for (const auto &change : changes) {
            CK_ATTRIBUTE_TYPE type = change->getType();
            if (previous.count(type) == 0) {
                auto found = lowerBound(attributes_, type);
                previous.emplace(type, found == attributes_.end() || found->type != type ? nullptr : found->attribute);
            }
        }
        for (auto &change : changes)
            putLocked(std::move(change), false);
        // Read after the change and under the same lock, so a template that itself sets CKA_TOKEN
        // decides by its new value.
        tokenObject = isBool(findLocked(CKA_TOKEN), CK_TRUE);
    }

    if (!tokenObject)
        return;
    // Holding the shared pointer keeps the token alive through the write. If the token is already
    // gone, the change stays in memory only.
    std::shared_ptr<P11Token> token = owningToken_.lock();
    if (!token)
        return;
    // A write the card refuses puts the old values back; what the card took
    // of a change that failed part way stays.
    const auto restore = [&](const std::vector<CK_ATTRIBUTE_TYPE> &stored) {
        std::lock_guard<std::mutex> guard(lock_);
        for (auto &entry : previous) {
            // If a template changes CKA_LABEL and CKA_ID and the card took only the label, the
            // label keeps its new value and the ID goes back to the old one.
            if (std::find(stored.begin(), stored.end(), entry.first) != stored.end())
                continue;
            if (entry.second) {
                putLocked(std::move(entry.second), false);
            } else {
                // The type was absent before the change, so undoing it means removing the slot,
                // not storing an empty attribute.
                auto added = lowerBound(attributes_, entry.first);
                if (added != attributes_.end() && added->type == entry.first)
                    attributes_.erase(added);
            }
        }
        // Needed for the erase, which shifts the slots behind it; putLocked publishes for itself.
        publishHintsLocked();
    };
    try {
        // Called without lock_ held, because the token receives this object and its getters take
        // that lock.
        token->storeObjectAttributes(*this, pTemplate, ulCount);
    } catch (const P11PartlyStored &failure) {
        restore(failure.stored());
        throw;
    } catch (...) {
        // No list of stored types comes with other failures, so every changed type goes back.
        restore({});
        throw;
    }
}

// The returned pointer shares ownership, so the attribute stays valid even if another thread
// replaces it in the object.
std::shared_ptr<P11Attribute> P11Object::getAttribute(CK_ATTRIBUTE_TYPE type) const
{
    std::lock_guard<std::mutex> guard(lock_);
    const Slot *slot = findSlotLocked(type);
    return slot == nullptr ? nullptr : slot->attribute;
}

std::shared_ptr<P11Attribute> P11Object::findAttributeSave(CK_ATTRIBUTE_TYPE type, CK_ULONG expectedLength) const
{
    auto attribute = getAttribute(type);
    if (!attribute)
        return attribute;
    if (!attribute->hasValue() || (expectedLength != 0 && attribute->getLength() != expectedLength))
        P11_THROW(CKR_ATTRIBUTE_VALUE_INVALID);
    return attribute;
}

std::shared_ptr<P11Attribute> P11Object::getValidValue() const
{
    auto value = getAttribute(CKA_VALUE);
    if (!value || !value->hasValue())
        P11_THROW(CKR_TEMPLATE_INCONSISTENT);
    return value;
}

// Not the opposite of isAttributeFalse: for a missing attribute both answer false, so callers must
// pick the one that fits their default.
bool P11Object::isAttributeTrue(CK_ATTRIBUTE_TYPE type) const
{
    return isBool(getAttribute(type), CK_TRUE);
}

bool P11Object::isAttributeFalse(CK_ATTRIBUTE_TYPE type) const
{
    return isBool(getAttribute(type), CK_FALSE);
}

CK_ULONG P11Object::ulongValue(CK_ATTRIBUTE_TYPE type) const
{
    auto attribute = getAttribute(type);
    if (!attribute || attribute->getLength() != sizeof(CK_ULONG))
        return kNoValue;
    CK_ULONG value = 0;
    // Copied bytewise because the value is a plain byte buffer with no promised alignment for
    // CK_ULONG.
    std::memcpy(&value, attribute->getValue(), sizeof(value));
    return value;
}

CK_OBJECT_CLASS P11Object::getObjectClass() const
{
    return ulongValue(CKA_CLASS);
}

CK_CERTIFICATE_TYPE P11Object::getCertificateType() const
{
    return ulongValue(CKA_CERTIFICATE_TYPE);
}

CK_KEY_TYPE P11Object::getKeyType() const
{
    return ulongValue(CKA_KEY_TYPE);
}

// With CKK_RSA wanted, a missing key type gives false, a stored CKK_AES gives true and a one-byte
// value gives true. A false answer therefore does not prove that the object is of the wanted kind.
bool P11Object::isNotOf(CK_ATTRIBUTE_TYPE type, CK_ULONG wanted) const
{
    auto attribute = getAttribute(type);
    if (!attribute)
        return false;
    if (attribute->getLength() != sizeof(CK_ULONG))
        return true;
    CK_ULONG value = 0;
    std::memcpy(&value, attribute->getValue(), sizeof(value));
    return value != wanted;
}

bool P11Object::isNotOfClass(CK_OBJECT_CLASS wanted) const
{
    return isNotOf(CKA_CLASS, wanted);
}

bool P11Object::isNotOfKeyType(CK_KEY_TYPE wanted) const
{
    return isNotOf(CKA_KEY_TYPE, wanted);
}

CK_ULONG P11Object::getSize() const
{
    std::lock_guard<std::mutex> guard(lock_);
    CK_ULONG size = 0;
    for (const auto &slot : attributes_)
        size += slot.attribute->getLength();
    return size;
}

bool P11Object::hasEmptyDefault(CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type)
{
    return objectClass == CKO_DATA && (type == CKA_APPLICATION || type == CKA_OBJECT_ID || type == CKA_VALUE);
}

// Stands in for getObjectClass() where the lock is already held; that one would lock the mutex a
// second time.
CK_OBJECT_CLASS P11Object::classLocked() const
{
    const P11Attribute *objectClass = findLocked(CKA_CLASS);
    if (objectClass == nullptr || objectClass->getLength() != sizeof(CK_ULONG))
        return kNoValue;
    CK_ULONG value = 0;
    std::memcpy(&value, objectClass->getValue(), sizeof(value));
    return value;
}

bool P11Object::matches(const std::shared_ptr<P11Object> &templateObject) const
{
    // The template's set is taken first, so no two object locks are ever
    // held at once.
    const AttributeList wanted = templateObject ? templateObject->getAttributeList() : AttributeList();
    std::lock_guard<std::mutex> guard(lock_);
    return matchesLocked(wanted, nullptr);
}

P11Object::AttributeList P11Object::getAttributeList() const
{
    AttributeList list;
    std::lock_guard<std::mutex> guard(lock_);
    list.reserve(attributes_.size());
    for (const auto &slot : attributes_)
        list.push_back(slot.attribute);
    return list;
}

bool P11Object::matchesLocked(const AttributeList &wanted, bool *sawBytes) const
{
    // Templates come in type order like the slots: one forward walk over
    // both. A type lower than the one before starts the walk again.
    auto slot = attributes_.cbegin();
    CK_ATTRIBUTE_TYPE previous = 0;
    for (const auto &attribute : wanted) {
        const CK_ATTRIBUTE_TYPE type = attribute->getType();
        if (type < previous)
            slot = attributes_.cbegin();
        previous = type;
        // For wanted types 3 and 7 against slots 1, 3, 5 and 7, the walk stops at 3 and then steps
        // over 5 to 7. The slot is not advanced after a match, so a wanted type that comes twice
        // is compared with the same slot again.
        while (slot != attributes_.cend() && slot->type < type)
            ++slot;
        if (slot == attributes_.cend() || slot->type != type) {
            // What a read answers: empty for an attribute with an empty
            // default that the object lacks.
            if (!attribute->hasValue() && hasEmptyDefault(classLocked(), type))
                continue;
            return false;
        }
        const P11Attribute *found = slot->attribute.get();
        // Set before the comparison, so that a mismatch on an attribute with bytes already tells
        // isFoundBy that the object is not empty.
        if (sawBytes != nullptr && found->hasValue())
            *sawBytes = true;
        // An object identifier that is not equal as an attribute gets a second comparison through
        // isSameObjectIdentifier; other types must be equal.
        if (*found != *attribute && !(type == CKA_OBJECT_ID && found->isSameObjectIdentifier(*attribute)))
            return false;
    }
    return true;
}

bool P11Object::isFoundBy(const AttributeList &wanted, bool hidePrivate) const
{
    std::lock_guard<std::mutex> guard(lock_);
    // An attribute with bytes met while matching already shows that the
    // object is not empty; only otherwise are the others looked at.
    bool sawBytes = false;
    if (!matchesLocked(wanted, &sawBytes)) {
        // A mismatch is final once bytes were seen. Otherwise the scan below decides: one
        // attribute with bytes rejects the object, and none lets it through to the private check.
        if (sawBytes)
            return false;
        for (const auto &slot : attributes_)
            if (slot.attribute->hasValue())
                return false;
    }
    if (!hidePrivate)
        return true;
    // Only a one-byte true value hides the object; one without CKA_PRIVATE is still found.
    return !isBool(findLocked(CKA_PRIVATE), CK_TRUE);
}

void P11Object::addDefaultKeyAttributes(bool generatedOnToken, bool privateKey)
{
    // An imported private key gets both CKA_SENSITIVE and CKA_EXTRACTABLE. A generated one gets
    // CKA_ALWAYS_SENSITIVE, CKA_NEVER_EXTRACTABLE and CKA_LOCAL instead of CKA_EXTRACTABLE. A
    // CKA_SENSITIVE already set to false stays false in either case.
    const auto &defaults = privateKey ? (generatedOnToken ? kPrivateGeneratedDefaults : kPrivateDefaults)
                                      : (generatedOnToken ? kPublicGeneratedDefaults : kPublicDefaults);
    CK_BBOOL yes = CK_TRUE;
    for (CK_ATTRIBUTE_TYPE type : defaults) {
        auto attribute = std::make_shared<P11Attribute>();
        attribute->setValue(&yes, sizeof(yes));
        attribute->setType(type);
        std::lock_guard<std::mutex> guard(lock_);
        putLocked(std::move(attribute), true); // keeps an existing value
    }
}

} // namespace pkcs11
