#ifndef ISO24727_SERVICE_ENTRYPOINTS_H
#define ISO24727_SERVICE_ENTRYPOINTS_H

// The service's entry points, one source each, and the set the call table is
// filled from.

#include <string>

#include "iso24727/Iso24727Types.h"
#include "qv/marshal/CallTable.h"

using qv::marshal::in;
using qv::marshal::out;

iso24727ReturnCode P_Initialize(in<const ClientData &> client);
iso24727ReturnCode P_Terminate(in<const ClientData &> client);
iso24727ReturnCode P_CardApplicationPath(in<const ClientData &> client,
                                         in<const qv::marshal::StringList &> CardApplicationPathRequest,
                                         out<qv::marshal::StringList &> CardApplicationPath);
iso24727ReturnCode P_CardApplicationNotifyRegister(in<const ClientData &> client,
                                                   in<const std::string &> CardApplicationPath,
                                                   out<unsigned long &> NotifyHandle);
iso24727ReturnCode P_CardApplicationNotifyUnregister(in<const ClientData &> client, in<unsigned long> NotifyHandle);
iso24727ReturnCode P_CardApplicationNotify(in<const ClientData &> client, in<unsigned long> NotifyHandle,
                                           in<unsigned int> Timeout, out<std::string &> CardApplicationPath,
                                           out<NotifyEvent &> Event);
iso24727ReturnCode P_CardApplicationInit(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                                         in<const qv::Buffer &> CardApplicationName,
                                         in<const qv::Buffer &> DIDAuthenticationData,
                                         in<const std::string &> ProfileName);
iso24727ReturnCode P_CardApplicationClear(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                                          in<const qv::Buffer &> CardApplicationName);
iso24727ReturnCode P_CardApplicationConnect(in<const ClientData &> client, in<const std::string &> CardApplicationPath,
                                            in<bool> ExclusiveUse, out<unsigned long &> ConnectionHandle);
iso24727ReturnCode P_CardApplicationDisconnect(in<const ClientData &> client, in<unsigned long> ConnectionHandle);
iso24727ReturnCode P_CardApplicationList(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                                         out<qv::marshal::StringList &> CardApplicationName);
iso24727ReturnCode P_CardApplicationAlgorithms(in<const ClientData &> client,
                                               in<const std::string &> CardApplicationPath,
                                               out<qv::marshal::StringList &> AlgorithmName);
iso24727ReturnCode P_PathObjectCapabilities(in<const ClientData &> client, in<const std::string &> CardApplicationPath,
                                            out<qv::Buffer &> Capabilities);
iso24727ReturnCode P_CardApplicationConnectEx(in<const ClientData &> client,
                                              in<const std::string &> CardApplicationPath, in<bool> ExclusiveUse,
                                              in<PinCachePolicy> Policy, out<unsigned long &> ConnectionHandle);

namespace iso24727
{
namespace service
{

// The entry points built so far; the others stay empty.
qv::marshal::EntryPoints serviceEntryPoints();

} // namespace service
} // namespace iso24727

#endif
