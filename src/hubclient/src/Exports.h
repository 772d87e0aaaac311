/*
 * Turns the C entry points of the card interface into calls on a stub object, one template per
 * entry point, with the stub's source passed in as the Stubs parameter. Raw pointers are checked
 * and copied into owned strings and buffers before the stub sees them, and what it returns is
 * collected in locals and turned into C records, texts or null-ended arrays for the caller, mostly
 * on API_OK alone. The lambda holding these steps runs inside runExport(), which gets the trace
 * text and yields the return code. Small helpers carry steps that several exports share, such as
 * clearing an out record or handing out a secret result. The nested dnt namespace sits on top: it
 * takes names as byte strings, hex-encodes them and then goes through the same exports.
 */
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

// A declaration is enough here, since PathObjectCapabilities only passes pointers to this type
// along and never looks inside it.
struct PathCapabilities;

namespace hubclient
{
namespace exports
{

// The texts the traces are opened with.
namespace signature
{
// Each constant has the same name as the export that uses it, so the exports must write
// signature:: in front; the bare name would find the function template instead. Nothing ties a
// text to its function, so a changed parameter list has to be changed here by hand too.
constexpr const char *Initialize = "enum iso24727ReturnCode __cdecl Initialize(void)";
constexpr const char *Terminate = "enum iso24727ReturnCode __cdecl Terminate(void)";
// Adjacent literals are joined with nothing between them, so the blank before a break belongs to
// the text: without the one after the last "const" of the first piece, the trace would read
// "constCardApplicationServiceName". The blanks before commas, as in "char *const ,", are part of
// the text as well.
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

// The simplest shape of an export: no inputs to trace or check, so the ExportTrace argument stays
// unnamed. The explicit int return type matters in the longer lambdas, where "return refused" and
// "return code" must agree on one type.
template <class Stubs> iso24727ReturnCode Initialize()
{
    return runExport(signature::Initialize, [&](ExportTrace &) -> int { return Stubs::current().Initialize(); });
}

template <class Stubs> iso24727ReturnCode Terminate()
{
    return runExport(signature::Terminate, [&](ExportTrace &) -> int { return Stubs::current().Terminate(); });
}

// Changes an access rule of a target. The security condition travels in a buffer of its own, so
// the caller's record is only read.
template <class Stubs>
iso24727ReturnCode ACLAccessRuleModify(unsigned long ConnectionHandle, TargetType targetType, char *const TargetName,
                                       const CardApplicationServiceName serviceName, char *const ActionName,
                                       const tagOctetString *SecurityCondition)
{
    return runExport(signature::ACLAccessRuleModify, [&](ExportTrace &trace) -> int {
        // The inputs are traced before they are checked, so a refused call still leaves its
        // arguments in the trace. The trace methods therefore see the pointers unchecked.
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.enumIn("TargetType", targetType);
        trace.textIn("TargetName", TargetName);
        trace.serviceNameIn("CardApplicationServiceName", serviceName);
        trace.textIn("ActionName", ActionName);
        trace.addParamIn("SecurityCondition", SecurityCondition);
        // These checks must stay ahead of the copies below: building a std::string from a null
        // pointer is undefined behaviour. A refusal returns here without asking for a stub at all.
        if (!present(TargetName) || !present(ActionName) || !filled(SecurityCondition))
            return refused;
        const std::string target(TargetName), action(ActionName);
        qv::Buffer condition = bufferOf(SecurityCondition);
        // The code is kept in a local because the buffer still has to be cleared between the call
        // and the return. Returning the call directly would leave no place for that step.
        const int code =
            Stubs::current().ACLAccessRuleModify(ConnectionHandle, targetType, target, serviceName, action, condition);
        condition.clear();
        return code;
    });
}

// Reads the access control list of a target into the caller's record. TargetACL is an out
// parameter, so it has no in-line in the trace.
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
        // The stub fills this local, not the caller's record. The record is written only on
        // API_OK, so after a refusal or a failing call it still holds what the caller had in it.
        qv::Buffer acl;
        const int code = Stubs::current().ACLList(ConnectionHandle, targetType, target, acl);
        if (code == API_OK) {
            *TargetACL = toOctetString(acl);
            trace.addressOut("TargetACL", TargetACL);
        }
        return code;
    });
}

// Lists algorithm names for a path and hands them out as an array of C strings.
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
            // The array carries no count; a null pointer marks its end. For two names the loop
            // traces entries 0 and 1 and stops at the null in entry 2, and a caller has to walk it
            // the same way.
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
        // The name is tested with dangling() here, not with filled() as in CardApplicationDelete,
        // so the two exports do not refuse the same set of records. Keep the difference in mind
        // before sharing code between them.
        if (dangling(CardApplicationName))
            return refused;
        qv::Buffer name = bufferOf(CardApplicationName);
        const int code = Stubs::current().CardApplicationClear(ConnectionHandle, name);
        name.clear();
        return code;
    });
}

// Opens a connection to the application at a path. ConnectionHandle is a result here, unlike in
// the exports that take it by value.
template <class Stubs>
iso24727ReturnCode CardApplicationConnect(char *const CardApplicationPath, bool ExclusiveUse,
                                          unsigned long *ConnectionHandle)
{
    return runExport(signature::CardApplicationConnect, [&](ExportTrace &trace) -> int {
        trace.textIn("CardApplicationPath", CardApplicationPath);
        trace.flagIn("ExclusiveUse", ExclusiveUse);
        // Both pointers are needed below: the path is copied into a string, and the handle pointer
        // is dereferenced in the call itself, whatever the outcome turns out to be.
        if (!present(CardApplicationPath) || !present(ConnectionHandle))
            return refused;
        const std::string path(CardApplicationPath);
        // The caller's own variable is passed, with no local in between. What it holds after a
        // failing call is therefore up to the stub, and its value is traced only on API_OK.
        const int code = Stubs::current().CardApplicationConnect(path, ExclusiveUse, *ConnectionHandle);
        if (code == API_OK)
            trace.numberOut("ConnectionHandle", *ConnectionHandle);
        return code;
    });
}

// Takes the same checks and path copy as CardApplicationConnect, with the PIN cache policy as one
// more value. The policy goes to the stub as given; no range is checked here.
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
        // Name and access control list are both mandatory, and both must pass filled() before
        // anything is copied.
        if (!filled(CardApplicationName) || !filled(AccessControlList))
            return refused;
        // The name goes on as a byte string while the list goes on as a buffer. Only the buffer is
        // cleared after the call.
        const std::string name = bytesOf(CardApplicationName);
        qv::Buffer acl = bufferOf(AccessControlList);
        const int code = Stubs::current().CardApplicationCreate(ConnectionHandle, name, acl);
        acl.clear();
        return code;
    });
}

// Deletes an application by name. With no buffer to clear and no result to hand out, the stub's
// code can be returned straight from the call.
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

// A handle is the only input, and it is a plain value, so there is nothing to refuse; judging an
// unknown handle is left to the stub.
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

// Initialises an application with authentication data and a profile name that may be missing.
template <class Stubs>
iso24727ReturnCode CardApplicationInit(unsigned long ConnectionHandle, const tagOctetString *CardApplicationName,
                                       const tagOctetString *DIDAuthenticationData, char *const ProfileName)
{
    return runExport(signature::CardApplicationInit, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.addParamIn("CardApplicationName", CardApplicationName);
        // The trace gets only the parameter's name, not the pointer, so the authentication data
        // cannot reach the trace through this call. Do not swap it for addParamIn(), which is
        // given the record itself.
        trace.hiddenIn("DIDAuthenticationData");
        trace.textIn("ProfileName", ProfileName);
        if (!filled(CardApplicationName) || !filled(DIDAuthenticationData))
            return refused;
        qv::Buffer name = bufferOf(CardApplicationName);
        qv::Buffer secret = bufferOf(DIDAuthenticationData);
        // ProfileName is not among the checks above, so it goes through stringOf(). The direct
        // std::string construction used for checked names would be undefined for a null pointer.
        const std::string profile = stringOf(ProfileName);
        const int code = Stubs::current().CardApplicationInit(ConnectionHandle, name, secret, profile);
        // Both copies are cleared before the return, the name as well as the secret, whatever code
        // the call gave.
        name.clear();
        secret.clear();
        return code;
    });
}

