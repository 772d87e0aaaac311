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

#ifdef __cplusplus
}
#endif

#endif
