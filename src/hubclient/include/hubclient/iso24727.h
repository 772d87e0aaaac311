#ifndef HUBCLIENT_ISO24727_H
#define HUBCLIENT_ISO24727_H

/* The ISO/IEC 24727-3 C interface of libhubclient.so. Plain C99; usable from
 * C++. Every function returns an iso24727ReturnCode. Every block a function
 * hands out (octet-string data, texts, text lists, octet-string lists,
 * service-name arrays) is one allocation: release each with iso24727Free.
 * Handles are unsigned long. */

#ifndef __cplusplus
#include <stdbool.h>
#endif

#include "iso24727/Iso24727Types.h"

#if defined(__GNUC__)
#define HUBCLIENT_API __attribute__((visibility("default")))
#else
#define HUBCLIENT_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Releases a block that one of these functions handed out; null does
 * nothing. Always 0. */
HUBCLIENT_API iso24727ReturnCode iso24727Free(void *block);

HUBCLIENT_API iso24727ReturnCode Initialize(void);
HUBCLIENT_API iso24727ReturnCode Terminate(void);

/* Whether a call of this process that connects again, after the service it
 * talked to has gone, starts the service when nobody listens (true, as
 * when the library is loaded) or, with false, fails at once with 4 and
 * leaves the start to Initialize, which always may start it. For a client
 * that paces the service's starts itself. The calls nest, so that several
 * users of the library in one process do not undo each other's choice:
 * each false must be ended by a true of its own, and starts come back once
 * every false has been; a true beyond them changes nothing. Always 0. */
HUBCLIENT_API iso24727ReturnCode ReconnectStartsService(bool starts);

HUBCLIENT_API iso24727ReturnCode ACLAccessRuleModify(unsigned long connectionHandle, TargetType targetType,
                                                     char *const targetName,
                                                     const CardApplicationServiceName serviceName,
                                                     char *const actionName,
                                                     const struct tagOctetString *securityCondition);
HUBCLIENT_API iso24727ReturnCode ACLList(unsigned long connectionHandle, TargetType targetType, char *const targetName,
                                         struct tagOctetString *targetACL);
HUBCLIENT_API iso24727ReturnCode CardApplicationAlgorithms(char *const cardApplicationPath, char ***algorithmNames);
HUBCLIENT_API iso24727ReturnCode CardApplicationClear(unsigned long connectionHandle,
                                                      const struct tagOctetString *cardApplicationName);
HUBCLIENT_API iso24727ReturnCode CardApplicationConnect(char *const cardApplicationPath, bool exclusiveUse,
                                                        unsigned long *connectionHandle);
HUBCLIENT_API iso24727ReturnCode CardApplicationConnectEx(char *const cardApplicationPath, bool exclusiveUse,
                                                          PinCachePolicy pinCachePolicy,
                                                          unsigned long *connectionHandle);
HUBCLIENT_API iso24727ReturnCode CardApplicationCreate(unsigned long connectionHandle,
                                                       const struct tagOctetString *cardApplicationName,
                                                       const struct tagOctetString *accessControlList);
HUBCLIENT_API iso24727ReturnCode CardApplicationDelete(unsigned long connectionHandle,
                                                       const struct tagOctetString *cardApplicationName);
HUBCLIENT_API iso24727ReturnCode CardApplicationDisconnect(unsigned long connectionHandle);
HUBCLIENT_API iso24727ReturnCode CardApplicationEndSession(unsigned long connectionHandle);
HUBCLIENT_API iso24727ReturnCode CardApplicationInit(unsigned long connectionHandle,
                                                     const struct tagOctetString *cardApplicationName,
                                                     const struct tagOctetString *didAuthenticationData,
                                                     char *const profileName);
HUBCLIENT_API iso24727ReturnCode CardApplicationList(unsigned long connectionHandle,
                                                     struct tagOctetString **cardApplicationNames);