// Lists application names as an array of octet records, since the names are bytes rather than C
// text.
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
            // The end of this array is a record whose data pointer is null, not a null pointer as
            // in the text arrays. Anyone walking the array must test data; testing the record's
            // address would run past the end.
            for (const tagOctetString *name = *CardApplicationNames; name->data; ++name)
                trace.addParamOut("CardApplicationName", name);
        }
        return code;
    });
}

// Fetches one card event for a notify handle. Two codes count as a delivered event, which sets it
// apart from the exports that write results on API_OK alone.
template <class Stubs>
iso24727ReturnCode CardApplicationNotify(unsigned long NotifyHandle, unsigned int Timeout, char **CardApplicationPath,
                                         NotifyEvent *notifyEvent)
{
    return runExport(signature::CardApplicationNotify, [&](ExportTrace &trace) -> int {
        trace.numberIn("NotifyHandle", NotifyHandle);
        trace.numberIn("Timeout", Timeout);
        // Both out pointers are required up front, because a delivered event fills both. Finding
        // one missing after the call would mean losing an event already fetched.
        if (!present(notifyEvent) || !present(CardApplicationPath))
            return refused;
        std::string path;
        // A starting value keeps the variable defined even if the stub returns without setting it.
        // The caller sees the value only through the branch below.
        NotifyEvent event = NOTIFY_TIME_OUT;
        const int code = Stubs::current().CardApplicationNotify(NotifyHandle, Timeout, path, event);
        // API_MORE_EVENTS also carries an event, so path and event are handed out for it too, and
        // the code goes back unchanged for the caller to tell the two cases apart. With other
        // codes neither out parameter is touched. The text is made first: if toText() throws, the
        // event is not written either.
        if (code == API_OK || code == API_MORE_EVENTS) {
            *CardApplicationPath = toText(path);
            *notifyEvent = event;
            trace.textOut("CardApplicationPath", *CardApplicationPath);
            trace.enumOut("NotifyEvent", event);
        }
        return code;
    });
}

// Registers for card events and yields the handle that CardApplicationNotify and
// CardApplicationNotifyUnregister take.
template <class Stubs>
iso24727ReturnCode CardApplicationNotifyRegister(char *const CardApplicationPath, unsigned long *NotifyHandle)
{
    return runExport(signature::CardApplicationNotifyRegister, [&](ExportTrace &trace) -> int {
        trace.textIn("CardApplicationPath", CardApplicationPath);
        // Only the out pointer is mandatory. The path may be missing and is therefore copied with
        // stringOf() below.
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

// Takes a list of path requests and returns the list of matching paths. Both lists are arrays of C
// strings ended by a null pointer.
template <class Stubs>
iso24727ReturnCode CardApplicationPath(char *const *CardApplicationPathRequest, char ***CardApplicationPaths)
{
    return runExport(signature::CardApplicationPath, [&](ExportTrace &trace) -> int {
        // A missing request list is a valid input, so it gets a line of its own in the trace
        // rather than a refusal. Without this branch the loop below would dereference a null
        // pointer.
        if (!CardApplicationPathRequest) {
            trace.addParamIn("CardApplicationPathRequest", std::string("<EMPTY>"));
        } else {
            // Each request gets its own in-line. The walk relies on the closing null pointer and
            // runs before the check below, so the caller's array must be properly ended even in a
            // call that is then refused.
            for (char *const *request = CardApplicationPathRequest; *request; ++request)
                trace.textIn("CardApplicationPathRequest", *request);
        }
        if (!present(CardApplicationPaths))
            return refused;
        // The pointer is passed on even when it is null; only the out parameter was checked above.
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

// Handle and service name are both plain values, so the export has no check of its own and passes
// them on as they come.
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

// Yields the description of a service as a newly made C string.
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
        // On any other code the caller's pointer keeps its old value, so a caller must look at the
        // code before using or releasing the text.
        if (code == API_OK) {
            *description = toText(received);
            trace.textOut("CardApplicationServiceDescription", *description);
        }
        return code;
    });
}

// Lists the services as an array of service name values rather than texts.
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
            // A zero value closes this array. Two services give three entries, the last of them 0,
            // which also means that a service with the value 0 would end the walk early.
            for (const CardApplicationServiceName *name = *names; *name != 0; ++name)
                trace.serviceNameOut("CardApplicationServiceName", *name);
        }
        return code;
    });
}

// Sends a load package to a service. The package is copied into a buffer that is cleared once the
// stub has returned.
template <class Stubs>
iso24727ReturnCode CardApplicationServiceLoad(unsigned long ConnectionHandle,
                                              const CardApplicationServiceName serviceName,
                                              const tagOctetString *CardApplicationServiceLoadPackage)
{
    return runExport(signature::CardApplicationServiceLoad, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.serviceNameIn("CardApplicationServiceName", serviceName);
        trace.addParamIn("CardApplicationServiceLoadPackage", CardApplicationServiceLoadPackage);
        // The package record must exist, and it must also pass dangling(). The present() test
        // comes first, so the second one is reached only with a record that is there.
        if (!present(CardApplicationServiceLoadPackage) || dangling(CardApplicationServiceLoadPackage))
            return refused;
        qv::Buffer package = bufferOf(CardApplicationServiceLoadPackage);
        const int code = Stubs::current().CardApplicationServiceLoad(ConnectionHandle, serviceName, package);
        package.clear();
        return code;
    });
}

// Starts a session by authenticating with a named DID; a second connection handle is passed along
// for the SAM.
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
        // DIDName needs only present() here, while DIDAuthenticate demands nonEmptyText(), and the
        // data is tested with dangling() rather than filled(). A condition changed in one of the
        // two exports does not carry over to the other.
        if (!present(DIDName) || !present(DIDAuthenticationData) || dangling(DIDAuthenticationData))
            return refused;
        const std::string name(DIDName);
        qv::Buffer secret = bufferOf(DIDAuthenticationData);
        const int code =
            Stubs::current().CardApplicationStartSession(ConnectionHandle, scope, name, secret, SamConnectionHandle);
        // The secret copy is cleared before the outcome is looked at, so success and failure leave
        // by the same cleared state.
        secret.clear();
        // This export has no out parameter for the data; the line only records in the trace that
        // the call succeeded, without showing any content.
        if (code == API_OK)
            trace.hiddenOut("DIDAuthenticationData");
        return code;
    });
}

