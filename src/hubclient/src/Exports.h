#ifndef HUBCLIENT_EXPORTS_H
#define HUBCLIENT_EXPORTS_H

// The steps of each C export: trace and in-lines, checks, conversions, the
// thread's client stub, results and out-lines. Stubs::current() gives the
// calling thread's stub; the library passes the real one, the frame tests a
// recording one.

#include <string>
#include <vector>

#include "Frame.h"
#include "ResultBlocks.h"

namespace hubclient
{
namespace exports
{

// The texts the traces are opened with.
namespace signature
{
constexpr const char *Initialize = "enum iso24727ReturnCode __cdecl Initialize(void)";
constexpr const char *Terminate = "enum iso24727ReturnCode __cdecl Terminate(void)";
constexpr const char *ACLAccessRuleModify =
    "enum iso24727ReturnCode __cdecl ACLAccessRuleModify(unsigned long,TargetType,char *const ,const "
    "CardApplicationServiceName,char *const ,const struct tagOctetString *)";
constexpr const char *ACLList =
    "enum iso24727ReturnCode __cdecl ACLList(unsigned long,TargetType,char *const ,struct tagOctetString *)";
constexpr const char *CardApplicationAlgorithms =
    "enum iso24727ReturnCode __cdecl CardApplicationAlgorithms(char *const ,char ***)";
constexpr const char *CardApplicationClear =
    "enum iso24727ReturnCode __cdecl CardApplicationClear(unsigned long,const struct tagOctetString *)";
constexpr const char *CardApplicationConnect =
    "enum iso24727ReturnCode __cdecl CardApplicationConnect(char *const ,bool,unsigned long *)";
constexpr const char *CardApplicationConnectEx =
    "enum iso24727ReturnCode __cdecl CardApplicationConnectEx(char *const ,bool,PinCachePolicy,unsigned long *)";
constexpr const char *CardApplicationCreate = "enum iso24727ReturnCode __cdecl CardApplicationCreate(unsigned "
                                              "long,const struct tagOctetString *,const struct tagOctetString *)";
constexpr const char *CardApplicationDelete =
    "enum iso24727ReturnCode __cdecl CardApplicationDelete(unsigned long,const struct tagOctetString *)";
constexpr const char *CardApplicationDisconnect =
    "enum iso24727ReturnCode __cdecl CardApplicationDisconnect(unsigned long)";
constexpr const char *CardApplicationEndSession =
    "enum iso24727ReturnCode __cdecl CardApplicationEndSession(unsigned long)";
constexpr const char *CardApplicationInit =
    "enum iso24727ReturnCode __cdecl CardApplicationInit(unsigned long,const struct tagOctetString *,const struct "
    "tagOctetString *,char *const )";
constexpr const char *CardApplicationList =
    "enum iso24727ReturnCode __cdecl CardApplicationList(unsigned long,struct tagOctetString **)";
constexpr const char *CardApplicationNotify =
    "enum iso24727ReturnCode __cdecl CardApplicationNotify(unsigned long,unsigned int,char **,NotifyEvent *)";
constexpr const char *CardApplicationNotifyRegister =
    "enum iso24727ReturnCode __cdecl CardApplicationNotifyRegister(char *const ,unsigned long *)";
constexpr const char *CardApplicationNotifyUnregister =
    "enum iso24727ReturnCode __cdecl CardApplicationNotifyUnregister(unsigned long)";
constexpr const char *CardApplicationPath =
    "enum iso24727ReturnCode __cdecl CardApplicationPath(char *const *,char ***)";
constexpr const char *CardApplicationServiceCreate =
    "enum iso24727ReturnCode __cdecl CardApplicationServiceCreate(unsigned long,const CardApplicationServiceName)";
constexpr const char *CardApplicationServiceDelete =
    "enum iso24727ReturnCode __cdecl CardApplicationServiceDelete(unsigned long,const CardApplicationServiceName)";
constexpr const char *CardApplicationServiceDescribe =
    "enum iso24727ReturnCode __cdecl CardApplicationServiceDescribe(unsigned long,const "
    "CardApplicationServiceName,char **)";
constexpr const char *CardApplicationServiceList =
    "enum iso24727ReturnCode __cdecl CardApplicationServiceList(unsigned long,CardApplicationServiceName **)";
constexpr const char *CardApplicationServiceLoad =
    "enum iso24727ReturnCode __cdecl CardApplicationServiceLoad(unsigned long,const CardApplicationServiceName,const "
    "struct tagOctetString *)";
constexpr const char *CardApplicationStartSession =
    "enum iso24727ReturnCode __cdecl CardApplicationStartSession(unsigned long,DIDScope,char *const ,const struct "
    "tagOctetString *,unsigned long)";
constexpr const char *DIDAuthenticate =
    "enum iso24727ReturnCode __cdecl DIDAuthenticate(unsigned long,DIDScope,char *const ,const struct "
    "tagOctetString *,struct tagOctetString *)";
} // namespace signature

template <class Stubs> iso24727ReturnCode Initialize()
{
    return runExport(signature::Initialize, [&](ExportTrace &) -> int { return Stubs::current().Initialize(); });
}

template <class Stubs> iso24727ReturnCode Terminate()
{
    return runExport(signature::Terminate, [&](ExportTrace &) -> int { return Stubs::current().Terminate(); });
}

template <class Stubs>
iso24727ReturnCode ACLAccessRuleModify(unsigned long ConnectionHandle, TargetType targetType, char *const TargetName,
                                       const CardApplicationServiceName serviceName, char *const ActionName,
                                       const tagOctetString *SecurityCondition)
{
    return runExport(signature::ACLAccessRuleModify, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.enumIn("TargetType", targetType);
        trace.textIn("TargetName", TargetName);
        trace.serviceNameIn("CardApplicationServiceName", serviceName);
        trace.textIn("ActionName", ActionName);
        trace.addParamIn("SecurityCondition", SecurityCondition);
        if (!present(TargetName) || !present(ActionName) || !filled(SecurityCondition))
            return refused;
        const std::string target(TargetName), action(ActionName);
        qv::Buffer condition = bufferOf(SecurityCondition);
        const int code =
            Stubs::current().ACLAccessRuleModify(ConnectionHandle, targetType, target, serviceName, action, condition);
        condition.clear();
        return code;
    });
}

template <class Stubs>
iso24727ReturnCode ACLList(unsigned long ConnectionHandle, TargetType targetType, char *const TargetName,
                           tagOctetString *TargetACL)
{
    return runExport(signature::ACLList, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.enumIn("TargetType", targetType);
        trace.textIn("TargetName", TargetName);
        if (!present(TargetName) || !present(TargetACL))
            return refused;
        const std::string target(TargetName);
        qv::Buffer acl;
        const int code = Stubs::current().ACLList(ConnectionHandle, targetType, target, acl);
        if (code == API_OK) {
            *TargetACL = toOctetString(acl);
            trace.addressOut("TargetACL", TargetACL);
        }
        return code;
    });
}

