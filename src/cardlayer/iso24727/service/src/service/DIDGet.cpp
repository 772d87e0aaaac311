/*
 * Reads the protocol, qualifier, marker and attributes of a named DID through the caller's
 * connection.
 */
#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

// Exactly one marker on success, also an empty one. The DID scope is not
// passed on.
iso24727ReturnCode P_DIDGet(in<const ClientData &> client, in<unsigned long> ConnectionHandle, in<DIDScope>,
                            in<const std::string &> DIDName, out<std::string &> Protocol, out<std::string &> Qualifier,
                            out<qv::marshal::BufferList &> Markers, out<qv::Buffer &> Attributes)
{
    Iso24727Log log(iso24727::service::kEntryChannel, __PRETTY_FUNCTION__);
    const std::uint32_t process = client.get().processId;
    const char *const self = __PRETTY_FUNCTION__;
    const unsigned long handle = ConnectionHandle;
    // All four outputs are emptied first, so a failed lookup returns none of their earlier
    // content.
    Protocol.get().clear();
    Qualifier.get().clear();
    Markers.get().clear();
    Attributes.get().clear();
    return ISO24727_ENTRY_FRAME(log, false, [&](IEntryFramework &framework) {
        qv::Buffer marker;
        ISO24727_CONNECTION(framework, process, handle, self)
            ->getDIDContents(DIDName.get(), Protocol.get(), marker, Qualifier.get(), Attributes.get());
        // The connection fills a single buffer while the reply holds a list. Pushing it after the
        // call leaves Markers empty if getDIDContents throws.
        Markers.get().push_back(std::move(marker));
        return API_OK;
    });
}