// Authenticates against a DID and may return response data. The response record is optional.
template <class Stubs>
iso24727ReturnCode DIDAuthenticate(unsigned long ConnectionHandle, DIDScope scope, char *const DIDName,
                                   const tagOctetString *DIDAuthenticationData, tagOctetString *response)
{
    return runExport(signature::DIDAuthenticate, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.enumIn("DIDScope", scope);
        trace.textIn("DIDName", DIDName);
        trace.hiddenIn("DIDAuthenticationData");
        // A missing response record is no reason to refuse; it is tested only where it would be
        // written.
        if (!nonEmptyText(DIDName) || !filled(DIDAuthenticationData))
            return refused;
        const std::string name(DIDName);
        qv::Buffer secret = bufferOf(DIDAuthenticationData);
        qv::Buffer received;
        const int code = Stubs::current().DIDAuthenticate(ConnectionHandle, scope, name, secret, received);
        secret.clear();
        // A failed verification, API_INVALID_UAD, brings response data too, so it is handed out as
        // on success. Narrowing the condition to API_OK would drop that data for the caller who
        // needs it after a rejected attempt.
        if (code == API_OK || code == API_INVALID_UAD) {
            // A caller who passed null does not get the data, and no block is made that nobody
            // could release. The trace line after it is written in both cases and receives the
            // null pointer as it is.
            if (response)
                *response = toOctetString(received);
            trace.addressOut("DIDAuthenticationData", response);
        }
        return code;
    });
}

namespace signature
{
// The namespace is opened a second time for the texts of the exports that follow; together with
// the first block it forms one set of names, so a name may not appear in both.
constexpr const char *DIDCreate =
    "enum iso24727ReturnCode __cdecl DIDCreate(unsigned long,char *const ,const struct tagDIDCreationData *,const "
    "struct tagOctetString *,const struct tagOctetString *)";
constexpr const char *DIDDeAuthenticate =
    "enum iso24727ReturnCode __cdecl DIDDeAuthenticate(unsigned long,DIDScope,char *const )";
constexpr const char *DIDDelete = "enum iso24727ReturnCode __cdecl DIDDelete(unsigned long,char *const )";
constexpr const char *DIDGet = "enum iso24727ReturnCode __cdecl DIDGet(unsigned long,DIDScope,char *const ,struct "
                               "tagDIDDiscoveryData *,struct tagOctetString *)";
constexpr const char *DIDList = "enum iso24727ReturnCode __cdecl DIDList(unsigned long,char *const ,char ***)";
constexpr const char *DIDUpdate = "enum iso24727ReturnCode __cdecl DIDUpdate(unsigned long,char *const ,struct "
                                  "tagMarker *const ,const struct tagOctetString *)";
constexpr const char *DSICreate =
    "enum iso24727ReturnCode __cdecl DSICreate(unsigned long,char *const ,const struct tagOctetString *)";
constexpr const char *DSIDelete = "enum iso24727ReturnCode __cdecl DSIDelete(unsigned long,char *const )";
constexpr const char *DSIList = "enum iso24727ReturnCode __cdecl DSIList(unsigned long,char ***)";
constexpr const char *DSIRead =
    "enum iso24727ReturnCode __cdecl DSIRead(unsigned long,char *const ,struct tagOctetString *)";
constexpr const char *DSIWrite =
    "enum iso24727ReturnCode __cdecl DSIWrite(unsigned long,char *const ,const struct tagOctetString *)";
constexpr const char *DataSetCreate =
    "enum iso24727ReturnCode __cdecl DataSetCreate(unsigned long,char *const ,const struct tagOctetString *)";
constexpr const char *DataSetDelete = "enum iso24727ReturnCode __cdecl DataSetDelete(unsigned long,char *const )";
constexpr const char *DataSetList = "enum iso24727ReturnCode __cdecl DataSetList(unsigned long,char ***)";
constexpr const char *DataSetSelect = "enum iso24727ReturnCode __cdecl DataSetSelect(unsigned long,char *const )";
constexpr const char *Decipher = "enum iso24727ReturnCode __cdecl Decipher(unsigned long,DIDScope,char *const ,const "
                                 "struct tagOctetString *,struct tagOctetString *)";
constexpr const char *DeleteApplet = "enum iso24727ReturnCode __cdecl DeleteApplet(unsigned long,const struct "
                                     "tagOctetString *,const char *,const char *)";
constexpr const char *DeleteMF = "enum iso24727ReturnCode __cdecl DeleteMF(unsigned long)";
constexpr const char *Encipher = "enum iso24727ReturnCode __cdecl Encipher(unsigned long,DIDScope,char *const ,const "
                                 "struct tagOctetString *,struct tagOctetString *)";
constexpr const char *ExecuteAction =
    "enum iso24727ReturnCode __cdecl ExecuteAction(unsigned long,const CardApplicationServiceName,char *const ,const "
    "struct tagOctetString *,struct tagOctetString *)";
constexpr const char *GetRandom =
    "enum iso24727ReturnCode __cdecl GetRandom(unsigned long,unsigned short,struct tagOctetString *)";
constexpr const char *Hash = "enum iso24727ReturnCode __cdecl Hash(unsigned long,DIDScope,char *const ,const struct "
                             "tagOctetString *,struct tagOctetString *)";
constexpr const char *LoadApplet = "enum iso24727ReturnCode __cdecl LoadApplet(unsigned long,const char *,const char "
                                   "*,const char *,const char *,const char **)";
constexpr const char *PathObjectCapabilities =
    "enum iso24727ReturnCode __cdecl PathObjectCapabilities(char *const ,struct PathCapabilities **)";
constexpr const char *Sign = "enum iso24727ReturnCode __cdecl Sign(unsigned long,DIDScope,char *const ,char *const "
                             ",const struct tagOctetString *,struct tagOctetString *)";
constexpr const char *VerifyCertificate = "enum iso24727ReturnCode __cdecl VerifyCertificate(unsigned "
                                          "long,DIDScope,char *const ,int,const struct tagOctetString *)";
constexpr const char *VerifySignature =
    "enum iso24727ReturnCode __cdecl VerifySignature(unsigned long,DIDScope,char *const ,char *const ,const struct "
    "tagOctetString *,const struct tagOctetString *)";
} // namespace signature

// Clears an out record before the call, so that a failure leaves it empty.
inline void cleared(tagOctetString *record)
{
    // The old pointer is overwritten, not released. A caller who reuses a record must release its
    // data before the call, or the block is lost. The record itself must not be null, so call this
    // only after the pointer checks.
    record->data = nullptr;
    record->length = 0;
}

// Wipes the buffers of a marker list when they go.
struct WipedValues {
    // Filled by markerValues() or by the stub; the owner of the struct passes the vector itself
    // on.
    std::vector<qv::Buffer> values;
    // Being a destructor, this runs on each way out of the scope: a return, a refusal halfway
    // through or an exception. The exports that hold markers therefore need no clearing step of
    // their own for them.
    ~WipedValues()
    {
        for (qv::Buffer &value : values)
            value.clear();
    }
};

// Creates a DID from a name, a protocol with an optional qualifier, a marker list, and optional
// lists of access rules and attributes.
template <class Stubs>
iso24727ReturnCode DIDCreate(unsigned long ConnectionHandle, char *const DIDName,
                             const tagDIDCreationData *DIDCreationData, const tagOctetString *AccessControlList,
                             const tagOctetString *Attributes)
{
    return runExport(signature::DIDCreate, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.textIn("DIDName", DIDName);
        trace.addParamIn("DIDCreationData", DIDCreationData);
        trace.addParamIn("AccessControlList", AccessControlList);
        trace.addParamIn("Attributes", Attributes);
        // The order counts: DIDCreationData must be known to exist before its Protocol is read,
        // and || stops at the first failing test. Attributes may be null, but a record that is
        // given must pass filled(). The access control list is held only to dangling().
        if (!nonEmptyText(DIDName) || !present(DIDCreationData) || !present(DIDCreationData->Protocol) ||
            (Attributes && !filled(Attributes)) || dangling(AccessControlList))
            return refused;
        // Declared before the conversion, so that values already copied are cleared too if
        // markerValues() gives up partway and the export refuses.
        WipedValues markers;
        // The second argument is false here and true in DIDUpdate, so the two calls are not
        // interchangeable. A list that cannot be converted counts as a bad parameter, and the stub
        // is not called.
        if (!markerValues(DIDCreationData->Markers, false, markers.values))
            return refused;
        const std::string name(DIDName), protocol(DIDCreationData->Protocol);
        // The qualifier was not checked above, hence stringOf(), while name and protocol were and
        // are copied directly.
        const std::string qualifier = stringOf(DIDCreationData->Qualifier);
        qv::Buffer acl = bufferOf(AccessControlList);
        qv::Buffer attributes = bufferOf(Attributes);
        const int code =
            Stubs::current().DIDCreate(ConnectionHandle, name, protocol, qualifier, markers.values, acl, attributes);
        // These two buffers are cleared by hand; the marker values are left to the WipedValues
        // destructor when the lambda ends.
        acl.clear();
        attributes.clear();
        return code;
    });
}

