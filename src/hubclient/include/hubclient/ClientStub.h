#ifndef HUBCLIENT_CLIENTSTUB_H
#define HUBCLIENT_CLIENTSTUB_H

// The calling thread's client of the card service: one method per function
// of the ISO/IEC 24727-3 API, each a remote call on the thread's own
// connection. Methods return the service's code unchanged, and 4
// (API_COMMUNICATION_FAILURE) for every failure of connection, stream or
// protocol and for a call the service's entry point left by an exception.
// No exception leaves a method.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "hubclient/ISO24727Proxy.h"
#include "iso24727/Iso24727Types.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"

struct PathCapabilities;

namespace qv
{
namespace iso24727
{
namespace client
{

class QV_VISIBLE ClientStub
{
public:
    using StringList = ISO24727Proxy::StringList;
    using BufferList = ISO24727Proxy::BufferList;
    using ServiceNameList = ISO24727Proxy::ServiceNameList;

    // The calling thread's stub, made on first use (no lock afterwards).
    // Throws when it cannot be made.
    static ClientStub &current();
    // The same without exceptions: null, and code 7
    // (API_INSUFFICIENT_RESOURCES) for memory exhaustion or 4 otherwise.
    static ClientStub *current(iso24727ReturnCode &code) noexcept;
    // Destroys the calling thread's stub, if it has one, and its connection.
    static void releaseCurrent() noexcept;
    // For the whole process: whether a connection opened again after the
    // service has gone starts the service when nobody listens (the default)
    // or fails the call at once, leaving the start to Initialize. The calls
    // nest: starts come back once every false has had its true; a true
    // beyond them changes nothing.
    static void setReconnectStarts(bool starts) noexcept;
    // Whether the calling thread's last call answered 4 only as a late
    // answer of a service that may still be there (see iso24727ServiceLate
    // in hubclient/iso24727.h).
    static bool lastCallLate() noexcept;

    ClientStub(const ClientStub &) = delete;
    ClientStub &operator=(const ClientStub &) = delete;
    ~ClientStub();

    // The wait of one connect, read from the configuration for this thread.
    std::uint32_t waitTime() const noexcept;

