// Objects and their search: creating, copying, destroying, reading and
// changing objects of a session or of the token, and finding them.

#include <cstring>
#include <memory>

#include "EntryFrame.h"
#include "IsoObjectAttributes.h"
#include "P11Exception.h"
#include "P11Log.h"
#include "P11Object.h"
#include "P11Session.h"
#include "P11Slot.h"
#include "P11Token.h"
#include "tarvopkcs11.h"

using pkcs11::P11Log;
using pkcs11::P11Object;
namespace entry = pkcs11::entry;

namespace
{

// The private parts of an RSA key: they live on the card only.
const CK_ATTRIBUTE_TYPE kPrivateParts[] = {CKA_PRIVATE_EXPONENT, CKA_PRIME_1,    CKA_PRIME_2,
                                           CKA_EXPONENT_1,       CKA_EXPONENT_2, CKA_COEFFICIENT};

// Three places depend on this list: isFixedFor bars callers from changing the parts,
// readAttributes refuses to give them out, and createObject wipes them from the host copy. A type
// added to the list gets all three.
bool isPrivatePart(CK_ATTRIBUTE_TYPE type)
{
    for (const auto part : kPrivateParts)
        if (part == type)
            return true;
    return false;
}

bool isReadOnlyState(CK_STATE state)
{
    return state == CKS_RO_PUBLIC_SESSION || state == CKS_RO_USER_FUNCTIONS;
}

// The length and the pointer are tested before the byte is read. A malformed entry gives false, so
// checkCopyable, which negates the result, refuses it.
bool isOneByte(const CK_ATTRIBUTE &entry, CK_BYTE value)
{
    return entry.ulValueLen == 1 && entry.pValue != nullptr && *static_cast<const CK_BYTE *>(entry.pValue) == value;
}

// What no caller may change on an object of the class, apart from the
// three storage attributes.
bool isFixedFor(CK_OBJECT_CLASS objectClass, CK_ATTRIBUTE_TYPE type)
{
    // For the other classes nothing is fixed here; only the rules that the two callers add
    // themselves apply.
    if (objectClass != CKO_PRIVATE_KEY)
        return false;
    switch (type) {
    case CKA_CLASS:
    case CKA_KEY_TYPE:
    case CKA_LOCAL:
    case CKA_ALWAYS_SENSITIVE:
    case CKA_NEVER_EXTRACTABLE:
    case CKA_MODULUS:
    case CKA_PUBLIC_EXPONENT:
        return true;
    default:
        return isPrivatePart(type);
    }
}

// C_SetAttributeValue's rules: CKR_ATTRIBUTE_READ_ONLY for the first entry
// that may not change.
void checkSettable(const P11Object &object, const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount)
{
    // Runs over the whole template before C_SetAttributeValue changes anything: with CKA_LABEL
    // first and CKA_TOKEN second, the throw at the second entry leaves the label as it was too.
    const CK_OBJECT_CLASS objectClass = object.getObjectClass();
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE &entry = pTemplate[i];
        // The storage attributes are refused whatever value they carry, even the present one. The
        // two protection flags move one way: CKA_SENSITIVE may be set to true and CKA_EXTRACTABLE
        // to false, but the opposite value is refused.
        if (entry.type == CKA_TOKEN || entry.type == CKA_PRIVATE || entry.type == CKA_MODIFIABLE ||
            isFixedFor(objectClass, entry.type) || (entry.type == CKA_EXTRACTABLE && isOneByte(entry, CK_TRUE)) ||
            (entry.type == CKA_SENSITIVE && isOneByte(entry, CK_FALSE)))
            P11_THROW(CKR_ATTRIBUTE_READ_ONLY);
    }
}

