// The in-memory model of the fake card service, its control functions and
// the stub through which the exports reach it.

#include "FakeHub.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <thread>
#include <utility>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "ISO24727_ASN1/OSSC.h"
#include "ServiceStub.h"
#include "hubclient/iso24727.h"
#include "qv/marshal/ReplyCardMemory.h"

namespace p11test
{
namespace fakehub
{

namespace
{

// --- Records ----------------------------------------------------------------

class RecordWriter
{
public:
    // The buffer starts zero-filled, so a field that is not written, and the rest of a short text,
    // reads as zero. The kind takes bytes 0 to 3 and the full size bytes 4 to 7, which is why the
    // encoders below place their first text at offset 8.
    RecordWriter(std::int32_t kind, std::size_t size) : m_bytes(size, 0)
    {
        putInt(0, static_cast<std::uint32_t>(kind));
        putInt(4, static_cast<std::uint32_t>(size));
    }
    // Stores the value least significant byte first, whatever the host's byte order: 0x0102
    // becomes 02 01 00 00. isApplicationRecord reads the kind back in this order. The offset is
    // not checked, so the caller must leave four bytes before the end of the record.
    void putInt(std::size_t at, std::uint32_t value)
    {
        for (int i = 0; i < 4; ++i)
            m_bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
    }
    // Same byte order as putInt, in two bytes: 0x0102 becomes 02 01. The offset is not checked
    // here either.
    void putShort(std::size_t at, std::uint16_t value)
    {
        m_bytes[at] = static_cast<unsigned char>(value);
        m_bytes[at + 1] = static_cast<unsigned char>(value >> 8);
    }
    // Cuts a longer text at RECORD_TEXT_SIZE, so it cannot run into the next field; a text that
    // reaches this size has no zero byte behind it. An empty text writes nothing, which also keeps
    // a null data pointer away from memcpy.
    void putText(std::size_t at, const void *text, std::size_t length)
    {
        if (length != 0)
            std::memcpy(&m_bytes[at], text, std::min(length, RECORD_TEXT_SIZE));
    }
    void putText(std::size_t at, const std::string &text) { putText(at, text.data(), text.size()); }
    // Moves the buffer out, so the writer has no bytes left to write into afterwards; the encoders
    // call it last.
    Bytes release() { return std::move(m_bytes); }

private:
    Bytes m_bytes;
};

// --- The model ----------------------------------------------------------------

// Where a fault arises: the service answers its code (a 7 for the card's
// memory says so in the reply), the client library runs out of memory, its
// wait for a late service runs out, or the answer of a call carried out is
// lost.
enum class FaultKind { service, cardMemory, clientMemory, late, lostAnswer };

// One scripted failure of a function. `remaining` counts down the calls of that function: 3 lets
// two calls pass and fires on the third, after which the entry is erased, while 0 stays and fires
// on every call until the faults are cleared.
struct Fault {
    std::string function;
    int code;
    unsigned remaining; // 0: every call
    FaultKind kind = FaultKind::service;
};

// The record's bytes and whether the path can be connected to are kept apart, because
// addApplicationPath marks a path as connectable whatever its bytes say.
struct PathEntry {
    Bytes record;
    bool application; // connectable
};

// A record of the application kind: its first four bytes say 2.
bool isApplicationRecord(const Bytes &record)
{
    // The size is tested first, so a record shorter than its kind field is simply no application
    // and is not read past its end. The comparison follows putInt's order, with the kind in the
    // first byte and zeros in the next three.
    return record.size() >= 4 && record[0] == APPLICATION_KIND && record[1] == 0 && record[2] == 0 && record[3] == 0;
}

// A notification registration: what it has not taken yet, and how its
// next CardApplicationNotify ends.
struct Registration {
    // notify and CardApplicationNotifyRegister test for the empty path themselves, because
    // isAtOrBelow does not treat an empty path as the parent of every node.
    std::string path; // empty: every node
    std::deque<Notification> pending;
    bool ended = false; // the waiting call ends with endCode
    int endCode = 0;    // API_OK: withdrawn, the wait ends with code 7
    // Stays set once the registration is over, unlike `ended`, which is switched off when the end
    // code has been handed out. Terminated without ended therefore means that the code was already
    // delivered, and the next wait answers API_NOT_INITIALIZED.
    bool terminated = false;
    // How many CardApplicationNotify calls are waiting on this handle. Unregistering reads it to
    // decide between erasing the entry at once and leaving that to the waiting call, which must
    // still find the entry to learn how it ended.
    std::size_t waiters = 0;
};

// The data sets of one application: DSI contents by data set and name, and
// the code every DSI call of a refused data set answers.
struct DataSetStore {
    // Both levels are ordered maps, so DSI names are listed in sorted order and not in the order
    // of their creation.
    std::map<std::string, std::map<std::string, Bytes>> sets;
    std::map<std::string, int> refusals;
};

// A refusal other than API_OK is what Sign answers for this key, before it looks at the algorithm
// or the input.
struct SignKey {
    std::shared_ptr<EVP_PKEY> key;
    int refusal = 0;
};

// All state of the fake, guarded by the one mutex. The control functions and the stub's calls lock
// it for their whole run and give it up only while they wait, so a test sees each call either not
// begun or finished, unless the call is held or waiting.
struct Model {
    std::mutex mutex;
    std::map<std::string, PathEntry> records;
    // One condition variable serves waiting notification calls, held calls and the tests that wait
    // for either. Changes are therefore announced with notify_all: waking a single thread could
    // reach one whose condition is still false while the right one sleeps on.
    std::condition_variable changed;
    // Keyed by the handle given out at registration. Entries outlive a service's end, so that a
    // wait on an old handle can still learn its end code.
    std::map<unsigned long, Registration> registrations;
    // The notifications that every later registration finds queued from the start, as far as they
    // lie at or below its path.
    std::vector<Notification> enumeration;
    std::map<std::string, std::vector<std::string>> applicationLists;
    unsigned long nextNotifyHandle = 1;
    // Counts the notification calls waiting now, over all handles. Each waiting call raises and
    // lowers it itself, which is why clear() leaves it alone: resetting it would let the later
    // decrement run below zero.
    std::size_t waiting = 0;
    std::map<std::string, std::vector<std::string>> algorithms;
    std::map<std::string, RandomBehaviour> random;
    std::map<std::string, std::deque<Bytes>> randomAnswers;
    // Detached connections stay in this map until they are disconnected or the service ends.
    // connectionOf hands out pointers to the entries; a std::map keeps them valid while others are
    // added, and the lock keeps them from being erased meanwhile.
    std::map<unsigned long, Connection> connections;
    // The path of every connection made since the last clear, also of those
    // ended since.
    std::map<unsigned long, std::string> madeTo;
    // Counts up from 1 and is not taken back on a disconnect, so a handle stays unique until
    // clear() starts again at 1. No connection is ever given the handle 0 that the connect calls
    // put into `out` on failure.
    unsigned long nextHandle = 1;
    bool initialised = true;
    // A service runs (killService ends it until a call starts one), the
    // starts so far, and how many users left the starts to Initialize (a
    // reconnect may start one only while none has; the process's client
    // setting: clear() keeps it).
    bool running = true;
    std::vector<Start> starts;
    unsigned reconnectStartsOff = 0;
    // Every new registration ends the service at once, as a service that
    // fails right after it came up.
    bool diesAfterRegistration = false;
    // Searched in the order in which the faults were set. If several fire on the same call, the
    // first one gives the code and the kind.
    std::vector<Fault> faults;
    std::vector<Call> journal;
    // Every call journaled since the process began, whatever was cleared.
    std::size_t journaledSinceStart = 0;
    // Feeds GetRandom. As clear() seeds it with a fixed value, the same calls after a reset yield
    // the same bytes.
    std::mt19937 generator;
    // Data sets of the applications, by path, and the data set each
    // connection selected.
    std::map<std::string, DataSetStore> dataSets;
    // Keyed by connection handle and not by path: two connections to one application share its
    // data sets, but each has its own selection.
    std::map<unsigned long, std::string> selectedDataSets;
    std::map<std::string, std::vector<PinDid>> pinDids;
    std::map<std::string, std::deque<std::pair<int, Bytes>>> authenticateAnswers;
    // Key DIDs by path, and the paths that may create them.
    std::map<std::string, std::vector<KeyDid>> keyDids;
    // A path marked here may create and delete key DIDs through the stub. DIDs put in place with
    // addKeyDid can be read without this mark.
    std::map<std::string, bool> keyDidPaths;
    // Card administration: scripts and the last SO PIN of an initialisation
    // by path; markers received by key DIDs and their scripted answers by
    // path and DID name.
    std::map<std::string, AdminBehaviour> admin;
    // Written by CardApplicationInit and read back through initSecret; the journal does not carry
    // the secret.
    std::map<std::string, Bytes> initSecrets;
    std::map<std::string, std::vector<std::vector<Bytes>>> keyDidReceived;
    // Unlike the queued answers, an entry here is not used up: it is answered on every update of
    // that DID until setKeyDidUpdateAnswer removes it.
    std::map<std::string, int> keyDidAnswers;
    // Decipher keys by path and hexadecimal DID name; scripted answers.
    std::map<std::string, std::map<std::string, std::shared_ptr<EVP_PKEY>>> decipherKeys;
    std::map<std::string, std::deque<std::pair<int, Bytes>>> decipherAnswers;
    // Signing keys by path and hexadecimal DID name, and queued answers.
    std::map<std::string, SignKey> signKeys;
    std::map<std::string, std::deque<Bytes>> signAnswers;

    // Brings the model to its first state; the caller holds the lock, except when the model is
    // being built. The process-wide counters, journaledSinceStart and reconnectStartsOff, are
    // kept. Clearing wakes nobody, so reset() must notify the waiting calls itself; those on
    // registrations then find their handle gone.
    void clear()
    {
        signKeys.clear();
        signAnswers.clear();
        dataSets.clear();
        selectedDataSets.clear();
        pinDids.clear();
        authenticateAnswers.clear();
        keyDids.clear();
        keyDidPaths.clear();
        admin.clear();
        initSecrets.clear();
        keyDidReceived.clear();
        keyDidAnswers.clear();
        decipherKeys.clear();
        decipherAnswers.clear();
        records.clear();
        algorithms.clear();
        random.clear();
        randomAnswers.clear();
        connections.clear();
        madeTo.clear();
        nextHandle = 1;
        registrations.clear();
        enumeration.clear();
        applicationLists.clear();
        nextNotifyHandle = 1;
        initialised = true;
        running = true;
        starts.clear();
        diesAfterRegistration = false;
        faults.clear();
        journal.clear();
        // The seed is the default seed of std::mt19937, so a cleared model draws the same numbers
        // as a newly constructed generator.
        generator.seed(5489u);
    }