// Ends the authenticated state of one DID. Only a name is copied, so the stub's code is returned
// directly.
template <class Stubs>
iso24727ReturnCode DIDDeAuthenticate(unsigned long ConnectionHandle, DIDScope scope, char *const DIDName)
{
    return runExport(signature::DIDDeAuthenticate, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.enumIn("DIDScope", scope);
        trace.textIn("DIDName", DIDName);
        if (!nonEmptyText(DIDName))
            return refused;
        const std::string name(DIDName);
        return Stubs::current().DIDDeAuthenticate(ConnectionHandle, scope, name);
    });
}

template <class Stubs> iso24727ReturnCode DIDDelete(unsigned long ConnectionHandle, char *const DIDName)
{
    return runExport(signature::DIDDelete, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.textIn("DIDName", DIDName);
        if (!nonEmptyText(DIDName))
            return refused;
        const std::string name(DIDName);
        return Stubs::current().DIDDelete(ConnectionHandle, name);
    });
}

// Reads a DID's protocol, qualifier, markers and attributes into two caller records. It is the one
// export that makes several blocks for one result, so most of its steps are there to keep a
// failure from handing out half of them.
template <class Stubs>
iso24727ReturnCode DIDGet(unsigned long ConnectionHandle, DIDScope scope, char *const DIDName,
                          tagDIDDiscoveryData *DIDDiscoveryData, tagOctetString *Attributes)
{
    return runExport(signature::DIDGet, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.fourByteIn("DIDScope", static_cast<std::uint32_t>(scope));
        trace.textIn("DIDName", DIDName);
        // Both records are mandatory even if the caller wants only one of them, because success
        // writes both. A refusal here comes before the clearing, so it leaves the records as they
        // were.
        if (!nonEmptyText(DIDName) || !present(DIDDiscoveryData) || !present(Attributes))
            return refused;
        *DIDDiscoveryData = tagDIDDiscoveryData{nullptr, nullptr, nullptr};
        // From here on a failing call leaves both records empty, and a caller can tell that there
        // is nothing to release. Old pointers in them are overwritten, not freed.
        cleared(Attributes);
        const std::string name(DIDName);
        std::string protocol, qualifier;
        WipedValues markers;
        qv::Buffer attributes;
        const int code =
            Stubs::current().DIDGet(ConnectionHandle, scope, name, protocol, qualifier, markers.values, attributes);
        // The stub may have put bytes into the buffer before it failed, so it is cleared on this
        // path too. The markers are covered by their destructor.
        if (code != API_OK) {
            attributes.clear();
            return code;
        }
        // Every block is made before any is handed out: a failure releases
        // those made, and both records stay cleared.
        Block<unsigned char> attributeBlock;
        // The record is kept apart from its block: the block owns the pointer until everything has
        // been made, while the record also holds the length that must reach the caller.
        tagOctetString attributeRecord{nullptr, 0};
        // Only this conversion reads the attribute buffer, so the guard covers no more than this
        // step. The exception is passed on after the buffer has been cleared.
        try {
            attributeRecord = toOctetString(attributes);
        } catch (...) {
            attributes.clear();
            throw;
        }
        attributes.clear();
        // Ownership must be taken before the next conversions, each of which may throw. If
        // toText(qualifier) fails, for instance, the attribute and protocol blocks are released on
        // the way out and the caller's records still hold nulls.
        attributeBlock.reset(attributeRecord.data);
        Block<char> protocolBlock(toText(protocol));
        Block<char> qualifierBlock(toText(qualifier));
        Block<tagMarker> markerBlock(toMarkerBlock(markers.values));
        *Attributes = attributeRecord;
        // From here on only pointers are copied, which cannot fail, so both records are filled
        // completely. Each release() ends the block's ownership; without it the destructor would
        // free memory the caller has just been given.
        attributeBlock.release();
        DIDDiscoveryData->Protocol = protocolBlock.release();
        DIDDiscoveryData->Qualifier = qualifierBlock.release();
        DIDDiscoveryData->Markers = markerBlock.release();
        // The trace gets the addresses of the two records, not their contents.
        trace.pointerOut("DIDDiscoveryData", DIDDiscoveryData);
        trace.pointerOut("Attributes", Attributes);
        return code;
    });
}

// Lists DID names, narrowed by a qualifier that may be missing.
template <class Stubs> iso24727ReturnCode DIDList(unsigned long ConnectionHandle, char *const DIDQualifier, char ***out)
{
    return runExport(signature::DIDList, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.textIn("DIDQualifier", DIDQualifier);
        // The qualifier is deliberately absent from this check; stringOf() takes care of it below.
        // Only the place for the result is mandatory.
        if (!present(out))
            return refused;
        const std::string qualifier = stringOf(DIDQualifier);
        std::vector<std::string> received;
        const int code = Stubs::current().DIDList(ConnectionHandle, qualifier, received);
        if (code == API_OK) {
            *out = toStringArray(received);
            for (char **name = *out; *name; ++name)
                trace.textOut("DIDName", *name);
        }
        return code;
    });
}

// Changes the markers, the attributes or both of an existing DID.
template <class Stubs>
iso24727ReturnCode DIDUpdate(unsigned long ConnectionHandle, char *const DIDName, tagMarker *const MarkerList,
                             const tagOctetString *Attributes)
{
    return runExport(signature::DIDUpdate, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.textIn("DIDName", DIDName);
        // The marker list is traced by name only, since it may carry secret values such as those
        // the WipedValues holder clears.
        trace.hiddenIn("MarkerList");
        trace.addParamIn("Attributes", Attributes);
        // An update has to change something: with both MarkerList and Attributes null it is
        // refused. Either one alone is enough, but attributes that are given must pass filled(),
        // so a good marker list does not excuse a bad attribute record.
        if (!nonEmptyText(DIDName) || (!MarkerList && !Attributes) || (Attributes && !filled(Attributes)))
            return refused;
        WipedValues markers;
        // MarkerList can be null at this point, when only attributes are being changed, and is
        // handed to markerValues() all the same. A false result refuses the call before the stub
        // is reached.
        if (!markerValues(MarkerList, true, markers.values))
            return refused;
        const std::string name(DIDName);
        qv::Buffer attributes = bufferOf(Attributes);
        const int code = Stubs::current().DIDUpdate(ConnectionHandle, name, markers.values, attributes);
        attributes.clear();
        return code;
    });
}

