#ifndef ISO24727_ISO24727TYPES_H
#define ISO24727_ISO24727TYPES_H

/* Types of the ISO/IEC 24727-3 API shared by the service, the client library
 * and the client library's C callers. Plain C: no C++ in this header. */

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Result of every ISO/IEC 24727-3 function and of every service entry point.
 * The values travel as numbers between client and service: never renumber.
 * A code outside 0 to 26 from a service is handed on unchanged, so the range
 * members make every int a valid value in C++ too. */
typedef enum iso24727ReturnCode {
    iso24727ReturnCode_Min = -2147483647 - 1,
    API_OK = 0,
    API_ALREADY_INITIALIZED = 1,
    API_INCORRECT_PARAMETER = 2,
    API_NOT_INITIALIZED = 3,
    API_COMMUNICATION_FAILURE = 4,
    API_DID_ALREADY_AUTHENTICATED = 5,
    API_INAPPROPRIATE_PROTOCOL_FOR_ACTION = 6,
    API_INSUFFICIENT_RESOURCES = 7,
    API_INVALID_SIGNATURE = 8,
    API_NAME_EXISTS = 9,
    API_NAMED_ENTITY_NOT_FOUND = 10,
    API_NEXT_REQUEST = 11,
    API_NO_ACTIVE_SESSION = 12,
    API_PREREQUISITE_NOT_SATISFIED = 13,
    API_PROTOCOL_NOT_RECOGNIZED = 14,
    API_SECURITY_CONDITION_NOT_SATISFIED = 15,
    API_TOO_MANY_RESULTS = 16,
    API_WARNING_CONNECTION_DISCONNECTED = 17,
    API_WARNING_SESSION_ENDED = 18,
    API_NOT_IMPLEMENTED = 19,
    API_INTERNAL_ERROR = 20,
    API_MORE_EVENTS = 21,
    API_FATAL_ERROR = 22,
    API_INVALID_HANDLE = 23,
    API_INVALID_UAD = 24,
    API_WARNING_AUTHENTICATION_LOST = 25,
    API_MAX = 26,
    iso24727ReturnCode_Max = 2147483647
} iso24727ReturnCode;

/* Records and enumerations that cross the service pipe. Each enumeration
 * travels as its int value and values outside the named ones are passed on
 * unchanged: the _Min and _Max members pin every enumeration's range to the
 * whole of int, so any int value is a valid value of it in C++ too. */
typedef struct ClientData {
    uint32_t processId; /* the service replaces it by the peer's pid */
    uint32_t threadId;
} ClientData;

typedef enum CardApplicationServiceName {
    CardApplicationServiceName_Min = -2147483647 - 1,
    Connection = 1,
    CardApplication = 2,
    NamedData = 3,
    Cryptographic = 4,
    DifferentialIdentity = 5,
    Authorization = 6,
    CardApplicationServiceName_Max = 2147483647
} CardApplicationServiceName;

/* What CardApplicationNotify hands out. Codes 1 to 6 carry the path of the
 * node concerned, 8 to 10 the path of the card application whose objects
 * changed, 0 and 7 an empty path. */
typedef enum NotifyEvent {
    NotifyEvent_Min = -2147483647 - 1,
    NOTIFY_TIME_OUT = 0,
    NOTIFY_SLOT_ADDED = 1,
    NOTIFY_SLOT_REMOVED = 2,
    NOTIFY_CARD_ADDED = 3, /* a card or an applet */
    NOTIFY_CARD_REMOVED = 4,
    NOTIFY_APPLICATION_ADDED = 5,
    NOTIFY_APPLICATION_REMOVED = 6,
    NOTIFY_INTERRUPTED = 7, /* the connection was closed or dropped */
    NOTIFY_APPLICATION_CLEARED = 8,
    NOTIFY_DID_CHANGED = 9,
    NOTIFY_DSI_CHANGED = 10,
    NotifyEvent_Max = 2147483647
} NotifyEvent;

typedef enum DIDScope { DIDScope_Min = -2147483647 - 1, DIDScope_Max = 2147483647 } DIDScope;
typedef enum TargetType { TargetType_Min = -2147483647 - 1, TargetType_Max = 2147483647 } TargetType;
typedef enum PinCachePolicy { PinCachePolicy_Min = -2147483647 - 1, PinCachePolicy_Max = 2147483647 } PinCachePolicy;

/* A byte string of the C interface: the bytes, then their count. Results
 * handed out by the client library carry one zero byte behind the data,
 * outside the count. */
typedef struct tagOctetString {
    unsigned char *data;
    uint32_t length;
} tagOctetString;

/* One DID marker; a marker list ends with a record whose Type is
 * 0xFFFFFFFF. */
typedef struct tagMarker {
    uint32_t Type;
    struct tagOctetString Value;
} tagMarker;

/* The description of a new DID. */
typedef struct tagDIDCreationData {
    char *Protocol;
    struct tagMarker *Markers;
    char *Qualifier;
} tagDIDCreationData;

/* The description of an existing DID, as DIDGet hands it out. Each field is
 * null or a block of its own: the two texts, and the marker list with all
 * its values in one block. */
typedef struct tagDIDDiscoveryData {
    char *Protocol;
    struct tagMarker *Markers;
    char *Qualifier;
} tagDIDDiscoveryData;

#ifdef __cplusplus
}
#endif

#endif