    // The fault waiting on this call of `function`, if one fires now. Every
    // counting fault of the function counts the call.
    bool fault(const std::string &function, int &code, FaultKind *kind = nullptr)
    {
        // The loop goes on after a fault has fired, because the other entries for this function
        // must count the call too. With two entries that both have 1 left, the call takes the code
        // of the first and both are erased.
        bool fired = false;
        for (auto it = faults.begin(); it != faults.end();) {
            if (it->function != function) {
                ++it;
                continue;
            }
            // A permanent fault is tested before the decrement: `remaining` is unsigned, and
            // counting down from 0 would wrap to a huge number instead of firing.
            if (it->remaining == 0) {
                if (!fired) {
                    fired = true;
                    code = it->code;
                    if (kind)
                        *kind = it->kind;
                }
                // The last counted call has come: the entry fires now and goes. If an earlier
                // entry fired already on this call, this one is used up without its code being
                // seen.
                ++it;
            } else if (--it->remaining == 0) {
                if (!fired) {
                    fired = true;
                    code = it->code;
                    if (kind)
                        *kind = it->kind;
                }
                it = faults.erase(it);
            } else {
                ++it;
            }
        }
        return fired;
    }
};

// Building inside a static initialiser makes the first use safe to race, since the language lets
// one thread build while the others wait. The model must be cleared before it is handed out, as
// the generator gets its seed there.
Model &model()
{
    // Never destroyed: exports may run on other threads while the process
    // ends.
    static Model *const instance = [] {
        auto *created = new Model;
        created->clear();
        return created;
    }();
    return *instance;
}

// Around fork(): no other thread holds the model's lock across the fork,
// and the child's copy keeps no waiters, whose threads stayed in the
// parent. A lock held by a vanished thread, or a condition variable that
// still counts its waiters, blocks the child's first call for ever.
void forkPrepare()
{
    // Held from here until forkParent or forkChild releases it, so the child copies a model that
    // no other thread is in the middle of changing.
    model().mutex.lock();
}

void forkParent()
{
    model().mutex.unlock();
}

// Runs in the child on the one thread that exists there, the copy of the thread that locked in
// forkPrepare, so it may unlock. The waiter counts must go to zero: an unregister in the child
// would otherwise wait for calls that no longer exist to erase the entry.
void forkChild()
{
    Model &m = model();
    m.waiting = 0;
    for (auto &entry : m.registrations)
        entry.second.waiters = 0;
    // Built anew in place, without running the old object's destructor, because destroying a
    // condition variable on which threads are still counted as waiting is not allowed.
    new (&m.changed) std::condition_variable();
    m.mutex.unlock();
}

// Registered as the library loads, before the module's handlers: its
// prepare handler then runs after theirs, in the order in which the module
// takes its locks and then calls the service.
__attribute__((constructor)) void registerForkHandlers()
{
    // Building the model here means that forkPrepare does not have to build it in the middle of a
    // fork. Prepare handlers run in the reverse order of their registration, the parent and child
    // handlers in the same order.
    model();
    pthread_atfork(&forkPrepare, &forkParent, &forkChild);
}

// Matches whole path elements, not mere prefixes: for the path "A" it accepts "A" and "A\B" but
// not "AB". The size test comes first, so the character behind the prefix exists whenever it is
// read.
bool isAtOrBelow(const std::string &candidate, const std::string &path)
{
    if (candidate.size() < path.size() || candidate.compare(0, path.size(), path) != 0)
        return false;
    return candidate.size() == path.size() || candidate[path.size()] == '\\';
}

// --- The journal's text forms ------------------------------------------------

std::string show(const std::string &value)
{
    return value;
}
// Buffers appear as hexadecimal, made by the same call as in hexOf, so a name in the journal can
// be compared with the keys of the model's maps.
std::string show(const qv::Buffer &value)
{
    return value.toHex("", true);
}
// A plain character pointer passed to show() would choose this overload, since a pointer converts
// to bool more readily than to std::string. Text must therefore arrive as a std::string to be
// journaled as text.
std::string show(bool value)
{
    return value ? "true" : "false";
}
std::string show(unsigned long value)
{
    return std::to_string(value);
}
std::string show(unsigned int value)
{
    return std::to_string(value);
}
std::string show(int value)
{
    return std::to_string(value);
}
std::string show(unsigned short value)
{
    return std::to_string(value);
}
// A list becomes one argument of the journal: {"a", "b"} shows as "a,b", and an empty list as an
// empty text.
std::string show(const std::vector<std::string> &values)
{
    std::string all;
    for (const auto &value : values)
        all += (all.empty() ? "" : ",") + value;
    return all;
}

// Calls held in flight, by function: armed (the next call waits) or
// holding (a call waits). Guarded by the model's lock; never destroyed, as
// the model.
enum class Hold { armed, holding };
// Kept outside Model, so Model::clear() does not touch it; reset() empties it separately. Access
// needs the model's lock all the same.
std::map<std::string, Hold> &holds()
{
    static auto *const instance = new std::map<std::string, Hold>;
    return *instance;
}

// A call of an armed function waits, without the model's lock, until it is
// released; it is then served by the model as it stands by then.
void waitIfHeld(Model &m, std::unique_lock<std::mutex> &lock, const std::string &function)
{
    // Only an armed entry stops a call. While one call is held the entry says holding, so further
    // calls of the same function pass through and are served normally.
    auto it = holds().find(function);
    if (it == holds().end() || it->second != Hold::armed)
        return;
    // The state changes before the announcement, so waitUntilHeld finds it when it wakes. The wait
    // then gives up the lock, which lets the test change the model or release the call.
    it->second = Hold::holding;
    m.changed.notify_all();
    m.changed.wait(lock, [&] {
        // The entry is looked up afresh at each wake-up, because releaseHeldCall and reset() erase
        // it and an iterator from before the wait would no longer be valid.
        const auto held = holds().find(function);
        return held == holds().end() || held->second != Hold::holding;
    });
}

// Whether the calling thread has reached a service: the client library
// then reconnects, which may start one, where a first call only waits.
thread_local bool t_reached = false;

// A call arriving while no service runs: it starts one, as the client
// library would, or finds nobody listening (false).
bool startFor(Model &m, const std::string &function)
{
    // Initialize may start a service in any case. Another call may do so only if this thread has
    // reached one before and no user has switched reconnect starts off; otherwise it finds nobody.
    if (function != "Initialize" && !(t_reached && m.reconnectStartsOff == 0))
        return false;
    // Only `running` changes here. After a kill the model is still not initialised, so a call that
    // needs the service and starts one itself is answered API_NOT_INITIALIZED until Initialize has
    // been called.
    m.running = true;
    m.starts.push_back(Start{std::chrono::steady_clock::now(), function});
    t_reached = true;
    return true;
}

// A late answer's failure: a wait that runs out takes a while, so that a
// caller that calls again at once does not spin.
void answerLate(std::unique_lock<std::mutex> &lock)
{
    // Sleeping without the lock lets other threads go on being served in the meantime. The caller
    // must not rely on iterators or references into the model that it took before this call. The
    // late mark is set after the wait, with the lock held again.
    lock.unlock();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    lock.lock();
    qv::marshal::serviceLate() = true;
}

// One call reaching the service: its fault or, on an initialised service,
// what `body` answers (on a restarted one 3); journaled with its result.
// With no service running the call starts one or answers 4.
template <class Body, class... Values>
int serve(const char *function, bool needsService, Body &&body, const Values &...values)
{
    // The arguments are put into text before the lock is taken. `body` runs with the lock held and
    // must not call a control function, because those lock the same mutex, which is not recursive,
    // and the call would hang.
    Call call;
    call.function = function;
    (call.arguments.push_back(show(values)), ...);
    Model &m = model();
    std::unique_lock<std::mutex> lock(m.mutex);
    // Taken before a possible hold. A call that reached a running service does not start another
    // one if that service is killed while the call is held; it goes on to the initialised test
    // and, if it needs the service, is answered API_NOT_INITIALIZED.
    const bool arrived = m.running;
    if (arrived)
        t_reached = true;
    waitIfHeld(m, lock, call.function);
    int code = API_OK;
    FaultKind kind = FaultKind::service;
    // Faults are consulted before the test for a running service, so a scripted failure is also
    // answered, and counted, when no service runs, and it starts none.
    const bool faulted = m.fault(call.function, code, &kind);
    // A lost answer still runs the body: the model changes and the output parameters may be
    // filled, and only then is the result replaced by the fault's code. For the other kinds the
    // body does not run at all.
    if (!faulted || kind == FaultKind::lostAnswer) {
        const int lost = code;
        if (!arrived && !m.running && !startFor(m, call.function))
            code = API_COMMUNICATION_FAILURE;
        else
            code = needsService && !m.initialised ? API_NOT_INITIALIZED : body(m);
        if (faulted)
            code = lost;
    } else if (kind == FaultKind::clientMemory) {
        // Leaves by exception, so this call gets no journal entry and does not add to the count of
        // journaled calls; unwinding releases the lock.
        throw std::bad_alloc();
    } else if (kind == FaultKind::cardMemory) {
        qv::marshal::replyCardMemory() = true;
    } else if (kind == FaultKind::late) {
        answerLate(lock);
    }
    // Entries are added when calls finish. A held call therefore stands in the journal behind the
    // calls that were served while it waited.
    call.result = code;
    m.journal.push_back(std::move(call));
    ++m.journaledSinceStart;
    return code;
}

// A call the fake does not serve (yet): the real service's answer for a
// call it does not implement.
template <class... Values> int unserved(const char *function, const Values &...values)
{
    // Passing false for needsService makes the call answer API_NOT_IMPLEMENTED even when the
    // service is not initialised. It is still journaled, can be held or made to fail by a fault,
    // and needs a running service like any other call.
    return serve(
        function, false, [](Model &) -> int { return API_NOT_IMPLEMENTED; }, values...);
}

// The connection a handle names: 23 for none, 4 for a detached one.
int connectionOf(Model &m, unsigned long handle, Connection *&connection)
{
    // `connection` is set only when the result is API_OK, so callers must return on any other code
    // before using it. The pointer is good for as long as the lock is held and the entry is not
    // erased.
    auto it = m.connections.find(handle);
    if (it == m.connections.end())
        return API_INVALID_HANDLE;
    if (it->second.detached)
        return API_COMMUNICATION_FAILURE;
    connection = &it->second;
    return API_OK;
}

// Shared by both connect calls. An unknown path is told apart from a path that exists but is no
// application, such as a slot or a card. Exclusive access is only recorded: a second connection to
// the same path is not refused.
int connect(Model &m, const std::string &path, bool exclusive, unsigned long &out)
{
    auto it = m.records.find(path);
    if (it == m.records.end())
        return API_NAMED_ENTITY_NOT_FOUND;
    if (!it->second.application)
        return API_INCORRECT_PARAMETER;
    Connection connection;
    connection.handle = m.nextHandle++;
    connection.path = path;
    connection.exclusive = exclusive;
    m.connections[connection.handle] = connection;
    m.madeTo[connection.handle] = path;
    out = connection.handle;
    return API_OK;
}

// RSA PKCS#1 v1.5 decryption; 2 for a cryptogram that does not decipher.
int decipherWith(EVP_PKEY *key, const qv::Buffer &in, qv::Buffer &out)
{
    // The context is owned by the unique_ptr, so every early return frees it. Failures to set up
    // are answered as internal errors, and failures of the decryption itself as a wrong parameter.
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0)
        return API_INTERNAL_ERROR;
    // A card reports a bad block; it does not answer random bytes.
    EVP_PKEY_CTX_ctrl_str(ctx.get(), "rsa_pkcs1_implicit_rejection", "0");
    std::size_t length = 0;
    // The first call, without an output buffer, yields the greatest size the result can have. The
    // second sets `length` to the real one: with a 2,048-bit key the buffer has 256 bytes, while a
    // 16-byte secret gives a length of 16, so only that part is copied out.
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, in.data(), in.size()) <= 0)
        return API_INCORRECT_PARAMETER;
    qv::Buffer plain(length);
    if (EVP_PKEY_decrypt(ctx.get(), plain.data(), &length, in.data(), in.size()) <= 0)
        return API_INCORRECT_PARAMETER;
    out = qv::Buffer(plain.data(), length);
    return API_OK;
}

} // namespace

// --- Records ------------------------------------------------------------------

Bytes encode(const SlotRecord &record)
{
    // The layout has no gaps: texts lie 256 bytes apart and numbers take four bytes. The text at
    // 1548 ends where the number at 1804 begins, and the next text follows at 1808. Moving one
    // field means moving all those behind it.
    RecordWriter out(SLOT_KIND, SLOT_RECORD_SIZE);
    out.putText(8, record.name);
    out.putText(264, record.pluginType);
    out.putText(520, record.pluginType);
    out.putText(776, record.vendorName);
    out.putText(1032, record.vendorType);
    out.putText(1288, record.vendorSerial);
    out.putInt(1544, static_cast<std::uint32_t>(record.firmware));
    out.putText(1548, record.channelType);
    out.putInt(1804, static_cast<std::uint32_t>(record.channelPort));
    out.putText(1808, record.slot);
    out.putInt(2064, record.flags);
    return out.release();
}

Bytes encode(const CardRecord &record)
{
    RecordWriter out(CARD_KIND, CARD_RECORD_SIZE);
    // The ATR is raw bytes and may contain zeros, so it is passed with its length. An ATR that is
    // shorter than its field cannot be told from one that ends in zero bytes, because the record
    // stores no length for it.
    out.putText(8, record.atr.data(), record.atr.size());
    out.putText(264, record.name);
    out.putText(520, record.lifeCycle);
    out.putText(776, record.serial);
    out.putText(1032, record.protocol);
    out.putInt(1288, static_cast<std::uint32_t>(record.info1));
    out.putInt(1292, static_cast<std::uint32_t>(record.info2));
    // The two PIN lengths are 16-bit values at 1296 and 1298 and together fill the four bytes
    // before the flags at 1300.
    out.putShort(1296, record.minPin);
    out.putShort(1298, record.maxPin);
    out.putInt(1300, record.flags);
    return out.release();
}

Bytes encode(const ApplicationRecord &record)
{
    // The version is a number between the first two texts, so from 268 on the text fields are no
    // longer at the offsets they have in the slot and card records. clearApplication rewrites the
    // text at 1292 in place, so kLabelOffset must change along with it.
    RecordWriter out(APPLICATION_KIND, APPLICATION_RECORD_SIZE);
    out.putText(8, record.name);
    out.putInt(264, static_cast<std::uint32_t>(record.version));
    out.putText(268, record.label);
    out.putText(524, record.appletFamily);
    out.putText(780, record.appletVersion);
    out.putText(1036, record.serial);
    out.putText(1292, record.infoName);
    out.putText(1548, record.holder);
    out.putText(1804, record.issuer);
    out.putText(2060, record.language);
    out.putText(2316, record.manufacturer);
    out.putShort(2572, record.minPin);
    out.putShort(2574, record.maxPin);
    out.putInt(2576, record.flags);
    return out.release();
}

// --- Control ------------------------------------------------------------------

void addPath(const std::string &path, const Bytes &record)
{
    // A record for a known path replaces the old one. Connections are not touched: those detached
    // by an earlier removePath stay detached, and a client has to connect again.
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.records[path] = PathEntry{record, isApplicationRecord(record)};
}

void addApplicationPath(const std::string &path, const Bytes &record)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Connectable whatever the bytes say, which lets a test offer a short or odd record under a
    // path that accepts connections.
    m.records[path] = PathEntry{record, true};
}

void addPath(const std::string &path, const SlotRecord &record)
{
    addPath(path, encode(record));
}

void addPath(const std::string &path, const CardRecord &record)
{
    addPath(path, encode(record));
}

void addPath(const std::string &path, const ApplicationRecord &record)
{
    addPath(path, encode(record));
}

void removePath(const std::string &path)
{
    // Takes away the path with everything below it, as when a card is pulled out. Connections
    // there are marked and not erased, so their handles answer API_COMMUNICATION_FAILURE until
    // they are disconnected. Data sets, PINs and keys stored by path stay, and no notification is
    // sent; a test calls notify for that.
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    for (auto it = m.records.begin(); it != m.records.end();) {
        if (isAtOrBelow(it->first, path))
            it = m.records.erase(it);
        else
            ++it;
    }
    for (auto &entry : m.connections) {
        if (isAtOrBelow(entry.second.path, path))
            entry.second.detached = true;
    }
}

bool hasPath(const std::string &path)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.records.count(path) != 0;
}

std::vector<std::string> paths()
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    std::vector<std::string> all;
    for (const auto &entry : m.records)
        all.push_back(entry.first);
    return all;
}

void setAlgorithms(const std::string &path, const std::vector<std::string> &objectIdentifiers)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Replaces the earlier list. A path without a list still answers API_OK, with no algorithms.
    m.algorithms[path] = objectIdentifiers;
}

