#include "EntryFrame.h"

#include <new>
#include <system_error>

#include <boost/thread/exceptions.hpp>

#include "ISO24727_ASN1/OSSC.h"
#include "P11Exception.h"
#include "P11Object.h"
#include "P11Session.h"
#include "P11Slot.h"
#include "P11Token.h"

namespace pkcs11
{
namespace entry
{

namespace
{

void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// A slot's calls are short: a caller that finds the lock taken tries again
// for a moment before it sleeps, which spares both sides a system call.
std::unique_lock<std::recursive_mutex> takeSlotLock(std::recursive_mutex &mutex)
{
    std::unique_lock<std::recursive_mutex> lock(mutex, std::try_to_lock);
    for (int round = 0; !lock.owns_lock() && round < 64; ++round) {
        cpuRelax();
        lock.try_lock();
    }
    if (!lock.owns_lock())
        lock.lock();
    return lock;
}

} // namespace

P11Organizer::Hold requireOrganizer()
{
    P11Organizer::Hold organizer = P11Organizer::Hold::current();
    if (!organizer)
        P11_THROW(CKR_CRYPTOKI_NOT_INITIALIZED);
    return organizer;
}

SlotRoad slotRoad(CK_SLOT_ID slotId, bool needToken, CK_RV noToken)
{
    SlotRoad road;
    road.organizer = requireOrganizer();
    road.slot = road.organizer->getSlot(slotId);
    if (!road.slot)
        P11_THROW(CKR_SLOT_ID_INVALID);
    road.lock = takeSlotLock(road.slot->getMutex());
    if (needToken) {
        road.organizer->requireConfiguration();
        road.token = road.slot->getToken();
        if (!road.token)
            P11_THROW(noToken);
    }
    return road;
}

SessionRoad sessionRoad(CK_SESSION_HANDLE handle, bool lockSlot)
{
    SessionRoad road;
    road.organizer = requireOrganizer();
    road.session = road.organizer->getSession(handle);
    if (!road.session)
        P11_THROW(CKR_SESSION_HANDLE_INVALID);
    road.token = road.session->getToken();
    if (!road.token)
        P11_THROW(CKR_DEVICE_REMOVED);
    road.slot = road.token->getSlot();
    if (!road.slot)
        P11_THROW(CKR_SESSION_HANDLE_INVALID);
    if (lockSlot)
        road.lock = takeSlotLock(road.slot->getMutex());
    return road;
}

std::shared_ptr<P11Object> findKey(const SessionRoad &road, CK_OBJECT_HANDLE handle)
{
    std::shared_ptr<P11Object> key = road.token->lookUpObject(*road.session, handle);
    if (!key)
        P11_THROW(CKR_KEY_HANDLE_INVALID);
    return key;
}

namespace
{

void errorLine(P11Log &log, const char *text) noexcept
{
    try {
        log.error(text);
    } catch (...) {
        // A line that cannot be written is dropped.
    }
}

} // namespace

CK_RV currentFailure(P11Log &log) noexcept
{
    try {
        throw;
    } catch (const P11Exception &e) {
        errorLine(log, e.what());
        return e.getReturnValue();
    } catch (const std::bad_alloc &) {
        return CKR_HOST_MEMORY;
    } catch (const boost::thread_resource_error &) {
        return CKR_HOST_MEMORY;
    } catch (const std::system_error &e) {
        // Threads and locks the library could not obtain.
        if (e.code() == std::errc::resource_unavailable_try_again || e.code() == std::errc::not_enough_memory)
            return CKR_HOST_MEMORY;
        errorLine(log, e.what());
        return CKR_GENERAL_ERROR;
    } catch (const qv::Exception &e) {
        errorLine(log, e.what());
        return CKR_FUNCTION_FAILED;
    } catch (const ISO24727_ASN1::OSSException &e) {
        errorLine(log, e.what());
        return CKR_FUNCTION_FAILED;
    } catch (const std::exception &e) {
        errorLine(log, e.what());
        return CKR_GENERAL_ERROR;
    } catch (...) {
        errorLine(log, "unknown failure");
        return CKR_GENERAL_ERROR;
    }
}

} // namespace entry
} // namespace pkcs11
