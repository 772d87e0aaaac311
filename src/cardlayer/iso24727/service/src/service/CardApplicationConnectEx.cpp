/*
 * Opens an application connection like the plain connect, but lets the caller's policy choose how
 * the channel is shared.
 */
#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

// PinCachePolicy becomes the shareability as it stands: 0 and 1 are known,
// the channel repository refuses every other value.
iso24727ReturnCode P_CardApplicationConnectEx(in<const ClientData &> client,
                                              in<const std::string &> CardApplicationPath, in<bool> ExclusiveUse,
                                              in<PinCachePolicy> Policy, out<unsigned long &> ConnectionHandle)
{
    Iso24727Log log(iso24727::service::kEntryChannel, __PRETTY_FUNCTION__);
    const std::uint32_t process = client.get().processId;
    const bool exclusive = ExclusiveUse;
    // The number passes through both casts unchanged and unchecked: 1 arrives as 1, and 7 would
    // arrive as 7 for the framework to judge.
    const auto shareability = static_cast<iso24727::ConnectionShareability>(static_cast<int>(Policy.get()));
    ConnectionHandle = 0;
    return ISO24727_ENTRY_FRAME(log, false, [&](IEntryFramework &framework) {
        ConnectionHandle =
            framework.openApplicationConnection(process, CardApplicationPath.get(), exclusive, shareability);
        return API_OK;
    });
}
