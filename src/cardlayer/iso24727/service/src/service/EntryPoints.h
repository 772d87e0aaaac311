/*
 * Declares the remote calls as global functions of one shape: the caller's ClientData first, then
 * inputs in in<>, then results in out<>, with the outcome as an iso24727ReturnCode. A client
 * obtains a handle from one of the two connect calls or from P_CardApplicationNotifyRegister,
 * passes it back in later calls, and returns it with the matching disconnect or unregister call.
 * serviceEntryPoints() collects the addresses, so each signature has to agree with its member in
 * qv::marshal::EntryPoints. The using declarations put in and out into the global namespace of
 * every includer.
 */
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
// Names no handle, so it concerns the client as a whole; a single connection is given back with
// P_CardApplicationDisconnect or P_CardApplicationNotifyUnregister.
iso24727ReturnCode P_Terminate(in<const ClientData &> client);
// Several requests go in and one flat list of paths comes back, so the result does not say which
// request a path answers.
iso24727ReturnCode P_CardApplicationPath(in<const ClientData &> client,
                                         in<const qv::marshal::StringList &> CardApplicationPathRequest,
                                         out<qv::marshal::StringList &> CardApplicationPath);
// NotifyHandle belongs to a notification connection, which the framework looks up with a different
// method than card-application connections. It must not be used as a ConnectionHandle, though both
// are unsigned long and the compiler accepts the mix-up.
iso24727ReturnCode P_CardApplicationNotifyRegister(in<const ClientData &> client,
                                                   in<const std::string &> CardApplicationPath,
                                                   out<unsigned long &> NotifyHandle);
iso24727ReturnCode P_CardApplicationNotifyUnregister(in<const ClientData &> client, in<unsigned long> NotifyHandle);
iso24727ReturnCode P_CardApplicationNotify(in<const ClientData &> client, in<unsigned long> NotifyHandle,
                                           in<unsigned int> Timeout, out<std::string &> CardApplicationPath,
                                           out<NotifyEvent &> Event);
// The arguments keep the order of IEntryApplicationConnection::initApplication. Name and
// authentication data are both qv::Buffer, so exchanging them would still compile.
iso24727ReturnCode P_CardApplicationInit(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                                         in<const qv::Buffer &> CardApplicationName,
                                         in<const qv::Buffer &> DIDAuthenticationData,
                                         in<const std::string &> ProfileName);
iso24727ReturnCode P_CardApplicationClear(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                                          in<const qv::Buffer &> CardApplicationName);
// The client chooses only the exclusive flag. IEntryFramework::openApplicationConnection also
// wants a ConnectionShareability, which the entry point has to supply itself.
iso24727ReturnCode P_CardApplicationConnect(in<const ClientData &> client, in<const std::string &> CardApplicationPath,
                                            in<bool> ExclusiveUse, out<unsigned long &> ConnectionHandle);
iso24727ReturnCode P_CardApplicationDisconnect(in<const ClientData &> client, in<unsigned long> ConnectionHandle);
iso24727ReturnCode P_CardApplicationList(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                                         out<qv::marshal::StringList &> CardApplicationName);
// Takes a path instead of a ConnectionHandle, as IEntryFramework::getSupportedAlgorithms does, so
// the caller needs no handle to ask.
iso24727ReturnCode P_CardApplicationAlgorithms(in<const ClientData &> client,
                                               in<const std::string &> CardApplicationPath,
                                               out<qv::marshal::StringList &> AlgorithmName);
// The framework interface answers with an IObjectCapabilities object, while this signature can
// carry only bytes; the entry point has to convert between the two.
iso24727ReturnCode P_PathObjectCapabilities(in<const ClientData &> client, in<const std::string &> CardApplicationPath,
                                            out<qv::Buffer &> Capabilities);
// Differs from P_CardApplicationConnect only by the PinCachePolicy. Each has its own table member,
// so changing one signature leaves the other call as it is.
iso24727ReturnCode P_CardApplicationConnectEx(in<const ClientData &> client,
                                              in<const std::string &> CardApplicationPath, in<bool> ExclusiveUse,
                                              in<PinCachePolicy> Policy, out<unsigned long &> ConnectionHandle);

// Applets and the master file.
iso24727ReturnCode P_LoadApplet(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                                in<const std::string &> capFileName, in<const std::string &> keyFileName,
                                in<const std::string &> securityDomainAid, in<const std::string &> classAid,
                                in<const qv::marshal::StringList &> aidList);
// All three arguments are strings, in the order of IEntryApplicationConnection::deleteApplet. A
// swapped pair compiles and shows up only at run time.
iso24727ReturnCode P_DeleteApplet(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                                  in<const std::string &> cardApplicationName, in<const std::string &> keyFileName,
                                  in<const std::string &> packageAid);
// The handle alone decides whose master file is deleted; nothing else in the call narrows or
// confirms it.
iso24727ReturnCode P_DeleteMF(in<const ClientData &> client, in<unsigned long> ConnectionHandle);
// ServiceName is an enum value here but text on the connection; serviceNameText() makes the step
// between them.
iso24727ReturnCode P_ExecuteAction(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                                   in<CardApplicationServiceName> ServiceName, in<const std::string &> ActionName,
                                   in<const qv::Buffer &> ExecuteActionRequest,
                                   out<qv::Buffer &> ExecuteActionConfirmation);