// C_CopyObject's rules: the storage attributes may change, a key may become
// sensitive or unextractable but never the other way round.
void checkCopyable(const P11Object &object, const CK_ATTRIBUTE *pTemplate, CK_ULONG ulCount)
{
    const CK_OBJECT_CLASS objectClass = object.getObjectClass();
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        const CK_ATTRIBUTE &entry = pTemplate[i];
        switch (entry.type) {
        // No value is checked here: keepNewObject judges the copy by the values it ends up with.
        case CKA_TOKEN:
        case CKA_PRIVATE:
        case CKA_MODIFIABLE:
            break;
        case CKA_SENSITIVE:
            // Anything but exactly one byte of CK_TRUE is refused, also when the source is not
            // sensitive itself.
            if (!isOneByte(entry, CK_TRUE))
                P11_THROW(CKR_ATTRIBUTE_READ_ONLY);
            break;
        case CKA_EXTRACTABLE:
            if (!isOneByte(entry, CK_FALSE))
                P11_THROW(CKR_ATTRIBUTE_READ_ONLY);
            break;
        default:
            if (isFixedFor(objectClass, entry.type))
                P11_THROW(CKR_ATTRIBUTE_READ_ONLY);
            break;
        }
    }
}

// The found object of the session's token; CKR_OBJECT_HANDLE_INVALID when
// there is none the session may see.
std::shared_ptr<P11Object> lookUp(const entry::SessionRoad &road, CK_OBJECT_HANDLE handle)
{
    // Callers use the result without a null test, since a miss leaves by the throw.
    auto object = road.token->lookUpObject(*road.session, handle);
    if (!object)
        P11_THROW(CKR_OBJECT_HANDLE_INVALID);
    return object;
}

// The login rule, the read-only rule, then the object goes to the token
// (stored on the card) or to the calling session.
void keepNewObject(const entry::SessionRoad &road, const std::shared_ptr<P11Object> &object)
{
    const CK_STATE state = road.session->getState();
    // Nothing is stored until the rules have passed, and their order decides the code: a private
    // token object in a read-only public session is answered with CKR_USER_NOT_LOGGED_IN, not with
    // CKR_SESSION_READ_ONLY.
    if (object->isAttributeTrue(CKA_PRIVATE) && state != CKS_RW_USER_FUNCTIONS)
        P11_THROW(CKR_USER_NOT_LOGGED_IN);
    if (object->isAttributeTrue(CKA_TOKEN)) {
        if (isReadOnlyState(state))
            P11_THROW(CKR_SESSION_READ_ONLY);
        road.token->addObject(object);
    } else {
        road.session->addObject(object);
    }
}

// One of the four signs is enough. readAttributes uses the answer for CKA_VALUE alone; the private
// parts of an RSA key are withheld whatever it says.
bool isSensitive(const P11Object &object)
{
    return object.isAttributeTrue(CKA_SENSITIVE) || object.isAttributeFalse(CKA_EXTRACTABLE) ||
           object.isAttributeTrue(CKA_ALWAYS_SENSITIVE) || object.isAttributeTrue(CKA_NEVER_EXTRACTABLE);
}

// Fills the template entry by entry; every entry is processed and the
// first error is the result.
CK_RV readAttributes(const P11Object &object, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    CK_RV rv = CKR_OK;
    // Marks the entry as unreadable and keeps only the first code. With an unknown type, then a
    // buffer that is too short, then a good entry, the call returns CKR_ATTRIBUTE_TYPE_INVALID,
    // both bad entries carry CK_UNAVAILABLE_INFORMATION and the third is still filled.
    const auto fail = [&rv](CK_ATTRIBUTE &entry, CK_RV code) {
        entry.ulValueLen = CK_UNAVAILABLE_INFORMATION;
        if (rv == CKR_OK)
            rv = code;
    };
    const bool sensitive = isSensitive(object);
    for (CK_ULONG i = 0; i < ulCount; ++i) {
        CK_ATTRIBUTE &entry = pTemplate[i];
        const auto attribute = object.getAttribute(entry.type);
        // An attribute holds bytes: one that is empty by default is absent.
        if (!attribute && P11Object::hasEmptyDefault(object.getObjectClass(), entry.type)) {
            entry.ulValueLen = 0;
        } else if (!attribute) {
            // Absence is tested before secrecy, so a private part that the object does not hold is
            // reported as an invalid type and not as sensitive.
            fail(entry, CKR_ATTRIBUTE_TYPE_INVALID);
        } else if ((entry.type == CKA_VALUE && sensitive) || isPrivatePart(entry.type)) {
            // Stands before the test for a null pValue, so a mere length query on a withheld value
            // is refused as well.
            fail(entry, CKR_ATTRIBUTE_SENSITIVE);
        } else if (entry.pValue == nullptr) {
            // A null pValue asks for the length only: the caller can make room for that many bytes
            // and call again.
            entry.ulValueLen = attribute->getLength();
        } else if (attribute->getLength() <= entry.ulValueLen) {
            // No more than the caller's length is written.
            if (attribute->getLength() > 0)
                std::memcpy(entry.pValue, attribute->getValue(), attribute->getLength());
            // The caller's length becomes the real one: 10 bytes read into a 64-byte buffer leave
            // 10 here.
            entry.ulValueLen = attribute->getLength();
        } else {
            // For 20 bytes and room for 16 nothing is copied, not even a part. The entry does not
            // tell the length needed either; the caller gets that by asking with a null pValue.
            fail(entry, CKR_BUFFER_TOO_SMALL);
        }
    }
    return rv;
}

