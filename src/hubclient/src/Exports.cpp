// The C exports of libhubclient.so: each runs its steps with the calling
// thread's client stub.

#include "Exports.h"

#include <cstdlib>
#include <utility>

#include "hubclient/ClientStub.h"
#include "hubclient/iso24727.h"

namespace
{

using Stub = qv::iso24727::client::ClientStub;
namespace api = hubclient::exports;

} // namespace

extern "C" {

// Returns a block to the C heap. The block must come from malloc, calloc or realloc in the same C
// runtime, since std::free accepts nothing else; memory made with new or held by a std::string or
// std::vector must not come here.
iso24727ReturnCode iso24727Free(void *block)
{
    // Null is allowed, as std::free then does nothing, so a caller may release an out pointer that
    // was never filled. A block may be freed only once, and the caller's own pointer still holds
    // the old address afterwards.
    std::free(block);
    return API_OK;
}

// Binds the generic step template to the client stub at compile time, the pattern nearly all
// exports here follow: the template gets Stub as its type argument, and its return code goes back
// to the caller unchanged. In ISO/IEC 24727-3 this call precedes the other API calls and Terminate
// closes the sequence.
iso24727ReturnCode Initialize(void)
{
    // The api:: qualifier picks the template in hubclient::exports. The export has the same name
    // in the global namespace, so an alias or using directive that blurs the two would make these
    // calls hard to tell apart.
    return api::Initialize<Stub>();
}

iso24727ReturnCode Terminate(void)
{
    return api::Terminate<Stub>();
}

// Passes a setting to the stub class instead of running an API step. It has no entry in the
// function table below, so a caller must link to or look up this symbol by name; GetFunctionList
// does not lead to it.
iso24727ReturnCode ReconnectStartsService(bool starts)
{
    // A static call, so it needs no stub object and no connection handle. Its result, if there is
    // one, is not looked at, which is why the return code is API_OK for both true and false.
    Stub::setReconnectStarts(starts);
    return API_OK;
}

// The const in "char *const" covers the pointer and not the text, here and in the other exports,
// so the template receives a writable char pointer. A caller with a string literal has to cast or
// copy it first.
iso24727ReturnCode ACLAccessRuleModify(unsigned long connectionHandle, TargetType targetType, char *const targetName,
                                       const CardApplicationServiceName serviceName, char *const actionName,
                                       const struct tagOctetString *securityCondition)
{
    return api::ACLAccessRuleModify<Stub>(connectionHandle, targetType, targetName, serviceName, actionName,
                                          securityCondition);
}

// targetType tells which kind of object targetName refers to, so the two must be changed together.
// The result goes through the single targetACL pointer, which means the caller supplies the
// tagOctetString itself.
iso24727ReturnCode ACLList(unsigned long connectionHandle, TargetType targetType, char *const targetName,
                           struct tagOctetString *targetACL)
{
    return api::ACLList<Stub>(connectionHandle, targetType, targetName, targetACL);
}

// The result is one pointer to an array of names, written through algorithmNames. No count comes
// back beside it, so the end of the list has to be found from the array itself.
iso24727ReturnCode CardApplicationAlgorithms(char *const cardApplicationPath, char ***algorithmNames)
{
    return api::CardApplicationAlgorithms<Stub>(cardApplicationPath, algorithmNames);
}

iso24727ReturnCode CardApplicationClear(unsigned long connectionHandle,
                                        const struct tagOctetString *cardApplicationName)
{
    return api::CardApplicationClear<Stub>(connectionHandle, cardApplicationName);
}

// Connects without a PIN cache argument. The new handle comes back through connectionHandle and is
// what the calls on a connected card application take as their first argument.
iso24727ReturnCode CardApplicationConnect(char *const cardApplicationPath, bool exclusiveUse,
                                          unsigned long *connectionHandle)
{
    return api::CardApplicationConnect<Stub>(cardApplicationPath, exclusiveUse, connectionHandle);
}

// Same call as CardApplicationConnect with pinCachePolicy added before the out pointer. It needs
// its own name because functions with C linkage cannot be overloaded by parameter list.
iso24727ReturnCode CardApplicationConnectEx(char *const cardApplicationPath, bool exclusiveUse,
                                            PinCachePolicy pinCachePolicy, unsigned long *connectionHandle)
{
    return api::CardApplicationConnectEx<Stub>(cardApplicationPath, exclusiveUse, pinCachePolicy, connectionHandle);
}

// The name and the access control list have the same type, so the compiler accepts them in either
// order. Keep the sequence name first, list second when editing the call or the template.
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

// Takes the handle by value, so the caller's variable keeps its old number after the call. Callers
// should treat that number as finished once the disconnect has succeeded.
iso24727ReturnCode CardApplicationDisconnect(unsigned long connectionHandle)
{
    return api::CardApplicationDisconnect<Stub>(connectionHandle);
}

iso24727ReturnCode CardApplicationEndSession(unsigned long connectionHandle)
{
    return api::CardApplicationEndSession<Stub>(connectionHandle);
}

// cardApplicationName and didAuthenticationData share a type and sit side by side, so swapping
// them would still compile. The profile name comes last and is plain C text.
iso24727ReturnCode CardApplicationInit(unsigned long connectionHandle, const struct tagOctetString *cardApplicationName,
                                       const struct tagOctetString *didAuthenticationData, char *const profileName)
{
    return api::CardApplicationInit<Stub>(connectionHandle, cardApplicationName, didAuthenticationData, profileName);
}

// Unlike the calls that fill one tagOctetString, this one takes a pointer to a pointer: the list
// is made on the library side and its address is stored in the caller's variable.
iso24727ReturnCode CardApplicationList(unsigned long connectionHandle, struct tagOctetString **cardApplicationNames)
{
    return api::CardApplicationList<Stub>(connectionHandle, cardApplicationNames);
}

// Expects the handle from CardApplicationNotifyRegister, not one from CardApplicationConnect. Both
// are unsigned long, so a mix-up is not caught at compile time. The path and the event are
// separate out values.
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

// Both the request and the result are arrays of C strings without a length argument. The request
// is read only at the array level, as its element pointers are const, while the result is a new
// pointer stored through cardApplicationPaths.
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

// Carries two handles of the same type: connectionHandle comes first and samConnectionHandle last.
// The gap between them helps readers, but the compiler would not object if they were exchanged.
iso24727ReturnCode CardApplicationStartSession(unsigned long connectionHandle, DIDScope didScope, char *const didName,
                                               const struct tagOctetString *didAuthenticationData,
                                               unsigned long samConnectionHandle)
{
    return api::CardApplicationStartSession<Stub>(connectionHandle, didScope, didName, didAuthenticationData,
                                                  samConnectionHandle);
}

// Takes the same scope, name and authentication data as CardApplicationStartSession, but hands
// response data back through responseData in place of taking a second handle.
iso24727ReturnCode DIDAuthenticate(unsigned long connectionHandle, DIDScope didScope, char *const didName,
                                   const struct tagOctetString *didAuthenticationData,
                                   struct tagOctetString *responseData)
{
    return api::DIDAuthenticate<Stub>(connectionHandle, didScope, didName, didAuthenticationData, responseData);
}

// accessControlList and attributes are neighbours of one type, so their order must match the
// template exactly. There is no DIDScope argument here, nor in DIDUpdate and DIDDelete, whereas
// DIDGet and DIDAuthenticate do take one.
iso24727ReturnCode DIDCreate(unsigned long connectionHandle, char *const didName,
                             const struct tagDIDCreationData *didCreationData,
                             const struct tagOctetString *accessControlList, const struct tagOctetString *attributes)
{
    return api::DIDCreate<Stub>(connectionHandle, didName, didCreationData, accessControlList, attributes);
}

iso24727ReturnCode DIDDeAuthenticate(unsigned long connectionHandle, DIDScope didScope, char *const didName)
{
    return api::DIDDeAuthenticate<Stub>(connectionHandle, didScope, didName);
}

iso24727ReturnCode DIDDelete(unsigned long connectionHandle, char *const didName)
{
    return api::DIDDelete<Stub>(connectionHandle, didName);
}

iso24727ReturnCode DIDGet(unsigned long connectionHandle, DIDScope didScope, char *const didName,
                          struct tagDIDDiscoveryData *didDiscoveryData, struct tagOctetString *attributes)
{
    return api::DIDGet<Stub>(connectionHandle, didScope, didName, didDiscoveryData, attributes);
}

iso24727ReturnCode DIDList(unsigned long connectionHandle, char *const didQualifier, char ***didNames)
{
    return api::DIDList<Stub>(connectionHandle, didQualifier, didNames);
}

iso24727ReturnCode DIDUpdate(unsigned long connectionHandle, char *const didName, struct tagMarker *const markerList,
                             const struct tagOctetString *attributes)
{
    return api::DIDUpdate<Stub>(connectionHandle, didName, markerList, attributes);
}

// The DSI calls take a connection handle and a DSI name but no data set name. Under ISO/IEC
// 24727-3 they work on the data set chosen with DataSetSelect, so selecting comes first on the
// same connection.
iso24727ReturnCode DSICreate(unsigned long connectionHandle, char *const dsiName,
                             const struct tagOctetString *dsiContent)
{
    return api::DSICreate<Stub>(connectionHandle, dsiName, dsiContent);
}

iso24727ReturnCode DSIDelete(unsigned long connectionHandle, char *const dsiName)
{
    return api::DSIDelete<Stub>(connectionHandle, dsiName);
}

iso24727ReturnCode DSIList(unsigned long connectionHandle, char ***dsiNames)
{
    return api::DSIList<Stub>(connectionHandle, dsiNames);
}

// dsiContent is an output here, while DSICreate and DSIWrite take it as const input. That const is
// the only difference between the signatures of DSIRead and DSIWrite.
iso24727ReturnCode DSIRead(unsigned long connectionHandle, char *const dsiName, struct tagOctetString *dsiContent)
{
    return api::DSIRead<Stub>(connectionHandle, dsiName, dsiContent);
}

iso24727ReturnCode DSIWrite(unsigned long connectionHandle, char *const dsiName,
                            const struct tagOctetString *dsiContent)
{
    return api::DSIWrite<Stub>(connectionHandle, dsiName, dsiContent);
}

iso24727ReturnCode DataSetCreate(unsigned long connectionHandle, char *const dataSetName,
                                 const struct tagOctetString *accessControlList)
{
    return api::DataSetCreate<Stub>(connectionHandle, dataSetName, accessControlList);
}

iso24727ReturnCode DataSetDelete(unsigned long connectionHandle, char *const dataSetName)
{
    return api::DataSetDelete<Stub>(connectionHandle, dataSetName);
}

iso24727ReturnCode DataSetList(unsigned long connectionHandle, char ***dataSetNames)
{
    return api::DataSetList<Stub>(connectionHandle, dataSetNames);
}

// Sets up state for later calls rather than returning data: apart from the code nothing comes
// back, and the DSI calls that follow depend on the selection.
iso24727ReturnCode DataSetSelect(unsigned long connectionHandle, char *const dataSetName)
{
    return api::DataSetSelect<Stub>(connectionHandle, dataSetName);
}

// Input comes before output, as in Encipher, so the cipher text and plain text parameters trade
// places between the two. The const marks the input side.
iso24727ReturnCode Decipher(unsigned long connectionHandle, DIDScope didScope, char *const didName,
                            const struct tagOctetString *cipherText, struct tagOctetString *plainText)
{
    return api::Decipher<Stub>(connectionHandle, didScope, didName, cipherText, plainText);
}

// The application is named by a tagOctetString, while the key file and package identifier are two
// plain C strings of one type that could be swapped unnoticed.
iso24727ReturnCode DeleteApplet(unsigned long connectionHandle, const struct tagOctetString *cardApplicationName,
                                const char *keyFileName, const char *packageAid)
{
    return api::DeleteApplet<Stub>(connectionHandle, cardApplicationName, keyFileName, packageAid);
}

iso24727ReturnCode DeleteMF(unsigned long connectionHandle)
{
    return api::DeleteMF<Stub>(connectionHandle);
}

iso24727ReturnCode Encipher(unsigned long connectionHandle, DIDScope didScope, char *const didName,
                            const struct tagOctetString *plainText, struct tagOctetString *cipherText)
{
    return api::Encipher<Stub>(connectionHandle, didScope, didName, plainText, cipherText);
}

iso24727ReturnCode ExecuteAction(unsigned long connectionHandle, const CardApplicationServiceName serviceName,
                                 char *const actionName, const struct tagOctetString *request,
                                 struct tagOctetString *confirmation)
{
    return api::ExecuteAction<Stub>(connectionHandle, serviceName, actionName, request, confirmation);
}

// length is an unsigned short, so one call can ask for at most 65535. A larger argument is reduced
// modulo 65536 before this code runs: 65537 arrives as 1 and 65536 as 0.
iso24727ReturnCode GetRandom(unsigned long connectionHandle, unsigned short length, struct tagOctetString *random)
{
    return api::GetRandom<Stub>(connectionHandle, length, random);
}

iso24727ReturnCode Hash(unsigned long connectionHandle, DIDScope didScope, char *const didName,
                        const struct tagOctetString *message, struct tagOctetString *hash)
{
    return api::Hash<Stub>(connectionHandle, didScope, didName, message, hash);
}

// The four const char pointers in a row share one type, so only their position tells the cap file,
// key file, security domain and class apart. aidList has no length beside it.
iso24727ReturnCode LoadApplet(unsigned long connectionHandle, const char *capFileName, const char *keyFileName,
                              const char *securityDomainAid, const char *classAid, const char **aidList)
{
    return api::LoadApplet<Stub>(connectionHandle, capFileName, keyFileName, securityDomainAid, classAid, aidList);
}

iso24727ReturnCode PathObjectCapabilities(char *const cardApplicationPath, struct PathCapabilities **capabilities)
{
    return api::PathObjectCapabilities<Stub>(cardApplicationPath, capabilities);
}

iso24727ReturnCode Sign(unsigned long connectionHandle, DIDScope didScope, char *const didName,
                        char *const objectIdentifier, const struct tagOctetString *message,
                        struct tagOctetString *signature)
{
    return api::Sign<Stub>(connectionHandle, didScope, didName, objectIdentifier, message, signature);
}

iso24727ReturnCode VerifyCertificate(unsigned long connectionHandle, DIDScope didScope, char *const rootCert,
                                     int certificateType, const struct tagOctetString *certificate)
{
    return api::VerifyCertificate<Stub>(connectionHandle, didScope, rootCert, certificateType, certificate);
}

// signature comes before messageDigest, the reverse of Sign, where the message precedes the
// signature. Here both are const inputs of one type, so a swap compiles and the answer is only the
// return code.
iso24727ReturnCode VerifySignature(unsigned long connectionHandle, DIDScope didScope, char *const didName,
                                   char *const objectIdentifier, const struct tagOctetString *signature,
                                   const struct tagOctetString *messageDigest)
{
    return api::VerifySignature<Stub>(connectionHandle, didScope, didName, objectIdentifier, signature, messageDigest);
}

} // extern "C"

