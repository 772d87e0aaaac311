/*
 * Runs a client's generic action: process id and handle select the card-application connection,
 * which receives the service, the action name and the request bytes. Failures inside the frame
 * come back as return codes.
 */
#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

namespace iso24727
{
namespace service
{

const char *serviceNameText(CardApplicationServiceName name)
{
    // A value outside the six cases is not refused here; it yields the default text, which goes on
    // to the connection. The results are string literals, so nobody frees them.
    switch (name) {
    case Connection:
        return "Connection";
    case CardApplication:
        return "CardApplication";
    case NamedData:
        return "NamedData";
    case Cryptographic:
        return "Cryptographic";
    case DifferentialIdentity:
        return "DifferentialIdentity";
    case Authorization:
        return "Authorization";
    default:
        return "invalid CardApplicationServiceName";
    }
}

} // namespace service
} // namespace iso24727

// The confirmation is the connection's answer; the service name travels as
// its text.
iso24727ReturnCode P_ExecuteAction(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                                   in<CardApplicationServiceName> ServiceName, in<const std::string &> ActionName,
                                   in<const qv::Buffer &> ExecuteActionRequest,
                                   out<qv::Buffer &> ExecuteActionConfirmation)
{
    Iso24727Log log(iso24727::service::kEntryChannel, __PRETTY_FUNCTION__);
    const std::uint32_t process = client.get().processId;
    const char *const self = __PRETTY_FUNCTION__;
    const unsigned long handle = ConnectionHandle;
    // Emptied before the frame starts, so a failed action leaves no earlier bytes in the result.
    ExecuteActionConfirmation.get().clear();
    // With false no framework is created; when none exists, the call ends with
    // API_NOT_INITIALIZED.
    return ISO24727_ENTRY_FRAME(log, false, [&](IEntryFramework &framework) {
        qv::Buffer confirmation = ISO24727_CONNECTION(framework, process, handle, self)
                                      ->executeAction(iso24727::service::serviceNameText(ServiceName), ActionName.get(),
                                                      ExecuteActionRequest.get());
        // Reached only when executeAction did not throw; the swap hands over the bytes without
        // copying them.
        ExecuteActionConfirmation.get().swap(confirmation);
        return API_OK;
    });
}
