/*
 * Closes the notification connection that the process id and handle name together; there is no
 * reply value to reset or fill.
 */
#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

iso24727ReturnCode P_CardApplicationNotifyUnregister(in<const ClientData &> client, in<unsigned long> NotifyHandle)
{
    Iso24727Log log(iso24727::service::kEntryChannel, __PRETTY_FUNCTION__);
    const std::uint32_t process = client.get().processId;
    const unsigned long handle = NotifyHandle;
    return ISO24727_ENTRY_FRAME(log, false, [&](IEntryFramework &framework) {
        framework.closeNotificationConnection(process, handle);
        return API_OK;
    });
}