template <class Stubs> iso24727ReturnCode CardApplicationAlgorithms(char *const CardApplicationPath, char ***names)
{
    return runExport(signature::CardApplicationAlgorithms, [&](ExportTrace &trace) -> int {
        trace.textIn("CardApplicationPath", CardApplicationPath);
        if (!present(names) || !present(CardApplicationPath))
            return refused;
        const std::string path(CardApplicationPath);
        std::vector<std::string> received;
        const int code = Stubs::current().CardApplicationAlgorithms(path, received);
        if (code == API_OK) {
            *names = toStringArray(received);
            for (char **name = *names; *name; ++name)
                trace.textOut("AlgorithmName", *name);
        }
        return code;
    });
}

template <class Stubs>
iso24727ReturnCode CardApplicationClear(unsigned long ConnectionHandle, const tagOctetString *CardApplicationName)
{
    return runExport(signature::CardApplicationClear, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        if (dangling(CardApplicationName))
            return refused;
        qv::Buffer name = bufferOf(CardApplicationName);
        const int code = Stubs::current().CardApplicationClear(ConnectionHandle, name);
        name.clear();
        return code;
    });
}

template <class Stubs>
iso24727ReturnCode CardApplicationConnect(char *const CardApplicationPath, bool ExclusiveUse,
                                          unsigned long *ConnectionHandle)
{
    return runExport(signature::CardApplicationConnect, [&](ExportTrace &trace) -> int {
        trace.textIn("CardApplicationPath", CardApplicationPath);
        trace.flagIn("ExclusiveUse", ExclusiveUse);
        if (!present(CardApplicationPath) || !present(ConnectionHandle))
            return refused;
        const std::string path(CardApplicationPath);
        const int code = Stubs::current().CardApplicationConnect(path, ExclusiveUse, *ConnectionHandle);
        if (code == API_OK)
            trace.numberOut("ConnectionHandle", *ConnectionHandle);
        return code;
    });
}