// DSICreate and DSIWrite: a name and content to send.
template <class Send>
int sendContent(ExportTrace &trace, unsigned long ConnectionHandle, char *const DSIName,
                const tagOctetString *DSIContent, Send send)
{
    // The steps run inside the calling export's lambda and write to its trace, so the lines appear
    // under that export's own text.
    trace.numberIn("ConnectionHandle", ConnectionHandle);
    trace.textIn("DSIName", DSIName);
    trace.hiddenIn("DSIContent");
    // A missing or empty content record is refused for both exports, so neither can be used to
    // store nothing.
    if (!nonEmptyText(DSIName) || !filled(DSIContent))
        return refused;
    const std::string name(DSIName);
    qv::Buffer content = bufferOf(DSIContent);
    // The sender gets references to locals of this function. It has to finish with them before it
    // returns, since the content is cleared right after and both objects end with this call.
    const int code = send(name, content);
    content.clear();
    return code;
}

// Supplies only the stub call; tracing, checks and clearing are those of sendContent(). A change
// made there applies to DSIWrite as well.
template <class Stubs>
iso24727ReturnCode DSICreate(unsigned long ConnectionHandle, char *const DSIName, const tagOctetString *DSIContent)
{
    return runExport(signature::DSICreate, [&](ExportTrace &trace) -> int {
        return sendContent(trace, ConnectionHandle, DSIName, DSIContent,
                           [&](const std::string &name, const qv::Buffer &content) -> int {
                               return Stubs::current().DSICreate(ConnectionHandle, name, content);
                           });
    });
}

template <class Stubs>
iso24727ReturnCode DSIWrite(unsigned long ConnectionHandle, char *const DSIName, const tagOctetString *DSIContent)
{
    return runExport(signature::DSIWrite, [&](ExportTrace &trace) -> int {
        return sendContent(trace, ConnectionHandle, DSIName, DSIContent,
                           [&](const std::string &name, const qv::Buffer &content) -> int {
                               return Stubs::current().DSIWrite(ConnectionHandle, name, content);
                           });
    });
}

// Deletes one DSI by name. There is no content to clear, so the code is returned straight from the
// call.
template <class Stubs> iso24727ReturnCode DSIDelete(unsigned long ConnectionHandle, char *const DSIName)
{
    return runExport(signature::DSIDelete, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.textIn("DSIName", DSIName);
        if (!nonEmptyText(DSIName))
            return refused;
        const std::string name(DSIName);
        return Stubs::current().DSIDelete(ConnectionHandle, name);
    });
}

// DSIList and DataSetList: a handle in, a text list out.
template <class Receive>
int listNames(ExportTrace &trace, unsigned long ConnectionHandle, char ***out, const char *outName, Receive receive)
{
    // outName serves only as the label of the out-lines; what is listed depends on the receive
    // callback.
    trace.numberIn("ConnectionHandle", ConnectionHandle);
    if (!present(out))
        return refused;
    std::vector<std::string> received;
    const int code = receive(received);
    // The array is made only on API_OK. On other codes *out keeps the caller's old value and must
    // not be read as a list.
    if (code == API_OK) {
        *out = toStringArray(received);
        for (char **name = *out; *name; ++name)
            trace.textOut(outName, *name);
    }
    return code;
}

// The callback binds the stub method and the handle, while listNames() owns the vector that is
// filled and makes the C array from it.
template <class Stubs> iso24727ReturnCode DSIList(unsigned long ConnectionHandle, char ***out)
{
    return runExport(signature::DSIList, [&](ExportTrace &trace) -> int {
        return listNames(trace, ConnectionHandle, out, "DSIName", [&](std::vector<std::string> &received) -> int {
            return Stubs::current().DSIList(ConnectionHandle, received);
        });
    });
}

template <class Stubs> iso24727ReturnCode DataSetList(unsigned long ConnectionHandle, char ***out)
{
    return runExport(signature::DataSetList, [&](ExportTrace &trace) -> int {
        return listNames(trace, ConnectionHandle, out, "DataSetName", [&](std::vector<std::string> &received) -> int {
            return Stubs::current().DataSetList(ConnectionHandle, received);
        });
    });
}

// Reads the content of one DSI into the caller's record. The content is treated as a secret: the
// trace names it without showing it, and the local copy is cleared.
template <class Stubs>
iso24727ReturnCode DSIRead(unsigned long ConnectionHandle, char *const DSIName, tagOctetString *DSIContent)
{
    return runExport(signature::DSIRead, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.textIn("DSIName", DSIName);
        if (!nonEmptyText(DSIName) || !present(DSIContent))
            return refused;
        // Comes after the checks, which prove the pointer, and before the call, so that a failing
        // read leaves an empty record rather than an old one.
        cleared(DSIContent);
        const std::string name(DSIName);
        qv::Buffer content;
        const int code = Stubs::current().DSIRead(ConnectionHandle, name, content);
        if (code == API_OK) {
            tagOctetString result{nullptr, 0};
            // If making the block throws, the content must still be cleared before the exception
            // goes on to runExport(). The new record goes into a local first, so the caller's one
            // is written only once the copy exists.
            try {
                result = toOctetString(content);
            } catch (...) {
                content.clear();
                throw;
            }
            *DSIContent = result;
            trace.hiddenOut("DSIContent");
        }
        // Reached on success and on a failing code alike, since a failed read may still have left
        // bytes in the buffer.
        content.clear();
        return code;
    });
}

// Creates a data set with an access control list that is tested by dangling() alone.
template <class Stubs>
iso24727ReturnCode DataSetCreate(unsigned long ConnectionHandle, char *const DataSetName,
                                 const tagOctetString *AccessControlList)
{
    return runExport(signature::DataSetCreate, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.textIn("DataSetName", DataSetName);
        trace.addParamIn("AccessControlList", AccessControlList);
        // The name needs only present() here and in DataSetDelete, while DataSetSelect asks for
        // nonEmptyText(). Judging an empty name is thus left to the stub in the first two.
        if (!present(DataSetName) || dangling(AccessControlList))
            return refused;
        const std::string name(DataSetName);
        qv::Buffer acl = bufferOf(AccessControlList);
        const int code = Stubs::current().DataSetCreate(ConnectionHandle, name, acl);
        acl.clear();
        return code;
    });
}

template <class Stubs> iso24727ReturnCode DataSetDelete(unsigned long ConnectionHandle, char *const DataSetName)
{
    return runExport(signature::DataSetDelete, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.textIn("DataSetName", DataSetName);
        if (!present(DataSetName))
            return refused;
        const std::string name(DataSetName);
        return Stubs::current().DataSetDelete(ConnectionHandle, name);
    });
}

// Selects a data set on the connection. Nothing is returned but the code.
template <class Stubs> iso24727ReturnCode DataSetSelect(unsigned long ConnectionHandle, char *const DataSetName)
{
    return runExport(signature::DataSetSelect, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.textIn("DataSetName", DataSetName);
        if (!nonEmptyText(DataSetName))
            return refused;
        const std::string name(DataSetName);
        return Stubs::current().DataSetSelect(ConnectionHandle, name);
    });
}

// Copies a secret result into its record; the received copy is wiped either
// way.
inline void handOut(qv::Buffer &received, tagOctetString *record)
{
    // The caller's record is not touched until the copy has succeeded. If the conversion throws,
    // the record keeps whatever it held: null and 0 where the export called cleared() first, the
    // caller's old content where it did not.
    tagOctetString result{nullptr, 0};
    try {
        result = toOctetString(received);
    } catch (...) {
        received.clear();
        throw;
    }
    // After this the bytes exist only in the block that the record is about to receive. The
    // exports clear the same buffer once more at their end; on success that second clear finds
    // nothing left to do.
    received.clear();
    *record = result;
}

