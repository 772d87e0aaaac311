/*
 * Declares the marshalling layer beneath ClientStub: remote calls typed like its public functions,
 * each with a client record in front, that turn arguments into one request and one reply. An
 * object starts with no streams, so bind comes first and the calls follow on the archives it
 * stored. ClientStub holds the connection object declared here and lets no exception out,
 * answering 4 where this layer throws. The difference matters: a 4 returned here is the service's
 * own code, while a broken stream or protocol shows up as an exception.
 */
#ifndef HUBCLIENT_ISO24727PROXY_H
#define HUBCLIENT_ISO24727PROXY_H

// The client's proxy of the service pipe: one member per remote call, named
// P_ and the call's name, which writes the request on the bound stream and
// reads the reply into the caller's holders. Members report every failure
// by an exception; a reply's code comes back unchanged.

#include <ostream>
#include <string>
#include <vector>

#include "iso24727/Iso24727Types.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"
#include "qv/marshal/Caller.h"

namespace qv
{
namespace iso24727
{
namespace client
{

// The three pointers set by bind are the object's own state, and nothing in the class locks them.
// One object therefore serves one thread and one call at a time: two requests written at once to
// the same archive would mix their bytes. ClientStub keeps to this by having one stub per thread.
class QV_VISIBLE ISO24727Proxy
{
public:
    using Archive = streamlib::adapter::stream_archive_adapter;
    using StringList = std::vector<std::string>;
    using BufferList = std::vector<Buffer>;
    using ServiceNameList = std::vector<CardApplicationServiceName>;
    using Role = marshal::Caller;

    // The thread's connection object (its definition is the library's own).
    class proxy_impl;

    // Has to be spelled out, because declaring the copy constructor below suppresses the implicit
    // default constructor. The object it makes is unbound, with all three pointers null.
    ISO24727Proxy() = default;
    // A copy would share the same archives, and two objects could then interleave requests and
    // replies on one connection. Deleting the copy operations also means that no move operations
    // are generated, so the object stays where it was built.
    ISO24727Proxy(const ISO24727Proxy &) = delete;
    ISO24727Proxy &operator=(const ISO24727Proxy &) = delete;
    // Virtual, so that a derived object may be destroyed through a pointer to this class.
    virtual ~ISO24727Proxy();

    // Output and input are the connection's archive; the trace stream
    // receives nothing.
    void bind(Archive *output, Archive *input, std::ostream *trace);

