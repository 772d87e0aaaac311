/*
 * Opens a notification connection for the calling process on a path and returns its handle.
 */
#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

iso24727ReturnCode P_CardApplicationNotifyRegister(in<const ClientData &> client,
                                                   in<const std::string &> CardApplicationPath,
                                                   out<unsigned long &> NotifyHandle)
{
    Iso24727Log log(iso24727::service::kEntryChannel, __PRETTY_FUNCTION__);
    const std::uint32_t process = client.get().processId;
    // A throwing open leaves this 0 in place, so no stale handle value reaches the caller.
    NotifyHandle = 0;
    return ISO24727_ENTRY_FRAME(log, false, [&](IEntryFramework &framework) {
        NotifyHandle = framework.openNotificationConnection(process, CardApplicationPath.get());
        return API_OK;
    });
}