// Decrypts data with the key of a DID. Input and output are both kept out of the trace.
template <class Stubs>
iso24727ReturnCode Decipher(unsigned long ConnectionHandle, DIDScope scope, char *const DIDName,
                            const tagOctetString *CipherText, tagOctetString *PlainText)
{
    return runExport(signature::Decipher, [&](ExportTrace &trace) -> int {
        // The cast affects only the trace; the stub gets the whole handle. Where unsigned long has
        // 64 bits, a handle of 0x100000002 is traced as 2.
        trace.fourByteIn("ConnectionHandle", static_cast<std::uint32_t>(ConnectionHandle));
        trace.fourByteIn("DIDScope", static_cast<std::uint32_t>(scope));
        trace.textIn("DIDName", DIDName);
        trace.hiddenIn("CipherText");
        if (!nonEmptyText(DIDName) || !filled(CipherText) || !present(PlainText))
            return refused;
        const std::string name(DIDName);
        qv::Buffer cipher = bufferOf(CipherText);
        qv::Buffer plain;
        const int code = Stubs::current().Decipher(ConnectionHandle, scope, name, cipher, plain);
        // The input copy is dropped as soon as the stub is done with it, before the result is
        // converted, so an exception from handOut() does not find it still filled.
        cipher.clear();
        if (code == API_OK) {
            handOut(plain, PlainText);
            trace.hiddenOut("PlainText");
        }
        // Needed for codes other than API_OK, where handOut() did not run and the buffer may hold
        // part of a result.
        plain.clear();
        return code;
    });
}

// Encrypts data with the key of a DID. The steps mirror Decipher, but the out record is emptied
// before the call.
template <class Stubs>
iso24727ReturnCode Encipher(unsigned long ConnectionHandle, DIDScope scope, char *const DIDName,
                            const tagOctetString *PlainText, tagOctetString *CipherText)
{
    return runExport(signature::Encipher, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.enumIn("DIDScope", scope);
        trace.textIn("DIDName", DIDName);
        trace.hiddenIn("PlainText");
        if (!nonEmptyText(DIDName) || !filled(PlainText) || !present(CipherText))
            return refused;
        // This happens before PlainText is read below, so the two parameters must not be the same
        // record: the input would be cleared before it could be copied.
        cleared(CipherText);
        const std::string name(DIDName);
        qv::Buffer plain = bufferOf(PlainText);
        qv::Buffer cipher;
        const int code = Stubs::current().Encipher(ConnectionHandle, scope, name, plain, cipher);
        plain.clear();
        if (code == API_OK) {
            handOut(cipher, CipherText);
            trace.hiddenOut("CipherText");
        }
        cipher.clear();
        return code;
    });
}

// Deletes an applet by application name; key file and package identifier may be missing.
template <class Stubs>
iso24727ReturnCode DeleteApplet(unsigned long connectionHandle, const tagOctetString *cardApplicationName,
                                const char *keyFileName, const char *packageAid)
{
    return runExport(signature::DeleteApplet, [&](ExportTrace &trace) -> int {
        trace.numberIn("connectionHandle", connectionHandle);
        trace.addParamIn("cardApplicationName", cardApplicationName);
        trace.plainTextIn("keyFileName", keyFileName);
        trace.plainTextIn("packageAid", packageAid);
        // Only the application name is mandatory. The two texts go through stringOf() below
        // because they are not checked.
        if (!filled(cardApplicationName))
            return refused;
        const std::string name = bytesOf(cardApplicationName);
        const std::string keyFile = stringOf(keyFileName), aid = stringOf(packageAid);
        return Stubs::current().DeleteApplet(connectionHandle, name, keyFile, aid);
    });
}

template <class Stubs> iso24727ReturnCode DeleteMF(unsigned long connectionHandle)
{
    return runExport(signature::DeleteMF, [&](ExportTrace &trace) -> int {
        trace.numberIn("connectionHandle", connectionHandle);
        return Stubs::current().DeleteMF(connectionHandle);
    });
}

// Sends a request for a named action to a service and returns its confirmation.
template <class Stubs>
iso24727ReturnCode ExecuteAction(unsigned long ConnectionHandle, const CardApplicationServiceName serviceName,
                                 char *const ActionName, const tagOctetString *ExecuteActionRequest,
                                 tagOctetString *ExecuteActionConfirmation)
{
    return runExport(signature::ExecuteAction, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.serviceNameIn("CardApplicationServiceName", serviceName);
        trace.textIn("ActionName", ActionName);
        trace.addParamIn("ExecuteActionRequest", ExecuteActionRequest);
        // Action, request and a place for the confirmation are all required. The record for the
        // confirmation is only checked here, not cleared, so a failing call leaves the caller's
        // content in it.
        if (!nonEmptyText(ActionName) || !filled(ExecuteActionRequest) || !present(ExecuteActionConfirmation))
            return refused;
        const std::string action(ActionName);
        qv::Buffer request = bufferOf(ExecuteActionRequest);
        qv::Buffer confirmation;
        const int code = Stubs::current().ExecuteAction(ConnectionHandle, serviceName, action, request, confirmation);
        request.clear();
        if (code == API_OK) {
            handOut(confirmation, ExecuteActionConfirmation);
            // The request was traced through addParamIn(), but for the answer the trace gets only
            // the address of the record.
            trace.pointerOut("ExecuteActionConfirmation", ExecuteActionConfirmation);
        }
        confirmation.clear();
        return code;
    });
}

// Fetches random bytes. Length is an unsigned short, so one call can ask for at most 65535 bytes.
template <class Stubs>
iso24727ReturnCode GetRandom(unsigned long ConnectionHandle, unsigned short Length, tagOctetString *Random)
{
    return runExport(signature::GetRandom, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.numberIn("Length", Length);
        // Length is not tested, so a request for 0 bytes also goes to the stub.
        if (!present(Random))
            return refused;
        qv::Buffer random;
        const int code = Stubs::current().GetRandom(ConnectionHandle, Length, random);
        if (code == API_OK) {
            handOut(random, Random);
            // The bytes may end up as key material, so the trace shows only that a result was
            // given.
            trace.hiddenOut("Random");
        }
        random.clear();
        return code;
    });
}

// Hashes a message through a DID.
template <class Stubs>
iso24727ReturnCode Hash(unsigned long ConnectionHandle, DIDScope scope, char *const DIDName,
                        const tagOctetString *Message, tagOctetString *HashOut)
{
    return runExport(signature::Hash, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.enumIn("DIDScope", scope);
        trace.textIn("DIDName", DIDName);
        trace.hiddenIn("Message");
        // An empty DID name is let through here, as present() is the only test on it; Sign and
        // VerifySignature use nonEmptyText(). The message itself must pass filled().
        if (!present(DIDName) || !filled(Message) || !present(HashOut))
            return refused;
        const std::string name(DIDName);
        qv::Buffer message = bufferOf(Message);
        qv::Buffer digest;
        const int code = Stubs::current().Hash(ConnectionHandle, scope, name, message, digest);
        message.clear();
        if (code == API_OK) {
            handOut(digest, HashOut);
            // The trace label is "Hash", not the parameter name HashOut; anything that compares
            // traces depends on this spelling.
            trace.hiddenOut("Hash");
        }
        digest.clear();
        return code;
    });
}

