#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

// The connection cannot keep an access-control list for the new DID: a
// non-empty one is refused with 19 and nothing is created, rather than the
// DID taking the application's own rules while the caller is told its rules
// were applied.
iso24727ReturnCode P_DIDCreate(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                               in<const std::string &> DIDName, in<const std::string &> Protocol,
                               in<const std::string &> Qualifier, in<const qv::marshal::BufferList &> Markers,
                               in<const qv::Buffer &> AccessControlList, in<const qv::Buffer &> Attributes)
{
    Iso24727Log log(iso24727::service::kEntryChannel, __PRETTY_FUNCTION__);
    const std::uint32_t process = client.get().processId;
    const char *const self = __PRETTY_FUNCTION__;
    const unsigned long handle = ConnectionHandle;
    return ISO24727_ENTRY_FRAME(log, false, [&](IEntryFramework &framework) {
        const std::shared_ptr<iso24727::service::IEntryApplicationConnection> connection =
            ISO24727_CONNECTION(framework, process, handle, self);
        if (!AccessControlList.get().empty())
            iso24727::raiseFrameworkException(iso24727::FrameworkException(API_NOT_IMPLEMENTED) << iso24727::tag_cause(
                                                  "access-control list of a new DID not supported"),
                                              self, __FILE__, __LINE__);
        connection->createDID(DIDName.get(), Protocol.get(), Markers.get(), Qualifier.get(), Attributes.get());
        return API_OK;
    });
}