template <class Stubs>
iso24727ReturnCode CardApplicationConnectEx(char *const CardApplicationPath, bool ExclusiveUse, PinCachePolicy policy,
                                            unsigned long *ConnectionHandle)
{
    return runExport(signature::CardApplicationConnectEx, [&](ExportTrace &trace) -> int {
        trace.textIn("CardApplicationPath", CardApplicationPath);
        trace.flagIn("ExclusiveUse", ExclusiveUse);
        trace.enumIn("PinCachePolicy", policy);
        if (!present(CardApplicationPath) || !present(ConnectionHandle))
            return refused;
        const std::string path(CardApplicationPath);
        return Stubs::current().CardApplicationConnectEx(path, ExclusiveUse, policy, *ConnectionHandle);
    });
}

template <class Stubs>
iso24727ReturnCode CardApplicationCreate(unsigned long ConnectionHandle, const tagOctetString *CardApplicationName,
                                         const tagOctetString *AccessControlList)
{
    return runExport(signature::CardApplicationCreate, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.addParamIn("CardApplicationName", CardApplicationName);
        trace.addParamIn("AccessControlList", AccessControlList);
        if (!filled(CardApplicationName) || !filled(AccessControlList))
            return refused;
        const std::string name = bytesOf(CardApplicationName);
        qv::Buffer acl = bufferOf(AccessControlList);
        const int code = Stubs::current().CardApplicationCreate(ConnectionHandle, name, acl);
        acl.clear();
        return code;
    });
}

template <class Stubs>
iso24727ReturnCode CardApplicationDelete(unsigned long ConnectionHandle, const tagOctetString *CardApplicationName)
{
    return runExport(signature::CardApplicationDelete, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.addParamIn("CardApplicationName", CardApplicationName);
        if (!filled(CardApplicationName))
            return refused;
        const std::string name = bytesOf(CardApplicationName);
        return Stubs::current().CardApplicationDelete(ConnectionHandle, name);
    });
}

template <class Stubs> iso24727ReturnCode CardApplicationDisconnect(unsigned long ConnectionHandle)
{
    return runExport(signature::CardApplicationDisconnect, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        return Stubs::current().CardApplicationDisconnect(ConnectionHandle);
    });
}

template <class Stubs> iso24727ReturnCode CardApplicationEndSession(unsigned long ConnectionHandle)
{
    return runExport(signature::CardApplicationEndSession, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        return Stubs::current().CardApplicationEndSession(ConnectionHandle);
    });
}

template <class Stubs>
iso24727ReturnCode CardApplicationInit(unsigned long ConnectionHandle, const tagOctetString *CardApplicationName,
                                       const tagOctetString *DIDAuthenticationData, char *const ProfileName)
{
    return runExport(signature::CardApplicationInit, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.addParamIn("CardApplicationName", CardApplicationName);
        trace.hiddenIn("DIDAuthenticationData");
        trace.textIn("ProfileName", ProfileName);
        if (!filled(CardApplicationName) || !filled(DIDAuthenticationData))
            return refused;
        qv::Buffer name = bufferOf(CardApplicationName);
        qv::Buffer secret = bufferOf(DIDAuthenticationData);
        const std::string profile = stringOf(ProfileName);
        const int code = Stubs::current().CardApplicationInit(ConnectionHandle, name, secret, profile);
        name.clear();
        secret.clear();
        return code;
    });
}

