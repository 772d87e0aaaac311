/*
 * Passes authentication data for a named DID to the caller's connection and turns its verdict into
 * a return code.
 */
#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

// The protocol's answer goes back both when the data were accepted (0) and
// when not (24). The authentication data reach no trace.
iso24727ReturnCode P_DIDAuthenticate(in<const ClientData &> client, in<unsigned long> ConnectionHandle, in<DIDScope>,
                                     in<const std::string &> DIDName, in<const qv::Buffer &> DIDAuthenticationData,
                                     out<qv::Buffer &> DIDAuthenticationAnswer)
{
    Iso24727Log log(iso24727::service::kEntryChannel, __PRETTY_FUNCTION__);
    const std::uint32_t process = client.get().processId;
    const char *const self = __PRETTY_FUNCTION__;
    const unsigned long handle = ConnectionHandle;
    // Keeps an earlier answer from going back if the connection lookup throws.
    DIDAuthenticationAnswer.get().clear();
    return ISO24727_ENTRY_FRAME(log, false, [&](IEntryFramework &framework) {
        // The connection writes its answer straight into the reply, so it is there for either
        // verdict. A refusal is an ordinary false, not an exception.
        return ISO24727_CONNECTION(framework, process, handle, self)
                       ->authenticate(DIDName.get(), DIDAuthenticationData.get(), DIDAuthenticationAnswer.get())
                   ? API_OK
                   : API_INVALID_UAD;
    });
}
