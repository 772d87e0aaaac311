/*
 * Returns the data set names that the connection found by process id and handle reports.
 */
#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

iso24727ReturnCode P_DataSetList(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                                 out<qv::marshal::StringList &> DataSetName)
{
    Iso24727Log log(iso24727::service::kEntryChannel, __PRETTY_FUNCTION__);
    const std::uint32_t process = client.get().processId;
    const char *const self = __PRETTY_FUNCTION__;
    const unsigned long handle = ConnectionHandle;
    // Emptied ahead of the lookup, so a call that throws gives back an empty list and not the
    // previous names.
    DataSetName.get().clear();
    return ISO24727_ENTRY_FRAME(log, false, [&](IEntryFramework &framework) {
        DataSetName = ISO24727_CONNECTION(framework, process, handle, self)->getDataSetList();
        return API_OK;
    });
}