void setRandomBehaviour(const std::string &path, const RandomBehaviour &behaviour)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Applies when no queued answer is left for the path; queued answers go out before this
    // behaviour is looked at.
    m.random[path] = behaviour;
}

void queueRandomAnswer(const std::string &path, const Bytes &answer)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.randomAnswers[path].push_back(answer);
}

std::vector<Connection> connections()
{
    // Includes detached connections, which openConnectionCount leaves out.
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    std::vector<Connection> all;
    for (const auto &entry : m.connections)
        all.push_back(entry.second);
    return all;
}

std::string connectionPath(unsigned long handle)
{
    // Works for connections that have ended as well, since it reads the record of all handles made
    // since the last reset. An unknown handle gives an empty text.
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    const auto found = m.madeTo.find(handle);
    return found == m.madeTo.end() ? std::string() : found->second;
}

std::size_t openConnectionCount()
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    return static_cast<std::size_t>(std::count_if(m.connections.begin(), m.connections.end(),
                                                  [](const auto &entry) { return !entry.second.detached; }));
}

void dropConnections(const std::string &path)
{
    // Unlike removePath, this affects the connections to exactly this path, not those below it,
    // and the path itself stays, so a new connect succeeds at once.
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    for (auto &entry : m.connections) {
        if (entry.second.path == path)
            entry.second.detached = true;
    }
}

// The registrations end with the service; a waiting notification call
// answers `code` once, later calls on their handles answer 3.
void endRegistrations(Model &m, int code)
{
    // The caller holds the lock. Notifications not yet taken are dropped, so a waiting call learns
    // of the end and not of an older event. Registrations nobody waits on are marked too, and keep
    // the code for the next wait that gets as far as reading it.
    for (auto &entry : m.registrations) {
        entry.second.terminated = true;
        entry.second.pending.clear();
        entry.second.ended = true;
        entry.second.endCode = code;
    }
    m.changed.notify_all();
}

// The new service is already running but knows none of its clients. Calls that need it answer
// API_NOT_INITIALIZED, not API_COMMUNICATION_FAILURE, and no start is recorded.
void restartService()
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.connections.clear();
    m.initialised = false;
    m.running = true;
    endRegistrations(m, API_NOT_INITIALIZED);
}

// The service's end by a kill; the mutex is held.
void killLocked(Model &m)
{
    // In contrast to a restart, nobody is listening afterwards: `running` is false, so a later
    // call either starts a service, which is recorded in `starts`, or fails to reach one.
    m.connections.clear();
    m.initialised = false;
    m.running = false;
    endRegistrations(m, API_COMMUNICATION_FAILURE);
}

std::vector<Start> starts()
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.starts;
}

bool serviceRunning()
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.running;
}

void killService()
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    killLocked(m);
}

void dieAfterEachRegistration(bool dies)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Takes effect on the next registration; those that exist already are left alone.
    m.diesAfterRegistration = dies;
}

void setEnumeration(const std::vector<Notification> &notifications)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Concerns registrations made from now on. Existing ones get nothing from this list; notify()
    // reaches those.
    m.enumeration = notifications;
}

void notify(int code, const std::string &path)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Each matching registration gets its own copy of the event, so one client that takes it does
    // not take it from another. Registrations that are over are skipped, as nobody would fetch the
    // event and waitUntilDelivered would wait for it in vain.
    for (auto &entry : m.registrations) {
        Registration &registration = entry.second;
        if (registration.terminated || registration.ended)
            continue;
        if (!registration.path.empty() && !isAtOrBelow(path, registration.path))
            continue;
        registration.pending.push_back(Notification{code, path});
    }
    m.changed.notify_all();
}

std::size_t registrationCount()
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    return static_cast<std::size_t>(std::count_if(m.registrations.begin(), m.registrations.end(), [](const auto &e) {
        return !e.second.terminated && !e.second.ended;
    }));
}

bool waitUntilDelivered(unsigned timeoutMs, std::size_t waiters)
{
    Model &m = model();
    std::unique_lock<std::mutex> lock(m.mutex);
    // An empty queue only says that an event was taken, not that the client has dealt with it.
    // Asking for a number of waiting calls as well makes sure that the clients have come back for
    // the next event. False means that the time ran out first.
    return m.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        for (const auto &entry : m.registrations) {
            if (!entry.second.pending.empty())
                return false;
        }
        return m.waiting >= waiters;
    });
}

void setApplicationList(const std::string &path, const std::vector<std::string> &names)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Answered by CardApplicationList on connections to this path; without an entry that call
    // answers API_OK with an empty list.
    m.applicationLists[path] = names;
}

bool initialised()
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.initialised;
}

void failCall(const std::string &function, int code, unsigned nth)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // `nth` counts from the next call: 1 fails the next one, 2 the one after it. With 0 the fault
    // does not count and hits every call, which is how failAllCalls uses it.
    m.faults.push_back(Fault{function, code, nth});
}

void failAllCalls(const std::string &function, int code)
{
    failCall(function, code, 0);
}

void failCallForCardMemory(const std::string &function, unsigned nth)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // The code alone does not say whose memory ran out; the kind makes serve() mark the reply as a
    // shortage on the card.
    m.faults.push_back(Fault{function, API_INSUFFICIENT_RESOURCES, nth, FaultKind::cardMemory});
}

void failCallLate(const std::string &function, unsigned nth)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // The kind adds a short sleep and the late mark to the code, so this is not the same as
    // failCall with API_COMMUNICATION_FAILURE.
    m.faults.push_back(Fault{function, API_COMMUNICATION_FAILURE, nth, FaultKind::late});
}

void loseAnswer(const std::string &function, unsigned nth)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // The call is carried out and then reported as failed. A caller that repeats it meets its own
    // first try: a repeated DSICreate, for example, answers API_NAME_EXISTS.
    m.faults.push_back(Fault{function, API_COMMUNICATION_FAILURE, nth, FaultKind::lostAnswer});
}

void failCallInClientMemory(const std::string &function, unsigned nth)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // In serve() the code of this fault is not answered, because the kind makes the call throw
    // std::bad_alloc. CardApplicationNotify, which does not go through serve(), answers the code.
    m.faults.push_back(Fault{function, API_INSUFFICIENT_RESOURCES, nth, FaultKind::clientMemory});
}

void clearFailures()
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.faults.clear();
}

namespace
{
// Separates the notification waits from the other calls. How many waits there are depends on
// timing, with one entry for each timeout and each event, so leaving them out keeps journal() and
// the total of callCount() the same from run to run.
std::vector<Call> journaled(bool notifyWaits)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    std::vector<Call> calls;
    for (const Call &call : m.journal)
        if ((call.function == "CardApplicationNotify") == notifyWaits)
            calls.push_back(call);
    return calls;
}
} // namespace

std::vector<Call> journal()
{
    return journaled(false);
}

std::vector<Call> notifyWaits()
{
    return journaled(true);
}

std::size_t callCount()
{
    return journal().size();
}

std::size_t callCount(const std::string &function)
{
    // Counts in the whole journal, so asking for "CardApplicationNotify" here gives the waits that
    // callCount() without a name leaves out.
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    return static_cast<std::size_t>(
        std::count_if(m.journal.begin(), m.journal.end(), [&](const Call &call) { return call.function == function; }));
}

std::size_t journaledSinceStart()
{
    Model &m = model();
    // The counter only grows. It is not reset by clearJournal() or reset(), so the difference of
    // two readings gives the calls between them even if the journal was emptied.
    std::lock_guard<std::mutex> lock(m.mutex);
    return m.journaledSinceStart;
}

void clearJournal()
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.journal.clear();
}

bool setDecipherKey(const std::string &path, const Bytes &name, const std::string &privateKeyPem)
{
    // The memory BIO reads the caller's text without copying it, so the text must live until the
    // key is parsed. Parsing is done before the lock is taken, and an unreadable PEM text returns
    // false with the model unchanged.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(privateKeyPem.data(), static_cast<int>(privateKeyPem.size())), BIO_free);
    EVP_PKEY *key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!key)
        return false;
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // The name is stored in the hexadecimal form in which Decipher receives it, so the call can
    // look it up directly. A second key for the same path and name replaces the first.
    m.decipherKeys[path][qv::Buffer(name.data(), name.size()).toHex("", true)] =
        std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
    return true;
}

void queueDecipherAnswer(const std::string &path, int code, const Bytes &answer)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Answers are used up one per call, in this order, before any key is looked up, so they work
    // on a path without decipher keys. The bytes are handed out only with API_OK.
    m.decipherAnswers[path].emplace_back(code, answer);
}

void reset()
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // All handles are void after this and numbering starts again, so a client that kept an old
    // handle may later hit a new connection with the same number. A waiting notification call
    // wakes, finds its registration gone and answers API_INCORRECT_PARAMETER.
    m.clear();
    // A held call goes on and meets the empty model.
    holds().clear();
    m.changed.notify_all();
}

// --- Signing keys ---------------------------------------------------------------

bool addSignKey(const std::string &path, const Bytes &name, const std::string &pemPrivateKey, int refusal)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(pemPrivateKey.data(), static_cast<int>(pemPrivateKey.size())), BIO_free);
    EVP_PKEY *loaded = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (loaded == nullptr)
        return false;
    SignKey key;
    key.key = std::shared_ptr<EVP_PKEY>(loaded, EVP_PKEY_free);
    key.refusal = refusal;
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Builds the same key as answerKey(), which Sign uses for its lookup: the path, a line feed
    // and the hexadecimal name. The two forms must stay alike, or the key is not found.
    m.signKeys[path + '\n' + qv::Buffer(name.data(), name.size()).toHex("", true)] = key;
    return true;
}

void setSignRefusal(const std::string &path, const Bytes &name, int refusal)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // A name without a key is ignored and no entry is created. API_OK as the refusal lets the key
    // sign again.
    auto found = m.signKeys.find(path + '\n' + qv::Buffer(name.data(), name.size()).toHex("", true));
    if (found != m.signKeys.end())
        found->second.refusal = refusal;
}

void queueSignAnswer(const std::string &path, const Bytes &signature)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Sign hands these bytes out as they are with API_OK, before it looks for a key or checks the
    // algorithm, so a test can deliver a malformed signature.
    m.signAnswers[path].push_back(signature);
}

// --- PIN DIDs -------------------------------------------------------------------

namespace
{

std::string hexOf(const Bytes &bytes)
{
    return qv::Buffer(bytes.data(), bytes.size()).toHex("", true);
}

std::string answerKey(const std::string &path, const std::string &hexName)
{
    // The line feed keeps the path and the name apart, so that different pairs do not run together
    // into the same key.
    return path + '\n' + hexName;
}

// The DID that the hexadecimal name gives on the connection's path.
int pinDidOf(Model &m, unsigned long h, const std::string &hexName, Connection *&connection, PinDid *&did)
{
    // Used by the PIN calls to get connection and DID in one step. A failure of the connection is
    // answered before an unknown name. `did` points into the path's vector and would be invalid
    // once a DID is added there, so it must not outlive the call.
    const int code = connectionOf(m, h, connection);
    if (code != API_OK)
        return code;
    for (auto &candidate : m.pinDids[connection->path]) {
        if (hexOf(candidate.name) == hexName) {
            did = &candidate;
            return API_OK;
        }
    }
    return API_NAMED_ENTITY_NOT_FOUND;
}

bool lengthRefused(const PinDid &did, std::size_t length)
{
    // A maximum of 0 switches both limits off, the minimum too. With 4 and 8, lengths 3 and 9 are
    // refused while 4 and 8 pass. Callers test this before they compare the PIN, so a wrong length
    // costs no retry.
    return did.maxLength != 0 &&
           (static_cast<long>(length) < did.minLength || static_cast<long>(length) > did.maxLength);
}

template <class Record> Bytes encoded(int pdu, const Record *record, ISO24727_ASN1::OSSC &context)
{
    ISO24727_ASN1::Encoded out;
    ISO24727_ASN1::check(context.encode(pdu, record, out), context);
    // Copies the encoding into a buffer of its own while the caller's context still exists, so the
    // result does not depend on the context.
    return Bytes(out.value, out.value + out.length);
}

} // namespace

Bytes encodePinParameters(long minLength, long maxLength, long maxRetries, long retriesLeft)
{
    // Yields the value DIDGet answers for a PIN DID that has no raw parameters set. The retries
    // left are part of it, so it is built anew for each call and not stored.
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    auto *record = context.allocate<asn1_PinParameters_t>();
    ISO24727_ASN1::check(context.setObjectIdentifier(record->protocol, "1.0.24727.3.0.0.7"), context);
    ISO24727_ASN1::check(context.setObjectIdentifier(record->protocol2, "1.0.24727.3.0.0.7"), context);
    const unsigned char zero = 0;
    ISO24727_ASN1::check(context.setOctetString(record->data, &zero, 1), context);
    record->minLength = minLength;
    record->maxLength = maxLength;
    record->maxRetries = maxRetries;
    record->retriesLeft = retriesLeft;
    return encoded(ISO24727_ASN1::pinParameters_PDU, record, context);
}

Bytes encodeRetryCounter(long counter)
{
    // The form in which DIDAuthenticate reports the retries left, for a right PIN as well as a
    // wrong one.
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    auto *record = context.allocate<asn1_RetryCounter_t>();
    long *value = context.allocate<long>();
    *value = counter;
    record->retryCounter = value;
    return encoded(ISO24727_ASN1::retryCounter_PDU, record, context);
}

Bytes encodePinMarker(bool initialised, bool soPin)
{
    // A flag that is not set is left out of the record instead of being written as false, so a
    // reader has to treat a missing field as false.
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    auto *record = context.allocate<asn1_PinMarker_t>();
    if (initialised) {
        record->initialized = context.allocate<BOOLEAN_t>();
        *record->initialized = 1;
    }
    if (soPin) {
        record->soPin = context.allocate<BOOLEAN_t>();
        *record->soPin = 1;
    }
    return encoded(ISO24727_ASN1::pinMarker_PDU, record, context);
}