namespace
{

// The one function table, the same for every caller.
const tagFunctionList g_functions = {
    2,
    0,
    GetFunctionList,
    iso24727Free,
    Initialize,
    Terminate,
    CardApplicationPath,
    CardApplicationNotifyRegister,
    CardApplicationNotifyUnregister,
    CardApplicationNotify,
    CardApplicationInit,
    CardApplicationClear,
    LoadApplet,
    DeleteApplet,
    DeleteMF,
    CardApplicationAlgorithms,
    PathObjectCapabilities,
    CardApplicationConnect,
    CardApplicationConnectEx,
    CardApplicationDisconnect,
    CardApplicationStartSession,
    CardApplicationEndSession,
    CardApplicationList,
    CardApplicationCreate,
    CardApplicationDelete,
    CardApplicationServiceList,
    CardApplicationServiceCreate,
    CardApplicationServiceLoad,
    CardApplicationServiceDelete,
    CardApplicationServiceDescribe,
    ExecuteAction,
    DataSetList,
    DataSetCreate,
    DataSetSelect,
    DataSetDelete,
    DSIList,
    DSICreate,
    DSIDelete,
    DSIWrite,
    DSIRead,
    Encipher,
    Decipher,
    GetRandom,
    Hash,
    Sign,
    VerifySignature,
    VerifyCertificate,
    DIDList,
    DIDCreate,
    DIDGet,
    DIDUpdate,
    DIDDelete,
    DIDAuthenticate,
    DIDDeAuthenticate,
    ACLList,
    ACLAccessRuleModify,
};
// Two leading byte-sized values plus 54 function pointers, with no padding: 2 + 54 * 8 = 434 bytes
// where pointers take 8 bytes, against 440 with natural alignment. Adding an entry means raising
// 54. The check covers size only, not order: DIDDelete, DSIDelete and DataSetDelete have the same
// signature, so exchanging them in the table would still compile and callers would reach the wrong
// function.
static_assert(sizeof(tagFunctionList) == 2 + 54 * sizeof(void *), "the table is packed");

namespace dnt = hubclient::exports::dnt;

} // namespace

