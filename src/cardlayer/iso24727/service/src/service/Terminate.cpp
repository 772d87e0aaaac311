#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

// Ends the registration; the framework stays until the service ends.
iso24727ReturnCode P_Terminate(in<const ClientData &> client)
{
    Iso24727Log log(iso24727::service::kEntryChannel, __PRETTY_FUNCTION__);
    const std::uint32_t process = client.get().processId;
    return ISO24727_ENTRY_FRAME(log, false, [&](IEntryFramework &framework) {
        framework.releaseRessources(process);
        return API_OK;
    });
}
