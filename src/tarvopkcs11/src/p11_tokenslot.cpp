// The slot, token and mechanism queries.

#include <string>
#include <vector>

#include "EntryFrame.h"
#include "P11Exception.h"
#include "P11Log.h"
#include "P11Organizer.h"
#include "P11Slot.h"
#include "P11Token.h"
#include "tarvopkcs11.h"

using pkcs11::P11Log;
namespace entry = pkcs11::entry;

namespace
{

// The length convention of the two list functions: NULL asks for the
// count, a short buffer gets the count and CKR_BUFFER_TOO_SMALL.
template <typename Value, typename List> CK_RV copyList(const List &list, Value *buffer, CK_ULONG_PTR count)
{
    // Works for any container with size() and iteration; the slot IDs and the mechanism types both
    // go through here.
    const CK_ULONG needed = list.size();
    if (buffer) {
        // The caller's *count is taken as capacity only when a buffer is given. With 5 values and
        // *count 3 nothing is copied, *count becomes 5, and the caller can retry with a larger
        // buffer.
        if (*count < needed) {
            *count = needed;
            return CKR_BUFFER_TOO_SMALL;
        }
        CK_ULONG i = 0;
        for (const auto &value : list)
            buffer[i++] = value;
    }
    *count = needed;
    return CKR_OK;
}

// The token of a slot road taken without one: the mechanism queries read
// it in place, while the slot's lock and withToken keep it.
const pkcs11::P11Token *requireToken(const pkcs11::P11Token *token)
{
    // Thrown rather than returned, because the callbacks below use the result at once as a pointer
    // and have no other way to leave early.
    if (!token)
        P11_THROW(CKR_TOKEN_NOT_PRESENT);
    return token;
}

// PKCS #11 text fields are blank-padded and carry no terminating zero, so the length must come
// from the field's sizeof; a string built from the pointer alone would read past the field.
std::string fieldText(const CK_UTF8CHAR *field, std::size_t size)
{
    return std::string(reinterpret_cast<const char *>(field), size);
}

} // namespace

// The module's exports (the version script keeps only these).
#pragma GCC visibility push(default)
extern "C" {

CK_RV C_GetSlotList(CK_BBOOL tokenPresent, CK_SLOT_ID_PTR pSlotList, CK_ULONG_PTR pulCount)
{
    P11Log log(P11Log::moduleName, "C_GetSlotList");
    log.addUlongIn("tokenPresent", tokenPresent);
    log.addPointerIn("pSlotList", pSlotList);
    log.addPointerIn("pulCount", pulCount);
    return entry::run(log, [&]() -> CK_RV {
        // Checked before the organizer is asked for, so a null count gets CKR_ARGUMENTS_BAD
        // whatever the library state is.
        if (!pulCount)
            return CKR_ARGUMENTS_BAD;
        log.addUlongIn("*pulCount", pulCount);
        const pkcs11::P11Organizer::Hold organizer = entry::requireOrganizer();
        // Only the exact value CK_TRUE (1) restricts the list; a tokenPresent of 2 asks
        // getSlotList with false.
        const std::vector<CK_SLOT_ID> slots = organizer->getSlotList(tokenPresent == CK_TRUE);
        const CK_RV result = copyList(slots, pSlotList, pulCount);
        // After CKR_BUFFER_TOO_SMALL *pulCount holds the needed size, but the log gets the output
        // value for a successful call only.
        if (result == CKR_OK)
            log.addUlongOut("*pulCount", pulCount);
        return result;
    });
}

CK_RV C_GetSlotInfo(CK_SLOT_ID slotID, CK_SLOT_INFO_PTR pInfo)
{
    P11Log log(P11Log::moduleName, "C_GetSlotInfo");
    log.addUlongIn("slotID", slotID);
    log.addPointerIn("pInfo", pInfo);
    return entry::run(log, [&]() -> CK_RV {
        // Slot ID 0 is refused like a null pointer, before slotRoad is entered.
        if (slotID == 0 || !pInfo)
            return CKR_ARGUMENTS_BAD;
        {
            // The output is logged after the slot is free again.
            entry::SlotRoad road = entry::slotRoad(slotID, false);
            road.slot->fillSlotInfo(pInfo);
        }
        log.addParamOut("token detection running: ", (pInfo->flags & 0x8) ? "yes" : "no");
        log.addParamOut("slot description: ", fieldText(pInfo->slotDescription, sizeof(pInfo->slotDescription)));
        return CKR_OK;
    });
}

CK_RV C_GetTokenInfo(CK_SLOT_ID slotID, CK_TOKEN_INFO_PTR pInfo)
{
    P11Log log(P11Log::moduleName, "C_GetTokenInfo");
    log.addUlongIn("slotID", slotID);
    log.addPointerIn("pInfo", pInfo);
    return entry::run(log, [&]() -> CK_RV {
        if (slotID == 0 || !pInfo)
            return CKR_ARGUMENTS_BAD;
        {
            // The road is asked for with true and its token used directly; the mechanism queries
            // pass false and check the token themselves with requireToken.
            entry::SlotRoad road = entry::slotRoad(slotID, true);
            road.token->getTokenInfo(pInfo, true);
        }
        // The road has ended here, which is fine because pInfo is the caller's memory and no
        // longer depends on the token.
        log.addParamOut("card: ", fieldText(pInfo->model, sizeof(pInfo->model)));
        return CKR_OK;
    });
}

CK_RV C_WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR pSlot, CK_VOID_PTR pReserved)
{
    P11Log log(P11Log::moduleName, "C_WaitForSlotEvent");
    log.addUlongIn("flags", flags);
    log.addPointerIn("pSlot", pSlot);
    log.addPointerIn("pReserved", pReserved);
    return entry::run(log, [&]() -> CK_RV {
        // The order matters: pSlot must be known to be non-null before it is zeroed, and it is
        // zeroed before the remaining checks so that a later failure leaves 0 in it.
        if (!pSlot)
            return CKR_ARGUMENTS_BAD;
        *pSlot = 0;
        if (pReserved)
            return CKR_ARGUMENTS_BAD;
        // The flag is inverted for the wait: flags 0 passes true, CKF_DONT_BLOCK passes false.
        const pkcs11::P11Organizer::Hold organizer = entry::requireOrganizer();
        *pSlot = organizer->waitForSlotEvents((flags & CKF_DONT_BLOCK) == 0);
        return CKR_OK;
    });
}

