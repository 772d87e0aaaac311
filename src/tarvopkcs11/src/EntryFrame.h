#ifndef TARVOPKCS11_ENTRYFRAME_H
#define TARVOPKCS11_ENTRYFRAME_H

// The frame every PKCS#11 entry function shares: the organizer look-up, the
// session and slot roads, and the conversion of every failure into a CK_RV
// so that no exception crosses the C boundary.

#include <memory>
#include <mutex>

#include "P11Log.h"
#include "P11Organizer.h"
#include "Pkcs11Types.h"

namespace pkcs11
{

class P11Object;
class P11Session;
class P11Slot;
class P11Token;

namespace entry
{

// The organizer held for the call; none is CKR_CRYPTOKI_NOT_INITIALIZED.
P11Organizer::Hold requireOrganizer();

// The addressed slot, locked for the body, and its token when asked for.
struct SlotRoad {
    P11Organizer::Hold organizer; // first: it goes last
    std::shared_ptr<P11Slot> slot;
    std::unique_lock<std::recursive_mutex> lock;
    std::shared_ptr<P11Token> token;
};
// Unknown slot: CKR_SLOT_ID_INVALID; no token when needed: noToken. A token
// is needed only with a configuration: without one, CKR_FUNCTION_FAILED.
SlotRoad slotRoad(CK_SLOT_ID slotId, bool needToken, CK_RV noToken = CKR_TOKEN_NOT_PRESENT);

// The addressed session, its token and slot, the slot locked when asked.
struct SessionRoad {
    P11Organizer::Hold organizer; // first: it goes last
    std::shared_ptr<P11Session> session;
    std::shared_ptr<P11Token> token;
    std::shared_ptr<P11Slot> slot;
    std::unique_lock<std::recursive_mutex> lock;
};
SessionRoad sessionRoad(CK_SESSION_HANDLE handle, bool lockSlot);

// The key that a call names, by the one object look-up of the token
// (P11Token::lookUpObject: a private object counts as absent for a session
// not logged in as the user); none is CKR_KEY_HANDLE_INVALID.
std::shared_ptr<P11Object> findKey(const SessionRoad &road, CK_OBJECT_HANDLE handle);

// Steps that an entry function takes for another on its own road, with the
// call log the other function would write: the session is not looked up
// again, which would ask the organizer while the slot is held, the order
// in which the event thread takes them.
// C_CreateObject's checks and body.
CK_RV createObjectOn(const SessionRoad &road, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG ulCount,
                     CK_OBJECT_HANDLE_PTR phObject);

// The value of the exception in flight, with its error line: a
// P11Exception's own value; exhausted memory, threads or locks
// CKR_HOST_MEMORY; other qv and codec exceptions CKR_FUNCTION_FAILED;
// anything else CKR_GENERAL_ERROR. Call only inside a catch block.
CK_RV currentFailure(P11Log &log) noexcept;

// Runs the body, converts its failure and logs the result.
template <typename Body> CK_RV run(P11Log &log, Body &&body) noexcept
{
    CK_RV result;
    try {
        result = body();
    } catch (...) {
        result = currentFailure(log);
    }
    log.addReturnValue(result);
    return result;
}

// A function the module does not offer (yet): its arguments are logged,
// the organizer is not looked at.
inline CK_RV notSupported(P11Log &log) noexcept
{
    log.addReturnValue(CKR_FUNCTION_NOT_SUPPORTED);
    return CKR_FUNCTION_NOT_SUPPORTED;
}

} // namespace entry
} // namespace pkcs11

#endif
