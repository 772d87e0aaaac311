/*
 * Passes a request to load an applet on to the client's connection, with the file names,
 * identifiers and list as they arrived.
 */
#include "service/EntryFrame.h"
#include "service/EntryPoints.h"

using iso24727::service::IEntryFramework;

// Strings and list pass unchanged, empty ones included: the client sends an
// empty text for every optional value left out.
iso24727ReturnCode P_LoadApplet(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                                in<const std::string &> capFileName, in<const std::string &> keyFileName,
                                in<const std::string &> securityDomainAid, in<const std::string &> classAid,
                                in<const qv::marshal::StringList &> aidList)
{
    Iso24727Log log(iso24727::service::kEntryChannel, __PRETTY_FUNCTION__);
    const std::uint32_t process = client.get().processId;
    const char *const self = __PRETTY_FUNCTION__;
    const unsigned long handle = ConnectionHandle;
    // The false asks for no framework to be created, so P_Initialize has to come first.
    return ISO24727_ENTRY_FRAME(log, false, [&](IEntryFramework &framework) {
        ISO24727_CONNECTION(framework, process, handle, self)
            ->loadApplet(capFileName.get(), keyFileName.get(), securityDomainAid.get(), classAid.get(), aidList.get());
        // Reached whenever loadApplet returns without throwing; a value it might return is not
        // looked at.
        return API_OK;
    });
}
