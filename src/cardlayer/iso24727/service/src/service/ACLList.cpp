/*
 * Fetches the access rules of one target through the caller's connection and hands them back in
 * TargetACL.
 */
#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

// The one entry point tracing on the access-rule channel.
iso24727ReturnCode P_ACLList(in<const ClientData &> client, in<unsigned long> ConnectionHandle, in<TargetType> Target,
                             in<const std::string &> TargetName, out<qv::Buffer &> TargetACL)
{
    Iso24727Log log(iso24727::service::kAccessChannel, __PRETTY_FUNCTION__);
    const std::uint32_t process = client.get().processId;
    const char *const self = __PRETTY_FUNCTION__;
    const unsigned long handle = ConnectionHandle;
    const TargetType targetType = Target;
    // Emptied before the lookup, so a call that throws on the way leaves no old rules in the
    // reply.
    TargetACL.get().clear();
    return ISO24727_ENTRY_FRAME(log, false, [&](IEntryFramework &framework) {
        qv::Buffer list = ISO24727_CONNECTION(framework, process, handle, self)
                              ->getACL(static_cast<int>(targetType), TargetName.get());
        // Reached after getACL has returned: the reply takes over the whole list or stays empty.
        TargetACL.get().swap(list);
        return API_OK;
    });
}