// Loads an applet from a cap file. Key file, security domain, class and the identifier list may be
// missing.
template <class Stubs>
iso24727ReturnCode LoadApplet(unsigned long connectionHandle, const char *capFileName, const char *keyFileName,
                              const char *securityDomainAid, const char *classAid, const char **aidList)
{
    return runExport(signature::LoadApplet, [&](ExportTrace &trace) -> int {
        trace.numberIn("connectionHandle", connectionHandle);
        trace.plainTextIn("capFileName", capFileName);
        trace.plainTextIn("keyFileName", keyFileName);
        trace.plainTextIn("securityDomainAid", securityDomainAid);
        trace.plainTextIn("classAid", classAid);
        // A null list is allowed and gets a fixed text in the trace, a different one from the
        // "<EMPTY>" used by CardApplicationPath. It also keeps the loop from reading through a
        // null pointer.
        if (!aidList) {
            trace.addParamIn("aidList", std::string("NULL Pointer"));
        } else {
            // The list must end with a null pointer. This walk comes before the check on
            // capFileName, so that rule holds for refused calls as well.
            for (const char **aid = aidList; *aid; ++aid)
                trace.plainTextIn("aidList[]", *aid);
        }
        if (!present(capFileName))
            return refused;
        const std::string capFile(capFileName), keyFile = stringOf(keyFileName);
        const std::string domain = stringOf(securityDomainAid), classId = stringOf(classAid);
        // listOf() takes the array type of the other exports, whose texts are not const, so the
        // inner const has to be cast away. The cast is sound only as long as listOf() does no more
        // than read the texts.
        const std::vector<std::string> aids = listOf(const_cast<char *const *>(aidList));
        return Stubs::current().LoadApplet(connectionHandle, capFile, keyFile, domain, classId, aids);
    });
}

// Fetches the capabilities behind a path as a structure made by the stub side.
template <class Stubs>
iso24727ReturnCode PathObjectCapabilities(char *const CardApplicationPath, PathCapabilities **out)
{
    return runExport(signature::PathObjectCapabilities, [&](ExportTrace &trace) -> int {
        trace.textIn("CardApplicationPath", CardApplicationPath);
        if (!present(out) || !present(CardApplicationPath))
            return refused;
        const std::string path(CardApplicationPath);
        // Here the caller's out pointer goes straight to the stub, with no local result and no
        // conversion afterwards. That is why it must be checked before the call.
        const int code = Stubs::current().PathObjectCapabilities(path, out);
        // *out is read only on API_OK, because on other codes nothing here guarantees that it was
        // set.
        if (code == API_OK)
            trace.pointerOut("PathCapabilities", *out);
        return code;
    });
}

// Signs a message with the key of a DID. ObjectIdentifier, which picks the algorithm, may be
// missing.
template <class Stubs>
iso24727ReturnCode Sign(unsigned long ConnectionHandle, DIDScope scope, char *const DIDName,
                        char *const ObjectIdentifier, const tagOctetString *Message, tagOctetString *Signature)
{
    return runExport(signature::Sign, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.enumIn("DIDScope", scope);
        trace.textIn("DIDName", DIDName);
        trace.textIn("ObjectIdentifier", ObjectIdentifier);
        trace.hiddenIn("Message");
        if (!nonEmptyText(DIDName) || !filled(Message) || !present(Signature))
            return refused;
        // Runs before Message is copied, so Message and Signature must be two different records.
        // After a failing call the caller finds a null pointer and length 0.
        cleared(Signature);
        const std::string name(DIDName), algorithm = stringOf(ObjectIdentifier);
        qv::Buffer message = bufferOf(Message);
        // This local has the same name as the namespace of trace texts. That causes no clash,
        // because a name in front of :: is looked up among namespaces and types only.
        qv::Buffer signature;
        const int code = Stubs::current().Sign(ConnectionHandle, scope, name, algorithm, message, signature);
        message.clear();
        if (code == API_OK) {
            // The arguments differ only in the case of one letter: the received buffer comes
            // first, the caller's record second.
            handOut(signature, Signature);
            trace.hiddenOut("Signature");
        }
        signature.clear();
        return code;
    });
}

// Checks a certificate against a named root certificate. The verdict is the return code alone.
template <class Stubs>
iso24727ReturnCode VerifyCertificate(unsigned long ConnectionHandle, DIDScope scope, char *const RootCert,
                                     int CertificateType, const tagOctetString *Certificate)
{
    return runExport(signature::VerifyCertificate, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.enumIn("DIDScope", scope);
        trace.textIn("RootCert", RootCert);
        // CertificateType is a plain int, yet it is traced like the enums. Its value is not
        // checked before it is passed on.
        trace.enumIn("CertificateType", CertificateType);
        trace.addParamIn("Certificate", Certificate);
        if (!present(RootCert) || !filled(Certificate))
            return refused;
        const std::string root(RootCert);
        qv::Buffer certificate = bufferOf(Certificate);
        return Stubs::current().VerifyCertificate(ConnectionHandle, scope, root, CertificateType, certificate);
    });
}

// Checks a signature over a digest. Both inputs are kept out of the trace, and the answer lies in
// the return code, as there is no out parameter.
template <class Stubs>
iso24727ReturnCode VerifySignature(unsigned long ConnectionHandle, DIDScope scope, char *const DIDName,
                                   char *const ObjectIdentifier, const tagOctetString *Signature,
                                   const tagOctetString *MessageDigest)
{
    return runExport(signature::VerifySignature, [&](ExportTrace &trace) -> int {
        trace.numberIn("ConnectionHandle", ConnectionHandle);
        trace.enumIn("DIDScope", scope);
        trace.textIn("DIDName", DIDName);
        trace.textIn("ObjectIdentifier", ObjectIdentifier);
        trace.hiddenIn("Signature");
        trace.hiddenIn("MessageDigest");
        if (!nonEmptyText(DIDName) || !filled(Signature) || !filled(MessageDigest))
            return refused;
        // The name was checked above and can be copied directly; the object identifier was not,
        // hence stringOf().
        const std::string name(DIDName), algorithm = stringOf(ObjectIdentifier);
        qv::Buffer signature = bufferOf(Signature);
        qv::Buffer digest = bufferOf(MessageDigest);
        const int code = Stubs::current().VerifySignature(ConnectionHandle, scope, name, algorithm, signature, digest);
        signature.clear();
        digest.clear();
        return code;
    });
}

// The name variants: the name as any bytes, passed on as upper-case
// hexadecimal text. Encoding has no failure but lack of memory (7).
template <class Call> iso24727ReturnCode withHexName(std::string &name, Call call) noexcept
{
    // The function is noexcept, so an exception that got out would end the process. Both the
    // encoding and the call sit inside the try for that reason.
    try {
        // The name is moved from, which is why the callers hold it as a value of their own. The
        // result has two characters per byte: the two bytes 0x41 0x00 become "4100". A zero byte
        // thus survives, where in a plain C string it would end the name.
        std::string text = hexEncodeName(std::move(name));
        // The exports take a non-const char pointer, which &text[0] gives. It stays valid until
        // the call returns, since text lives in this block, and for an empty text it points at the
        // closing null character.
        return call(&text[0]);
    } catch (const std::bad_alloc &) {
        // The flag is lowered so that a value left by an earlier reply does not stand beside this
        // memory error, which arose on this side.
        qv::marshal::replyCardMemory() = false;
        return API_INSUFFICIENT_RESOURCES;
    } catch (...) {
        return API_INTERNAL_ERROR;
    }
}