void addPinDid(const std::string &path, const PinDid &did)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // A DID with the same name is overwritten where it stands, so its place in the answer of
    // DIDList stays and the path has no two PIN DIDs of one name.
    auto &dids = m.pinDids[path];
    for (auto &existing : dids) {
        if (existing.name == did.name) {
            existing = did;
            return;
        }
    }
    dids.push_back(did);
}

Bytes defaultPin()
{
    return {'1', '2', '3', '4'};
}

PinDid pinDid(const std::string &path, const Bytes &name)
{
    // Returns a copy, so changing it has no effect on the model. A default-made PinDid comes back
    // when there is no such DID.
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    for (const auto &did : m.pinDids[path])
        if (did.name == name)
            return did;
    return PinDid();
}

void queueAuthenticateAnswer(const std::string &path, const Bytes &name, int code, const Bytes &response)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Queued for one DID on one path. DIDAuthenticate uses them up before it looks at the PIN, so
    // they change neither the retry counter nor the authenticated state. The DID must exist, or
    // the call fails before it reaches the queue.
    m.authenticateAnswers[answerKey(path, hexOf(name))].emplace_back(code, response);
}

// --- Key DIDs -------------------------------------------------------------------

namespace
{

const char *const kKeyProtocol = "1.0.24727.3.0.0.2";
const char *const kPinProtocol = "1.0.24727.3.0.0.7";

KeyDid *keyDidOf(Model &m, const std::string &path, const std::string &hexName)
{
    // Looks up without creating an entry and returns null when there is none. The pointer leads
    // into the path's vector, so adding or erasing a key DID makes it invalid.
    auto found = m.keyDids.find(path);
    if (found == m.keyDids.end())
        return nullptr;
    for (auto &did : found->second)
        if (hexOf(did.name) == hexName)
            return &did;
    return nullptr;
}

// Names are unique within a kind: a key may carry a PIN's name.
bool didNameTaken(Model &m, const std::string &path, const std::string &hexName)
{
    return keyDidOf(m, path, hexName) != nullptr;
}

// A name followed by "@" and a protocol asks for the DID of that protocol.
std::string protocolAsked(std::string &name)
{
    const std::size_t at = name.find('@');
    if (at == std::string::npos)
        return {};
    std::string protocol = name.substr(at + 1);
    name.erase(at);
    return protocol;
}

// A crypto marker's didName, container name and whether it brings a
// private key entry; false when it is no crypto marker of an asymmetric key.
struct MarkerFacts {
    Bytes didName;
    bool hasContainerName = false;
    Bytes containerName;
    bool privateKey = false;
    bool publicKey = false;
    // A key-removal marker: 1 takes the public key, 2 the private key.
    int removal = 0;
};

bool readMarker(const qv::Buffer &bytes, MarkerFacts &facts)
{
    if (bytes.empty())
        return false;
    // The DID name is read before the key information is checked, so `facts` may be partly filled
    // even when the result is false. Callers use the facts only on true.
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    asn1_CryptoMarker_t *marker = nullptr;
    if (context.decode(ISO24727_ASN1::cryptoMarker_PDU, bytes.data(), bytes.size(), marker) != 0 || !marker)
        return false;
    if (marker->didName.buf)
        facts.didName.assign(marker->didName.buf, marker->didName.buf + marker->didName.size);
    // Each choice is checked through its `present` value before its arm is read, because the arms
    // share memory. generateKeyPair leaves these tests out and relies on a marker that has passed
    // here.
    const auto *info = marker->keyInfo;
    if (!info || info->present != asn1_CryptoMarker__keyInfo_PR_keyContent ||
        info->choice.keyContent.keys.present != asn1_CryptoMarker__keyInfo__keyContent__keys_PR_asymmetricKey)
        return false;
    const auto &content = info->choice.keyContent;
    if (content.containerName) {
        facts.hasContainerName = true;
        facts.containerName.assign(content.containerName->buf,
                                   content.containerName->buf + content.containerName->size);
    }
    const auto &asymmetric = content.keys.choice.asymmetricKey;
    facts.privateKey = asymmetric.present == asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_keyPair &&
                       asymmetric.choice.keyPair.privateKey != nullptr;
    facts.publicKey = asymmetric.present == asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_keyPair &&
                      asymmetric.choice.keyPair.publicKey != nullptr;
    // The two bare choices of the key part ask for a removal. Their numbers serve as bits in the
    // DID's removedKeys: 1 for the public key, 2 for the private key. A request to generate a pair
    // sets none of the facts about keys and still returns true.
    if (asymmetric.present == asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_choice2)
        facts.removal = 1;
    else if (asymmetric.present == asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_choice3)
        facts.removal = 2;
    return true;
}

// A generateKey marker: the pair made with OpenSSL and the marker the DID
// keeps, in the key-pair form with the public values and both attribute
// records of the request (no private value, as the card keeps it).
// `code` 0 when the marker asks for no generation; 2 for a size outside 512
// to 4,096 bits or not a multiple of 8.
struct Generated {
    bool asked = false;
    Bytes marker;
    Bytes containerName;
    std::shared_ptr<EVP_PKEY> key;
};

Bytes bignumBytes(const EVP_PKEY *key, const char *name)
{
    // Starting from null lets the library allocate the number, which is freed here. The bytes are
    // big-endian without leading zeros: an exponent of 65537 gives 01 00 01. A parameter that
    // cannot be read gives an empty result.
    BIGNUM *value = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &value) != 1)
        return {};
    Bytes bytes(static_cast<std::size_t>(BN_num_bytes(value)));
    BN_bn2bin(value, bytes.data());
    BN_free(value);
    return bytes;
}

std::string uuidText()
{
    std::random_device device;
    unsigned char r[16];
    for (auto &byte : r)
        byte = static_cast<unsigned char>(device());
    // Sets the version and variant bits of a random UUID: the upper half of byte 6 becomes 4, so
    // 0xAB turns into 0x4B, and the top two bits of byte 8 become 10, so 0xFF turns into 0xBF. The
    // text has 32 digits and 4 hyphens, and 37 leaves room for the final zero.
    r[6] = static_cast<unsigned char>((r[6] & 0x0F) | 0x40);
    r[8] = static_cast<unsigned char>((r[8] & 0x3F) | 0x80);
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", r[0], r[1],
                  r[2], r[3], r[4], r[5], r[6], r[7], r[8], r[9], r[10], r[11], r[12], r[13], r[14], r[15]);
    return text;
}

int generateKeyPair(const qv::Buffer &request, Generated &generated)
{
    // Needs a request that readMarker has accepted: the key information is used here without a
    // test. API_OK alone does not mean that a pair was made; the caller has to look at `asked`.
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    asn1_CryptoMarker_t *marker = nullptr;
    if (context.decode(ISO24727_ASN1::cryptoMarker_PDU, request.data(), request.size(), marker) != 0 || !marker)
        return API_INCORRECT_PARAMETER;
    auto &content = marker->keyInfo->choice.keyContent;
    auto &asymmetric = content.keys.choice.asymmetricKey;
    if (asymmetric.present != asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_generateKey)
        return API_OK;
    generated.asked = true;
    const long bits = asymmetric.choice.generateKey.modulusBits;
    // Both ends of the range are allowed. 1,024 bits pass, while 1,020 are refused, as they do not
    // fill whole bytes. The test comes before the generation, so a wrong size costs no time.
    if (bits < 512 || bits > 4096 || bits % 8 != 0)
        return API_INCORRECT_PARAMETER;
    EVP_PKEY *key = EVP_RSA_gen(static_cast<unsigned int>(bits));
    if (!key)
        return API_INTERNAL_ERROR;
    generated.key = std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free);
    const Bytes modulus = bignumBytes(key, "n");
    const Bytes exponent = bignumBytes(key, "e");

    // These pointers must be saved before the choice is cleared: the request and the key pair are
    // arms of the same union, and writing one destroys the other.
    asn1_KeyAttributes_t *privateAttributes = asymmetric.choice.generateKey.privateKeyAttributes;
    asn1_KeyAttributes_t *publicAttributes = asymmetric.choice.generateKey.publicKeyAttributes;
    if (content.containerName)
        generated.containerName.assign(content.containerName->buf,
                                       content.containerName->buf + content.containerName->size);
    else {
        // A request without a container name gets a random one. It goes to the caller for the
        // container entry and is not written into the marker.
        const std::string uuid = uuidText();
        generated.containerName.assign(uuid.begin(), uuid.end());
    }
    // The whole union is zeroed before it changes from the request to the key pair. Otherwise
    // leftovers of the request would be taken for pointers of the new arm when the marker is
    // encoded.
    std::memset(&asymmetric.choice, 0, sizeof asymmetric.choice);
    asymmetric.present = asn1_CryptoMarker__keyInfo__keyContent__keys__asymmetricKey_PR_keyPair;
    auto &pair = asymmetric.choice.keyPair;
    pair.publicKey = context.allocate<asn1_KeyPair::asn1_KeyPair__publicKey>();
    pair.privateKey = context.allocate<asn1_KeyPair::asn1_KeyPair__privateKey>();
    auto *values = context.allocate<asn1_KeyPair::asn1_KeyPair__publicKey::asn1_KeyPair__publicKey__publicKeyValue>();
    if (!pair.publicKey || !pair.privateKey || !values ||
        context.setOctetString(values->modulus, modulus.data(), modulus.size()) != 0 ||
        context.setOctetString(values->publicExponent, exponent.data(), exponent.size()) != 0)
        return API_INTERNAL_ERROR;
    pair.publicKey->publicKeyValue = values;
    pair.publicKey->publicKeyAttributes = publicAttributes;
    pair.privateKey->privateKeyAttributes = privateAttributes;
    // As the service: the private key shows the pair's public values too.
    auto *privateValues =
        context.allocate<asn1_KeyPair::asn1_KeyPair__privateKey::asn1_KeyPair__privateKey__privateKeyValue>();
    if (!privateValues || context.setOctetString(privateValues->modulus, modulus.data(), modulus.size()) != 0 ||
        context.setOctetString(privateValues->publicExponent, exponent.data(), exponent.size()) != 0)
        return API_INTERNAL_ERROR;
    privateValues->version = 0;
    pair.privateKey->privateKeyValue = privateValues;
    ISO24727_ASN1::Encoded encoded;
    // The decoded request is encoded again after its key part was exchanged, so everything else
    // the client sent, such as the DID name, is kept in the stored marker.
    if (context.encode(ISO24727_ASN1::cryptoMarker_PDU, marker, encoded) != 0)
        return API_INTERNAL_ERROR;
    generated.marker.assign(encoded.value, encoded.value + encoded.length);
    return API_OK;
}

// A renamed key DID as the service shows it: its marker names the DID by
// the new name, and its keys and container entry follow it.
void renameKeyDid(Model &m, const std::string &path, KeyDid &did, const Bytes &newName)
{
    // Must run while the DID still has its old name, since the keys and the container entries are
    // found by it. It does not change the name itself; the caller does that afterwards.
    const std::string oldHex = hexOf(did.name);
    const std::string newHex = hexOf(newName);
    if (!did.markers.empty()) {
        ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
        asn1_CryptoMarker_t *marker = nullptr;
        ISO24727_ASN1::Encoded encoded;
        const Bytes &own = did.markers.front();
        // The marker is replaced only if decoding, renaming and encoding all succeed. One that
        // does not decode stays as it is, while the keys and container entries still move to the
        // new name.
        if (context.decode(ISO24727_ASN1::cryptoMarker_PDU, own.data(), own.size(), marker) == 0 && marker &&
            context.setOctetString(marker->didName, newName.data(), newName.size()) == 0 &&
            context.encode(ISO24727_ASN1::cryptoMarker_PDU, marker, encoded) == 0)
            did.markers.front().assign(encoded.value, encoded.value + encoded.length);
    }
    auto keys = m.decipherKeys.find(path);
    if (keys != m.decipherKeys.end()) {
        auto key = keys->second.find(oldHex);
        if (key != keys->second.end()) {
            // The value is copied out before the erase, because the iterator and what it points to
            // are gone after it.
            auto value = key->second;
            keys->second.erase(key);
            keys->second[newHex] = value;
        }
    }
    auto signer = m.signKeys.find(answerKey(path, oldHex));
    if (signer != m.signKeys.end()) {
        const SignKey value = signer->second;
        m.signKeys.erase(signer);
        m.signKeys[answerKey(path, newHex)] = value;
    }
    auto store = m.dataSets.find(path);
    if (store == m.dataSets.end())
        return;
    // Container entries keep their own names; only their content, which is the DID's name, is
    // changed. Entries that belong to other DIDs are passed over.
    auto names = store->second.sets.find("container_names");
    if (names != store->second.sets.end())
        for (auto &entry : names->second)
            if (entry.second == did.name)
                entry.second = newName;
}