// C_CreateObject on the caller's road, or on its own when there is none.
CK_RV createObject(CK_SESSION_HANDLE hSession, const entry::SessionRoad *callersRoad, CK_ATTRIBUTE_PTR pTemplate,
                   CK_ULONG ulCount, CK_OBJECT_HANDLE_PTR phObject)
{
    P11Log log(P11Log::moduleName, "C_CreateObject");
    log.addUlongIn("hSession", hSession);
    log.addTemplateIn("pTemplate", pTemplate, ulCount);
    log.addUlongIn("ulCount", ulCount);
    log.addPointerIn("phObject", phObject);
    return entry::run(log, [&]() -> CK_RV {
        if (!pTemplate || !phObject)
            return CKR_ARGUMENTS_BAD;
        if (ulCount == 0)
            return CKR_TEMPLATE_INCOMPLETE;
        // Declared outside the branch so that it lives to the end of the lambda, since road may
        // refer to it. It stays empty when the caller brings a road.
        entry::SessionRoad ownRoad;
        if (!callersRoad)
            ownRoad = entry::sessionRoad(hSession, true);
        const entry::SessionRoad &road = callersRoad ? *callersRoad : ownRoad;
        // A throw before keepNewObject has handed the object on frees it with this pointer, and
        // *phObject is not written.
        auto object = std::make_shared<P11Object>();
        object->setAttributes(pTemplate, ulCount, true);
        // Has to come before the wiping below: storing a token key on the card needs the private
        // parts still in the object.
        keepNewObject(road, object);
        // The private parts went to the card (a token key) or are kept
        // nowhere (a session key); the host copy is wiped.
        if (object->getObjectClass() == CKO_PRIVATE_KEY)
            for (const auto type : kPrivateParts)
                if (const auto attribute = object->getAttribute(type))
                    attribute->freeValue();
        *phObject = object->getHandle();
        log.addUlongOut("*phObject", *phObject);
        return CKR_OK;
    });
}

} // namespace

// The way in for C_GenerateKey: the new key passes the same checks as a caller's own template, on
// the road already held. The session handle is passed for the log only, as createObject looks up
// no session when it gets a road.
CK_RV pkcs11::entry::createObjectOn(const SessionRoad &road, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                                    CK_OBJECT_HANDLE_PTR phObject)
{
    return createObject(road.session->getHandle(), &road, pTemplate, ulCount, phObject);
}