// Decodes the names of a text list onto the end of the caller's list; the
// block is released either way and the caller's list stays as it was on
// any failure.
template <class Call> iso24727ReturnCode withDecodedNames(std::vector<std::string> *names, Call call) noexcept
{
    // Tested before the call, so a missing list costs no request to the stub.
    if (!names)
        return API_INCORRECT_PARAMETER;
    try {
        char **listed = nullptr;
        const iso24727ReturnCode code = call(&listed);
        // On a failing code the list pointer is not looked at and no block takes it over, since
        // the exports set it only on API_OK.
        if (code != API_OK)
            return code;
        // Takes ownership before the decoding starts, so the array is released even if
        // hexDecodeName() or the vector throws.
        Block<char *> block(listed);
        std::vector<std::string> decoded;
        // Names are decoded into a separate vector first. If the third of five fails, the first
        // two are dropped with that vector and the caller's list has not been touched. The test of
        // listed also covers a null array.
        for (char **entry = listed; entry && *entry; ++entry)
            decoded.push_back(hexDecodeName(*entry));
        // The only step on the caller's list that can throw, and it changes no element if it does.
        // With 2 names held and 3 decoded it makes room for 5; the moves after it then need no
        // memory and cannot fail halfway. Existing entries stay in front, and duplicates are kept.
        names->reserve(names->size() + decoded.size());
        for (std::string &name : decoded)
            names->push_back(std::move(name));
        return API_OK;
    } catch (const std::bad_alloc &) {
        qv::marshal::replyCardMemory() = false;
        return API_INSUFFICIENT_RESOURCES;
    } catch (...) {
        return API_INTERNAL_ERROR;
    }
}

namespace dnt
{

// As in the other variants below, the inner call must be written with exports::. Inside dnt the
// bare name finds the variant itself, and since a char pointer converts to std::string, the call
// would still compile: it would encode the encoded name again and call itself without end.
template <class Stubs>
iso24727ReturnCode CardApplicationStartSession(unsigned long h, DIDScope scope, std::string name,
                                               const tagOctetString *data, unsigned long sam)
{
    return withHexName(
        name, [&](char *text) { return exports::CardApplicationStartSession<Stubs>(h, scope, text, data, sam); });
}
// The name is a by-value parameter, so withHexName() can move from it without touching the
// caller's string. The data and response pointers go through unchanged and are checked by the
// inner export.
template <class Stubs>
iso24727ReturnCode DIDAuthenticate(unsigned long h, DIDScope scope, std::string name, const tagOctetString *data,
                                   tagOctetString *response)
{
    return withHexName(name,
                       [&](char *text) { return exports::DIDAuthenticate<Stubs>(h, scope, text, data, response); });
}
template <class Stubs> iso24727ReturnCode DIDDeAuthenticate(unsigned long h, DIDScope scope, std::string name)
{
    return withHexName(name, [&](char *text) { return exports::DIDDeAuthenticate<Stubs>(h, scope, text); });
}
// Only the name is encoded; the content records pass through as they are, so the rules of the
// inner export about them hold here too, including that in and out must be different records.
template <class Stubs>
iso24727ReturnCode Encipher(unsigned long h, DIDScope scope, std::string name, const tagOctetString *in,
                            tagOctetString *out)
{
    return withHexName(name, [&](char *text) { return exports::Encipher<Stubs>(h, scope, text, in, out); });
}
template <class Stubs>
iso24727ReturnCode Decipher(unsigned long h, DIDScope scope, std::string name, const tagOctetString *in,
                            tagOctetString *out)
{
    return withHexName(name, [&](char *text) { return exports::Decipher<Stubs>(h, scope, text, in, out); });
}
template <class Stubs>
iso24727ReturnCode Hash(unsigned long h, DIDScope scope, std::string name, const tagOctetString *in,
                        tagOctetString *out)
{
    return withHexName(name, [&](char *text) { return exports::Hash<Stubs>(h, scope, text, in, out); });
}
// The object identifier is ordinary text and is not encoded; it may be null, as in the inner
// export.
template <class Stubs>
iso24727ReturnCode Sign(unsigned long h, DIDScope scope, std::string name, char *const oid, const tagOctetString *in,
                        tagOctetString *out)
{
    return withHexName(name, [&](char *text) { return exports::Sign<Stubs>(h, scope, text, oid, in, out); });
}
template <class Stubs>
iso24727ReturnCode VerifySignature(unsigned long h, DIDScope scope, std::string name, char *const oid,
                                   const tagOctetString *signature, const tagOctetString *digest)
{
    return withHexName(
        name, [&](char *text) { return exports::VerifySignature<Stubs>(h, scope, text, oid, signature, digest); });
}
// Here it is the name of the root certificate that is encoded, as this export takes no DID name.
template <class Stubs>
iso24727ReturnCode VerifyCertificate(unsigned long h, DIDScope scope, std::string root, int type,
                                     const tagOctetString *certificate)
{
    return withHexName(
        root, [&](char *text) { return exports::VerifyCertificate<Stubs>(h, scope, text, type, certificate); });
}
// The protocol, qualifier and markers inside data are not encoded; only the name of the new DID
// is.
template <class Stubs>
iso24727ReturnCode DIDCreate(unsigned long h, std::string name, const tagDIDCreationData *data,
                             const tagOctetString *acl, const tagOctetString *attributes)
{
    return withHexName(name, [&](char *text) { return exports::DIDCreate<Stubs>(h, text, data, acl, attributes); });
}
// Only the name on the way in is converted. Protocol and qualifier come back in the caller's
// record exactly as the inner export wrote them.
template <class Stubs>
iso24727ReturnCode DIDGet(unsigned long h, DIDScope scope, std::string name, tagDIDDiscoveryData *data,
                          tagOctetString *attributes)
{
    return withHexName(name, [&](char *text) { return exports::DIDGet<Stubs>(h, scope, text, data, attributes); });
}
template <class Stubs>
iso24727ReturnCode DIDUpdate(unsigned long h, std::string name, tagMarker *const markers,
                             const tagOctetString *attributes)
{
    return withHexName(name, [&](char *text) { return exports::DIDUpdate<Stubs>(h, text, markers, attributes); });
}
template <class Stubs> iso24727ReturnCode DIDDelete(unsigned long h, std::string name)
{
    return withHexName(name, [&](char *text) { return exports::DIDDelete<Stubs>(h, text); });
}
// The target's name is encoded whatever the target type is; type is passed on without being looked
// at.
template <class Stubs>
iso24727ReturnCode ACLList(unsigned long h, TargetType type, std::string name, tagOctetString *acl)
{
    return withHexName(name, [&](char *text) { return exports::ACLList<Stubs>(h, type, text, acl); });
}
template <class Stubs> iso24727ReturnCode DSICreate(unsigned long h, std::string name, const tagOctetString *content)
{
    return withHexName(name, [&](char *text) { return exports::DSICreate<Stubs>(h, text, content); });
}
template <class Stubs> iso24727ReturnCode DSIDelete(unsigned long h, std::string name)
{
    return withHexName(name, [&](char *text) { return exports::DSIDelete<Stubs>(h, text); });
}
template <class Stubs> iso24727ReturnCode DSIWrite(unsigned long h, std::string name, const tagOctetString *content)
{
    return withHexName(name, [&](char *text) { return exports::DSIWrite<Stubs>(h, text, content); });
}
template <class Stubs> iso24727ReturnCode DSIRead(unsigned long h, std::string name, tagOctetString *content)
{
    return withHexName(name, [&](char *text) { return exports::DSIRead<Stubs>(h, text, content); });
}
// The names are decoded on the way out, but the qualifier goes in as plain text, without encoding,
// and may be null. The names found are added to the list, so a caller who wants only the new ones
// must pass an empty vector.
template <class Stubs>
iso24727ReturnCode DIDList(unsigned long h, char *const qualifier, std::vector<std::string> *names)
{
    return withDecodedNames(names, [&](char ***listed) { return exports::DIDList<Stubs>(h, qualifier, listed); });
}
// The counterpart to DSICreate above: names stored in hexadecimal come back as the bytes they were
// made from, added behind what the list already holds.
template <class Stubs> iso24727ReturnCode DSIList(unsigned long h, std::vector<std::string> *names)
{
    return withDecodedNames(names, [&](char ***listed) { return exports::DSIList<Stubs>(h, listed); });
}

} // namespace dnt

} // namespace exports
} // namespace hubclient

#endif
