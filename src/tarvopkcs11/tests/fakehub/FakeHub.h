#ifndef P11TEST_FAKEHUB_FAKEHUB_H
#define P11TEST_FAKEHUB_FAKEHUB_H

// The control side of the fake card service: libtarvopkcs11_fakehub.so
// exports the C interface of libhubclient.so over one in-memory model per
// process, which the tests script through these functions. Every function
// is safe to call from any thread, also while exports run.
//
// The model answers as the real service does: 10 for a path it does not
// know, 2 for a connection to a path that is no application, 23 for a
// connection handle it does not know (2 from CardApplicationDisconnect),
// 4 on a connection whose application left, 3 after Terminate or a restart
// until the process initialises again (Initialize then answers 0, and 1
// while initialised), and 19 for every call it does not serve yet. After
// reset() the process is initialised, the service knows no path and holds
// no connection.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The control functions leave the library (it hides its names otherwise).
#pragma GCC visibility push(default)

namespace p11test
{
namespace fakehub
{

using Bytes = std::vector<unsigned char>;

// The capability records, laid out as the service writes them: the kind at
// offset 0 and the size at offset 4 (32-bit little-endian), then the
// fields; texts in 256-byte fields, zero-filled, unterminated when full.
constexpr std::int32_t SLOT_KIND = 0;
constexpr std::int32_t CARD_KIND = 1;
constexpr std::int32_t APPLICATION_KIND = 2;
constexpr std::size_t SLOT_RECORD_SIZE = 2068;
constexpr std::size_t CARD_RECORD_SIZE = 1304;
constexpr std::size_t APPLICATION_RECORD_SIZE = 2580;
constexpr std::size_t RECORD_TEXT_SIZE = 256;

// Card flags (offset 1300) and application flags (offset 2576).
constexpr std::uint32_t CARD_FLAG_JAVA = 0x1;
constexpr std::uint32_t APPLICATION_FLAG_UNINITIALISED = 0x8000;

struct SlotRecord {
    std::string name;             // 8
    std::string pluginType;       // 264 and 520
    std::string vendorName;       // 776
    std::string vendorType;       // 1032
    std::string vendorSerial;     // 1288
    std::int32_t firmware = 0;    // 1544
    std::string channelType;      // 1548
    std::int32_t channelPort = 0; // 1804
    std::string slot;             // 1808
    std::uint32_t flags = 0;      // 2064
};

struct CardRecord {
    Bytes atr;                // 8 (raw bytes in a text field)
    std::string name;         // 264
    std::string lifeCycle;    // 520
    std::string serial;       // 776
    std::string protocol;     // 1032
    std::int32_t info1 = 0;   // 1288
    std::int32_t info2 = 0;   // 1292
    std::uint16_t minPin = 0; // 1296
    std::uint16_t maxPin = 0; // 1298
    std::uint32_t flags = 0;  // 1300
};

struct ApplicationRecord {
    std::string name;              // 8
    std::int32_t version = -1;     // 264
    std::string label;             // 268
    std::string appletFamily;      // 524
    std::string appletVersion;     // 780
    std::string serial;            // 1036
    std::string infoName;          // 1292
    std::string holder;            // 1548
    std::string issuer;            // 1804
    std::string language;          // 2060
    std::string manufacturer;      // 2316
    std::uint16_t minPin = 0xFFFF; // 2572 (0xFFFF: unknown)
    std::uint16_t maxPin = 0xFFFF; // 2574
    std::uint32_t flags = 0;       // 2576
};

// The bytes of a record as the service sends them.
Bytes encode(const SlotRecord &record);
Bytes encode(const CardRecord &record);
Bytes encode(const ApplicationRecord &record);

// --- Paths and their capability records -----------------------------------

// Adds a path, or replaces its record. Raw bytes are handed out as they
// stand (a block of at least the 8 header bytes, zero-filled behind them),
// so tests can give short, oversized or malformed records. A path can be
// connected to when its record is of the application kind;
// addApplicationPath makes it one whatever its bytes.
void addPath(const std::string &path, const Bytes &record);
void addApplicationPath(const std::string &path, const Bytes &record);
void addPath(const std::string &path, const SlotRecord &record);
void addPath(const std::string &path, const CardRecord &record);
void addPath(const std::string &path, const ApplicationRecord &record);
// The path and every path below it ("path\..."): they answer 10 from now
// on, and the connections to them answer 4 (the application left).
void removePath(const std::string &path);
bool hasPath(const std::string &path);
std::vector<std::string> paths();

// CardApplicationAlgorithms of a known path answers this list (empty until
// set), in this order, duplicates kept.
void setAlgorithms(const std::string &path, const std::vector<std::string> &objectIdentifiers);

// --- GetRandom ------------------------------------------------------------

// How GetRandom answers on a connection to `path`. Without scripting every
// request of 1 to 65,535 bytes gets that many pseudo-random bytes.
struct RandomBehaviour {
    int refusal = 0;               // non-zero: every request answers this code
    std::size_t minLength = 1;     // a request outside [min, max] answers
    std::size_t maxLength = 65535; // outOfRange
    int outOfRange = 2;
};
void setRandomBehaviour(const std::string &path, const RandomBehaviour &behaviour);
// The next GetRandom on a connection to `path` answers these bytes (code 0)
// whatever length was asked; answers queue in order.
void queueRandomAnswer(const std::string &path, const Bytes &answer);

// --- Connections ----------------------------------------------------------

struct Connection {
    unsigned long handle = 0;
    std::string path;
    bool exclusive = false;
    bool detached = false; // its application left or it was dropped
};
// The connections the service holds, detached ones included, by handle.
std::vector<Connection> connections();
std::size_t openConnectionCount(); // not detached
// The path a connection was made to, also once it ended; empty for a
// handle never given.
std::string connectionPath(unsigned long handle);
// Detaches the connections to `path` while the path stays (a lost
// connection): they answer 4, a new CardApplicationConnect works.
void dropConnections(const std::string &path);

// --- The service's life ---------------------------------------------------

// The service was killed and started again: every connection is forgotten
// (23, and 2 from CardApplicationDisconnect, once initialised again) and
// every served call but Initialize answers 3 until Initialize runs.
void restartService();
bool initialised();

// The starts of the service, as the client library makes them: after
// killService() no service runs until a call arriving then starts one.
// Initialize starts it; so does a call of a thread that has reached a
// service before, unless ReconnectStartsService(false) left the starts to
// Initialize. A call that starts none answers 4 (nobody listens), a
// thread's first call always. A call that had reached the service before
// it was killed (a held one) is answered as the model stands. reset()
// empties the list and leaves a service running; the ReconnectStartsService
// setting is the process's and stays.
struct Start {
    std::chrono::steady_clock::time_point at;
    std::string function; // the call that started it
};
std::vector<Start> starts();
bool serviceRunning();

// --- Fault injection ------------------------------------------------------

// The `nth` call of `function` from now on (1 = the next one) answers
// `code` without reaching the model; nth = 0 makes every call answer it
// until cleared. Several faults may wait on one function.
void failCall(const std::string &function, int code, unsigned nth = 1);
void failAllCalls(const std::string &function, int code);
// The same with code 7 as the service answers it for a card that has no
// room for what was to be stored (iso24727CardMemoryFull() then says so); a
// 7 given to failCall is the service's own lack of memory.
void failCallForCardMemory(const std::string &function, unsigned nth = 1);
// The `nth` call of `function` answers 4 as one whose service did not
// answer within its bound, while the client library still calls it late
// (iso24727ServiceLate() then says so), some milliseconds after it began.
void failCallLate(const std::string &function, unsigned nth = 1);
// The `nth` call of `function` is carried out as the model stands, but its
// answer is lost on the way back, as when the service stops or goes after
// the card did the work: it answers 4.
void loseAnswer(const std::string &function, unsigned nth = 1);
// The `nth` call of `function` meets a lack of memory in the client library:
// it never reaches the service (nor the journal) and answers 7.
void failCallInClientMemory(const std::string &function, unsigned nth = 1);
void clearFailures();

// --- The journal ----------------------------------------------------------

// One call that reached the service (calls the client library refuses
// itself, for a null argument, are not remote and not journaled). The
// arguments as text: handles and numbers in decimal, byte strings in
// upper-case hexadecimal, texts as they stand, flags "true"/"false".
struct Call {
    std::string function;
    std::vector<std::string> arguments;
    int result = 0;
};
// The calls made, in order, beside the notification waits, which the
// module's event thread renews on its own time whatever the test does.
std::vector<Call> journal();
std::vector<Call> notifyWaits(); // the CardApplicationNotify calls alone
std::size_t callCount();         // journal().size()
std::size_t callCount(const std::string &function); // calls of one function
// Calls journaled since the process began, neither clearJournal nor reset
// taking any back.
std::size_t journaledSinceStart();
void clearJournal();

// --- Notifications ------------------------------------------------------

// One notification as CardApplicationNotify hands it out; an empty path is
// handed out as a null path (codes 0 and 7 always have one).
struct Notification {
    int code = 0;
    std::string path;
};

// What every new registration gets first, before anything notify() sends:
// the service's report of every node it knows.
void setEnumeration(const std::vector<Notification> &notifications);
// Queues a notification for every registration whose path it concerns (a
// registration without a path takes all), as the service does when a node
// changes; a waiting CardApplicationNotify takes it at once.
void notify(int code, const std::string &path);
// Registrations that exist (not withdrawn, not ended by Terminate or a
// restart).
std::size_t registrationCount();
// Waits until every registration's queue is empty and `waiters` threads
// wait in CardApplicationNotify, so that everything queued so far has been
// handled; false when that did not happen within the time (milliseconds).
bool waitUntilDelivered(unsigned timeoutMs, std::size_t waiters = 1);
// The service was killed: every waiting CardApplicationNotify answers 4,
// and the next service, once a call starts it (starts()), answers as after
// restartService().
void killService();
// From now on every registration is followed at once by a kill, as of a
// service that fails right after it came up; false ends that.
void dieAfterEachRegistration(bool dies);

// CardApplicationList on a connection to `path` answers these names (none
// until set), in order.
void setApplicationList(const std::string &path, const std::vector<std::string> &names);

// --- Data sets and their DSIs ---------------------------------------------

// The eight data sets of a card application, in the order DataSetList
// gives them.
std::vector<std::string> dataSetNames();

// Gives the application at `path` the eight data sets, empty (again);
// without them the data-set and DSI calls answer 19. They then answer as the real service's do: the DSI names are the
// texts the C functions carry (upper-case hexadecimal from the _dnt
// variants), a value DSI and its attribute record are one object seen
// twice (DSICreate in a value data set makes the record exist at once, a
// DSIDelete of the value removes it; DSICreate in "public_data_attributes"
// or "private_data_attributes" answers 0 and does nothing, in
// "certificate_attributes" 19), an existing name answers 9, an unknown one
// or a call before DataSetSelect 10, and DSIWrite of a record that does
// not decode answers 2 (of a certificate's also another certificateType,
// a startDate or an endDate). Unlike the real service the fake keeps every
// record byte for byte as written. A new value DSI's record holds the
// label (the name's bytes, each top bit cleared) and modifiable TRUE, plus
// private TRUE in "private_data"; a certificate's holds nothing.
void addDataSets(const std::string &path);
// Puts a DSI in place as it stands, without its companion (a value DSI
// without record, a record without value DSI).
void putDSI(const std::string &path, const std::string &dataSet, const std::string &name, const Bytes &content);
// The content of a DSI; false when there is none.
bool readDSI(const std::string &path, const std::string &dataSet, const std::string &name, Bytes &content);
void removeDSI(const std::string &path, const std::string &dataSet, const std::string &name);
// The DSI names of a data set, in name order.
std::vector<std::string> dsiNames(const std::string &path, const std::string &dataSet);
// Every DSI call while `dataSet` is selected answers `code` (0: no longer),
// as "private_data" does before the user PIN is verified (15).
void setDataSetRefusal(const std::string &path, const std::string &dataSet, int code);

// --- PIN DIDs ---------------------------------------------------------------

// A PIN-compare DID of an application path, as the service's generic card
// application offers it. DIDList (on a connection to the path) names it as
// upper-case hexadecimal of `name` when the qualifier is its protocol or
// empty; DIDGet answers its protocol, exactly one marker of kind 0 (the PIN
// parameters, PDU 13; null data when `parameters` is empty) and the PIN
// marker (PDU 2) as attributes. DIDAuthenticate answers 0 with the maximum
// as counter (PDU 15) for the right PIN, 24 with the attempts left (0 once
// blocked), and 2, without spending an attempt, for a PIN whose length lies
// outside the limits (none when maxLength is 0). DIDUpdate with one marker
// sets the PIN (a reset); with two, the old and the new PIN: 13 when the PIN
// is blocked, 2 for a new PIN of a refused length, 15 (an attempt spent)
// for a wrong old PIN. DIDDeAuthenticate answers 0. A name the path does
// not have answers 10. No PIN enters the journal. A key DID may share a PIN
// DID's name, as on the service: DIDGet then answers for the key unless
// the name is followed by "@" and the PIN protocol, and DIDUpdate for the
// PIN when it brings two markers or attributes.
// The PIN a new PIN DID holds: "1234". Out of line, since GCC 12 at -O3
// warns falsely about the inlined four-byte initializer list.
Bytes defaultPin();

struct PinDid {
    Bytes name;
    std::string protocol = "1.0.24727.3.0.0.7";
    Bytes pin = defaultPin();
    long minLength = 4;
    long maxLength = 8;
    long maxRetries = 3;
    long retriesLeft = 3;
    bool initialised = true; // the PIN marker's flags, present when set
    bool soPin = false;
    // Handed out in place of the records made from the fields when set.
    bool rawParameters = false;
    Bytes parameters;
    bool rawMarker = false;
    Bytes marker;
    // Whether a DIDAuthenticate with the right PIN has not been undone.
    bool authenticated = false;
};
// Adds the DID behind the path's others, or replaces the one of that name
// in its place.
void addPinDid(const std::string &path, const PinDid &did);
// The DID as the model holds it now; a default one when there is none.
PinDid pinDid(const std::string &path, const Bytes &name);
// The next DIDAuthenticate of the DID answers `code` and `response` without
// looking at the PIN or touching the counter; answers queue in order.
void queueAuthenticateAnswer(const std::string &path, const Bytes &name, int code, const Bytes &response);
// The records, encoded with the module's codec, for scripted answers.
Bytes encodePinParameters(long minLength, long maxLength, long maxRetries, long retriesLeft);
Bytes encodeRetryCounter(long counter);
Bytes encodePinMarker(bool initialised, bool soPin);

// --- Key DIDs ---------------------------------------------------------------

// A DID of the generic-cryptography protocol. DIDList names it (after the
// PIN DIDs) as upper-case hexadecimal of `name` when the qualifier is its
// protocol or empty; DIDGet answers its protocol, the marker values of
// kind 0 in order (an empty entry: a marker without data) and no
// attributes. The markers are handed out as they stand, so tests can give
// markers the real service never produces.
struct KeyDid {
    Bytes name;
    std::string protocol = "1.0.24727.3.0.0.2";
    std::vector<Bytes> markers;
    // The first marker of every DIDUpdate the DID took, in order.
    std::vector<Bytes> updates;
    // Keys taken out by key-removal markers (1 public, 2 private). DIDGet
    // still hands out the markers as they stand.
    int removedKeys = 0;
    // A pair DIDCreate generated: the generateKey marker it received. The
    // DID's marker is then the key-pair form (the public values made with
    // OpenSSL and the request's two attribute records), the private key
    // deciphers as setDecipherKey's do and signs as addSignKey's do, and
    // "container_names" gets the request's containerName, else a UUID
    // text, holding the DID name. A size outside 512 to 4,096 bits or not
    // a multiple of 8 answers 2.
    Bytes request;
};
// Lets the application at `path` create key DIDs (DIDCreate answers 19
// without it): 14 for another protocol, 9 for an existing key DID name
// (PIN DID names do not count), 19 for
// a non-empty access-control list, 2 for no marker, a marker that is no
// crypto marker, whose didName differs from the name or that brings no
// asymmetric key. The DID keeps its first marker byte for byte. A marker
// with a private key entry also makes a "container_names" DSI (when the
// application has data sets) named by its containerName, else
// "container-" and the name in hexadecimal, holding the DID name.
// DIDUpdate of a key DID answers 2 without a decodable crypto marker, else
// keeps the marker in `updates`, renames the DID to the marker's didName
// (9 when another DID has that name) and answers 0; it does not merge the
// marker into the DID's own (unlike the real service), but a rename reaches
// the DID's own marker's didName, its decipher and signing keys and its
// "container_names" entry, as the service's does. A key-removal
// marker takes its key out when the DID holds the other key, else answers 6
// as the service does; DIDDelete then deletes the DID (10 for an unknown
// name).
void addKeyDids(const std::string &path);
// Adds the DID behind the path's others, or replaces the one of that name.
void addKeyDid(const std::string &path, const KeyDid &did);
// The DID as the model holds it now; false when there is none.
bool keyDid(const std::string &path, const Bytes &name, KeyDid &did);
std::vector<Bytes> keyDidNames(const std::string &path);

// --- Card administration ------------------------------------------------------

// How the administrative calls answer on a connection to `path`; a path
// without a script answers 19 to each. With `clearing`,
// CardApplicationClear is served as the generic card application does: 15
// unless one of the path's SO PIN DIDs is authenticated; then the label
// becomes the application record's label (offset 1292), the path's key DIDs
// go, every DSI of its data sets goes (the data sets stay), and every user
// PIN is blocked and marked uninitialised (a PIN reset through DIDUpdate
// sets it again); the SO PIN is untouched. `clearing` false answers
// `clear` instead. CardApplicationInit, LoadApplet and DeleteApplet answer
// their codes and change nothing.
struct AdminBehaviour {
    bool clearing = false;
    int clear = 19;
    int init = 19;
    int loadApplet = 19;
    int deleteApplet = 19;
};
void setAdminBehaviour(const std::string &path, const AdminBehaviour &behaviour);
// The SO PIN the last CardApplicationInit on a connection to `path` carried
// (it never enters the journal); empty when there was none.
Bytes initSecret(const std::string &path);

// CardApplicationPath answers the requests that name a path of the
// application kind, in order, each once; none found is an empty list (0);
// no request at all gives every application path.

// Every DIDUpdate of the key DID `name` at `path`, its markers as received,
// also those refused. With an answer set, such a DIDUpdate answers it after
// taking note of the markers, as a DID that stores secure-messaging key
// records would (0), or one whose access rule the connection does not meet
// (15); -1 serves it as a key DID again.
std::vector<std::vector<Bytes>> keyDidReceived(const std::string &path, const Bytes &name);
void setKeyDidUpdateAnswer(const std::string &path, const Bytes &name, int code);

// --- Decipher ---------------------------------------------------------------

// Decipher on a connection to `path` for the DID `name` (the module sends
// it as upper-case hexadecimal) deciphers with this RSA private key (PEM
// text) and answers the plain data with the PKCS#1 v1.5 block removed, as
// the service does after the card's PERFORM SECURITY OPERATION. A name
// without key answers 10, a cryptogram that does not decipher 2. False
// when the PEM text holds no private key.
bool setDecipherKey(const std::string &path, const Bytes &name, const std::string &privateKeyPem);
// The next Decipher on a connection to `path` answers `code` and, for code
// 0, `answer` (any length: short, long or empty) without deciphering;
// answers queue in order.
void queueDecipherAnswer(const std::string &path, int code, const Bytes &answer);

// --- Signing keys -----------------------------------------------------------

// The private key behind the DID `name` of the application at `path`, for
// Sign (a PEM RSA private key as `openssl genrsa` writes it; false when it
// does not load). Sign names the DID as upper-case hexadecimal of the name.
// With "1.2.840.113549.1.1.1" it pads the message as a PKCS#1 v1.5 block of
// type 01 and signs it with the key, as the card does (2 for a message
// longer than the modulus length minus 11), any other OID answers 14 (no
// engine), a DID without key 10. A non-zero refusal makes every Sign with
// the key answer that code (15: its PIN is not verified).
bool addSignKey(const std::string &path, const Bytes &name, const std::string &pemPrivateKey, int refusal = 0);
void setSignRefusal(const std::string &path, const Bytes &name, int refusal);
// The next Sign on a connection to `path` answers these bytes (code 0)
// whatever was asked; answers queue in order.
void queueSignAnswer(const std::string &path, const Bytes &signature);

// --- Calls held in flight ---------------------------------------------------

// The next call of `function` waits as it reaches the service, before any
// fault or answer, until releaseHeldCall(function); the model can be
// changed meanwhile (a card pulled, the service killed), and the call is
// then answered from the model as it stands. waitUntilHeld is false when no
// call waited within the time (milliseconds). reset() releases a held call.
void holdNextCall(const std::string &function);
bool waitUntilHeld(const std::string &function, unsigned timeoutMs);
void releaseHeldCall(const std::string &function);

// --- All of it -------------------------------------------------------------

// Back to the start: no paths, connections, scripts, faults or journal;
// initialised; handle numbering and the random generator started afresh.
void reset();

} // namespace fakehub
} // namespace p11test

#pragma GCC visibility pop

#endif
