/*
 * Signs a message over a client's card connection, which is looked up by the caller's process id
 * together with the handle. The DID scope is accepted but has no effect.
 */
#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

iso24727ReturnCode P_Sign(in<const ClientData &> client, in<unsigned long> ConnectionHandle, in<DIDScope>,
                          in<const std::string &> DIDName, in<const std::string &> ObjectIdentifier,
                          in<const qv::Buffer &> Message, out<qv::Buffer &> Signature)
{
    Iso24727Log log(iso24727::service::kEntryChannel, __PRETTY_FUNCTION__);
    const std::uint32_t process = client.get().processId;
    const char *const self = __PRETTY_FUNCTION__;
    const unsigned long handle = ConnectionHandle;
    // Cleared first and filled by swap only after sign has returned, so a sign that throws leaves
    // the output empty rather than holding old bytes.
    Signature.get().clear();
    return ISO24727_ENTRY_FRAME(log, false, [&](IEntryFramework &framework) {
        qv::Buffer signature = ISO24727_CONNECTION(framework, process, handle, self)
                                   ->sign(DIDName.get(), ObjectIdentifier.get(), Message.get());
        Signature.get().swap(signature);
        return API_OK;
    });
}