HUBCLIENT_API iso24727ReturnCode CardApplicationNotify(unsigned long notifyHandle, unsigned int timeout,
                                                       char **cardApplicationPath, NotifyEvent *notifyEvent);
HUBCLIENT_API iso24727ReturnCode CardApplicationNotifyRegister(char *const cardApplicationPath,
                                                               unsigned long *notifyHandle);
HUBCLIENT_API iso24727ReturnCode CardApplicationNotifyUnregister(unsigned long notifyHandle);
HUBCLIENT_API iso24727ReturnCode CardApplicationPath(char *const *cardApplicationPathRequest,
                                                     char ***cardApplicationPaths);
HUBCLIENT_API iso24727ReturnCode CardApplicationServiceCreate(unsigned long connectionHandle,
                                                              const CardApplicationServiceName serviceName);
HUBCLIENT_API iso24727ReturnCode CardApplicationServiceDelete(unsigned long connectionHandle,
                                                              const CardApplicationServiceName serviceName);
HUBCLIENT_API iso24727ReturnCode CardApplicationServiceDescribe(unsigned long connectionHandle,
                                                                const CardApplicationServiceName serviceName,
                                                                char **serviceDescription);
HUBCLIENT_API iso24727ReturnCode CardApplicationServiceList(unsigned long connectionHandle,
                                                            CardApplicationServiceName **serviceNames);
HUBCLIENT_API iso24727ReturnCode CardApplicationServiceLoad(unsigned long connectionHandle,
                                                            const CardApplicationServiceName serviceName,
                                                            const struct tagOctetString *serviceLoadPackage);
HUBCLIENT_API iso24727ReturnCode CardApplicationStartSession(unsigned long connectionHandle, DIDScope didScope,
                                                             char *const didName,
                                                             const struct tagOctetString *didAuthenticationData,
                                                             unsigned long samConnectionHandle);
HUBCLIENT_API iso24727ReturnCode DIDAuthenticate(unsigned long connectionHandle, DIDScope didScope, char *const didName,
                                                 const struct tagOctetString *didAuthenticationData,
                                                 struct tagOctetString *responseData);

/* The capability record of a slot, a card or a card application: this
 * header, then the fields of its kind. The record is `size` bytes; its
 * integers are little-endian. PathObjectCapabilities hands it out as one
 * block of exactly the bytes the service sent. */
struct PathCapabilities {
    int32_t type; /* 0 slot, 1 card, 2 card application */
    int32_t size; /* the whole record, this header included */
};

HUBCLIENT_API iso24727ReturnCode DIDCreate(unsigned long connectionHandle, char *const didName,
                                           const struct tagDIDCreationData *didCreationData,
                                           const struct tagOctetString *accessControlList,
                                           const struct tagOctetString *attributes);
HUBCLIENT_API iso24727ReturnCode DIDDeAuthenticate(unsigned long connectionHandle, DIDScope didScope,
                                                   char *const didName);
HUBCLIENT_API iso24727ReturnCode DIDDelete(unsigned long connectionHandle, char *const didName);
HUBCLIENT_API iso24727ReturnCode DIDGet(unsigned long connectionHandle, DIDScope didScope, char *const didName,
                                        struct tagDIDDiscoveryData *didDiscoveryData,
                                        struct tagOctetString *attributes);
HUBCLIENT_API iso24727ReturnCode DIDList(unsigned long connectionHandle, char *const didQualifier, char ***didNames);
HUBCLIENT_API iso24727ReturnCode DIDUpdate(unsigned long connectionHandle, char *const didName,
                                           struct tagMarker *const markerList, const struct tagOctetString *attributes);
HUBCLIENT_API iso24727ReturnCode DSICreate(unsigned long connectionHandle, char *const dsiName,
                                           const struct tagOctetString *dsiContent);