template <class Stubs>
iso24727ReturnCode CardApplicationList(unsigned long ConnectionHandle, tagOctetString **CardApplicationNames)
{
    return runExport(signature::CardApplicationList, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        if (!present(CardApplicationNames))
            return refused;
        std::vector<std::string> received;
        const int code = Stubs::current().CardApplicationList(ConnectionHandle, received);
        if (code == API_OK) {
            *CardApplicationNames = toOctetStringArray(received);
            for (const tagOctetString *name = *CardApplicationNames; name->data; ++name)
                trace.addParamOut("CardApplicationName", name);
        }
        return code;
    });
}

template <class Stubs>
iso24727ReturnCode CardApplicationNotify(unsigned long NotifyHandle, unsigned int Timeout, char **CardApplicationPath,
                                         NotifyEvent *notifyEvent)
{
    return runExport(signature::CardApplicationNotify, [&](ExportTrace &trace) -> int {
        trace.numberIn("NotifyHandle", NotifyHandle);
        trace.numberIn("Timeout", Timeout);
        if (!present(notifyEvent) || !present(CardApplicationPath))
            return refused;
        std::string path;
        NotifyEvent event = NOTIFY_TIME_OUT;
        const int code = Stubs::current().CardApplicationNotify(NotifyHandle, Timeout, path, event);
        if (code == API_OK || code == API_MORE_EVENTS) {
            *CardApplicationPath = toText(path);
            *notifyEvent = event;
            trace.textOut("CardApplicationPath", *CardApplicationPath);
            trace.enumOut("NotifyEvent", event);
        }
        return code;
    });
}

template <class Stubs>
iso24727ReturnCode CardApplicationNotifyRegister(char *const CardApplicationPath, unsigned long *NotifyHandle)
{
    return runExport(signature::CardApplicationNotifyRegister, [&](ExportTrace &trace) -> int {
        trace.textIn("CardApplicationPath", CardApplicationPath);
        if (!present(NotifyHandle))
            return refused;
        const std::string path = stringOf(CardApplicationPath);
        const int code = Stubs::current().CardApplicationNotifyRegister(path, *NotifyHandle);
        if (code == API_OK)
            trace.numberOut("NotifyHandle", *NotifyHandle);
        return code;
    });
}

template <class Stubs> iso24727ReturnCode CardApplicationNotifyUnregister(unsigned long NotifyHandle)
{
    return runExport(signature::CardApplicationNotifyUnregister, [&](ExportTrace &trace) -> int {
        trace.numberIn("NotifyHandle", NotifyHandle);
        return Stubs::current().CardApplicationNotifyUnregister(NotifyHandle);
    });
}

template <class Stubs>
iso24727ReturnCode CardApplicationPath(char *const *CardApplicationPathRequest, char ***CardApplicationPaths)
{
    return runExport(signature::CardApplicationPath, [&](ExportTrace &trace) -> int {
        if (!CardApplicationPathRequest) {
            trace.addParamIn("CardApplicationPathRequest", std::string("<EMPTY>"));
        } else {
            for (char *const *request = CardApplicationPathRequest; *request; ++request)
                trace.textIn("CardApplicationPathRequest", *request);
        }
        if (!present(CardApplicationPaths))
            return refused;
        const std::vector<std::string> requests = listOf(CardApplicationPathRequest);
        std::vector<std::string> received;
        const int code = Stubs::current().CardApplicationPath(requests, received);
        if (code == API_OK) {
            *CardApplicationPaths = toStringArray(received);
            for (char **path = *CardApplicationPaths; *path; ++path)
                trace.textOut("CardApplicationPath", *path);
        }
        return code;
    });
}

template <class Stubs>
iso24727ReturnCode CardApplicationServiceCreate(unsigned long ConnectionHandle,
                                                const CardApplicationServiceName serviceName)
{
    return runExport(signature::CardApplicationServiceCreate, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.serviceNameIn("CardApplicationServiceName", serviceName);
        return Stubs::current().CardApplicationServiceCreate(ConnectionHandle, serviceName);
    });
}

template <class Stubs>
iso24727ReturnCode CardApplicationServiceDelete(unsigned long ConnectionHandle,
                                                const CardApplicationServiceName serviceName)
{
    return runExport(signature::CardApplicationServiceDelete, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.serviceNameIn("CardApplicationServiceName", serviceName);
        return Stubs::current().CardApplicationServiceDelete(ConnectionHandle, serviceName);
    });
}

