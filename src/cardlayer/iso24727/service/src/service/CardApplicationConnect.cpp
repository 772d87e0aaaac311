/*
 * Opens a connection to a card application for the calling process and returns its handle.
 */
#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

// The plain form always asks for a channel of the connection's own.
iso24727ReturnCode P_CardApplicationConnect(in<const ClientData &> client, in<const std::string &> CardApplicationPath,
                                            in<bool> ExclusiveUse, out<unsigned long &> ConnectionHandle)
{
    Iso24727Log log(iso24727::service::kEntryChannel, __PRETTY_FUNCTION__);
    const std::uint32_t process = client.get().processId;
    const bool exclusive = ExclusiveUse;
    // Set before the framework is asked, so a throwing open leaves the caller with 0 instead of an
    // old handle value.
    ConnectionHandle = 0;
    return ISO24727_ENTRY_FRAME(log, false, [&](IEntryFramework &framework) {
        ConnectionHandle =
            framework.openApplicationConnection(process, CardApplicationPath.get(), exclusive, iso24727::ownChannel);
        return API_OK;
    });
}
