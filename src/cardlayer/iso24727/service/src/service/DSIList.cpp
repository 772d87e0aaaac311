/*
 * Returns the DSI names that the caller's connection reports and writes them to the log.
 */
#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

// Logs the names found: a size line, then one line per name.
iso24727ReturnCode P_DSIList(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                             out<qv::marshal::StringList &> DSIName)
{
    Iso24727Log log(iso24727::service::kEntryChannel, __PRETTY_FUNCTION__);
    const std::uint32_t process = client.get().processId;
    const char *const self = __PRETTY_FUNCTION__;
    const unsigned long handle = ConnectionHandle;
    // An earlier list does not survive a failed lookup.
    DSIName.get().clear();
    return ISO24727_ENTRY_FRAME(log, false, [&](IEntryFramework &framework) {
        qv::marshal::StringList &names = DSIName.get();
        names = ISO24727_CONNECTION(framework, process, handle, self)->getDSIList();
        // Written for an empty list as well, which leaves this line alone; three names make four
        // lines.
        log.addParamOut("dsiNameList size", iso24727::service::listSizeText(names.size()));
        for (const std::string &name : names)
            log.addParamOut("dsiNameList element", name);
        return API_OK;
    });
}
