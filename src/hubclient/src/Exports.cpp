// The C exports of libhubclient.so: each runs its steps with the calling
// thread's client stub.

#include "Exports.h"

#include <cstdlib>

#include "hubclient/ClientStub.h"
#include "hubclient/iso24727.h"

namespace
{

using Stub = qv::iso24727::client::ClientStub;
namespace api = hubclient::exports;

} // namespace

extern "C" {

iso24727ReturnCode iso24727Free(void *block)
{
    std::free(block);
    return API_OK;
}

iso24727ReturnCode Initialize(void)
{
    return api::Initialize<Stub>();
}

iso24727ReturnCode Terminate(void)
{
    return api::Terminate<Stub>();
}

iso24727ReturnCode ACLAccessRuleModify(unsigned long connectionHandle, TargetType targetType, char *const targetName,
                                       const CardApplicationServiceName serviceName, char *const actionName,
                                       const struct tagOctetString *securityCondition)
{
    return api::ACLAccessRuleModify<Stub>(connectionHandle, targetType, targetName, serviceName, actionName,
                                          securityCondition);
}

iso24727ReturnCode ACLList(unsigned long connectionHandle, TargetType targetType, char *const targetName,
                           struct tagOctetString *targetACL)
{
    return api::ACLList<Stub>(connectionHandle, targetType, targetName, targetACL);
}

iso24727ReturnCode CardApplicationAlgorithms(char *const cardApplicationPath, char ***algorithmNames)
{
    return api::CardApplicationAlgorithms<Stub>(cardApplicationPath, algorithmNames);
}

iso24727ReturnCode CardApplicationClear(unsigned long connectionHandle,
                                        const struct tagOctetString *cardApplicationName)
{
    return api::CardApplicationClear<Stub>(connectionHandle, cardApplicationName);
}

iso24727ReturnCode CardApplicationConnect(char *const cardApplicationPath, bool exclusiveUse,
                                          unsigned long *connectionHandle)
{
    return api::CardApplicationConnect<Stub>(cardApplicationPath, exclusiveUse, connectionHandle);
}

iso24727ReturnCode CardApplicationConnectEx(char *const cardApplicationPath, bool exclusiveUse,
                                            PinCachePolicy pinCachePolicy, unsigned long *connectionHandle)
{
    return api::CardApplicationConnectEx<Stub>(cardApplicationPath, exclusiveUse, pinCachePolicy, connectionHandle);
}

iso24727ReturnCode CardApplicationCreate(unsigned long connectionHandle,
                                         const struct tagOctetString *cardApplicationName,
                                         const struct tagOctetString *accessControlList)
{
    return api::CardApplicationCreate<Stub>(connectionHandle, cardApplicationName, accessControlList);
}

iso24727ReturnCode CardApplicationDelete(unsigned long connectionHandle,
                                         const struct tagOctetString *cardApplicationName)
{
    return api::CardApplicationDelete<Stub>(connectionHandle, cardApplicationName);
}

iso24727ReturnCode CardApplicationDisconnect(unsigned long connectionHandle)
{
    return api::CardApplicationDisconnect<Stub>(connectionHandle);
}

iso24727ReturnCode CardApplicationEndSession(unsigned long connectionHandle)
{
    return api::CardApplicationEndSession<Stub>(connectionHandle);
}

iso24727ReturnCode CardApplicationInit(unsigned long connectionHandle, const struct tagOctetString *cardApplicationName,
                                       const struct tagOctetString *didAuthenticationData, char *const profileName)
{
    return api::CardApplicationInit<Stub>(connectionHandle, cardApplicationName, didAuthenticationData, profileName);
}

iso24727ReturnCode CardApplicationList(unsigned long connectionHandle, struct tagOctetString **cardApplicationNames)
{
    return api::CardApplicationList<Stub>(connectionHandle, cardApplicationNames);
}

iso24727ReturnCode CardApplicationNotify(unsigned long notifyHandle, unsigned int timeout, char **cardApplicationPath,
                                         NotifyEvent *notifyEvent)
{
    return api::CardApplicationNotify<Stub>(notifyHandle, timeout, cardApplicationPath, notifyEvent);
}

iso24727ReturnCode CardApplicationNotifyRegister(char *const cardApplicationPath, unsigned long *notifyHandle)
{
    return api::CardApplicationNotifyRegister<Stub>(cardApplicationPath, notifyHandle);
}

iso24727ReturnCode CardApplicationNotifyUnregister(unsigned long notifyHandle)
{
    return api::CardApplicationNotifyUnregister<Stub>(notifyHandle);
}

iso24727ReturnCode CardApplicationPath(char *const *cardApplicationPathRequest, char ***cardApplicationPaths)
{
    return api::CardApplicationPath<Stub>(cardApplicationPathRequest, cardApplicationPaths);
}

iso24727ReturnCode CardApplicationServiceCreate(unsigned long connectionHandle,
                                                const CardApplicationServiceName serviceName)
{
    return api::CardApplicationServiceCreate<Stub>(connectionHandle, serviceName);
}

iso24727ReturnCode CardApplicationServiceDelete(unsigned long connectionHandle,
                                                const CardApplicationServiceName serviceName)
{
    return api::CardApplicationServiceDelete<Stub>(connectionHandle, serviceName);
}

iso24727ReturnCode CardApplicationServiceDescribe(unsigned long connectionHandle,
                                                  const CardApplicationServiceName serviceName,
                                                  char **serviceDescription)
{
    return api::CardApplicationServiceDescribe<Stub>(connectionHandle, serviceName, serviceDescription);
}

iso24727ReturnCode CardApplicationServiceList(unsigned long connectionHandle, CardApplicationServiceName **serviceNames)
{
    return api::CardApplicationServiceList<Stub>(connectionHandle, serviceNames);
}

iso24727ReturnCode CardApplicationServiceLoad(unsigned long connectionHandle,
                                              const CardApplicationServiceName serviceName,
                                              const struct tagOctetString *serviceLoadPackage)
{
    return api::CardApplicationServiceLoad<Stub>(connectionHandle, serviceName, serviceLoadPackage);
}

iso24727ReturnCode CardApplicationStartSession(unsigned long connectionHandle, DIDScope didScope, char *const didName,
                                               const struct tagOctetString *didAuthenticationData,
                                               unsigned long samConnectionHandle)
{
    return api::CardApplicationStartSession<Stub>(connectionHandle, didScope, didName, didAuthenticationData,
                                                  samConnectionHandle);
}

iso24727ReturnCode DIDAuthenticate(unsigned long connectionHandle, DIDScope didScope, char *const didName,
                                   const struct tagOctetString *didAuthenticationData,
                                   struct tagOctetString *responseData)
{
    return api::DIDAuthenticate<Stub>(connectionHandle, didScope, didName, didAuthenticationData, responseData);
}

} // extern "C"