int createKeyDid(Model &m, unsigned long h, const std::string &hexName, const std::string &protocol,
                 const std::vector<qv::Buffer> &markers, const qv::Buffer &acl)
{
    // The order of the tests decides which code a request with several faults gets: connection,
    // path without key DIDs, protocol, taken name, access rules, then the marker. The marker must
    // carry the same DID name as the call. Nothing is stored before all of them have passed.
    Connection *connection = nullptr;
    const int code = connectionOf(m, h, connection);
    if (code != API_OK)
        return code;
    const std::string &path = connection->path;
    if (!m.keyDidPaths[path])
        return API_NOT_IMPLEMENTED;
    if (protocol != kKeyProtocol)
        return API_PROTOCOL_NOT_RECOGNIZED;
    if (didNameTaken(m, path, hexName))
        return API_NAME_EXISTS;
    if (!acl.empty())
        return API_NOT_IMPLEMENTED;
    MarkerFacts facts;
    if (markers.empty() || !readMarker(markers.front(), facts) || hexOf(facts.didName) != hexName)
        return API_INCORRECT_PARAMETER;
    Generated generated;
    const int made = generateKeyPair(markers.front(), generated);
    if (made != API_OK)
        return made;
    KeyDid did;
    did.name = facts.didName;
    // For a generated pair the DID keeps the marker with the public values, and the client's own
    // marker goes into `request`. The pair can be used at once, because the same key object is
    // entered for deciphering and for signing.
    if (generated.asked) {
        did.markers.push_back(generated.marker);
        did.request.assign(markers.front().data(), markers.front().data() + markers.front().size());
        m.decipherKeys[path][hexName] = generated.key;
        // The card signs with a pair it generated, too.
        m.signKeys[answerKey(path, hexName)].key = generated.key;
        auto names = m.dataSets.find(path);
        if (names != m.dataSets.end())
            names->second.sets["container_names"][hexOf(generated.containerName)] = did.name;
        m.keyDids[path].push_back(did);
        return API_OK;
    }
    did.markers.emplace_back(markers.front().data(), markers.front().data() + markers.front().size());
    m.keyDids[path].push_back(did);
    auto store = m.dataSets.find(path);
    // Only a marker with a private key brings a container entry, and only if the application has
    // data sets. No usable key comes from such a marker: deciphering or signing with it needs
    // setDecipherKey or addSignKey.
    if (facts.privateKey && store != m.dataSets.end()) {
        // Without a container name in the marker, one is built from the text "container-" and the
        // DID's hexadecimal name as characters, all in hexadecimal again. A DID named by the
        // single byte 0x41 gets the container whose name reads "container-41".
        const std::string container = facts.hasContainerName
                                          ? hexOf(facts.containerName)
                                          : hexOf(Bytes{'c', 'o', 'n', 't', 'a', 'i', 'n', 'e', 'r', '-'}) +
                                                hexOf(Bytes(hexName.begin(), hexName.end()));
        store->second.sets["container_names"][container] = did.name;
    }
    return API_OK;
}

} // namespace

void addKeyDids(const std::string &path)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Without this, DIDCreate and DIDDelete answer API_NOT_IMPLEMENTED on the path.
    m.keyDidPaths[path] = true;
}

void addKeyDid(const std::string &path, const KeyDid &did)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Replaces a DID of the same name and leaves its place in the list. It brings neither a
    // container entry nor keys; a test sets those up itself.
    auto &dids = m.keyDids[path];
    for (auto &existing : dids) {
        if (existing.name == did.name) {
            existing = did;
            return;
        }
    }
    dids.push_back(did);
}

bool keyDid(const std::string &path, const Bytes &name, KeyDid &did)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Copies the DID out under the lock, so the caller can look at it while calls go on. On false
    // `did` is left unchanged.
    const KeyDid *found = keyDidOf(m, path, hexOf(name));
    if (found == nullptr)
        return false;
    did = *found;
    return true;
}

std::vector<Bytes> keyDidNames(const std::string &path)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    std::vector<Bytes> names;
    for (const auto &did : m.keyDids[path])
        names.push_back(did.name);
    return names;
}

// --- Card administration ------------------------------------------------------

namespace
{

// The offset at which encode() for application records writes infoName. The text written there by
// clearApplication is thus that one and not the one at 268.
constexpr std::size_t kLabelOffset = 1292;

AdminBehaviour adminOf(Model &m, const std::string &path)
{
    // A path without a script behaves as a default-made AdminBehaviour says. The result is a copy,
    // so a caller cannot change the script through it.
    auto it = m.admin.find(path);
    return it == m.admin.end() ? AdminBehaviour() : it->second;
}

// The member pointer chooses which scripted code is answered, so LoadApplet and DeleteApplet share
// the connection test and the lookup.
int adminAnswer(Model &m, unsigned long h, int AdminBehaviour::*code)
{
    Connection *connection = nullptr;
    const int result = connectionOf(m, h, connection);
    if (result != API_OK)
        return result;
    return adminOf(m, connection->path).*code;
}

int clearApplication(Model &m, unsigned long h, const qv::Buffer &label)
{
    Connection *connection = nullptr;
    const int code = connectionOf(m, h, connection);
    if (code != API_OK)
        return code;
    const std::string path = connection->path;
    const AdminBehaviour behaviour = adminOf(m, path);
    // Unless the script switches real clearing on, the call only answers its scripted code and the
    // application stays as it is.
    if (!behaviour.clearing)
        return behaviour.clear;
    // The authenticated state belongs to the DID and not to a connection, so it is enough that an
    // SO PIN was presented on any connection to this path.
    bool officer = false;
    for (const auto &did : m.pinDids[path])
        officer = officer || (did.soPin && did.authenticated);
    if (!officer)
        return API_SECURITY_CONDITION_NOT_SATISFIED;
    Bytes &record = m.records[path].record;
    // A record too short to hold the text is left alone. Zeroing the field first removes the rest
    // of a longer old text, and a label longer than the field is cut.
    if (record.size() >= kLabelOffset + RECORD_TEXT_SIZE) {
        std::fill(record.begin() + kLabelOffset, record.begin() + kLabelOffset + RECORD_TEXT_SIZE, 0);
        std::copy(label.data(), label.data() + std::min(label.size(), RECORD_TEXT_SIZE), record.begin() + kLabelOffset);
    }
    m.keyDids.erase(path);
    // The data sets lose their contents but go on existing, so they can still be selected and
    // filled again.
    auto store = m.dataSets.find(path);
    if (store != m.dataSets.end())
        for (auto &set : store->second.sets)
            set.second.clear();
    // User PINs come out blocked: with no retries left, DIDAuthenticate refuses them, as does a
    // change with the old PIN. Setting a new PIN with a single value in DIDUpdate brings the
    // retries back. The SO PIN keeps its value, its retries and its authentication.
    for (auto &did : m.pinDids[path]) {
        if (did.soPin)
            continue;
        did.initialised = false;
        did.retriesLeft = 0;
        did.authenticated = false;
    }
    return API_OK;
}

} // namespace

void setAdminBehaviour(const std::string &path, const AdminBehaviour &behaviour)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.admin[path] = behaviour;
}

Bytes initSecret(const std::string &path)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // The secret of the latest initialisation on the path, recorded also when the scripted answer
    // was a failure. Empty when there was none.
    auto it = m.initSecrets.find(path);
    return it == m.initSecrets.end() ? Bytes() : it->second;
}

std::vector<std::vector<Bytes>> keyDidReceived(const std::string &path, const Bytes &name)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // One inner list for each DIDUpdate that reached the key DID, with the values as sent,
    // including updates that were then refused. They are filed under the name used in the call, so
    // a rename starts a new list.
    auto it = m.keyDidReceived.find(answerKey(path, hexOf(name)));
    return it == m.keyDidReceived.end() ? std::vector<std::vector<Bytes>>() : it->second;
}

void setKeyDidUpdateAnswer(const std::string &path, const Bytes &name, int code)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    const std::string key = answerKey(path, hexOf(name));
    // Any negative code takes the script away, after which updates are checked and carried out
    // again.
    if (code < 0)
        m.keyDidAnswers.erase(key);
    else
        m.keyDidAnswers[key] = code;
}

// --- The stub -------------------------------------------------------------------

ServiceStub &ServiceStub::current()
{
    static ServiceStub stub;
    return stub;
}

void ServiceStub::setReconnectStarts(bool starts)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // A counter and not a switch, as several users in a process may ask for this independently:
    // reconnects start a service again when each has taken its request back. A surplus call with
    // true is ignored at zero, where an unsigned counter would wrap.
    if (!starts)
        ++m.reconnectStartsOff;
    else if (m.reconnectStartsOff != 0)
        --m.reconnectStartsOff;
}

int ServiceStub::Initialize()
{
    // Does not need an initialised service, since it is the call that makes it one. After a kill,
    // serve() first starts the service and this body then initialises it.
    return serve("Initialize", false, [](Model &m) -> int {
        if (m.initialised)
            return API_ALREADY_INITIALIZED;
        m.initialised = true;
        return API_OK;
    });
}

int ServiceStub::Terminate()
{
    // The process leaves: its connections and registrations go with it.
    return serve("Terminate", true, [](Model &m) -> int {
        // Waiting notification calls are woken with API_NOT_INITIALIZED. The service itself goes
        // on running, so a later Initialize does not count as a start.
        endRegistrations(m, API_NOT_INITIALIZED);
        m.connections.clear();
        m.initialised = false;
        return API_OK;
    });
}

int ServiceStub::CardApplicationAlgorithms(const std::string &path, std::vector<std::string> &names)
{
    return serve(
        "CardApplicationAlgorithms", true,
        [&](Model &m) -> int {
            // Works on a path without a connection and for any node, not just applications.
            if (!m.records.count(path))
                return API_NAMED_ENTITY_NOT_FOUND;
            auto it = m.algorithms.find(path);
            names = it == m.algorithms.end() ? std::vector<std::string>() : it->second;
            return API_OK;
        },
        path);
}

int ServiceStub::CardApplicationConnect(const std::string &path, bool exclusive, unsigned long &out)
{
    // Cleared before serve() is entered, so the caller sees 0 on every failure, also when a fault
    // keeps the body from running.
    out = 0;
    return serve(
        "CardApplicationConnect", true, [&](Model &m) -> int { return connect(m, path, exclusive, out); }, path,
        exclusive);
}

int ServiceStub::CardApplicationConnectEx(const std::string &path, bool exclusive, PinCachePolicy policy,
                                          unsigned long &out)
{
    out = 0;
    // The policy has no effect on the connection; it is only journaled, as a number, so that a
    // test can check what was asked for.
    return serve(
        "CardApplicationConnectEx", true, [&](Model &m) -> int { return connect(m, path, exclusive, out); }, path,
        exclusive, static_cast<int>(policy));
}

int ServiceStub::CardApplicationDisconnect(unsigned long h)
{
    // A detached connection can still be disconnected and answers API_OK once. An unknown handle
    // is a wrong parameter here, while the other calls on a connection answer API_INVALID_HANDLE
    // for it.
    return serve(
        "CardApplicationDisconnect", true,
        [&](Model &m) -> int { return m.connections.erase(h) ? API_OK : API_INCORRECT_PARAMETER; }, h);
}

int ServiceStub::GetRandom(unsigned long h, unsigned short length, qv::Buffer &out)
{
    out.clear();
    return serve(
        "GetRandom", true,
        [&](Model &m) -> int {
            Connection *connection = nullptr;
            const int code = connectionOf(m, h, connection);
            if (code != API_OK)
                return code;
            // A queued answer goes out whatever length was asked for, so a test can deliver too
            // few or too many bytes. After the queue come the scripted refusal, then the range
            // test, and last the generator.
            auto queued = m.randomAnswers.find(connection->path);
            if (queued != m.randomAnswers.end() && !queued->second.empty()) {
                const Bytes answer = std::move(queued->second.front());
                queued->second.pop_front();
                out = qv::Buffer(answer.data(), answer.size());
                return API_OK;
            }
            RandomBehaviour behaviour;
            auto scripted = m.random.find(connection->path);
            if (scripted != m.random.end())
                behaviour = scripted->second;
            if (behaviour.refusal != API_OK)
                return behaviour.refusal;
            // Both limits belong to the range: a request of exactly minLength or maxLength bytes
            // is served.
            if (length < behaviour.minLength || length > behaviour.maxLength)
                return behaviour.outOfRange;
            // Each byte is the low part of one draw, so a request for n bytes moves the generator
            // on by n steps and later requests depend on the earlier ones.
            out = qv::Buffer(length);
            for (std::size_t i = 0; i < length; ++i)
                out[i] = static_cast<unsigned char>(m.generator());
            return API_OK;
        },
        h, length);
}

int ServiceStub::PathObjectCapabilities(const std::string &path, PathCapabilities **out)
{
    return serve(
        "PathObjectCapabilities", true,
        [&](Model &m) -> int {
            auto it = m.records.find(path);
            if (it == m.records.end())
                return API_NAMED_ENTITY_NOT_FOUND;
            // Without a place for the answer the call only tells whether the path exists.
            if (!out)
                return API_OK;
            // At least the header, zero-filled behind a shorter record.
            const Bytes &bytes = it->second.record;
            // The block is at least as large as the structure, so its fixed fields can be read
            // even from a cut record, and larger when the record has more behind them. It comes
            // from calloc and passes to the caller through `out`.
            const std::size_t size = std::max<std::size_t>(bytes.size(), sizeof(PathCapabilities));
            void *block = std::calloc(1, size);
            if (!block)
                return API_INSUFFICIENT_RESOURCES;
            if (!bytes.empty())
                std::memcpy(block, bytes.data(), bytes.size());
            *out = static_cast<PathCapabilities *>(block);
            return API_OK;
        },
        path);
}

// The calls the fake does not serve yet.

int ServiceStub::ACLAccessRuleModify(unsigned long h, TargetType t, const std::string &target,
                                     CardApplicationServiceName s, const std::string &action,
                                     const qv::Buffer &condition)
{
    return unserved("ACLAccessRuleModify", h, static_cast<int>(t), target, static_cast<int>(s), action, condition);
}

int ServiceStub::ACLList(unsigned long h, TargetType t, const std::string &target, qv::Buffer &)
{
    return unserved("ACLList", h, static_cast<int>(t), target);
}

int ServiceStub::CardApplicationClear(unsigned long h, const qv::Buffer &name)
{
    return serve(
        "CardApplicationClear", true, [&](Model &m) -> int { return clearApplication(m, h, name); }, h, name);
}

int ServiceStub::CardApplicationCreate(unsigned long h, const std::string &name, const qv::Buffer &acl)
{
    // The name is wrapped in a buffer for the journal, which then shows it in hexadecimal, so
    // bytes that cannot be printed stay readable there.
    return unserved("CardApplicationCreate", h, qv::Buffer(name.data(), name.size()), acl);
}

