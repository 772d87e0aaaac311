#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

// The content may be private: the out buffer and the returned one are wiping
// buffers, and the returned block moves into the reply rather than being
// copied.
iso24727ReturnCode P_DSIRead(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                             in<const std::string &> DSIName, out<qv::Buffer &> DSIContent)
{
    Iso24727Log log(iso24727::service::kEntryChannel, __PRETTY_FUNCTION__);
    const std::uint32_t process = client.get().processId;
    const char *const self = __PRETTY_FUNCTION__;
    const unsigned long handle = ConnectionHandle;
    DSIContent.get().clear();
    return ISO24727_ENTRY_FRAME(log, false, [&](IEntryFramework &framework) {
        qv::Buffer content = ISO24727_CONNECTION(framework, process, handle, self)->getDSIContents(DSIName.get());
        DSIContent.get().swap(content);
        return API_OK;
    });
}