HUBCLIENT_API iso24727ReturnCode DSIDelete(unsigned long connectionHandle, char *const dsiName);
HUBCLIENT_API iso24727ReturnCode DSIList(unsigned long connectionHandle, char ***dsiNames);
HUBCLIENT_API iso24727ReturnCode DSIRead(unsigned long connectionHandle, char *const dsiName,
                                         struct tagOctetString *dsiContent);
HUBCLIENT_API iso24727ReturnCode DSIWrite(unsigned long connectionHandle, char *const dsiName,
                                          const struct tagOctetString *dsiContent);
HUBCLIENT_API iso24727ReturnCode DataSetCreate(unsigned long connectionHandle, char *const dataSetName,
                                               const struct tagOctetString *accessControlList);
HUBCLIENT_API iso24727ReturnCode DataSetDelete(unsigned long connectionHandle, char *const dataSetName);
HUBCLIENT_API iso24727ReturnCode DataSetList(unsigned long connectionHandle, char ***dataSetNames);
HUBCLIENT_API iso24727ReturnCode DataSetSelect(unsigned long connectionHandle, char *const dataSetName);
HUBCLIENT_API iso24727ReturnCode Decipher(unsigned long connectionHandle, DIDScope didScope, char *const didName,
                                          const struct tagOctetString *cipherText, struct tagOctetString *plainText);
HUBCLIENT_API iso24727ReturnCode DeleteApplet(unsigned long connectionHandle,
                                              const struct tagOctetString *cardApplicationName, const char *keyFileName,
                                              const char *packageAid);
HUBCLIENT_API iso24727ReturnCode DeleteMF(unsigned long connectionHandle);
HUBCLIENT_API iso24727ReturnCode Encipher(unsigned long connectionHandle, DIDScope didScope, char *const didName,
                                          const struct tagOctetString *plainText, struct tagOctetString *cipherText);
HUBCLIENT_API iso24727ReturnCode ExecuteAction(unsigned long connectionHandle,
                                               const CardApplicationServiceName serviceName, char *const actionName,
                                               const struct tagOctetString *request,
                                               struct tagOctetString *confirmation);
HUBCLIENT_API iso24727ReturnCode GetRandom(unsigned long connectionHandle, unsigned short length,
                                           struct tagOctetString *random);
HUBCLIENT_API iso24727ReturnCode Hash(unsigned long connectionHandle, DIDScope didScope, char *const didName,
                                      const struct tagOctetString *message, struct tagOctetString *hash);
HUBCLIENT_API iso24727ReturnCode LoadApplet(unsigned long connectionHandle, const char *capFileName,
                                            const char *keyFileName, const char *securityDomainAid,
                                            const char *classAid, const char **aidList);
HUBCLIENT_API iso24727ReturnCode PathObjectCapabilities(char *const cardApplicationPath,
                                                        struct PathCapabilities **capabilities);
HUBCLIENT_API iso24727ReturnCode Sign(unsigned long connectionHandle, DIDScope didScope, char *const didName,
                                      char *const objectIdentifier, const struct tagOctetString *message,
                                      struct tagOctetString *signature);
HUBCLIENT_API iso24727ReturnCode VerifyCertificate(unsigned long connectionHandle, DIDScope didScope,
                                                   char *const rootCert, int certificateType,
                                                   const struct tagOctetString *certificate);
HUBCLIENT_API iso24727ReturnCode VerifySignature(unsigned long connectionHandle, DIDScope didScope, char *const didName,
                                                 char *const objectIdentifier, const struct tagOctetString *signature,
                                                 const struct tagOctetString *messageDigest);

/* The library's function table: two version bytes (2, 0), then 54
 * addresses, packed without any padding. */