int ServiceStub::CardApplicationDelete(unsigned long h, const std::string &name)
{
    return unserved("CardApplicationDelete", h, qv::Buffer(name.data(), name.size()));
}

int ServiceStub::CardApplicationEndSession(unsigned long h)
{
    return unserved("CardApplicationEndSession", h);
}

int ServiceStub::CardApplicationInit(unsigned long h, const qv::Buffer &name, const qv::Buffer &secret,
                                     const std::string &profile)
{
    // The secret never enters the journal.
    return serve(
        "CardApplicationInit", true,
        [&](Model &m) -> int {
            Connection *connection = nullptr;
            const int code = connectionOf(m, h, connection);
            if (code != API_OK)
                return code;
            // Stored before the scripted answer is looked up, so a test can see the secret of a
            // failed initialisation too.
            m.initSecrets[connection->path] = Bytes(secret.data(), secret.data() + secret.size());
            return adminOf(m, connection->path).init;
        },
        h, name, profile);
}

int ServiceStub::CardApplicationList(unsigned long h, std::vector<std::string> &names)
{
    names.clear();
    return serve(
        "CardApplicationList", true,
        [&](Model &m) -> int {
            Connection *connection = nullptr;
            const int code = connectionOf(m, h, connection);
            if (code != API_OK)
                return code;
            // A path without a list set is no error; the answer is then empty.
            auto it = m.applicationLists.find(connection->path);
            if (it != m.applicationLists.end())
                names = it->second;
            return API_OK;
        },
        h);
}

int ServiceStub::CardApplicationNotify(unsigned long h, unsigned int timeout, std::string &path, NotifyEvent &out)
{
    // This call does not go through serve(), because it journals its outputs and waits with the
    // lock released. It cannot be held by holdNextCall. The outputs are preset to no path and a
    // timeout, which is what a failed call leaves in them.
    path.clear();
    out = NOTIFY_TIME_OUT;
    Call call;
    call.function = "CardApplicationNotify";
    call.arguments = {show(h), show(timeout)};
    Model &m = model();
    std::unique_lock<std::mutex> lock(m.mutex);
    int code = API_OK;
    if (m.running)
        t_reached = true;
    FaultKind kind = FaultKind::service;
    // Of the fault kinds only the late one has an effect of its own here; the others answer their
    // code. A fault ends the call before the registration is looked at, so no event is lost by it.
    if (m.fault(call.function, code, &kind)) {
        if (kind == FaultKind::late)
            answerLate(lock);
    } else if (!m.running && !startFor(m, call.function)) {
        code = API_COMMUNICATION_FAILURE;
    } else if (!m.initialised) {
        code = API_NOT_INITIALIZED;
    } else if (m.registrations.find(h) == m.registrations.end()) {
        // The order of the tests matters for the code: no service, service not initialised,
        // unknown handle, registration already over. A registration that ended but has not yet
        // handed out its code passes on into the loop and gets it there without waiting.
        code = API_INCORRECT_PARAMETER;
    } else if (m.registrations[h].terminated && !m.registrations[h].ended) {
        code = API_NOT_INITIALIZED;
    } else {
        // Milliseconds; 0 waits without limit. The registration may go
        // while this call waits, so it is looked up after every wake-up.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
        // Both counters are raised before the announcement, so waitUntilDelivered finds this call
        // already counted when it checks again.
        ++m.waiting;
        ++m.registrations[h].waiters;
        m.changed.notify_all();
        for (;;) {
            // Only reset() and a withdrawal taken by another wait remove an entry here. The waiter
            // count of the registration went with it, so only the total is lowered at the end.
            auto it = m.registrations.find(h);
            if (it == m.registrations.end()) {
                code = API_INCORRECT_PARAMETER;
                break;
            }
            Registration &registration = it->second;
            if (registration.ended) {
                code = registration.endCode;
                // Switched off so that the code is handed out once. `terminated` stays on, and
                // later waits on the handle are then answered API_NOT_INITIALIZED.
                registration.ended = false;
                if (code == API_OK) {
                    // Withdrawn: the wait ends with code 7.
                    out = NOTIFY_INTERRUPTED;
                    m.registrations.erase(it);
                    break;
                }
                --registration.waiters;
                break;
            }
            // The end is tested before the queue, so a registration that is over delivers no more
            // events.
            if (!registration.pending.empty()) {
                const Notification next = registration.pending.front();
                registration.pending.pop_front();
                path = next.path;
                out = static_cast<NotifyEvent>(next.code);
                // Tells the caller whether to come again at once. With two events queued, the
                // first call answers API_MORE_EVENTS and the second API_OK.
                code = registration.pending.empty() ? API_OK : API_MORE_EVENTS;
                --registration.waiters;
                break;
            }
            if (timeout == 0) {
                m.changed.wait(lock);
            } else if (m.changed.wait_until(lock, deadline) == std::cv_status::timeout &&
                       registration.pending.empty() && !registration.ended) {
                // A timeout is a normal result and not an error: the call answers API_OK, and the
                // event says that nothing happened.
                out = NOTIFY_TIME_OUT;
                code = API_OK;
                --registration.waiters;
                break;
            }
        }
        --m.waiting;
    }
    // The path and the event are appended after the wait, so the journal shows them behind the
    // handle and the timeout as what the call delivered.
    call.arguments.push_back(show(path));
    call.arguments.push_back(show(static_cast<int>(out)));
    call.result = code;
    m.journal.push_back(std::move(call));
    ++m.journaledSinceStart;
    // Wakes waitUntilDelivered, whose condition depends on the queues and on the number of waiting
    // calls, both of which may have changed here.
    m.changed.notify_all();
    return code;
}

int ServiceStub::CardApplicationNotifyRegister(const std::string &path, unsigned long &out)
{
    out = 0;
    return serve(
        "CardApplicationNotifyRegister", true,
        [&](Model &m) -> int {
            Registration registration;
            registration.path = path;
            // The queue is filled before the registration is entered, all under one lock, so the
            // first wait finds these events ahead of any that notify() adds later.
            for (const auto &notification : m.enumeration) {
                if (path.empty() || isAtOrBelow(notification.path, path))
                    registration.pending.push_back(notification);
            }
            out = m.nextNotifyHandle++;
            m.registrations[out] = std::move(registration);
            // The registration still succeeds. Ending the service right after it drops the events
            // just queued and marks the new entry as ended, so the client learns of the end only
            // with its next calls.
            if (m.diesAfterRegistration)
                killLocked(m);
            m.changed.notify_all();
            return API_OK;
        },
        path);
}

int ServiceStub::CardApplicationNotifyUnregister(unsigned long h)
{
    return serve(
        "CardApplicationNotifyUnregister", true,
        [&](Model &m) -> int {
            auto it = m.registrations.find(h);
            if (it == m.registrations.end())
                return API_INCORRECT_PARAMETER;
            // A registration that ended with the service cannot be withdrawn; it answers as a new
            // service would that does not know it.
            if (it->second.terminated)
                return API_NOT_INITIALIZED;
            if (it->second.waiters == 0) {
                m.registrations.erase(it);
            } else {
                // A waiting call ends with code 7 and takes the registration
                // with it; without one it simply goes.
                it->second.ended = true;
                it->second.endCode = API_OK;
                it->second.terminated = true;
                it->second.pending.clear();
            }
            m.changed.notify_all();
            return API_OK;
        },
        h);
}

int ServiceStub::CardApplicationPath(const std::vector<std::string> &requests, std::vector<std::string> &paths)
{
    paths.clear();
    return serve(
        "CardApplicationPath", true,
        [&](Model &m) -> int {
            // Without requests the call lists every application path, in sorted order. Slots and
            // cards are left out, because they cannot be connected to.
            if (requests.empty()) {
                for (const auto &entry : m.records)
                    if (entry.second.application)
                        paths.push_back(entry.first);
                return API_OK;
            }
            // Requests that do not exist or are no applications are dropped without an error, and
            // repeated ones are answered once, in the order of the request: {"B", "A", "B"} gives
            // "B", "A". An empty answer with API_OK means that none of them is there.
            for (const auto &request : requests) {
                auto it = m.records.find(request);
                if (it != m.records.end() && it->second.application &&
                    std::find(paths.begin(), paths.end(), request) == paths.end())
                    paths.push_back(request);
            }
            return API_OK;
        },
        requests);
}

int ServiceStub::CardApplicationServiceCreate(unsigned long h, CardApplicationServiceName s)
{
    return unserved("CardApplicationServiceCreate", h, static_cast<int>(s));
}

int ServiceStub::CardApplicationServiceDelete(unsigned long h, CardApplicationServiceName s)
{
    return unserved("CardApplicationServiceDelete", h, static_cast<int>(s));
}

int ServiceStub::CardApplicationServiceDescribe(unsigned long h, CardApplicationServiceName s, std::string &)
{
    return unserved("CardApplicationServiceDescribe", h, static_cast<int>(s));
}

int ServiceStub::CardApplicationServiceList(unsigned long h, std::vector<CardApplicationServiceName> &)
{
    return unserved("CardApplicationServiceList", h);
}

int ServiceStub::CardApplicationServiceLoad(unsigned long h, CardApplicationServiceName s, const qv::Buffer &package)
{
    return unserved("CardApplicationServiceLoad", h, static_cast<int>(s), package);
}

int ServiceStub::CardApplicationStartSession(unsigned long h, DIDScope scope, const std::string &name,
                                             const qv::Buffer &, unsigned long sam)
{
    return unserved("CardApplicationStartSession", h, static_cast<int>(scope), name, sam);
}

int ServiceStub::DIDAuthenticate(unsigned long h, DIDScope scope, const std::string &name, const qv::Buffer &secret,
                                 qv::Buffer &response)
{
    response.clear();
    return serve(
        "DIDAuthenticate", true,
        [&](Model &m) -> int {
            Connection *connection = nullptr;
            PinDid *did = nullptr;
            const int code = pinDidOf(m, h, name, connection, did);
            if (code != API_OK)
                return code;
            // The key is made from the name as the client sent it, in hexadecimal, and so matches
            // the one queueAuthenticateAnswer builds from the bytes.
            auto &queued = m.authenticateAnswers[answerKey(connection->path, name)];
            if (!queued.empty()) {
                const auto answer = std::move(queued.front());
                queued.pop_front();
                response = qv::Buffer(answer.second.data(), answer.second.size());
                return answer.first;
            }
            // A blocked PIN is refused before the comparison, so even the right PIN does not help,
            // and the counter cannot fall below zero here. The response still carries a counter of
            // 0.
            if (did->retriesLeft <= 0) {
                const Bytes counter = encodeRetryCounter(0);
                response = qv::Buffer(counter.data(), counter.size());
                return API_INVALID_UAD;
            }
            if (lengthRefused(*did, secret.size()))
                return API_INCORRECT_PARAMETER;
            // The sizes are compared first, so that std::equal does not read past the end of a
            // shorter secret.
            const bool right =
                secret.size() == did->pin.size() && std::equal(did->pin.begin(), did->pin.end(), secret.data());
            // The right PIN gives all retries back; a wrong one takes one and also ends an earlier
            // authentication. With three retries, one wrong PIN answers a counter of 2, and the
            // right one after it a counter of 3.
            if (right)
                did->retriesLeft = did->maxRetries;
            else
                --did->retriesLeft;
            did->authenticated = right;
            const Bytes counter = encodeRetryCounter(did->retriesLeft);
            response = qv::Buffer(counter.data(), counter.size());
            return right ? API_OK : API_INVALID_UAD;
        },
        h, static_cast<int>(scope), name);
}

int ServiceStub::DIDCreate(unsigned long h, const std::string &name, const std::string &protocol,
                           const std::string &qualifier, const std::vector<qv::Buffer> &markers, const qv::Buffer &acl,
                           const qv::Buffer &attributes)
{
    // Served for key DIDs only (addKeyDids); 19 otherwise.
    return serve(
        "DIDCreate", false,
        [&](Model &m) -> int {
            // The body makes the test for an initialised service itself, which is why serve() is
            // told that none is needed: without any key DID path the call counts as not
            // implemented, whatever the state of the service.
            if (!m.initialised)
                return m.keyDidPaths.empty() ? API_NOT_IMPLEMENTED : API_NOT_INITIALIZED;
            return createKeyDid(m, h, name, protocol, markers, acl);
        },
        h, name, protocol, qualifier, acl, attributes);
}

int ServiceStub::DIDDeAuthenticate(unsigned long h, DIDScope scope, const std::string &name)
{
    return serve(
        "DIDDeAuthenticate", true,
        [&](Model &m) -> int {
            Connection *connection = nullptr;
            PinDid *did = nullptr;
            const int code = pinDidOf(m, h, name, connection, did);
            // The authentication is taken back for every connection to the path, because it is
            // kept with the DID.
            if (code == API_OK)
                did->authenticated = false;
            return code;
        },
        h, static_cast<int>(scope), name);
}

int ServiceStub::DIDDelete(unsigned long h, const std::string &name)
{
    // Served for key DIDs only; 19 on applications without them.
    return serve(
        "DIDDelete", false,
        [&](Model &m) -> int {
            if (!m.initialised)
                return m.keyDidPaths.empty() ? API_NOT_IMPLEMENTED : API_NOT_INITIALIZED;
            Connection *connection = nullptr;
            const int code = connectionOf(m, h, connection);
            if (code != API_OK)
                return code;
            if (!m.keyDidPaths[connection->path])
                return API_NOT_IMPLEMENTED;
            auto &dids = m.keyDids[connection->path];
            // The loop returns right after the erase, since the iterator is invalid from then on.
            for (auto it = dids.begin(); it != dids.end(); ++it) {
                if (hexOf(it->name) == name) {
                    dids.erase(it);
                    return API_OK;
                }
            }
            return API_NAMED_ENTITY_NOT_FOUND;
        },
        h, name);
}

