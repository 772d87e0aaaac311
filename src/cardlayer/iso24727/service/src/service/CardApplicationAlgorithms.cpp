/*
 * Asks the framework, on behalf of the calling process, for the algorithms of a card application
 * named by path, with no connection handle involved.
 */
#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

iso24727ReturnCode P_CardApplicationAlgorithms(in<const ClientData &> client,
                                               in<const std::string &> CardApplicationPath,
                                               out<qv::marshal::StringList &> AlgorithmName)
{
    Iso24727Log log(iso24727::service::kEntryChannel, __PRETTY_FUNCTION__);
    const std::uint32_t process = client.get().processId;
    return ISO24727_ENTRY_FRAME(log, false, [&](IEntryFramework &framework) {
        // Assigned once the call has returned; if it throws, AlgorithmName keeps its earlier
        // content.
        AlgorithmName = framework.getSupportedAlgorithms(process, CardApplicationPath.get());
        return API_OK;
    });
}