template <class Stubs>
iso24727ReturnCode CardApplicationServiceDescribe(unsigned long ConnectionHandle,
                                                  const CardApplicationServiceName serviceName, char **description)
{
    return runExport(signature::CardApplicationServiceDescribe, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.serviceNameIn("CardApplicationServiceName", serviceName);
        if (!present(description))
            return refused;
        std::string received;
        const int code = Stubs::current().CardApplicationServiceDescribe(ConnectionHandle, serviceName, received);
        if (code == API_OK) {
            *description = toText(received);
            trace.textOut("CardApplicationServiceDescription", *description);
        }
        return code;
    });
}

template <class Stubs>
iso24727ReturnCode CardApplicationServiceList(unsigned long ConnectionHandle, CardApplicationServiceName **names)
{
    return runExport(signature::CardApplicationServiceList, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        if (!present(names))
            return refused;
        std::vector<CardApplicationServiceName> received;
        const int code = Stubs::current().CardApplicationServiceList(ConnectionHandle, received);
        if (code == API_OK) {
            *names = toServiceNameArray(received);
            for (const CardApplicationServiceName *name = *names; *name != 0; ++name)
                trace.serviceNameOut("CardApplicationServiceName", *name);
        }
        return code;
    });
}

template <class Stubs>
iso24727ReturnCode CardApplicationServiceLoad(unsigned long ConnectionHandle,
                                              const CardApplicationServiceName serviceName,
                                              const tagOctetString *CardApplicationServiceLoadPackage)
{
    return runExport(signature::CardApplicationServiceLoad, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.serviceNameIn("CardApplicationServiceName", serviceName);
        trace.addParamIn("CardApplicationServiceLoadPackage", CardApplicationServiceLoadPackage);
        if (!present(CardApplicationServiceLoadPackage) || dangling(CardApplicationServiceLoadPackage))
            return refused;
        qv::Buffer package = bufferOf(CardApplicationServiceLoadPackage);
        const int code = Stubs::current().CardApplicationServiceLoad(ConnectionHandle, serviceName, package);
        package.clear();
        return code;
    });
}

template <class Stubs>
iso24727ReturnCode CardApplicationStartSession(unsigned long ConnectionHandle, DIDScope scope, char *const DIDName,
                                               const tagOctetString *DIDAuthenticationData,
                                               unsigned long SamConnectionHandle)
{
    return runExport(signature::CardApplicationStartSession, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.enumIn("DIDScope", scope);
        trace.textIn("DIDName", DIDName);
        // Authentication data is a secret here as everywhere else.
        trace.hiddenIn("DIDAuthenticationData");
        trace.numberIn("SamConnectionHandle", SamConnectionHandle);
        if (!present(DIDName) || !present(DIDAuthenticationData) || dangling(DIDAuthenticationData))
            return refused;
        const std::string name(DIDName);
        qv::Buffer secret = bufferOf(DIDAuthenticationData);
        const int code =
            Stubs::current().CardApplicationStartSession(ConnectionHandle, scope, name, secret, SamConnectionHandle);
        secret.clear();
        if (code == API_OK)
            trace.hiddenOut("DIDAuthenticationData");
        return code;
    });
}

template <class Stubs>
iso24727ReturnCode DIDAuthenticate(unsigned long ConnectionHandle, DIDScope scope, char *const DIDName,
                                   const tagOctetString *DIDAuthenticationData, tagOctetString *response)
{
    return runExport(signature::DIDAuthenticate, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.enumIn("DIDScope", scope);
        trace.textIn("DIDName", DIDName);
        trace.hiddenIn("DIDAuthenticationData");
        if (!nonEmptyText(DIDName) || !filled(DIDAuthenticationData))
            return refused;
        const std::string name(DIDName);
        qv::Buffer secret = bufferOf(DIDAuthenticationData);
        qv::Buffer received;
        const int code = Stubs::current().DIDAuthenticate(ConnectionHandle, scope, name, secret, received);
        secret.clear();
        if (code == API_OK || code == API_INVALID_UAD) {
            if (response)
                *response = toOctetString(received);
            trace.addressOut("DIDAuthenticationData", response);
        }
        return code;
    });
}

} // namespace exports
} // namespace hubclient

#endif