int ServiceStub::DIDGet(unsigned long h, DIDScope scope, const std::string &name, std::string &protocol,
                        std::string &qualifier, std::vector<qv::Buffer> &values, qv::Buffer &attributes)
{
    return serve(
        "DIDGet", true,
        [&](Model &m) -> int {
            // A protocol other than those of the key and PIN DIDs matches nothing. Without a
            // protocol a key DID is found before a PIN DID of the same name, so the PIN is then
            // reached only by naming its protocol.
            std::string plain = name;
            const std::string asked = protocolAsked(plain);
            if (!asked.empty() && asked != kKeyProtocol && asked != kPinProtocol)
                return API_NAMED_ENTITY_NOT_FOUND;
            Connection *connection = nullptr;
            if (asked != kPinProtocol && connectionOf(m, h, connection) == API_OK) {
                if (const KeyDid *key = keyDidOf(m, connection->path, plain)) {
                    protocol = key->protocol;
                    qualifier.clear();
                    values.clear();
                    for (const auto &marker : key->markers)
                        values.emplace_back(marker.data(), marker.size());
                    attributes.clear();
                    return API_OK;
                }
            }
            if (asked == kKeyProtocol)
                return API_NAMED_ENTITY_NOT_FOUND;
            PinDid *did = nullptr;
            const int code = pinDidOf(m, h, plain, connection, did);
            if (code != API_OK)
                return code;
            // Raw parameters and a raw marker replace the encoded ones byte for byte, so a test
            // can make the service answer records that do not decode.
            const Bytes parameters = did->rawParameters ? did->parameters
                                                        : encodePinParameters(did->minLength, did->maxLength,
                                                                              did->maxRetries, did->retriesLeft);
            const Bytes marker = did->rawMarker ? did->marker : encodePinMarker(did->initialised, did->soPin);
            protocol = did->protocol;
            qualifier.clear();
            values.clear();
            values.emplace_back(parameters.data(), parameters.size());
            attributes = qv::Buffer(marker.data(), marker.size());
            return API_OK;
        },
        h, static_cast<int>(scope), name);
}

int ServiceStub::DIDList(unsigned long h, const std::string &qualifier, std::vector<std::string> &names)
{
    return serve(
        "DIDList", true,
        [&](Model &m) -> int {
            Connection *connection = nullptr;
            const int code = connectionOf(m, h, connection);
            if (code != API_OK)
                return code;
            // PIN DIDs come first, then key DIDs, each in the order in which they were added. A
            // name used by both kinds appears twice. The qualifier is compared with the protocol;
            // an empty one selects everything.
            names.clear();
            for (const auto &did : m.pinDids[connection->path])
                if (qualifier.empty() || did.protocol == qualifier)
                    names.push_back(hexOf(did.name));
            for (const auto &did : m.keyDids[connection->path])
                if (qualifier.empty() || did.protocol == qualifier)
                    names.push_back(hexOf(did.name));
            return API_OK;
        },
        h, qualifier);
}

int ServiceStub::DIDUpdate(unsigned long h, const std::string &name, const std::vector<qv::Buffer> &values,
                           const qv::Buffer &attributes)
{
    return serve(
        "DIDUpdate", true,
        [&](Model &m) -> int {
            Connection *connection = nullptr;
            // A PIN change or PIN attributes go to the PIN of a shared name.
            PinDid *pin = nullptr;
            // Two values are an old and a new PIN, and attributes belong to PINs as well. If no
            // PIN DID has the name, the call goes on to the key DIDs. With one value and no
            // attributes a key DID comes before a PIN DID of the same name.
            const bool pinFirst =
                (values.size() == 2 || !attributes.empty()) && pinDidOf(m, h, name, connection, pin) == API_OK;
            if (!pinFirst && connectionOf(m, h, connection) == API_OK) {
                if (KeyDid *key = keyDidOf(m, connection->path, name)) {
                    // The values are recorded before anything is judged, so keyDidReceived also
                    // shows updates that end in a scripted answer or a refusal.
                    const std::string noteKey = answerKey(connection->path, name);
                    std::vector<Bytes> received;
                    for (const auto &value : values)
                        received.emplace_back(value.data(), value.data() + value.size());
                    m.keyDidReceived[noteKey].push_back(std::move(received));
                    auto scripted = m.keyDidAnswers.find(noteKey);
                    if (scripted != m.keyDidAnswers.end())
                        return scripted->second;
                    MarkerFacts facts;
                    if (values.empty() || !readMarker(values.front(), facts))
                        return API_INCORRECT_PARAMETER;
                    if (facts.removal != 0) {
                        // As the service: the last key of a DID is not
                        // taken out, the DID is deleted instead (6).
                        MarkerFacts own;
                        if (key->markers.empty() ||
                            !readMarker(qv::Buffer(key->markers.front().data(), key->markers.front().size()), own))
                            return API_INCORRECT_PARAMETER;
                        // Taking the public key (1) needs a private key in the DID's marker that
                        // has not been taken (bit 2 clear), and the other way round. After the
                        // public key is gone, removedKeys is 1, and asking for the private key too
                        // is refused.
                        const bool otherHeld = facts.removal == 1 ? own.privateKey && (key->removedKeys & 2) == 0
                                                                  : own.publicKey && (key->removedKeys & 1) == 0;
                        if (!otherHeld)
                            return API_INAPPROPRIATE_PROTOCOL_FOR_ACTION;
                        key->updates.emplace_back(values.front().data(), values.front().data() + values.front().size());
                        key->removedKeys |= facts.removal;
                        return API_OK;
                    }
                    // Only a changed name is tested, as the DID's own name is of course taken. The
                    // name of a PIN DID does not count, because names are unique within a kind.
                    if (facts.didName != key->name && didNameTaken(m, connection->path, hexOf(facts.didName)))
                        return API_NAME_EXISTS;
                    key->updates.emplace_back(values.front().data(), values.front().data() + values.front().size());
                    // The keys and container entries move first, while the DID still has its old
                    // name; the name is set afterwards. The DID's stored marker gets only the new
                    // name, and the marker sent is kept under `updates`.
                    if (facts.didName != key->name)
                        renameKeyDid(m, connection->path, *key, facts.didName);
                    key->name = facts.didName;
                    return API_OK;
                }
            }
            PinDid *did = nullptr;
            const int code = pinDidOf(m, h, name, connection, did);
            if (code != API_OK)
                return code;
            if (values.empty() || values.size() > 2)
                return API_INCORRECT_PARAMETER;
            const qv::Buffer &newPin = values.back();
            // Two values change the PIN against the old one, which costs a retry when it is wrong.
            // A single value sets the PIN without asking for the old one, and works on a blocked
            // PIN too.
            if (values.size() == 2) {
                if (did->retriesLeft <= 0)
                    return API_PREREQUISITE_NOT_SATISFIED;
                // The new PIN's length is tested before the old PIN is compared, so a new PIN of
                // the wrong length costs no retry.
                if (lengthRefused(*did, newPin.size()))
                    return API_INCORRECT_PARAMETER;
                const qv::Buffer &oldPin = values.front();
                if (oldPin.size() != did->pin.size() || !std::equal(did->pin.begin(), did->pin.end(), oldPin.data())) {
                    --did->retriesLeft;
                    return API_SECURITY_CONDITION_NOT_SATISFIED;
                }
            } else if (lengthRefused(*did, newPin.size())) {
                return API_INCORRECT_PARAMETER;
            }
            // A new PIN also unblocks: the retries go back to the maximum. The authenticated state
            // stays as it was. As the values carry PINs, the journal gets only the handle, the
            // name and the attributes.
            did->pin.assign(newPin.data(), newPin.data() + newPin.size());
            did->retriesLeft = did->maxRetries;
            did->initialised = true;
            return API_OK;
        },
        h, name, attributes);
}

// --- Data sets and their DSIs ---------------------------------------------------

namespace
{

// DataSetList answers the names in this order, and addDataSets creates one empty data set for
// each.
const char *const kDataSetNames[] = {
    "container_names",        "private_data", "private_data_attributes", "public_data",
    "public_data_attributes", "certificates", "certificate_attributes",  "default_container_name"};

// The record data set of a value data set, and the value data set of a
// record data set; empty for the others.
std::string companionOf(const std::string &dataSet)
{
    // Works in both directions: "public_data" gives "public_data_attributes" and back. A caller
    // that must tell value from record asks isRecordDataSet as well.
    static const std::pair<const char *, const char *> pairs[] = {{"public_data", "public_data_attributes"},
                                                                  {"private_data", "private_data_attributes"},
                                                                  {"certificates", "certificate_attributes"}};
    for (const auto &pair : pairs) {
        if (dataSet == pair.first)
            return pair.second;
        if (dataSet == pair.second)
            return pair.first;
    }
    return {};
}

bool isRecordDataSet(const std::string &dataSet)
{
    return dataSet == "public_data_attributes" || dataSet == "private_data_attributes" ||
           dataSet == "certificate_attributes";
}

// The bytes a name text stands for: upper-case hexadecimal as the C
// functions carry names; any other text stands for itself.
Bytes nameBytes(const std::string &name)
{
    // "4A4B" stands for the two bytes 4A and 4B. Lower-case digits, an odd length or any other
    // character make the text stand for its own characters: "4a" is the bytes 34 and 61. Since the
    // digits are checked first, the conversion below cannot fail.
    const bool hex =
        !name.empty() && name.size() % 2 == 0 && name.find_first_not_of("0123456789ABCDEF") == std::string::npos;
    if (!hex)
        return Bytes(name.begin(), name.end());
    Bytes bytes;
    for (std::size_t i = 0; i < name.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoul(name.substr(i, 2), nullptr, 16)));
    return bytes;
}

Bytes encodedRecord(ISO24727_ASN1::OSSC &context, const asn1_PKCS11_ATTRIBUTES_t &record)
{
    // An encoding that fails gives empty bytes and no error.
    ISO24727_ASN1::Encoded encoded;
    if (context.encode(ISO24727_ASN1::pkcs11Attributes_PDU, &record, encoded) != 0)
        return {};
    return Bytes(encoded.value, encoded.value + encoded.length);
}

// The record the service makes with a new value DSI.
Bytes newRecord(const std::string &dataSet, const std::string &name)
{
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    // All fields start absent, and a certificate's record stays that way: it gets neither label
    // nor modifiable flag.
    asn1_PKCS11_ATTRIBUTES_t record{};
    if (dataSet == "certificates")
        return encodedRecord(context, record);
    // Clearing the top bit turns the name C0 FF EE 01 into the label 40 7F 6E 01.
    Bytes label = nameBytes(name);
    for (auto &byte : label)
        byte &= 0x7F;
    OCTET_STRING_t text{};
    context.setOctetString(text, label.data(), label.size());
    record.label = &text;
    // The record only points to this flag and to the label above, so both must live until the
    // record is encoded, which is done before the function returns.
    BOOLEAN_t yes = 1;
    record.modifiable = &yes;
    if (dataSet == "private_data")
        record.Private = &yes;
    return encodedRecord(context, record);
}

// 0 when the record decodes and a certificate's holds nothing the service
// refuses; 2 otherwise.
int checkRecord(const std::string &dataSet, const qv::Buffer &content)
{
    // An exception from the ASN.1 layer is turned into the code here, so it does not leave the
    // service call and the journal entry is still written.
    try {
        ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
        asn1_PKCS11_ATTRIBUTES_t *record = nullptr;
        if (context.decode(ISO24727_ASN1::pkcs11Attributes_PDU, content.data(), content.size(), record) != 0 ||
            record == nullptr)
            return API_INCORRECT_PARAMETER;
        // A certificate record may leave the type out or name X.509; start and end dates are
        // refused whatever they hold. The other record data sets only have to decode.
        if (dataSet == "certificate_attributes" &&
            ((record->certificateType != nullptr &&
              *record->certificateType != ISO24727_ASN1::certificateType_CKC_X_509) ||
             record->startDate != nullptr || record->endDate != nullptr))
            return API_INCORRECT_PARAMETER;
        return API_OK;
    } catch (const ISO24727_ASN1::OSSException &) {
        return API_INCORRECT_PARAMETER;
    }
}

// The data sets of a connection's application and the one it selected:
// 23 or 4 for the connection, 10 without data sets or selection, or the
// data set's refusal.
int selectedSet(Model &m, unsigned long h, DataSetStore *&store, std::string &dataSet)
{
    // Every DSI call begins here. `store` and `dataSet` may be used only on API_OK. A scripted
    // refusal comes last, so a wrong connection or a missing selection is still reported as such.
    Connection *connection = nullptr;
    int code = connectionOf(m, h, connection);
    if (code != API_OK)
        return code;
    auto it = m.dataSets.find(connection->path);
    auto selected = m.selectedDataSets.find(h);
    if (it == m.dataSets.end())
        return API_NOT_IMPLEMENTED;
    if (selected == m.selectedDataSets.end())
        return API_NAMED_ENTITY_NOT_FOUND;
    store = &it->second;
    dataSet = selected->second;
    auto refusal = store->refusals.find(dataSet);
    return refusal == store->refusals.end() ? API_OK : refusal->second;
}

} // namespace

std::vector<std::string> dataSetNames()
{
    return std::vector<std::string>(std::begin(kDataSetNames), std::end(kDataSetNames));
}

void addDataSets(const std::string &path)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Starts from scratch on a path that had data sets before: contents and refusals both go.
    // Naming a data set in the loop is enough to create it empty.
    DataSetStore &store = m.dataSets[path];
    store = DataSetStore();
    for (const char *name : kDataSetNames)
        store.sets[name];
}

void putDSI(const std::string &path, const std::string &dataSet, const std::string &name, const Bytes &content)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Writes straight into the store: no companion record is made, the content is not checked, and
    // an existing DSI is replaced. This allows states that the service calls would not produce.
    m.dataSets[path].sets[dataSet][name] = content;
}

