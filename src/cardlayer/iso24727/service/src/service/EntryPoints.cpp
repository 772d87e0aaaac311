/*
 * Gathers the entry points into one table: each P_ function declared in service/EntryPoints.h is
 * stored by address in the member of qv::marshal::EntryPoints that bears its name. A new call
 * therefore needs a line here besides its declaration and definition.
 */
#include "service/EntryPoints.h"

namespace iso24727
{
namespace service
{

// Builds a fresh table for each caller and returns it by value. It holds only addresses of
// functions, which stay valid for the whole run of the program.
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
    entries.P_LoadApplet = &P_LoadApplet;
    entries.P_DeleteApplet = &P_DeleteApplet;
    entries.P_DeleteMF = &P_DeleteMF;
    entries.P_ExecuteAction = &P_ExecuteAction;
    entries.P_DataSetList = &P_DataSetList;
    entries.P_DataSetSelect = &P_DataSetSelect;
    entries.P_DSIList = &P_DSIList;
    // P_DSICreate and P_DSIWrite share one signature, as do P_Encipher and P_Decipher or P_DSIList
    // and P_DataSetList. Crossing such a pair still compiles and would route a call to the wrong
    // function.
    entries.P_DSICreate = &P_DSICreate;
    entries.P_DSIDelete = &P_DSIDelete;
    entries.P_DSIWrite = &P_DSIWrite;
    entries.P_DSIRead = &P_DSIRead;
    entries.P_Encipher = &P_Encipher;
    entries.P_Decipher = &P_Decipher;
    entries.P_GetRandom = &P_GetRandom;
    entries.P_Sign = &P_Sign;
    entries.P_VerifySignature = &P_VerifySignature;
    entries.P_DIDList = &P_DIDList;
    entries.P_DIDCreate = &P_DIDCreate;
    entries.P_DIDGet = &P_DIDGet;
    entries.P_DIDUpdate = &P_DIDUpdate;
    entries.P_DIDDelete = &P_DIDDelete;
    entries.P_DIDAuthenticate = &P_DIDAuthenticate;
    entries.P_DIDDeAuthenticate = &P_DIDDeAuthenticate;
    entries.P_ACLList = &P_ACLList;
    return entries;
}

} // namespace service
} // namespace iso24727