CK_RV C_GetMechanismList(CK_SLOT_ID slotID, CK_MECHANISM_TYPE_PTR pMechanismList, CK_ULONG_PTR pulCount)
{
    P11Log log(P11Log::moduleName, "C_GetMechanismList");
    log.addUlongIn("slotID", slotID);
    log.addPointerIn("pMechanismList", pMechanismList);
    log.addPointerIn("pulCount", pulCount);
    return entry::run(log, [&]() -> CK_RV {
        if (slotID == 0 || !pulCount)
            return CKR_ARGUMENTS_BAD;
        entry::SlotRoad road = entry::slotRoad(slotID, false);
        // Comes before the token is looked at, so a configuration failure is reported ahead of
        // CKR_TOKEN_NOT_PRESENT.
        road.organizer->requireConfiguration();
        // The values are copied out inside the callback, and only the result code leaves it.
        const CK_RV result = road.slot->withToken([&](const pkcs11::P11Token *token) {
            return copyList(requireToken(token)->getMechanismList(), pMechanismList, pulCount);
        });
        if (result == CKR_OK)
            log.addUlongOut("*pulCount", pulCount);
        return result;
    });
}

CK_RV C_GetMechanismInfo(CK_SLOT_ID slotID, CK_MECHANISM_TYPE type, CK_MECHANISM_INFO_PTR pInfo)
{
    P11Log log(P11Log::moduleName, "C_GetMechanismInfo");
    log.addUlongIn("slotID", slotID);
    log.addMechanismTypeIn("type", type);
    log.addPointerIn("pInfo", pInfo);
    return entry::run(log, [&]() -> CK_RV {
        if (slotID == 0 || !pInfo)
            return CKR_ARGUMENTS_BAD;
        entry::SlotRoad road = entry::slotRoad(slotID, false);
        road.organizer->requireConfiguration();
        // The callback returns nothing, so a failure of getMechanismInfo reaches the caller only
        // as an exception; a normal return means CKR_OK.
        road.slot->withToken(
            [&](const pkcs11::P11Token *token) { requireToken(token)->getMechanismInfo(type, pInfo); });
        return CKR_OK;
    });
}

} // extern "C"
#pragma GCC visibility pop
