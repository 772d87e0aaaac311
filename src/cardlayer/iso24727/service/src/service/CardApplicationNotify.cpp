/*
 * Takes the next event from the caller's notification connection and returns its code and path.
 */
#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

// Waits on this worker thread for the next notification, up to Timeout
// milliseconds (0: without limit). 21 while more notifications wait.
iso24727ReturnCode P_CardApplicationNotify(in<const ClientData &> client, in<unsigned long> NotifyHandle,
                                           in<unsigned int> Timeout, out<std::string &> CardApplicationPath,
                                           out<NotifyEvent &> Event)
{
    Iso24727Log log(iso24727::service::kEntryChannel, __PRETTY_FUNCTION__);
    const std::uint32_t process = client.get().processId;
    const char *const self = __PRETTY_FUNCTION__;
    const unsigned long handle = NotifyHandle;
    const unsigned int timeout = Timeout;
    CardApplicationPath.get().clear();
    // What the caller finds, with an empty path, if the lookup or the wait throws before an entry
    // is copied out.
    Event = NOTIFY_TIME_OUT;
    return ISO24727_ENTRY_FRAME(log, false, [&](IEntryFramework &framework) {
        // The local shared pointer keeps the connection object alive through the wait, even if its
        // other owners let go of it meanwhile.
        std::shared_ptr<iso24727::INotificationConnection> connection = iso24727::service::requireConnection(
            framework.getNotificationConnection(process, handle), self, __FILE__, __LINE__);
        iso24727::NotificationEntry entry;
        const bool more = connection->getNextEvent(timeout, entry);
        Event = entry.code;
        CardApplicationPath = entry.path;
        return more ? API_MORE_EVENTS : API_OK;
    });
}
