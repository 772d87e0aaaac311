#include "service/EntryPoints.h"

namespace iso24727
{
namespace service
{

qv::marshal::EntryPoints serviceEntryPoints()
{
    qv::marshal::EntryPoints entries;
    entries.P_Initialize = &P_Initialize;
    entries.P_Terminate = &P_Terminate;
    entries.P_CardApplicationPath = &P_CardApplicationPath;
    entries.P_CardApplicationNotifyRegister = &P_CardApplicationNotifyRegister;
    entries.P_CardApplicationNotifyUnregister = &P_CardApplicationNotifyUnregister;
    entries.P_CardApplicationNotify = &P_CardApplicationNotify;
    entries.P_CardApplicationInit = &P_CardApplicationInit;
    entries.P_CardApplicationClear = &P_CardApplicationClear;
    entries.P_CardApplicationConnect = &P_CardApplicationConnect;
    entries.P_CardApplicationDisconnect = &P_CardApplicationDisconnect;
    entries.P_CardApplicationList = &P_CardApplicationList;
    entries.P_CardApplicationAlgorithms = &P_CardApplicationAlgorithms;
    entries.P_PathObjectCapabilities = &P_PathObjectCapabilities;
    entries.P_CardApplicationConnectEx = &P_CardApplicationConnectEx;
    return entries;
}

} // namespace service
} // namespace iso24727
