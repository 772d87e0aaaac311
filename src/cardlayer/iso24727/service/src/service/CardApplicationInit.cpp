/*
 * Has the caller's application connection initialise a card application with the given
 * authentication data and profile.
 */
#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

// The authentication data (an SO PIN) is passed on and never logged.
iso24727ReturnCode P_CardApplicationInit(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                                         in<const qv::Buffer &> CardApplicationName,
                                         in<const qv::Buffer &> DIDAuthenticationData,
                                         in<const std::string &> ProfileName)
{
    Iso24727Log log(iso24727::service::kEntryChannel, __PRETTY_FUNCTION__);
    const std::uint32_t process = client.get().processId;
    // Names this entry point for requireConnection; within the lambda the same macro would give
    // the lambda's own signature.
    const char *const self = __PRETTY_FUNCTION__;
    const unsigned long handle = ConnectionHandle;
    return ISO24727_ENTRY_FRAME(log, false, [&](IEntryFramework &framework) {
        // The connection is looked up by process id and handle together, and the three arguments
        // go to it unaltered.
        iso24727::service::requireConnection(framework.getApplicationConnection(process, handle), self, __FILE__,
                                             __LINE__)
            ->initApplication(CardApplicationName.get(), DIDAuthenticationData.get(), ProfileName.get());
        return API_OK;
    });
}