#if defined(__GNUC__)
#define HUBCLIENT_PACKED __attribute__((packed))
#else
#define HUBCLIENT_PACKED
#endif
typedef struct HUBCLIENT_PACKED tagFunctionList {
    unsigned char major;
    unsigned char minor;
    iso24727ReturnCode (*GetFunctionList)(struct tagFunctionList **);
    iso24727ReturnCode (*iso24727Free)(void *);
    iso24727ReturnCode (*Initialize)(void);
    iso24727ReturnCode (*Terminate)(void);
    iso24727ReturnCode (*CardApplicationPath)(char *const *, char ***);
    iso24727ReturnCode (*CardApplicationNotifyRegister)(char *const, unsigned long *);
    iso24727ReturnCode (*CardApplicationNotifyUnregister)(unsigned long);
    iso24727ReturnCode (*CardApplicationNotify)(unsigned long, unsigned int, char **, NotifyEvent *);
    iso24727ReturnCode (*CardApplicationInit)(unsigned long, const struct tagOctetString *,
                                              const struct tagOctetString *, char *const);
    iso24727ReturnCode (*CardApplicationClear)(unsigned long, const struct tagOctetString *);
    iso24727ReturnCode (*LoadApplet)(unsigned long, const char *, const char *, const char *, const char *,
                                     const char **);
    iso24727ReturnCode (*DeleteApplet)(unsigned long, const struct tagOctetString *, const char *, const char *);
    iso24727ReturnCode (*DeleteMF)(unsigned long);
    iso24727ReturnCode (*CardApplicationAlgorithms)(char *const, char ***);
    iso24727ReturnCode (*PathObjectCapabilities)(char *const, struct PathCapabilities **);
    iso24727ReturnCode (*CardApplicationConnect)(char *const, bool, unsigned long *);
    iso24727ReturnCode (*CardApplicationConnectEx)(char *const, bool, PinCachePolicy, unsigned long *);
    iso24727ReturnCode (*CardApplicationDisconnect)(unsigned long);
    iso24727ReturnCode (*CardApplicationStartSession)(unsigned long, DIDScope, char *const,
                                                      const struct tagOctetString *, unsigned long);
    iso24727ReturnCode (*CardApplicationEndSession)(unsigned long);
    iso24727ReturnCode (*CardApplicationList)(unsigned long, struct tagOctetString **);
    iso24727ReturnCode (*CardApplicationCreate)(unsigned long, const struct tagOctetString *,
                                                const struct tagOctetString *);
    iso24727ReturnCode (*CardApplicationDelete)(unsigned long, const struct tagOctetString *);
    iso24727ReturnCode (*CardApplicationServiceList)(unsigned long, CardApplicationServiceName **);
    iso24727ReturnCode (*CardApplicationServiceCreate)(unsigned long, const CardApplicationServiceName);
    iso24727ReturnCode (*CardApplicationServiceLoad)(unsigned long, const CardApplicationServiceName,
                                                     const struct tagOctetString *);
    iso24727ReturnCode (*CardApplicationServiceDelete)(unsigned long, const CardApplicationServiceName);
    iso24727ReturnCode (*CardApplicationServiceDescribe)(unsigned long, const CardApplicationServiceName, char **);
    iso24727ReturnCode (*ExecuteAction)(unsigned long, const CardApplicationServiceName, char *const,
                                        const struct tagOctetString *, struct tagOctetString *);
    iso24727ReturnCode (*DataSetList)(unsigned long, char ***);
    iso24727ReturnCode (*DataSetCreate)(unsigned long, char *const, const struct tagOctetString *);
    iso24727ReturnCode (*DataSetSelect)(unsigned long, char *const);
    iso24727ReturnCode (*DataSetDelete)(unsigned long, char *const);
    iso24727ReturnCode (*DSIList)(unsigned long, char ***);
    iso24727ReturnCode (*DSICreate)(unsigned long, char *const, const struct tagOctetString *);
    iso24727ReturnCode (*DSIDelete)(unsigned long, char *const);
    iso24727ReturnCode (*DSIWrite)(unsigned long, char *const, const struct tagOctetString *);
    iso24727ReturnCode (*DSIRead)(unsigned long, char *const, struct tagOctetString *);
    iso24727ReturnCode (*Encipher)(unsigned long, DIDScope, char *const, const struct tagOctetString *,
                                   struct tagOctetString *);
    iso24727ReturnCode (*Decipher)(unsigned long, DIDScope, char *const, const struct tagOctetString *,
                                   struct tagOctetString *);
    iso24727ReturnCode (*GetRandom)(unsigned long, unsigned short, struct tagOctetString *);
    iso24727ReturnCode (*Hash)(unsigned long, DIDScope, char *const, const struct tagOctetString *,
                               struct tagOctetString *);
    iso24727ReturnCode (*Sign)(unsigned long, DIDScope, char *const, char *const, const struct tagOctetString *,
                               struct tagOctetString *);
    iso24727ReturnCode (*VerifySignature)(unsigned long, DIDScope, char *const, char *const,
                                          const struct tagOctetString *, const struct tagOctetString *);
    iso24727ReturnCode (*VerifyCertificate)(unsigned long, DIDScope, char *const, int, const struct tagOctetString *);
    iso24727ReturnCode (*DIDList)(unsigned long, char *const, char ***);
    iso24727ReturnCode (*DIDCreate)(unsigned long, char *const, const struct tagDIDCreationData *,
                                    const struct tagOctetString *, const struct tagOctetString *);
    iso24727ReturnCode (*DIDGet)(unsigned long, DIDScope, char *const, struct tagDIDDiscoveryData *,
                                 struct tagOctetString *);
    iso24727ReturnCode (*DIDUpdate)(unsigned long, char *const, struct tagMarker *const, const struct tagOctetString *);
    iso24727ReturnCode (*DIDDelete)(unsigned long, char *const);
    iso24727ReturnCode (*DIDAuthenticate)(unsigned long, DIDScope, char *const, const struct tagOctetString *,
                                          struct tagOctetString *);
    iso24727ReturnCode (*DIDDeAuthenticate)(unsigned long, DIDScope, char *const);
    iso24727ReturnCode (*ACLList)(unsigned long, TargetType, char *const, struct tagOctetString *);
    iso24727ReturnCode (*ACLAccessRuleModify)(unsigned long, TargetType, char *const, const CardApplicationServiceName,
                                              char *const, const struct tagOctetString *);
} tagFunctionList;

