/*
 * Turns a list of requested paths into the list of card application paths the framework finds for
 * the calling process, logging both lists.
 */
#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

namespace
{

const char kEmpty[] = "<EMPTY>";

} // namespace

// The only entry point here that logs parameters: the request before the
// guarded part, the paths found inside it.
iso24727ReturnCode P_CardApplicationPath(in<const ClientData &> client,
                                         in<const qv::marshal::StringList &> CardApplicationPathRequest,
                                         out<qv::marshal::StringList &> CardApplicationPath)
{
    Iso24727Log log(iso24727::service::kEntryChannel, __PRETTY_FUNCTION__);
    const std::uint32_t process = client.get().processId;
    const qv::marshal::StringList &requests = CardApplicationPathRequest.get();
    // An empty request still leaves one line with the marker; two requests leave two lines and no
    // marker.
    if (requests.empty())
        log.addParamIn("CardApplicationPathRequest", kEmpty);
    for (const std::string &request : requests)
        log.addParamIn("CardApplicationPathRequest", request);
    return ISO24727_ENTRY_FRAME(log, false, [&](IEntryFramework &framework) {
        qv::marshal::StringList &paths = CardApplicationPath.get();
        paths = framework.getCardApplicationPaths(process, requests);
        // Logged within the lambda because the result exists once the framework has returned; a
        // throwing call writes no out line at all.
        if (paths.empty())
            log.addParamOut("CardApplicationPath", kEmpty);
        for (const std::string &path : paths)
            log.addParamOut("CardApplicationPath", path);
        return API_OK;
    });
}