// The module's exports (the version script keeps only these).
#pragma GCC visibility push(default)
extern "C" {

CK_RV C_CreateObject(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject)
{
    return createObject(hSession, nullptr, pTemplate, ulCount, phObject);
}

CK_RV C_CopyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                   CK_OBJECT_HANDLE_PTR phNewObject)
{
    P11Log log(P11Log::moduleName, "C_CopyObject");
    log.addUlongIn("hSession", hSession);
    log.addUlongIn("hObject", hObject);
    log.addTemplateIn("pTemplate", pTemplate, ulCount);
    log.addUlongIn("ulCount", ulCount);
    log.addPointerIn("phNewObject", phNewObject);
    return entry::run(log, [&]() -> CK_RV {
        if (!phNewObject)
            return CKR_ARGUMENTS_BAD;
        entry::SessionRoad road = entry::sessionRoad(hSession, true);
        const auto source = lookUp(road, hObject);
        // A copy of its own: no link to the source's token, session,
        // partner or card entry.
        auto copy = std::make_shared<P11Object>(*source);
        copy->setOwningToken(std::weak_ptr<pkcs11::P11Token>());
        copy->setOwningSession(std::weak_ptr<pkcs11::P11Session>());
        copy->setPartnerKey(std::weak_ptr<P11Object>());
        copy->setCardName(std::string());
        copy->setCardContainer(std::string());
        // A data object's CKA_ID is the card name it is stored under: a copy
        // draws a name of its own unless the template gives one.
        if (source->getObjectClass() == CKO_DATA && !source->getCardName().empty())
            if (const auto id = copy->getAttribute(CKA_ID))
                if (std::string(reinterpret_cast<const char *>(id->getValue()), id->getLength()) ==
                    source->getCardName()) {
                    // The id is dropped by rebuilding: all the other attributes are gathered in a
                    // helper object without a handle, and the copy then takes over that set.
                    P11Object withoutId{P11Object::WithoutHandle{}};
                    for (const auto &attribute : copy->getAttributeList())
                        if (attribute->getType() != CKA_ID) {
                            const CK_ATTRIBUTE entry{attribute->getType(), const_cast<CK_BYTE *>(attribute->getValue()),
                                                     attribute->getLength()};
                            withoutId.addAttribute(&entry);
                        }
                    copy->takeAttributesOf(withoutId);
                }
        // Comes after the id was dropped, so that a CKA_ID from the template stays. The rules are
        // checked against the source before the copy is changed; a null or empty template gives a
        // plain copy.
        if (pTemplate && ulCount > 0) {
            checkCopyable(*source, pTemplate, ulCount);
            copy->changeAttributes(pTemplate, ulCount);
        }
        // Judges the copy with its new values: a template that sets CKA_TOKEN on the copy of a
        // session object makes this a write to the token, which a read-only session is refused.
        keepNewObject(road, copy);
        *phNewObject = copy->getHandle();
        log.addUlongOut("*phNewObject", *phNewObject);
        return CKR_OK;
    });
}

CK_RV C_DestroyObject(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject)
{
    P11Log log(P11Log::moduleName, "C_DestroyObject");
    log.addUlongIn("hSession", hSession);
    log.addUlongIn("hObject", hObject);
    return entry::run(log, [&]() -> CK_RV {
        entry::SessionRoad road = entry::sessionRoad(hSession, true);
        const CK_STATE state = road.session->getState();
        const bool user = road.session->isUserLoggedIn();
        // Private objects do not exist outside a user's session.
        const auto visible = [user](const std::shared_ptr<P11Object> &object) {
            // A private object hidden from the caller counts as missing: the search goes on to the
            // session objects and, with nothing visible there, ends in CKR_OBJECT_HANDLE_INVALID,
            // so the answer does not tell that the object exists.
            return object && (user || !object->isAttributeTrue(CKA_PRIVATE));
        };
        const auto tokenObject = road.token->findObject(hObject);
        if (visible(tokenObject)) {
            if (isReadOnlyState(state))
                return CKR_SESSION_READ_ONLY;
            if (tokenObject->isAttributeTrue(CKA_PRIVATE) && state != CKS_RW_USER_FUNCTIONS)
                return CKR_USER_NOT_LOGGED_IN;
            road.token->removeObject(tokenObject);
            return CKR_OK;
        }
        // Session objects are not bound by the read-only rule, so no such test follows here.
        const auto sessionObject = road.token->getObject(hObject);
        if (!visible(sessionObject))
            return CKR_OBJECT_HANDLE_INVALID;
        if (sessionObject->isAttributeTrue(CKA_PRIVATE) && state != CKS_RW_USER_FUNCTIONS)
            return CKR_USER_NOT_LOGGED_IN;
        // The object is taken out of the session that owns it, which need not be the calling one.
        // The locked pointer keeps that session alive during the removal; an owner already gone
        // makes the handle invalid.
        const auto owner = sessionObject->getOwningSession().lock();
        if (!owner)
            return CKR_OBJECT_HANDLE_INVALID;
        owner->removeObject(sessionObject);
        return CKR_OK;
    });
}

