/*
 * Finds the caller's application connection by process id and handle and has it clear the named
 * card application.
 */
#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

iso24727ReturnCode P_CardApplicationClear(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                                          in<const qv::Buffer &> CardApplicationName)
{
    Iso24727Log log(iso24727::service::kEntryChannel, __PRETTY_FUNCTION__);
    const std::uint32_t process = client.get().processId;
    // Taken outside the lambda: inside it, __PRETTY_FUNCTION__ would name the lambda's call
    // operator instead of this entry point.
    const char *const self = __PRETTY_FUNCTION__;
    const unsigned long handle = ConnectionHandle;
    return ISO24727_ENTRY_FRAME(log, false, [&](IEntryFramework &framework) {
        iso24727::service::requireConnection(framework.getApplicationConnection(process, handle), self, __FILE__,
                                             __LINE__)
            ->clearApplication(CardApplicationName.get());
        return API_OK;
    });
}