/* Stores the address of the library's one function table (the same on
 * every call) and returns 0; a null argument gives 2. */
HUBCLIENT_API iso24727ReturnCode GetFunctionList(tagFunctionList **functionList);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
/* For C++ callers only: the functions that take a DID, DSI or target name
 * also come with that name as any bytes. The name reaches the plain
 * function as upper-case hexadecimal text; DIDList_dnt and DSIList_dnt
 * decode the listed names back to bytes and append them to `names` (left
 * as it was on failure). Lack of memory gives 7. C linkage: the symbols are
 * the plain names. */
#include <string>
#include <vector>

extern "C" {
HUBCLIENT_API iso24727ReturnCode CardApplicationStartSession_dnt(unsigned long connectionHandle, DIDScope didScope,
                                                                 std::string didName,
                                                                 const tagOctetString *didAuthenticationData,
                                                                 unsigned long samConnectionHandle);
HUBCLIENT_API iso24727ReturnCode DIDAuthenticate_dnt(unsigned long connectionHandle, DIDScope didScope,
                                                     std::string didName, const tagOctetString *didAuthenticationData,
                                                     tagOctetString *responseData);
HUBCLIENT_API iso24727ReturnCode DIDDeAuthenticate_dnt(unsigned long connectionHandle, DIDScope didScope,
                                                       std::string didName);
HUBCLIENT_API iso24727ReturnCode Encipher_dnt(unsigned long connectionHandle, DIDScope didScope, std::string didName,
                                              const tagOctetString *plainText, tagOctetString *cipherText);
HUBCLIENT_API iso24727ReturnCode Decipher_dnt(unsigned long connectionHandle, DIDScope didScope, std::string didName,
                                              const tagOctetString *cipherText, tagOctetString *plainText);
HUBCLIENT_API iso24727ReturnCode Hash_dnt(unsigned long connectionHandle, DIDScope didScope, std::string didName,
                                          const tagOctetString *message, tagOctetString *hash);
HUBCLIENT_API iso24727ReturnCode Sign_dnt(unsigned long connectionHandle, DIDScope didScope, std::string didName,
                                          char *const objectIdentifier, const tagOctetString *message,
                                          tagOctetString *signature);
HUBCLIENT_API iso24727ReturnCode VerifySignature_dnt(unsigned long connectionHandle, DIDScope didScope,
                                                     std::string didName, char *const objectIdentifier,
                                                     const tagOctetString *signature,
                                                     const tagOctetString *messageDigest);
HUBCLIENT_API iso24727ReturnCode VerifyCertificate_dnt(unsigned long connectionHandle, DIDScope didScope,
                                                       std::string rootCert, int certificateType,
                                                       const tagOctetString *certificate);
HUBCLIENT_API iso24727ReturnCode DIDCreate_dnt(unsigned long connectionHandle, std::string didName,
                                               const tagDIDCreationData *didCreationData,
                                               const tagOctetString *accessControlList,
                                               const tagOctetString *attributes);
HUBCLIENT_API iso24727ReturnCode DIDGet_dnt(unsigned long connectionHandle, DIDScope didScope, std::string didName,
                                            tagDIDDiscoveryData *didDiscoveryData, tagOctetString *attributes);
HUBCLIENT_API iso24727ReturnCode DIDUpdate_dnt(unsigned long connectionHandle, std::string didName,
                                               tagMarker *const markerList, const tagOctetString *attributes);
HUBCLIENT_API iso24727ReturnCode DIDDelete_dnt(unsigned long connectionHandle, std::string didName);
HUBCLIENT_API iso24727ReturnCode ACLList_dnt(unsigned long connectionHandle, TargetType targetType,
                                             std::string targetName, tagOctetString *targetACL);
HUBCLIENT_API iso24727ReturnCode DSICreate_dnt(unsigned long connectionHandle, std::string dsiName,
                                               const tagOctetString *dsiContent);
HUBCLIENT_API iso24727ReturnCode DSIDelete_dnt(unsigned long connectionHandle, std::string dsiName);
HUBCLIENT_API iso24727ReturnCode DSIWrite_dnt(unsigned long connectionHandle, std::string dsiName,
                                              const tagOctetString *dsiContent);
HUBCLIENT_API iso24727ReturnCode DSIRead_dnt(unsigned long connectionHandle, std::string dsiName,
                                             tagOctetString *dsiContent);
HUBCLIENT_API iso24727ReturnCode DIDList_dnt(unsigned long connectionHandle, char *const didQualifier,
                                             std::vector<std::string> *didNames);
HUBCLIENT_API iso24727ReturnCode DSIList_dnt(unsigned long connectionHandle, std::vector<std::string> *dsiNames);

/* Whether the calling thread's last call answered 7 (insufficient
 * resources) because the card has no room for what was to be stored, as
 * the service said in its reply; false after any other code and when the
 * memory of the host ran out, in the client library or in the service. */
HUBCLIENT_API bool iso24727CardMemoryFull() noexcept;

/* Whether the calling thread's last call answered 4 (communication
 * failure) only because the service did not answer within the call's
 * bound (its reply, or the key agreement of the connection the call made
 * anew), while the thread had been waiting for an answer for less than
 * ISO24727C.WaitTimeForReply (or that wait is 0, no bound): a service
 * stopped or busy for a while, not one known to be gone. The next call
 * connects anew. False after any other code, when the connection ended or
 * nobody listened, and once the service has left the thread without an
 * answer for WaitTimeForReply, the bound of a call that waits on a card. */
HUBCLIENT_API bool iso24727ServiceLate() noexcept;
}
#endif

#endif
