// Sessions and login: opening and closing sessions, their information, and
// the login and logout of the token through a session.

#include <exception>

#include "EntryFrame.h"
#include "P11Exception.h"
#include "P11Log.h"
#include "P11Organizer.h"
#include "P11Session.h"
#include "P11Slot.h"
#include "P11Token.h"
#include "qv/Buffer.h"
#include "tarvopkcs11.h"

using pkcs11::P11Log;
namespace entry = pkcs11::entry;

namespace
{

// A logout that ends a closed session's login: its failure changes nothing
// the caller could act on.
void logoutQuietly(pkcs11::P11Token &token, CK_USER_TYPE userType) noexcept
{
    try {
        token.logout(userType);
    } catch (const std::exception &) {
        // The card or the service refused; the sessions are gone anyway.
    }
}

// The user a session's state says is logged in; false for a public state.
bool loggedInUser(CK_STATE state, CK_USER_TYPE &userType)
{
    switch (state) {
    case CKS_RW_SO_FUNCTIONS:
        userType = CKU_SO;
        return true;
    case CKS_RO_USER_FUNCTIONS:
    case CKS_RW_USER_FUNCTIONS:
        userType = CKU_USER;
        return true;
    default:
        return false;
    }
}

} // namespace

// The module's exports (the version script keeps only these).
#pragma GCC visibility push(default)
extern "C" {

CK_RV C_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                    CK_SESSION_HANDLE_PTR phSession)
{
    P11Log log(P11Log::moduleName, "C_OpenSession");
    log.addUlongIn("slotID", slotID);
    log.addSessionFlagsIn("flags", flags);
    log.addPointerIn("pApplication", pApplication);
    log.addPointerIn("Notify", reinterpret_cast<const void *>(Notify));
    log.addPointerIn("phSession", phSession);
    CK_SESSION_HANDLE opened = 0;
    CK_RV result;
    try {
        // No place for the handle: nothing is opened that the caller could
        // never close.
        if (!phSession)
            result = CKR_ARGUMENTS_BAD;
        else {
            *phSession = 0;
            if (slotID == 0)
                result = CKR_ARGUMENTS_BAD;
            else if ((flags & CKF_SERIAL_SESSION) == 0)
                result = CKR_SESSION_PARALLEL_NOT_SUPPORTED;
            else {
                entry::SlotRoad road = entry::slotRoad(slotID, true);
                // The application pointer and callback are never called.
                opened = road.token->openSession(flags);
                *phSession = opened;
                result = CKR_OK;
            }
        }
    } catch (...) {
        result = entry::currentFailure(log);
    }
    log.addUlongOut("*phSession", opened);
    log.addReturnValue(result);
    return result;
}

CK_RV C_CloseSession(CK_SESSION_HANDLE hSession)
{
    P11Log log(P11Log::moduleName, "C_CloseSession");
    log.addUlongIn("hSession", hSession);
    return entry::run(log, [&]() -> CK_RV {
        entry::SessionRoad road = entry::sessionRoad(hSession, true);
        CK_USER_TYPE userType = CKU_USER;
        const bool loggedIn = loggedInUser(road.session->getState(), userType);
        // A close that lost the race with another close or a removal finds
        // the session gone.
        if (!road.token->closeSession(road.session))
            return CKR_SESSION_HANDLE_INVALID;
        // The login belongs to the token: the last session ends it.
        if (loggedIn && road.token->getSessionCount() == 0)
            logoutQuietly(*road.token, userType);
        road.token->releaseIdleConnection();
        return CKR_OK;
    });
}

CK_RV C_CloseAllSessions(CK_SLOT_ID slotID)
{
    P11Log log(P11Log::moduleName, "C_CloseAllSessions");
    log.addUlongIn("slotID", slotID);
    return entry::run(log, [&]() -> CK_RV {
        entry::SlotRoad road = entry::slotRoad(slotID, true, CKR_DEVICE_REMOVED);
        road.token->closeAllSessions();
        logoutQuietly(*road.token, CKU_USER);
        logoutQuietly(*road.token, CKU_SO);
        road.token->releaseIdleConnection();
        return CKR_OK;
    });
}

CK_RV C_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo)
{
    P11Log log(P11Log::moduleName, "C_GetSessionInfo");
    log.addUlongIn("hSession", hSession);
    log.addPointerIn("pInfo", pInfo);
    return entry::run(log, [&]() -> CK_RV {
        if (!pInfo)
            return CKR_ARGUMENTS_BAD;
        // A read of the session's own fields: the slot stays unlocked.
        entry::SessionRoad road = entry::sessionRoad(hSession, false);
        road.session->getSessionInfo(pInfo);
        log.addUlongOut("slotID", pInfo->slotID);
        log.addUlongOut("state", pInfo->state);
        log.addUlongOut("flags", pInfo->flags);
        return CKR_OK;
    });
}

CK_RV C_Login(CK_SESSION_HANDLE hSession, CK_USER_TYPE userType, CK_UTF8CHAR_PTR pPin, CK_ULONG ulPinLen)
{
    P11Log log(P11Log::moduleName, "C_Login");
    log.addUlongIn("hSession", hSession);
    log.addUserTypeIn("userType", userType);
    log.addHiddenIn("pPin", pPin, ulPinLen);
    log.addUlongIn("ulPinLen", ulPinLen);
    return entry::run(log, [&]() -> CK_RV {
        entry::SessionRoad road = entry::sessionRoad(hSession, true);
        if (userType != CKU_SO && userType != CKU_USER)
            return CKR_ARGUMENTS_BAD;
        CK_TOKEN_INFO info;
        road.token->getTokenInfo(&info, false);
        if ((info.flags & CKF_LOGIN_REQUIRED) == 0)
            return CKR_OK;
        // There is no protected authentication path.
        if (!pPin)
            return CKR_ARGUMENTS_BAD;
        switch (road.session->getState()) {
        case CKS_RO_USER_FUNCTIONS:
        case CKS_RW_USER_FUNCTIONS:
            return userType == CKU_SO ? CKR_USER_ANOTHER_ALREADY_LOGGED_IN : CKR_USER_ALREADY_LOGGED_IN;
        case CKS_RW_SO_FUNCTIONS:
            return userType == CKU_USER ? CKR_USER_ANOTHER_ALREADY_LOGGED_IN : CKR_USER_ALREADY_LOGGED_IN;
        case CKS_RO_PUBLIC_SESSION:
            if (userType == CKU_SO)
                return CKR_SESSION_READ_ONLY_EXISTS;
            break;
        default:
            break;
        }
        // The copy is wiped when it goes, also when the login fails.
        const qv::Buffer pin(pPin, ulPinLen);
        road.token->loginSession(road.session, userType, pin);
        return CKR_OK;
    });
}

CK_RV C_Logout(CK_SESSION_HANDLE hSession)
{
    P11Log log(P11Log::moduleName, "C_Logout");
    log.addUlongIn("hSession", hSession);
    return entry::run(log, [&]() -> CK_RV {
        entry::SessionRoad road = entry::sessionRoad(hSession, true);
        const CK_STATE state = road.session->getState();
        if (state == CKS_RO_PUBLIC_SESSION || state == CKS_RW_PUBLIC_SESSION)
            return CKR_USER_NOT_LOGGED_IN;
        road.token->logoutSession(road.session);
        return CKR_OK;
    });
}

} // extern "C"
#pragma GCC visibility pop