    // Starts the service program, then calls Initialize; 4 without any
    // connection when the program cannot be started.
    iso24727ReturnCode Initialize();
    iso24727ReturnCode Terminate();
    iso24727ReturnCode CardApplicationPath(const StringList &path, StringList &result);
    iso24727ReturnCode CardApplicationNotifyRegister(const std::string &path, unsigned long &notifyHandle);
    iso24727ReturnCode CardApplicationNotifyUnregister(unsigned long notifyHandle);
    iso24727ReturnCode CardApplicationNotify(unsigned long notifyHandle, unsigned int timeout, std::string &path,
                                             NotifyEvent &event);
    iso24727ReturnCode CardApplicationInit(unsigned long handle, const qv::Buffer &authenticationData,
                                           const qv::Buffer &initData, const std::string &profile);
    iso24727ReturnCode CardApplicationClear(unsigned long handle, const qv::Buffer &authenticationData);
    iso24727ReturnCode LoadApplet(unsigned long handle, const std::string &capFile, const std::string &keyFile,
                                  const std::string &securityDomainAid, const std::string &classAid,
                                  const StringList &aids);
    iso24727ReturnCode DeleteApplet(unsigned long handle, const std::string &applicationName,
                                    const std::string &keyFile, const std::string &packageAid);
    iso24727ReturnCode DeleteMF(unsigned long handle);
    iso24727ReturnCode CardApplicationConnect(const std::string &path, bool exclusiveUse,
                                              unsigned long &connectionHandle);
    iso24727ReturnCode CardApplicationDisconnect(unsigned long handle);
    iso24727ReturnCode CardApplicationStartSession(unsigned long handle, DIDScope scope, const std::string &didName,
                                                   const qv::Buffer &authenticationData,
                                                   unsigned long samConnectionHandle);
    iso24727ReturnCode CardApplicationEndSession(unsigned long handle);
    iso24727ReturnCode CardApplicationList(unsigned long handle, StringList &names);
    iso24727ReturnCode CardApplicationCreate(unsigned long handle, const std::string &name,
                                             const qv::Buffer &accessControl);
    iso24727ReturnCode CardApplicationDelete(unsigned long handle, const std::string &name);
    iso24727ReturnCode CardApplicationServiceList(unsigned long handle, ServiceNameList &services);
    iso24727ReturnCode CardApplicationServiceCreate(unsigned long handle, CardApplicationServiceName service);
    iso24727ReturnCode CardApplicationServiceLoad(unsigned long handle, CardApplicationServiceName service,
                                                  const qv::Buffer &code);
    iso24727ReturnCode CardApplicationServiceDelete(unsigned long handle, CardApplicationServiceName service);
    iso24727ReturnCode CardApplicationServiceDescribe(unsigned long handle, CardApplicationServiceName service,
                                                      std::string &description);
    iso24727ReturnCode ExecuteAction(unsigned long handle, CardApplicationServiceName service,
                                     const std::string &action, const qv::Buffer &input, qv::Buffer &output);
    iso24727ReturnCode DataSetList(unsigned long handle, StringList &names);
    iso24727ReturnCode DataSetCreate(unsigned long handle, const std::string &name, const qv::Buffer &accessControl);
    iso24727ReturnCode DataSetSelect(unsigned long handle, const std::string &name);
    iso24727ReturnCode DataSetDelete(unsigned long handle, const std::string &name);
    iso24727ReturnCode DSIList(unsigned long handle, StringList &names);
    iso24727ReturnCode DSICreate(unsigned long handle, const std::string &name, const qv::Buffer &content);
    iso24727ReturnCode DSIDelete(unsigned long handle, const std::string &name);
    iso24727ReturnCode DSIWrite(unsigned long handle, const std::string &name, const qv::Buffer &content);
    iso24727ReturnCode DSIRead(unsigned long handle, const std::string &name, qv::Buffer &content);
    iso24727ReturnCode Encipher(unsigned long handle, DIDScope scope, const std::string &didName,
                                const qv::Buffer &plain, qv::Buffer &cipher);
    iso24727ReturnCode Decipher(unsigned long handle, DIDScope scope, const std::string &didName,
                                const qv::Buffer &cipher, qv::Buffer &plain);
    iso24727ReturnCode GetRandom(unsigned long handle, unsigned short length, qv::Buffer &random);
    iso24727ReturnCode Hash(unsigned long handle, DIDScope scope, const std::string &didName, const qv::Buffer &message,
                            qv::Buffer &hash);
    iso24727ReturnCode Sign(unsigned long handle, DIDScope scope, const std::string &didName,
                            const std::string &algorithm, const qv::Buffer &message, qv::Buffer &signature);
    iso24727ReturnCode VerifySignature(unsigned long handle, DIDScope scope, const std::string &didName,
                                       const std::string &algorithm, const qv::Buffer &signature,
                                       const qv::Buffer &digest);
    iso24727ReturnCode VerifyCertificate(unsigned long handle, DIDScope scope, const std::string &rootCertificate,
                                         int certificateType, const qv::Buffer &certificate);
    iso24727ReturnCode DIDList(unsigned long handle, const std::string &qualifier, StringList &names);
    iso24727ReturnCode DIDCreate(unsigned long handle, const std::string &didName, const std::string &protocol,
                                 const std::string &qualifier, const BufferList &markers,
                                 const qv::Buffer &accessControl, const qv::Buffer &attributes);
    iso24727ReturnCode DIDGet(unsigned long handle, DIDScope scope, const std::string &didName, std::string &protocol,
                              std::string &qualifier, BufferList &markers, qv::Buffer &accessControl);
    iso24727ReturnCode DIDUpdate(unsigned long handle, const std::string &didName, const BufferList &markers,
                                 const qv::Buffer &attributes);
    iso24727ReturnCode DIDDelete(unsigned long handle, const std::string &didName);
    iso24727ReturnCode DIDAuthenticate(unsigned long handle, DIDScope scope, const std::string &didName,
                                       const qv::Buffer &authenticationData, qv::Buffer &response);
    iso24727ReturnCode DIDDeAuthenticate(unsigned long handle, DIDScope scope, const std::string &didName);
    iso24727ReturnCode ACLList(unsigned long handle, TargetType targetType, const std::string &targetName,
                               qv::Buffer &rules);
    iso24727ReturnCode ACLAccessRuleModify(unsigned long handle, TargetType targetType, const std::string &targetName,
                                           CardApplicationServiceName service, const std::string &action,
                                           const qv::Buffer &securityCondition);
    iso24727ReturnCode CardApplicationAlgorithms(const std::string &path, StringList &algorithms);
    // On 0 the record is a malloc block of exactly the bytes the service
    // sent, for the caller to free; otherwise *record is left alone.
    iso24727ReturnCode PathObjectCapabilities(const std::string &path, PathCapabilities **record);
    iso24727ReturnCode CardApplicationConnectEx(const std::string &path, bool exclusiveUse,
                                                PinCachePolicy pinCachePolicy, unsigned long &connectionHandle);

private:
    ClientStub();
    // What bounds a call's wait for its reply: the wait for the service, for
    // a call the service answers from its own books (Initialize, Terminate,
    // CardApplicationNotifyUnregister); the reply wait, for one that may
    // wait on a card; the notification's own time-out plus the wait for the
    // service (no bound with time-out 0, which waits for ever by contract).
    enum class Reply { Service, Card, Notification };
    // initialize: a connection opened for it may start the service.
    template <class Call>
    iso24727ReturnCode remote(const Call &call, Reply reply = Reply::Card, unsigned int notifyMs = 0,
                              bool initialize = false) noexcept;

    std::unique_ptr<ISO24727Proxy::proxy_impl> impl;
};

} // namespace client
} // namespace iso24727
} // namespace qv

#endif
