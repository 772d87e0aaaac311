/*
 * Has the framework allocate resources for the calling process and thread.
 */
#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

// The only entry point that creates the framework.
iso24727ReturnCode P_Initialize(in<const ClientData &> client)
{
    Iso24727Log log(iso24727::service::kEntryChannel, __PRETTY_FUNCTION__);
    // Copied up front, so the lambda needs only the plain ids.
    const ClientData ids = client.get();
    return ISO24727_ENTRY_FRAME(log, true, [&](IEntryFramework &framework) {
        framework.allocateRessources(ids.processId, ids.threadId);
        return API_OK;
    });
}