// Data sets and their items.
iso24727ReturnCode P_DataSetList(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                                 out<qv::marshal::StringList &> DataSetName);
// The DSI calls below carry no data set name, so they rely on what the connection remembers from a
// selection made under the same handle.
iso24727ReturnCode P_DataSetSelect(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                                   in<const std::string &> DataSetName);
iso24727ReturnCode P_DSIList(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                             out<qv::marshal::StringList &> DSIName);
iso24727ReturnCode P_DSICreate(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                               in<const std::string &> DSIName, in<const qv::Buffer &> DSIContent);
iso24727ReturnCode P_DSIDelete(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                               in<const std::string &> DSIName);
iso24727ReturnCode P_DSIWrite(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                              in<const std::string &> DSIName, in<const qv::Buffer &> DSIContent);
iso24727ReturnCode P_DSIRead(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                             in<const std::string &> DSIName, out<qv::Buffer &> DSIContent);

// Cryptography.
iso24727ReturnCode P_Encipher(in<const ClientData &> client, in<unsigned long> ConnectionHandle, in<DIDScope> Scope,
                              in<const std::string &> DIDName, in<const qv::Buffer &> PlainText,
                              out<qv::Buffer &> CipherText);
// Scope exists only at this level: the methods of IEntryApplicationConnection that work on a DID
// take its name but no scope. The same holds for the other calls with a DIDScope.
iso24727ReturnCode P_Decipher(in<const ClientData &> client, in<unsigned long> ConnectionHandle, in<DIDScope> Scope,
                              in<const std::string &> DIDName, in<const qv::Buffer &> CipherText,
                              out<qv::Buffer &> PlainText);
// Length is an unsigned short, so one call can ask for at most 65535.
iso24727ReturnCode P_GetRandom(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                               in<unsigned short> Length, out<qv::Buffer &> Random);
iso24727ReturnCode P_Sign(in<const ClientData &> client, in<unsigned long> ConnectionHandle, in<DIDScope> Scope,
                          in<const std::string &> DIDName, in<const std::string &> ObjectIdentifier,
                          in<const qv::Buffer &> Message, out<qv::Buffer &> Signature);
// There is no out parameter for the verdict, so the bool that the connection's verifySignature
// returns can reach the client only through the return code. The signature comes before the
// digest, as in IEntryApplicationConnection.
iso24727ReturnCode P_VerifySignature(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                                     in<DIDScope> Scope, in<const std::string &> DIDName,
                                     in<const std::string &> ObjectIdentifier, in<const qv::Buffer &> Signature,
                                     in<const qv::Buffer &> MessageDigest);

// DIDs and access rules.
iso24727ReturnCode P_DIDList(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                             in<const std::string &> DIDQualifier, out<qv::marshal::StringList &> DIDNameList);
// The qualifier precedes the markers here, whereas IEntryApplicationConnection::createDID takes
// the markers first. That createDID has no parameter for AccessControlList.
iso24727ReturnCode P_DIDCreate(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                               in<const std::string &> DIDName, in<const std::string &> Protocol,
                               in<const std::string &> Qualifier, in<const qv::marshal::BufferList &> Markers,
                               in<const qv::Buffer &> AccessControlList, in<const qv::Buffer &> Attributes);
// Markers is a list, while getDIDContents on the connection fills a single marker buffer, so the
// entry point has to put that buffer into the list.
iso24727ReturnCode P_DIDGet(in<const ClientData &> client, in<unsigned long> ConnectionHandle, in<DIDScope> Scope,
                            in<const std::string &> DIDName, out<std::string &> Protocol, out<std::string &> Qualifier,
                            out<qv::marshal::BufferList &> Markers, out<qv::Buffer &> Attributes);
// Neither protocol nor qualifier can be given, so this call can replace only the markers and
// attributes of an existing DID.
iso24727ReturnCode P_DIDUpdate(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                               in<const std::string &> DIDName, in<const qv::marshal::BufferList &> MarkerList,
                               in<const qv::Buffer &> Attributes);
iso24727ReturnCode P_DIDDelete(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                               in<const std::string &> DIDName);
// The connection's authenticate reports success as a bool beside the answer bytes; here the answer
// has its own out parameter and the success has to go into the return code.
iso24727ReturnCode P_DIDAuthenticate(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                                     in<DIDScope> Scope, in<const std::string &> DIDName,
                                     in<const qv::Buffer &> DIDAuthenticationData,
                                     out<qv::Buffer &> DIDAuthenticationAnswer);
iso24727ReturnCode P_DIDDeAuthenticate(in<const ClientData &> client, in<unsigned long> ConnectionHandle,
                                       in<DIDScope> Scope, in<const std::string &> DIDName);
// Target is passed to a getACL that takes a plain int, so the numeric values of TargetType matter
// beyond this interface.
iso24727ReturnCode P_ACLList(in<const ClientData &> client, in<unsigned long> ConnectionHandle, in<TargetType> Target,
                             in<const std::string &> TargetName, out<qv::Buffer &> TargetACL);

namespace iso24727
{
namespace service
{

// The text ExecuteAction passes on for a service name.
const char *serviceNameText(CardApplicationServiceName name);

// The entry points of every served call.
qv::marshal::EntryPoints serviceEntryPoints();

} // namespace service
} // namespace iso24727

#endif