CK_RV C_GetObjectSize(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ULONG_PTR pulSize)
{
    P11Log log(P11Log::moduleName, "C_GetObjectSize");
    log.addUlongIn("hSession", hSession);
    log.addUlongIn("hObject", hObject);
    log.addPointerIn("pulSize", pulSize);
    return entry::run(log, [&]() -> CK_RV {
        if (!pulSize)
            return CKR_ARGUMENTS_BAD;
        entry::SessionRoad road = entry::sessionRoad(hSession, true);
        *pulSize = lookUp(road, hObject)->getSize();
        log.addUlongOut("*pulSize", *pulSize);
        return CKR_OK;
    });
}

CK_RV C_GetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount)
{
    P11Log log(P11Log::moduleName, "C_GetAttributeValue");
    log.addUlongIn("hSession", hSession);
    log.addUlongIn("hObject", hObject);
    log.addAttributeTypesIn("pTemplate", pTemplate, ulCount);
    log.addUlongIn("ulCount", ulCount);
    CK_RV result;
    // Done without entry::run because a failing read may already have filled or marked entries,
    // and the template is logged in its final state before the return value. Exceptions are
    // therefore turned into a code here, and both paths meet behind the try.
    try {
        if (!pTemplate)
            result = CKR_ARGUMENTS_BAD;
        else if (ulCount == 0)
            result = CKR_TEMPLATE_INCOMPLETE;
        else {
            entry::SessionRoad road = entry::sessionRoad(hSession, true);
            // The pointer from lookUp lives until the end of this statement, which covers the
            // reference readAttributes works on.
            result = readAttributes(*lookUp(road, hObject), pTemplate, ulCount);
        }
    } catch (...) {
        result = entry::currentFailure(log);
    }
    log.addTemplateOut("pTemplate", pTemplate, ulCount);
    log.addReturnValue(result);
    return result;
}

CK_RV C_SetAttributeValue(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hObject, CK_ATTRIBUTE_PTR pTemplate,
                          CK_ULONG ulCount)
{
    P11Log log(P11Log::moduleName, "C_SetAttributeValue");
    log.addUlongIn("hSession", hSession);
    log.addUlongIn("hObject", hObject);
    log.addTemplateIn("pTemplate", pTemplate, ulCount);
    log.addUlongIn("ulCount", ulCount);
    return entry::run(log, [&]() -> CK_RV {
        if (!pTemplate)
            return CKR_ARGUMENTS_BAD;
        if (ulCount == 0)
            return CKR_TEMPLATE_INCOMPLETE;
        entry::SessionRoad road = entry::sessionRoad(hSession, true);
        const auto object = lookUp(road, hObject);
        // Only token objects fall under the read-only rule; a session object can still be changed
        // in a read-only session.
        if (object->isAttributeTrue(CKA_TOKEN) && isReadOnlyState(road.session->getState()))
            return CKR_SESSION_READ_ONLY;
        if (object->isAttributeFalse(CKA_MODIFIABLE))
            return CKR_ATTRIBUTE_READ_ONLY;
        checkSettable(*object, pTemplate, ulCount);
        pkcs11::IsoObjectAttributes::checkLabelChange(*object, pTemplate, ulCount);
        // A write the card refuses puts the old values back.
        object->changeAttributes(pTemplate, ulCount);
        return CKR_OK;
    });
}