extern "C" {

// Hands out the shared table without touching the stub, so it does not depend on Initialize. It is
// defined after the table because it takes its address, while the table can name it earlier
// through its declaration.
iso24727ReturnCode GetFunctionList(tagFunctionList **functionList)
{
    // The test must come before the store below, which writes through functionList. With a null
    // argument the caller gets API_INCORRECT_PARAMETER and nothing is written.
    if (!functionList)
        return API_INCORRECT_PARAMETER;
    *functionList = const_cast<tagFunctionList *>(&g_functions);
    // The cast above only fits the C signature; the table itself is a const object. Callers may
    // read and call through it but must not write to it or free it, as it has static storage and
    // is shared.
    return API_OK;
}

// The _dnt exports take names as std::string by value and go to the templates in the nested dnt
// namespace. C linkage allows one function per name, hence the suffix. It also leaves the
// parameter types out of the symbol, so the caller must be C++ built with a matching std::string
// layout.
iso24727ReturnCode CardApplicationStartSession_dnt(unsigned long connectionHandle, DIDScope didScope,
                                                   std::string didName, const tagOctetString *didAuthenticationData,
                                                   unsigned long samConnectionHandle)
{
    // didName is this function's own object, so moving it lets the template take over the text
    // without another copy. It must not be read after this point.
    return dnt::CardApplicationStartSession<Stub>(connectionHandle, didScope, std::move(didName), didAuthenticationData,
                                                  samConnectionHandle);
}

iso24727ReturnCode DIDAuthenticate_dnt(unsigned long connectionHandle, DIDScope didScope, std::string didName,
                                       const tagOctetString *didAuthenticationData, tagOctetString *responseData)
{
    return dnt::DIDAuthenticate<Stub>(connectionHandle, didScope, std::move(didName), didAuthenticationData,
                                      responseData);
}

iso24727ReturnCode DIDDeAuthenticate_dnt(unsigned long connectionHandle, DIDScope didScope, std::string didName)
{
    return dnt::DIDDeAuthenticate<Stub>(connectionHandle, didScope, std::move(didName));
}

iso24727ReturnCode Encipher_dnt(unsigned long connectionHandle, DIDScope didScope, std::string didName,
                                const tagOctetString *plainText, tagOctetString *cipherText)
{
    return dnt::Encipher<Stub>(connectionHandle, didScope, std::move(didName), plainText, cipherText);
}

iso24727ReturnCode Decipher_dnt(unsigned long connectionHandle, DIDScope didScope, std::string didName,
                                const tagOctetString *cipherText, tagOctetString *plainText)
{
    return dnt::Decipher<Stub>(connectionHandle, didScope, std::move(didName), cipherText, plainText);
}

iso24727ReturnCode Hash_dnt(unsigned long connectionHandle, DIDScope didScope, std::string didName,
                            const tagOctetString *message, tagOctetString *hash)
{
    return dnt::Hash<Stub>(connectionHandle, didScope, std::move(didName), message, hash);
}

// Only didName changes to std::string; objectIdentifier stays a C pointer, as in Sign, so it can
// still be null at this boundary while didName cannot.
iso24727ReturnCode Sign_dnt(unsigned long connectionHandle, DIDScope didScope, std::string didName,
                            char *const objectIdentifier, const tagOctetString *message, tagOctetString *signature)
{
    return dnt::Sign<Stub>(connectionHandle, didScope, std::move(didName), objectIdentifier, message, signature);
}

iso24727ReturnCode VerifySignature_dnt(unsigned long connectionHandle, DIDScope didScope, std::string didName,
                                       char *const objectIdentifier, const tagOctetString *signature,
                                       const tagOctetString *messageDigest)
{
    return dnt::VerifySignature<Stub>(connectionHandle, didScope, std::move(didName), objectIdentifier, signature,
                                      messageDigest);
}

// The moved string here is rootCert, which takes the position that didName has in the neighbouring
// calls.
iso24727ReturnCode VerifyCertificate_dnt(unsigned long connectionHandle, DIDScope didScope, std::string rootCert,
                                         int certificateType, const tagOctetString *certificate)
{
    return dnt::VerifyCertificate<Stub>(connectionHandle, didScope, std::move(rootCert), certificateType, certificate);
}

iso24727ReturnCode DIDCreate_dnt(unsigned long connectionHandle, std::string didName,
                                 const tagDIDCreationData *didCreationData, const tagOctetString *accessControlList,
                                 const tagOctetString *attributes)
{
    return dnt::DIDCreate<Stub>(connectionHandle, std::move(didName), didCreationData, accessControlList, attributes);
}

iso24727ReturnCode DIDGet_dnt(unsigned long connectionHandle, DIDScope didScope, std::string didName,
                              tagDIDDiscoveryData *didDiscoveryData, tagOctetString *attributes)
{
    return dnt::DIDGet<Stub>(connectionHandle, didScope, std::move(didName), didDiscoveryData, attributes);
}

iso24727ReturnCode DIDUpdate_dnt(unsigned long connectionHandle, std::string didName, tagMarker *const markerList,
                                 const tagOctetString *attributes)
{
    return dnt::DIDUpdate<Stub>(connectionHandle, std::move(didName), markerList, attributes);
}

iso24727ReturnCode DIDDelete_dnt(unsigned long connectionHandle, std::string didName)
{
    return dnt::DIDDelete<Stub>(connectionHandle, std::move(didName));
}

// targetType still decides how targetName is to be read, as in ACLList; only the way the name
// travels differs.
iso24727ReturnCode ACLList_dnt(unsigned long connectionHandle, TargetType targetType, std::string targetName,
                               tagOctetString *targetACL)
{
    return dnt::ACLList<Stub>(connectionHandle, targetType, std::move(targetName), targetACL);
}

iso24727ReturnCode DSICreate_dnt(unsigned long connectionHandle, std::string dsiName, const tagOctetString *dsiContent)
{
    return dnt::DSICreate<Stub>(connectionHandle, std::move(dsiName), dsiContent);
}

iso24727ReturnCode DSIDelete_dnt(unsigned long connectionHandle, std::string dsiName)
{
    return dnt::DSIDelete<Stub>(connectionHandle, std::move(dsiName));
}

iso24727ReturnCode DSIWrite_dnt(unsigned long connectionHandle, std::string dsiName, const tagOctetString *dsiContent)
{
    return dnt::DSIWrite<Stub>(connectionHandle, std::move(dsiName), dsiContent);
}

iso24727ReturnCode DSIRead_dnt(unsigned long connectionHandle, std::string dsiName, tagOctetString *dsiContent)
{
    return dnt::DSIRead<Stub>(connectionHandle, std::move(dsiName), dsiContent);
}

// The names go into a vector owned by the caller rather than an allocated char array, so they are
// released with the vector and must not be passed to iso24727Free. didQualifier stays a C pointer.
iso24727ReturnCode DIDList_dnt(unsigned long connectionHandle, char *const didQualifier,
                               std::vector<std::string> *didNames)
{
    return dnt::DIDList<Stub>(connectionHandle, didQualifier, didNames);
}

// Needs only the handle and the vector, with no string to move. Caller and library must agree on
// the layout and allocator of std::vector<std::string>, since the vector crosses the library
// boundary.
iso24727ReturnCode DSIList_dnt(unsigned long connectionHandle, std::vector<std::string> *dsiNames)
{
    return dnt::DSIList<Stub>(connectionHandle, dsiNames);
}

// Returns a plain bool in place of an iso24727ReturnCode, so it is a side question asked apart
// from the API call itself. It takes no handle, so the answer cannot be tied to a chosen
// connection.
bool iso24727CardMemoryFull() noexcept
{
    return qv::marshal::replyCardMemory();
}

// Like the query above, it reads its answer from qv::marshal and not through Stub. Being noexcept,
// it would end the process if an exception escaped, so whatever it calls must not let one out.
bool iso24727ServiceLate() noexcept
{
    return qv::marshal::serviceLate();
}

} // extern "C"