    iso24727ReturnCode P_Initialize(const ClientData *client);
    iso24727ReturnCode P_Terminate(const ClientData *client);
    iso24727ReturnCode P_CardApplicationPath(const ClientData *client, const StringList &path, StringList &result);
    iso24727ReturnCode P_CardApplicationNotifyRegister(const ClientData *client, const std::string &path,
                                                       unsigned long &notifyHandle);
    // Together with P_Initialize and P_Terminate this is a call the service answers without a
    // card, so ClientStub bounds its reply by the wait for the service and not by the reply wait.
    iso24727ReturnCode P_CardApplicationNotifyUnregister(const ClientData *client, unsigned long notifyHandle);
    // The time-out travels to the service, while the client's own bound is set by ClientStub: with
    // 5000 here it waits 5000 plus the wait for the service, so that the service's answer can
    // arrive first. With 0 there is no bound and the calling thread may block for ever. The event
    // arrives as a plain int, whereas ClientStub hands out a NotifyEvent.
    iso24727ReturnCode P_CardApplicationNotify(const ClientData *client, unsigned long notifyHandle,
                                               unsigned int timeout, std::string &path, int &event);
    iso24727ReturnCode P_CardApplicationInit(const ClientData *client, unsigned long handle,
                                             const qv::Buffer &authenticationData, const qv::Buffer &initData,
                                             const std::string &profile);
    iso24727ReturnCode P_CardApplicationClear(const ClientData *client, unsigned long handle,
                                              const qv::Buffer &authenticationData);
    // Four strings stand side by side, so exchanged arguments compile without a warning.
    // P_DeleteApplet has the key file second among its strings too, but its first is an
    // application name and its third a package AID.
    iso24727ReturnCode P_LoadApplet(const ClientData *client, unsigned long handle, const std::string &capFile,
                                    const std::string &keyFile, const std::string &securityDomainAid,
                                    const std::string &classAid, const StringList &aids);
    iso24727ReturnCode P_DeleteApplet(const ClientData *client, unsigned long handle,
                                      const std::string &applicationName, const std::string &keyFile,
                                      const std::string &packageAid);
    iso24727ReturnCode P_DeleteMF(const ClientData *client, unsigned long handle);
    iso24727ReturnCode P_CardApplicationConnect(const ClientData *client, const std::string &path, bool exclusiveUse,
                                                unsigned long &connectionHandle);
    iso24727ReturnCode P_CardApplicationDisconnect(const ClientData *client, unsigned long handle);
    iso24727ReturnCode P_CardApplicationStartSession(const ClientData *client, unsigned long handle, DIDScope scope,
                                                     const std::string &didName, const qv::Buffer &authenticationData,
                                                     unsigned long samConnectionHandle);
    iso24727ReturnCode P_CardApplicationEndSession(const ClientData *client, unsigned long handle);
    iso24727ReturnCode P_CardApplicationList(const ClientData *client, unsigned long handle, StringList &names);
    iso24727ReturnCode P_CardApplicationCreate(const ClientData *client, unsigned long handle, const std::string &name,
                                               const qv::Buffer &accessControl);
    iso24727ReturnCode P_CardApplicationDelete(const ClientData *client, unsigned long handle, const std::string &name);
    iso24727ReturnCode P_CardApplicationServiceList(const ClientData *client, unsigned long handle,
                                                    ServiceNameList &services);
    iso24727ReturnCode P_CardApplicationServiceCreate(const ClientData *client, unsigned long handle,
                                                      CardApplicationServiceName service);
    iso24727ReturnCode P_CardApplicationServiceLoad(const ClientData *client, unsigned long handle,
                                                    CardApplicationServiceName service, const qv::Buffer &code);
    iso24727ReturnCode P_CardApplicationServiceDelete(const ClientData *client, unsigned long handle,
                                                      CardApplicationServiceName service);
    iso24727ReturnCode P_CardApplicationServiceDescribe(const ClientData *client, unsigned long handle,
                                                        CardApplicationServiceName service, std::string &description);
    iso24727ReturnCode P_ExecuteAction(const ClientData *client, unsigned long handle,
                                       CardApplicationServiceName service, const std::string &action,
                                       const qv::Buffer &input, qv::Buffer &output);
    iso24727ReturnCode P_DataSetList(const ClientData *client, unsigned long handle, StringList &names);
    iso24727ReturnCode P_DataSetCreate(const ClientData *client, unsigned long handle, const std::string &name,
                                       const qv::Buffer &accessControl);
    iso24727ReturnCode P_DataSetSelect(const ClientData *client, unsigned long handle, const std::string &name);
    iso24727ReturnCode P_DataSetDelete(const ClientData *client, unsigned long handle, const std::string &name);
    iso24727ReturnCode P_DSIList(const ClientData *client, unsigned long handle, StringList &names);
    iso24727ReturnCode P_DSICreate(const ClientData *client, unsigned long handle, const std::string &name,
                                   const qv::Buffer &content);
    iso24727ReturnCode P_DSIDelete(const ClientData *client, unsigned long handle, const std::string &name);
    iso24727ReturnCode P_DSIWrite(const ClientData *client, unsigned long handle, const std::string &name,
                                  const qv::Buffer &content);
    iso24727ReturnCode P_DSIRead(const ClientData *client, unsigned long handle, const std::string &name,
                                 qv::Buffer &content);
    iso24727ReturnCode P_Encipher(const ClientData *client, unsigned long handle, DIDScope scope,
                                  const std::string &didName, const qv::Buffer &plain, qv::Buffer &cipher);
    iso24727ReturnCode P_Decipher(const ClientData *client, unsigned long handle, DIDScope scope,
                                  const std::string &didName, const qv::Buffer &cipher, qv::Buffer &plain);
    // The length is an unsigned short, so with 16 bits one call can ask for at most 65535 bytes. A
    // larger value is reduced modulo 65536 on the way in: 65536 becomes 0 and 70000 becomes 4464.
    // A caller with a wider number must check it first.
    iso24727ReturnCode P_GetRandom(const ClientData *client, unsigned long handle, unsigned short length,
                                   qv::Buffer &random);
    iso24727ReturnCode P_Hash(const ClientData *client, unsigned long handle, DIDScope scope,
                              const std::string &didName, const qv::Buffer &message, qv::Buffer &hash);
    iso24727ReturnCode P_Sign(const ClientData *client, unsigned long handle, DIDScope scope,
                              const std::string &didName, const std::string &algorithm, const qv::Buffer &message,
                              qv::Buffer &signature);
    // There is no result holder, so the outcome of the check comes only in the return code, which
    // must not be ignored. Signature comes before digest; both are buffers, and the compiler will
    // not notice a swap.
    iso24727ReturnCode P_VerifySignature(const ClientData *client, unsigned long handle, DIDScope scope,
                                         const std::string &didName, const std::string &algorithm,
                                         const qv::Buffer &signature, const qv::Buffer &digest);
    iso24727ReturnCode P_VerifyCertificate(const ClientData *client, unsigned long handle, DIDScope scope,
                                           const std::string &rootCertificate, int certificateType,
                                           const qv::Buffer &certificate);
    iso24727ReturnCode P_DIDList(const ClientData *client, unsigned long handle, const std::string &qualifier,
                                 StringList &names);
    iso24727ReturnCode P_DIDCreate(const ClientData *client, unsigned long handle, const std::string &didName,
                                   const std::string &protocol, const std::string &qualifier, const BufferList &markers,
                                   const qv::Buffer &accessControl, const qv::Buffer &attributes);
    // Fills four holders from a single reply. If an exception ends the call, this interface does
    // not promise which of them were already written, so their contents should not be used. The
    // attributes given to P_DIDCreate are not among the results.
    iso24727ReturnCode P_DIDGet(const ClientData *client, unsigned long handle, DIDScope scope,
                                const std::string &didName, std::string &protocol, std::string &qualifier,
                                BufferList &markers, qv::Buffer &accessControl);
    iso24727ReturnCode P_DIDUpdate(const ClientData *client, unsigned long handle, const std::string &didName,
                                   const BufferList &markers, const qv::Buffer &attributes);
    iso24727ReturnCode P_DIDDelete(const ClientData *client, unsigned long handle, const std::string &didName);
    iso24727ReturnCode P_DIDAuthenticate(const ClientData *client, unsigned long handle, DIDScope scope,
                                         const std::string &didName, const qv::Buffer &authenticationData,
                                         qv::Buffer &response);
    iso24727ReturnCode P_DIDDeAuthenticate(const ClientData *client, unsigned long handle, DIDScope scope,
                                           const std::string &didName);
    iso24727ReturnCode P_ACLList(const ClientData *client, unsigned long handle, TargetType targetType,
                                 const std::string &targetName, qv::Buffer &rules);
    iso24727ReturnCode P_ACLAccessRuleModify(const ClientData *client, unsigned long handle, TargetType targetType,
                                             const std::string &targetName, CardApplicationServiceName service,
                                             const std::string &action, const qv::Buffer &securityCondition);
    iso24727ReturnCode P_CardApplicationAlgorithms(const ClientData *client, const std::string &path,
                                                   StringList &algorithms);
    // The record comes back as raw bytes in a buffer; ClientStub turns it into the malloc block
    // that its caller frees.
    iso24727ReturnCode P_PathObjectCapabilities(const ClientData *client, const std::string &path, qv::Buffer &record);
    // Takes what P_CardApplicationConnect takes plus the PIN cache policy, and yields a connection
    // handle in the same way.
    iso24727ReturnCode P_CardApplicationConnectEx(const ClientData *client, const std::string &path, bool exclusiveUse,
                                                  PinCachePolicy pinCachePolicy, unsigned long &connectionHandle);

private:
    // Shared path for the remote calls, private so that only the class's own code can use it.
    // Types are deduced without conversion: a bool arrives as bool and an unsigned short as
    // unsigned short, so changing a parameter's type in a P_ member changes what is instantiated
    // here. Arguments come by const reference, hence a bare result holder could not be filled
    // through them. The body is not in the class, so it must be visible wherever a call
    // instantiates it.
    template <class... P>
    iso24727ReturnCode call(unsigned id, const char *name, const ClientData *client, const P &...params);

    // Null until bind, so no remote call may come before it. Being plain pointers, these do not
    // keep the archive alive: it must outlast the last call made through them.
    Archive *output_ = nullptr;
    // May be the same object as output_, since bind is given the connection's archive for both;
    // code that released each of them separately would release it twice.
    Archive *input_ = nullptr;
    std::ostream *trace_ = nullptr;
};

} // namespace client
} // namespace iso24727
} // namespace qv

#endif