CK_RV C_FindObjectsInit(CK_SESSION_HANDLE hSession, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount)
{
    P11Log log(P11Log::moduleName, "C_FindObjectsInit");
    log.addUlongIn("hSession", hSession);
    log.addTemplateIn("pTemplate", pTemplate, ulCount);
    log.addUlongIn("ulCount", ulCount);
    return entry::run(log, [&]() -> CK_RV {
        if (!pTemplate && ulCount != 0)
            return CKR_ARGUMENTS_BAD;
        entry::SessionRoad road = entry::sessionRoad(hSession, true);
        // The search state belongs to the session, so later C_FindObjects calls carry on from it
        // and searches of different sessions do not mix.
        pkcs11::P11ObjectSearchBase::SearchState &tokenSearch = road.session->getTokenSearch();
        try {
            // Reads the token's objects again when they are stale.
            road.token->findObjectsInit(tokenSearch, pTemplate, ulCount);
        } catch (...) {
            // A failed start leaves no half-open search: both halves are reset, as in
            // C_FindObjectsFinal, before the error goes on. Otherwise a later C_FindObjects could
            // continue with leftovers.
            pkcs11::P11ObjectSearchBase::findObjectsFinal(tokenSearch);
            road.token->findSessionObjectsInit(*road.session, nullptr);
            throw;
        }
        // This session's search goes on past objects that others remove.
        tokenSearch.resume = true;
        // Takes the template kept in the token search, so both halves look for the same thing;
        // findObjectsInit must therefore have run first.
        road.token->findSessionObjectsInit(*road.session, tokenSearch.searchTemplate);
        return CKR_OK;
    });
}

CK_RV C_FindObjects(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE_PTR phObject, CK_ULONG ulMaxObjectCount,
                    CK_ULONG_PTR pulObjectCount)
{
    P11Log log(P11Log::moduleName, "C_FindObjects");
    log.addUlongIn("hSession", hSession);
    log.addPointerIn("phObject", phObject);
    log.addUlongIn("ulMaxObjectCount", ulMaxObjectCount);
    log.addPointerIn("pulObjectCount", pulObjectCount);
    return entry::run(log, [&]() -> CK_RV {
        if (ulMaxObjectCount == 0)
            return CKR_OK;
        if (!phObject || !pulObjectCount)
            return CKR_ARGUMENTS_BAD;
        entry::SessionRoad road = entry::sessionRoad(hSession, true);
        // Private objects are found by a logged-in user only.
        const bool hidePrivate = !road.session->isUserLoggedIn();
        CK_ULONG tokenCount = 0;
        road.token->findObjects(road.session->getTokenSearch(), phObject, ulMaxObjectCount, &tokenCount, hidePrivate);
        CK_ULONG sessionCount = 0;
        // Token objects fill the array first, session objects the rest. With room for 10 and 7
        // token objects found, the session half writes from index 7, at most 3 handles; 2 found
        // there make 9. When the token half fills the array, the session objects wait for a later
        // call.
        if (tokenCount < ulMaxObjectCount)
            road.token->findSessionObjects(*road.session, phObject + tokenCount, ulMaxObjectCount - tokenCount,
                                           &sessionCount, hidePrivate);
        *pulObjectCount = tokenCount + sessionCount;
        log.addUlongOut("*pulObjectCount", *pulObjectCount);
        log.addObjectHandlesOut("phObject", phObject, *pulObjectCount);
        return CKR_OK;
    });
}

CK_RV C_FindObjectsFinal(CK_SESSION_HANDLE hSession)
{
    P11Log log(P11Log::moduleName, "C_FindObjectsFinal");
    log.addUlongIn("hSession", hSession);
    return entry::run(log, [&]() -> CK_RV {
        entry::SessionRoad road = entry::sessionRoad(hSession, true);
        // Resets the token half, then the session half by way of a null template. Whether a search
        // is active is not asked here, so a call without C_FindObjectsInit takes the same path.
        pkcs11::P11ObjectSearchBase::findObjectsFinal(road.session->getTokenSearch());
        road.token->findSessionObjectsInit(*road.session, nullptr);
        return CKR_OK;
    });
}

} // extern "C"
#pragma GCC visibility pop