bool readDSI(const std::string &path, const std::string &dataSet, const std::string &name, Bytes &content)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    auto store = m.dataSets.find(path);
    if (store == m.dataSets.end())
        return false;
    auto set = store->second.sets.find(dataSet);
    if (set == store->second.sets.end())
        return false;
    auto dsi = set->second.find(name);
    if (dsi == set->second.end())
        return false;
    content = dsi->second;
    return true;
}

void removeDSI(const std::string &path, const std::string &dataSet, const std::string &name)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Takes only the DSI named; unlike DSIDelete it leaves the companion record in place.
    auto store = m.dataSets.find(path);
    if (store != m.dataSets.end())
        store->second.sets[dataSet].erase(name);
}

std::vector<std::string> dsiNames(const std::string &path, const std::string &dataSet)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    std::vector<std::string> names;
    auto store = m.dataSets.find(path);
    if (store != m.dataSets.end())
        for (const auto &dsi : store->second.sets[dataSet])
            names.push_back(dsi.first);
    return names;
}

void setDataSetRefusal(const std::string &path, const std::string &dataSet, int code)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Refuses the DSI calls and not the selection, so DataSetSelect still succeeds on such a data
    // set. API_OK as the code lifts the refusal.
    auto &refusals = m.dataSets[path].refusals;
    if (code == API_OK)
        refusals.erase(dataSet);
    else
        refusals[dataSet] = code;
}

int ServiceStub::DSICreate(unsigned long h, const std::string &name, const qv::Buffer &content)
{
    return serve(
        "DSICreate", true,
        [&](Model &m) -> int {
            DataSetStore *store = nullptr;
            std::string dataSet;
            int code = selectedSet(m, h, store, dataSet);
            if (code != API_OK)
                return code;
            // The two kinds of record data sets differ here: certificates refuse the call, while
            // those of data objects accept it and store nothing, so a following DSIRead finds no
            // such name.
            if (dataSet == "certificate_attributes")
                return API_NOT_IMPLEMENTED;
            if (isRecordDataSet(dataSet))
                return API_OK; // the record comes with its value DSI
            auto &dsis = store->sets[dataSet];
            if (dsis.count(name))
                return API_NAME_EXISTS;
            dsis[name] = Bytes(content.data(), content.data() + content.size());
            // A value DSI brings its record under the same name; a record left there from before
            // is replaced. Data sets without a companion, such as "container_names", get the value
            // alone.
            const std::string companion = companionOf(dataSet);
            if (!companion.empty())
                store->sets[companion][name] = newRecord(dataSet, name);
            return API_OK;
        },
        h, name, content);
}

int ServiceStub::DSIDelete(unsigned long h, const std::string &name)
{
    return serve(
        "DSIDelete", true,
        [&](Model &m) -> int {
            DataSetStore *store = nullptr;
            std::string dataSet;
            int code = selectedSet(m, h, store, dataSet);
            if (code != API_OK)
                return code;
            if (!store->sets[dataSet].erase(name))
                return API_NAMED_ENTITY_NOT_FOUND;
            // Deletion runs in one direction: a value takes its record with it, while deleting a
            // record leaves the value in place.
            const std::string companion = companionOf(dataSet);
            if (!companion.empty() && !isRecordDataSet(dataSet))
                store->sets[companion].erase(name);
            return API_OK;
        },
        h, name);
}

int ServiceStub::DSIList(unsigned long h, std::vector<std::string> &names)
{
    names.clear();
    return serve(
        "DSIList", true,
        [&](Model &m) -> int {
            DataSetStore *store = nullptr;
            std::string dataSet;
            int code = selectedSet(m, h, store, dataSet);
            if (code != API_OK)
                return code;
            for (const auto &dsi : store->sets[dataSet])
                names.push_back(dsi.first);
            return API_OK;
        },
        h);
}

int ServiceStub::DSIRead(unsigned long h, const std::string &name, qv::Buffer &content)
{
    content.clear();
    return serve(
        "DSIRead", true,
        [&](Model &m) -> int {
            DataSetStore *store = nullptr;
            std::string dataSet;
            int code = selectedSet(m, h, store, dataSet);
            if (code != API_OK)
                return code;
            auto &dsis = store->sets[dataSet];
            auto dsi = dsis.find(name);
            if (dsi == dsis.end())
                return API_NAMED_ENTITY_NOT_FOUND;
            content = qv::Buffer(dsi->second.data(), dsi->second.size());
            return API_OK;
        },
        h, name);
}

int ServiceStub::DSIWrite(unsigned long h, const std::string &name, const qv::Buffer &content)
{
    return serve(
        "DSIWrite", true,
        [&](Model &m) -> int {
            DataSetStore *store = nullptr;
            std::string dataSet;
            int code = selectedSet(m, h, store, dataSet);
            if (code != API_OK)
                return code;
            // A write does not create: the name must exist, and this is tested before the content
            // is looked at. Only records are decoded; a value is stored whatever it holds. Writing
            // a value leaves its record as it is.
            auto &dsis = store->sets[dataSet];
            auto dsi = dsis.find(name);
            if (dsi == dsis.end())
                return API_NAMED_ENTITY_NOT_FOUND;
            if (isRecordDataSet(dataSet) && (code = checkRecord(dataSet, content)) != API_OK)
                return code;
            dsi->second = Bytes(content.data(), content.data() + content.size());
            return API_OK;
        },
        h, name, content);
}

int ServiceStub::DataSetCreate(unsigned long h, const std::string &name, const qv::Buffer &acl)
{
    return unserved("DataSetCreate", h, name, acl);
}

int ServiceStub::DataSetDelete(unsigned long h, const std::string &name)
{
    return unserved("DataSetDelete", h, name);
}

int ServiceStub::DataSetList(unsigned long h, std::vector<std::string> &names)
{
    names.clear();
    return serve(
        "DataSetList", true,
        [&](Model &m) -> int {
            Connection *connection = nullptr;
            int code = connectionOf(m, h, connection);
            if (code != API_OK)
                return code;
            auto it = m.dataSets.find(connection->path);
            if (it == m.dataSets.end())
                return API_NOT_IMPLEMENTED;
            // The fixed names come first in their own order; further data sets that a test created
            // through putDSI follow.
            names = dataSetNames();
            for (const auto &set : it->second.sets)
                if (std::find(names.begin(), names.end(), set.first) == names.end())
                    names.push_back(set.first);
            return API_OK;
        },
        h);
}

int ServiceStub::DataSetSelect(unsigned long h, const std::string &name)
{
    return serve(
        "DataSetSelect", true,
        [&](Model &m) -> int {
            Connection *connection = nullptr;
            int code = connectionOf(m, h, connection);
            if (code != API_OK)
                return code;
            auto it = m.dataSets.find(connection->path);
            if (it == m.dataSets.end())
                return API_NOT_IMPLEMENTED;
            // A name that does not exist leaves the earlier selection of the connection in force.
            // A new choice replaces the old one and lasts until the connection makes another.
            if (!it->second.sets.count(name))
                return API_NAMED_ENTITY_NOT_FOUND;
            m.selectedDataSets[h] = name;
            return API_OK;
        },
        h, name);
}

int ServiceStub::Decipher(unsigned long h, DIDScope scope, const std::string &name, const qv::Buffer &in,
                          qv::Buffer &out)
{
    out.clear();
    return serve(
        "Decipher", true,
        [&](Model &m) -> int {
            Connection *connection = nullptr;
            const int code = connectionOf(m, h, connection);
            if (code != API_OK)
                return code;
            // Scripted answers come before the keys, so a test can make a missing or existing key
            // answer anything. Their bytes are passed on only with API_OK; with another code `out`
            // stays empty.
            auto queued = m.decipherAnswers.find(connection->path);
            if (queued != m.decipherAnswers.end() && !queued->second.empty()) {
                const std::pair<int, Bytes> answer = std::move(queued->second.front());
                queued->second.pop_front();
                if (answer.first == API_OK)
                    out = qv::Buffer(answer.second.data(), answer.second.size());
                return answer.first;
            }
            auto keys = m.decipherKeys.find(connection->path);
            if (keys == m.decipherKeys.end())
                return API_NAMED_ENTITY_NOT_FOUND;
            auto key = keys->second.find(name);
            if (key == keys->second.end())
                return API_NAMED_ENTITY_NOT_FOUND;
            return decipherWith(key->second.get(), in, out);
        },
        h, static_cast<int>(scope), name, in);
}

int ServiceStub::Encipher(unsigned long h, DIDScope scope, const std::string &name, const qv::Buffer &in, qv::Buffer &)
{
    return unserved("Encipher", h, static_cast<int>(scope), name, in);
}

int ServiceStub::Hash(unsigned long h, DIDScope scope, const std::string &name, const qv::Buffer &in, qv::Buffer &)
{
    return unserved("Hash", h, static_cast<int>(scope), name, in);
}

int ServiceStub::DeleteApplet(unsigned long h, const std::string &name, const std::string &keyFile,
                              const std::string &aid)
{
    // Like LoadApplet this has no effect on the model: it tests the connection and answers the
    // scripted code, and the journal keeps the arguments.
    return serve(
        "DeleteApplet", true, [&](Model &m) -> int { return adminAnswer(m, h, &AdminBehaviour::deleteApplet); }, h,
        qv::Buffer(name.data(), name.size()), keyFile, aid);
}

int ServiceStub::DeleteMF(unsigned long h)
{
    return unserved("DeleteMF", h);
}

int ServiceStub::ExecuteAction(unsigned long h, CardApplicationServiceName s, const std::string &action,
                               const qv::Buffer &in, qv::Buffer &)
{
    return unserved("ExecuteAction", h, static_cast<int>(s), action, in);
}

int ServiceStub::LoadApplet(unsigned long h, const std::string &cap, const std::string &key, const std::string &domain,
                            const std::string &classAid, const std::vector<std::string> &aids)
{
    return serve(
        "LoadApplet", true, [&](Model &m) -> int { return adminAnswer(m, h, &AdminBehaviour::loadApplet); }, h, cap,
        key, domain, classAid, aids);
}

int ServiceStub::Sign(unsigned long h, DIDScope scope, const std::string &name, const std::string &oid,
                      const qv::Buffer &in, qv::Buffer &out)
{
    out.clear();
    return serve(
        "Sign", true,
        [&](Model &m) -> int {
            Connection *connection = nullptr;
            const int code = connectionOf(m, h, connection);
            if (code != API_OK)
                return code;
            auto queued = m.signAnswers.find(connection->path);
            if (queued != m.signAnswers.end() && !queued->second.empty()) {
                const Bytes answer = std::move(queued->second.front());
                queued->second.pop_front();
                out = qv::Buffer(answer.data(), answer.size());
                return API_OK;
            }
            auto found = m.signKeys.find(answerKey(connection->path, name));
            if (found == m.signKeys.end())
                return API_NAMED_ENTITY_NOT_FOUND;
            if (found->second.refusal != API_OK)
                return found->second.refusal;
            // Only the plain RSA signature algorithm is served. Any other identifier is refused,
            // also one for RSA together with a hash.
            if (oid != "1.2.840.113549.1.1.1")
                return API_PROTOCOL_NOT_RECOGNIZED;
            EVP_PKEY *key = found->second.key.get();
            const std::size_t modulus = static_cast<std::size_t>(EVP_PKEY_get_size(key));
            // PKCS#1 v1.5 padding takes at least 11 bytes: a 2,048-bit key has a modulus of 256
            // bytes and signs at most 245. The test stands before the OpenSSL call, so that an
            // input too long is answered as a wrong parameter and not as an internal error.
            if (in.size() + 11 > modulus)
                return API_INCORRECT_PARAMETER;
            std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(EVP_PKEY_CTX_new(key, nullptr),
                                                                                EVP_PKEY_CTX_free);
            // The length goes in as the size of the buffer and comes back as the size of the
            // signature. No digest is set on the context, so the input is padded and signed as it
            // is; the caller has to bring the complete digest structure.
            std::size_t length = modulus;
            qv::Buffer signature(modulus);
            if (!context || EVP_PKEY_sign_init(context.get()) <= 0 ||
                EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) <= 0 ||
                EVP_PKEY_sign(context.get(), signature.data(), &length, in.data(), in.size()) <= 0)
                return API_INTERNAL_ERROR;
            signature.resize(length);
            out = std::move(signature);
            return API_OK;
        },
        h, static_cast<int>(scope), name, oid, in);
}

int ServiceStub::VerifyCertificate(unsigned long h, DIDScope scope, const std::string &root, int type,
                                   const qv::Buffer &in)
{
    return unserved("VerifyCertificate", h, static_cast<int>(scope), root, type, in);
}

int ServiceStub::VerifySignature(unsigned long h, DIDScope scope, const std::string &name, const std::string &oid,
                                 const qv::Buffer &signature, const qv::Buffer &digest)
{
    return unserved("VerifySignature", h, static_cast<int>(scope), name, oid, signature, digest);
}

// --- Calls held in flight ---------------------------------------------------

void holdNextCall(const std::string &function)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Only arms the hold; the call itself may come much later. A function served through serve()
    // is held before its fault and its body are looked at.
    holds()[function] = Hold::armed;
}

bool waitUntilHeld(const std::string &function, unsigned timeoutMs)
{
    Model &m = model();
    std::unique_lock<std::mutex> lock(m.mutex);
    // Returns at once if the call is already held. False means that no call of the function
    // arrived within the time, and the hold then stays armed.
    return m.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        const auto it = holds().find(function);
        return it != holds().end() && it->second == Hold::holding;
    });
}

void releaseHeldCall(const std::string &function)
{
    Model &m = model();
    std::lock_guard<std::mutex> lock(m.mutex);
    // Erasing the entry ends the wait of a held call, and also disarms a hold that no call has
    // reached. The woken call must still get the lock, so it need not be finished when this
    // returns.
    holds().erase(function);
    m.changed.notify_all();
}

} // namespace fakehub
} // namespace p11test
