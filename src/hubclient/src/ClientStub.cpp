/*
 * Turns the library's card operations into blocking remote calls to the service, each made over a
 * connection that belongs to the calling thread alone. current() finds or makes the thread's stub
 * in a process-wide holder. The stub's methods wrap their arguments and the caller's process and
 * thread ids in a lambda, and remote() runs it: it gets a live connection, bounds the wait for the
 * reply, sends again when a new connection was closed unanswered, and turns exceptions into return
 * codes. The mutex guards the making of stubs, not the calls. A stub goes with releaseCurrent(),
 * which the exit handler calls for its own thread.
 */
#include "hubclient/ClientStub.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <stdexcept>

#include <pthread.h>

#include "ClientConnection.h"
#include "ServiceStart.h"
#include "concurrent/TlsPtr.h"
#include "qv/marshal/ReplyCardMemory.h"
#include "qv/platform/ProcessIdentity.h"

namespace qv
{
namespace iso24727
{
namespace client
{

namespace
{

using Holder = qv::TlsPtr<ClientStub, qv::detail::DefaultDeallocator, qv::detail::TlsPtrBase>;

// The process-wide registry. The holder is made with the first stub and
// released when the library is unloaded or the process exits, after the
// exit handler; g_slot is its lock-free view for the fast path.
std::shared_ptr<Holder> g_holder;
// Set under g_stubMutex when the holder is made, but read without it. The release store and the
// acquire loads belong together: a thread that sees the pointer also sees the finished Holder
// behind it. Null means that there is no holder yet, or none any more.
std::atomic<Holder *> g_slot{nullptr};
// Guards g_holder, g_exitRegistered and the making of a stub. It is not held during a remote call,
// so a long card operation in one thread does not delay another thread's first call. Code that
// runs under it must not fork: the fork handler would lock it a second time on the same thread.
std::mutex g_stubMutex;
// Set whenever a stub has been made and cleared by the exit handler, which does nothing while it
// is false.
std::atomic<bool> g_armed{false};
// Plain, since it is read and written only under g_stubMutex. It keeps later stubs from
// registering the exit handler again.
bool g_exitRegistered = false;

struct HolderRelease {
    ~HolderRelease()
    {
        // The view goes before the holder: a thread that looks from here on finds null instead of
        // a pointer to a destroyed Holder.
        g_slot.store(nullptr);
        g_holder.reset();
    }
};
// Made before any stub, so that its release runs after the exit handler.
HolderRelease g_holderRelease;

// A fork while another thread makes a stub would leave the child a locked
// mutex: the child's first call could never make its stub.
void lockBeforeFork()
{
    // Waits until a stub being made in another thread is finished, so that the fork copies the
    // registry in a settled state.
    g_stubMutex.lock();
}
// Serves parent and child alike. In the child the forking thread is the only one left, and it is
// the copy of the thread that took the lock, so it may unlock it.
void unlockAfterFork()
{
    g_stubMutex.unlock();
}
struct ForkGuard {
    // Registered as the library's statics are constructed, before its first stub can be made by
    // ordinary calls. The handlers stand in the order prepare, parent, child.
    ForkGuard() { pthread_atfork(&lockBeforeFork, &unlockAfterFork, &unlockAfterFork); }
};
ForkGuard g_forkGuard;

ClientStub *stubOfThisThread()
{
    // A null slot and an empty one give the same answer: this thread has no stub. No lock is
    // taken, as a thread asks only for its own entry.
    Holder *slot = g_slot.load(std::memory_order_acquire);
    return slot ? slot->get() : nullptr;
}

// Runs at library unload or process exit on the thread that unloads or
// exits; other threads' stubs are left to their threads.
void exitHandler()
{
    // The exchange disarms the handler in one step, so that a second run without a new stub in
    // between returns here.
    if (!g_armed.exchange(false))
        return;
    // A thread that never made a call has nothing to release and does not touch the mutex.
    if (!stubOfThisThread())
        return;
    // releaseCurrent takes no lock itself, which lets it run here and in current() while this
    // non-recursive mutex is held.
    std::lock_guard<std::mutex> lock(g_stubMutex);
    ClientStub::releaseCurrent();
    // current() arms the handler under the mutex, so another thread may have done so between the
    // exchange above and the lock.
    g_armed.store(false);
}

// Asked anew for each call instead of being kept in the stub: after a fork the child's calls then
// carry the child's own process id. Both ids are cut to 32 bits.
ClientData callerData()
{
    return ClientData{static_cast<uint32_t>(platform::currentProcessId()),
                      static_cast<uint32_t>(platform::currentThreadId())};
}

} // namespace

// Reads the configured waits and works out the pipe name, but connects nothing. The connection is
// opened by the first remote().
ClientStub::ClientStub() : impl(new ISO24727Proxy::proxy_impl()) {}

ClientStub::~ClientStub() = default;

// The first call of a thread takes the lock and makes its stub; later ones return at the lock-free
// look. The reference holds until releaseCurrent runs on the same thread, so it must be neither
// kept beyond that nor handed to another thread.
ClientStub &ClientStub::current()
{
    if (ClientStub *stub = stubOfThisThread())
        return *stub;
    std::lock_guard<std::mutex> lock(g_stubMutex);
    if (!g_holder) {
        g_holder = std::make_shared<Holder>();
        g_slot.store(g_holder.get(), std::memory_order_release);
    }
    if (ClientStub *stub = g_holder->get())
        return *stub;
    // The unique_ptr owns the stub until the holder has taken it: if reset throws, the stub is
    // freed and not leaked.
    std::unique_ptr<ClientStub> made(new ClientStub());
    g_holder->reset(made.get());
    ClientStub *stub = made.release();
    if (!g_exitRegistered) {
        // Registered with the first stub, thus after g_holderRelease was constructed. Exit work
        // runs in reverse order, so the handler still finds the holder. If the registration fails,
        // the new stub is taken back and g_exitRegistered stays false: the next call makes a stub
        // and tries again.
        if (std::atexit(&exitHandler) != 0) {
            releaseCurrent();
            throw std::runtime_error("could not register the client's exit handler");
        }
        g_exitRegistered = true;
    }
    // Armed for each new stub, not only for the first, and only once the handler is known to be
    // registered.
    g_armed.store(true);
    return *stub;
}

// The form for callers that must not see an exception. On null, code says why: out of memory is
// kept apart, and any other failure, a failed registration of the exit handler included, becomes a
// communication failure.
ClientStub *ClientStub::current(iso24727ReturnCode &code) noexcept
{
    try {
        code = API_OK;
        return &current();
    } catch (const std::bad_alloc &) {
        code = API_INSUFFICIENT_RESOURCES;
    } catch (...) {
        code = API_COMMUNICATION_FAILURE;
    }
    return nullptr;
}

// Releases the calling thread's stub only, and does nothing when there is none, so it may be
// called twice. The thread's next current() makes a new stub, which reads the configuration again
// and opens its own connection.
void ClientStub::releaseCurrent() noexcept
{
    Holder *slot = g_slot.load(std::memory_order_acquire);
    if (!slot)
        return;
    ClientStub *stub = slot->get();
    if (!stub)
        return;
    try {
        // The slot is emptied before the stub is destroyed, so that no look at it can return a
        // stub that is going or gone.
        slot->set(nullptr);
    } catch (...) {
        // Clearing a slot does not fail; the stub goes all the same.
    }
    slot->destroy(stub);
}

// Needs no stub: the count behind it belongs to the process, so it may be set before any thread
// has made a call and holds for all of them.
void ClientStub::setReconnectStarts(bool starts) noexcept
{
    ISO24727Proxy::proxy_impl::setReconnectStarts(starts);
}

// Speaks of the calling thread only. Ask on the thread that made the call and before its next one,
// since remote() clears the flag as it begins.
bool ClientStub::lastCallLate() noexcept
{
    return qv::marshal::serviceLate();
}

// The value read when this thread's stub was made. A change of the configuration file shows only
// in stubs made later.
std::uint32_t ClientStub::waitTime() const noexcept
{
    return impl->waitTime();
}

// Runs one call from connecting to the end of its reply. The lambda may run more than once, each
// time on a new connection, so it must be repeatable: it holds references to the method's
// arguments, which live until this function returns. No exception leaves it; whatever is thrown on
// the way, a failed allocation included, ends as API_COMMUNICATION_FAILURE.
template <class Call>
iso24727ReturnCode ClientStub::remote(const Call &call, Reply reply, unsigned int notifyMs, bool initialize) noexcept
{
    using streamlib::detail::timeout;
    // Cleared before anything can fail, so that a success or a whole reply never shows the
    // lateness of an earlier call.
    qv::marshal::serviceLate() = false;
    // Starts the clock that failedLate reads. With a reply wait of 300000, a call that runs out
    // after 5000 ms counts as late; once the unanswered calls have waited 300000 ms together, the
    // next such failure no longer does.
    impl->callBegins();
    try {
        // The proxy is the connection object itself. When madeAgainAfterItsEnd replaces the
        // stream, the object is bound to the new archives, so this reference stays good through
        // the loop below.
        ISO24727Proxy &proxy = impl->ensureConnected(initialize);
        // From the connection on: a start and the key agreement have had a
        // wait of their own. A reply that does not come in time fails the
        // call, and the next one connects anew.
        struct Limit {
            // Lifts the bound on every way out, by return or by exception. The stream outlives the
            // call, and a bound left on it would cut short the next one.
            ISO24727Proxy::proxy_impl &connection;
            ~Limit() { connection.unlimitReplies(); }
        } limit{*impl};
        // Held in 64 bits so that adding it to a long notification timeout does not wrap around at
        // 32 bits.
        const std::uint64_t serviceMs = impl->waitTime();
        bool limited = true;
        // A point in time, fixed once here, not a length that starts afresh with each attempt.
        // With a wait of 500, Initialize gets 500 ms, which limitReplies raises to 1000; Terminate
        // gets 5000; a notification of 2000 ms gets 2000 + 1000 = 3000. A notification with
        // timeout 0, or a card call with a reply wait of 0, stays without a bound.
        timeout replies;
        if (reply == Reply::Service && initialize)
            replies = timeout::fromNow(serviceMs);
        else if (reply == Reply::Service)
            // Terminate and a withdrawal end a module: a wait short enough
            // for a service that froze, long enough for a busy one.
            replies = timeout::fromNow(std::max<std::uint64_t>(serviceMs, 5000));
        else if (reply == Reply::Notification && notifyMs != 0)
            replies = timeout::fromNow(notifyMs + std::max<std::uint64_t>(serviceMs, 1000));
        else if (reply == Reply::Card && impl->replyWaitTime() != 0)
            replies = timeout::fromNow(impl->replyWaitTime());
        else
            limited = false;
        // Goes round again only after madeAgainAfterItsEnd has opened a new connection. That ends
        // by itself: it refuses once 275 ms or less of the set-up's wait is left.
        for (;;) {
            // A connection made again is keyed without this limit; the
            // call's reply keeps the bound it had on the first.
            if (limited)
                impl->limitReplies(replies);
            iso24727ReturnCode code;
            try {
                code = call(proxy);
            } catch (const marshal::remote_exception &) {
                // The reply was whole: the connection stays in use.
                impl->answered();
                // Stray bytes behind the reply throw from here into the outer handler, which also
                // gives up the connection; the return below is reached only when the reply ended
                // properly.
                impl->checkReplyEnd();
                return API_COMMUNICATION_FAILURE;
            } catch (...) {
                // The service ended the connection before it had keyed it on
                // its side: the call goes out again on a new one.
                if (impl->madeAgainAfterItsEnd())
                    continue;
                // Leaves for the outer handler, as does an exception from madeAgainAfterItsEnd
                // itself when no new connection can be made.
                throw;
            }
            // The service has answered, whatever the code says: an error code in a whole reply
            // also ends the count of unanswered waiting and keeps the connection.
            impl->answered();
            impl->checkReplyEnd();
            return code;
        }
    } catch (...) {
        // A service that only answers late is told apart from one that has
        // gone, for a caller that keeps what the service holds for it.
        qv::marshal::serviceLate() = impl->failedLate();
        // The stream may have stopped in the middle of a message, so it must not carry another
        // request. The next ensureConnected drops it.
        impl->callFailed();
        return API_COMMUNICATION_FAILURE;
    }
}

iso24727ReturnCode ClientStub::Initialize()
{
    const ClientData client = callerData();
    // The service is started only when nobody listens: a running one is
    // connected to, and a second start would only end at once; the program
    // beside the library is needed only for a start.
    try {
        // Asked before remote(), so that a service that cannot be reached or started fails at
        // once, without spending the connection wait.
        if (!serviceCanListen())
            return API_COMMUNICATION_FAILURE;
    } catch (const std::bad_alloc &) {
        return API_INSUFFICIENT_RESOURCES;
    } catch (...) {
        return API_COMMUNICATION_FAILURE;
    }
    // The service answers Initialize once its reader layer runs, which waits
    // for the PC/SC service: the caller waits as long as for the service.
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_Initialize(&client); }, Reply::Service, 0, true);
}

// On API_OK the caller owns the block and releases it with free(), even when the reply brought no
// bytes. On any other code *record is left as it was. With a null record the service is still
// asked, and only its code comes back.
iso24727ReturnCode ClientStub::PathObjectCapabilities(const std::string &path, PathCapabilities **record)
{
    const ClientData client = callerData();
    Buffer bytes;
    iso24727ReturnCode code =
        remote([&](ISO24727Proxy &proxy) { return proxy.P_PathObjectCapabilities(&client, path, bytes); });
    if (code != API_OK || !record)
        return code;
    // malloc(0) may give null: one byte more keeps "a block" a block.
    void *block = std::malloc(bytes.size() ? bytes.size() : 1);
    if (!block)
        return API_INSUFFICIENT_RESOURCES;
    // An empty buffer may have a null data pointer, which memcpy must not be given even for a
    // length of 0.
    if (bytes.size())
        std::memcpy(block, bytes.data(), bytes.size());
    *record = static_cast<PathCapabilities *>(block);
    return API_OK;
}

// Ends the service's side of this client but leaves the thread's stub and connection in place;
// releaseCurrent is what drops those.
iso24727ReturnCode ClientStub::Terminate()
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_Terminate(&client); }, Reply::Service);
}

iso24727ReturnCode ClientStub::CardApplicationPath(const StringList &path, StringList &result)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_CardApplicationPath(&client, path, result); });
}

iso24727ReturnCode ClientStub::CardApplicationNotifyRegister(const std::string &path, unsigned long &notifyHandle)
{
    const ClientData client = callerData();
    return remote(
        [&](ISO24727Proxy &proxy) { return proxy.P_CardApplicationNotifyRegister(&client, path, notifyHandle); });
}

// Reply::Service, not a card's wait: a module that is shutting down must not hang for minutes on a
// service that has stopped answering.
iso24727ReturnCode ClientStub::CardApplicationNotifyUnregister(unsigned long notifyHandle)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_CardApplicationNotifyUnregister(&client, notifyHandle); },
                  Reply::Service);
}

// The timeout is used twice: the service receives it as the length of its wait, and remote() adds
// a margin to it, so that the service's own answer at the end of that time still arrives before
// the client gives up.
iso24727ReturnCode ClientStub::CardApplicationNotify(unsigned long notifyHandle, unsigned int timeout,
                                                     std::string &path, NotifyEvent &event)
{
    const ClientData client = callerData();
    return remote(
        [&](ISO24727Proxy &proxy) {
            return proxy.P_CardApplicationNotify(&client, notifyHandle, timeout, path, event);
        },
        Reply::Notification, timeout);
}

iso24727ReturnCode ClientStub::CardApplicationInit(unsigned long handle, const qv::Buffer &authenticationData,
                                                   const qv::Buffer &initData, const std::string &profile)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) {
        return proxy.P_CardApplicationInit(&client, handle, authenticationData, initData, profile);
    });
}

iso24727ReturnCode ClientStub::CardApplicationClear(unsigned long handle, const qv::Buffer &authenticationData)
{
    const ClientData client = callerData();
    return remote(
        [&](ISO24727Proxy &proxy) { return proxy.P_CardApplicationClear(&client, handle, authenticationData); });
}

// The strings are passed on as given; nothing is opened or checked on this side.
iso24727ReturnCode ClientStub::LoadApplet(unsigned long handle, const std::string &capFile, const std::string &keyFile,
                                          const std::string &securityDomainAid, const std::string &classAid,
                                          const StringList &aids)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) {
        return proxy.P_LoadApplet(&client, handle, capFile, keyFile, securityDomainAid, classAid, aids);
    });
}

iso24727ReturnCode ClientStub::DeleteApplet(unsigned long handle, const std::string &applicationName,
                                            const std::string &keyFile, const std::string &packageAid)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) {
        return proxy.P_DeleteApplet(&client, handle, applicationName, keyFile, packageAid);
    });
}

iso24727ReturnCode ClientStub::DeleteMF(unsigned long handle)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_DeleteMF(&client, handle); });
}

// The handle means something only to the service that gave it. If that service ends and another
// takes its place, the handle is unknown there and the caller has to connect again.
iso24727ReturnCode ClientStub::CardApplicationConnect(const std::string &path, bool exclusiveUse,
                                                      unsigned long &connectionHandle)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) {
        return proxy.P_CardApplicationConnect(&client, path, exclusiveUse, connectionHandle);
    });
}

iso24727ReturnCode ClientStub::CardApplicationDisconnect(unsigned long handle)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_CardApplicationDisconnect(&client, handle); });
}

// Takes two handles: the card connection on which the session starts, and samConnectionHandle,
// passed as a separate last argument. Both are plain integers, so the compiler does not notice
// when they are exchanged.
iso24727ReturnCode ClientStub::CardApplicationStartSession(unsigned long handle, DIDScope scope,
                                                           const std::string &didName,
                                                           const qv::Buffer &authenticationData,
                                                           unsigned long samConnectionHandle)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) {
        return proxy.P_CardApplicationStartSession(&client, handle, scope, didName, authenticationData,
                                                   samConnectionHandle);
    });
}

iso24727ReturnCode ClientStub::CardApplicationEndSession(unsigned long handle)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_CardApplicationEndSession(&client, handle); });
}

// names is not cleared here before the call. Use its contents only when the code is API_OK; the
// same goes for the other methods that return results through references.
iso24727ReturnCode ClientStub::CardApplicationList(unsigned long handle, StringList &names)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_CardApplicationList(&client, handle, names); });
}

iso24727ReturnCode ClientStub::CardApplicationCreate(unsigned long handle, const std::string &name,
                                                     const qv::Buffer &accessControl)
{
    const ClientData client = callerData();
    return remote(
        [&](ISO24727Proxy &proxy) { return proxy.P_CardApplicationCreate(&client, handle, name, accessControl); });
}

iso24727ReturnCode ClientStub::CardApplicationDelete(unsigned long handle, const std::string &name)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_CardApplicationDelete(&client, handle, name); });
}

iso24727ReturnCode ClientStub::CardApplicationServiceList(unsigned long handle, ServiceNameList &services)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_CardApplicationServiceList(&client, handle, services); });
}

iso24727ReturnCode ClientStub::CardApplicationServiceCreate(unsigned long handle, CardApplicationServiceName service)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_CardApplicationServiceCreate(&client, handle, service); });
}

iso24727ReturnCode ClientStub::CardApplicationServiceLoad(unsigned long handle, CardApplicationServiceName service,
                                                          const qv::Buffer &code)
{
    const ClientData client = callerData();
    return remote(
        [&](ISO24727Proxy &proxy) { return proxy.P_CardApplicationServiceLoad(&client, handle, service, code); });
}

iso24727ReturnCode ClientStub::CardApplicationServiceDelete(unsigned long handle, CardApplicationServiceName service)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_CardApplicationServiceDelete(&client, handle, service); });
}

iso24727ReturnCode ClientStub::CardApplicationServiceDescribe(unsigned long handle, CardApplicationServiceName service,
                                                              std::string &description)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) {
        return proxy.P_CardApplicationServiceDescribe(&client, handle, service, description);
    });
}

iso24727ReturnCode ClientStub::ExecuteAction(unsigned long handle, CardApplicationServiceName service,
                                             const std::string &action, const qv::Buffer &input, qv::Buffer &output)
{
    const ClientData client = callerData();
    return remote(
        [&](ISO24727Proxy &proxy) { return proxy.P_ExecuteAction(&client, handle, service, action, input, output); });
}

iso24727ReturnCode ClientStub::DataSetList(unsigned long handle, StringList &names)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_DataSetList(&client, handle, names); });
}

iso24727ReturnCode ClientStub::DataSetCreate(unsigned long handle, const std::string &name,
                                             const qv::Buffer &accessControl)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_DataSetCreate(&client, handle, name, accessControl); });
}

iso24727ReturnCode ClientStub::DataSetSelect(unsigned long handle, const std::string &name)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_DataSetSelect(&client, handle, name); });
}

iso24727ReturnCode ClientStub::DataSetDelete(unsigned long handle, const std::string &name)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_DataSetDelete(&client, handle, name); });
}

iso24727ReturnCode ClientStub::DSIList(unsigned long handle, StringList &names)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_DSIList(&client, handle, names); });
}

// A resend cannot follow a reply that has begun: remote() repeats the request only when its new
// connection was closed before it brought a single byte.
iso24727ReturnCode ClientStub::DSICreate(unsigned long handle, const std::string &name, const qv::Buffer &content)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_DSICreate(&client, handle, name, content); });
}

iso24727ReturnCode ClientStub::DSIDelete(unsigned long handle, const std::string &name)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_DSIDelete(&client, handle, name); });
}

// A communication failure does not tell whether the card was written: the wait may have run out
// after the request had gone out. The stub does not repeat the write in that case; the caller has
// to find out.
iso24727ReturnCode ClientStub::DSIWrite(unsigned long handle, const std::string &name, const qv::Buffer &content)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_DSIWrite(&client, handle, name, content); });
}

iso24727ReturnCode ClientStub::DSIRead(unsigned long handle, const std::string &name, qv::Buffer &content)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_DSIRead(&client, handle, name, content); });
}

iso24727ReturnCode ClientStub::Encipher(unsigned long handle, DIDScope scope, const std::string &didName,
                                        const qv::Buffer &plain, qv::Buffer &cipher)
{
    const ClientData client = callerData();
    return remote(
        [&](ISO24727Proxy &proxy) { return proxy.P_Encipher(&client, handle, scope, didName, plain, cipher); });
}

// The mirror of Encipher: cipher goes in and plain comes out. Both are Buffers, so only the const
// tells the two apart.
iso24727ReturnCode ClientStub::Decipher(unsigned long handle, DIDScope scope, const std::string &didName,
                                        const qv::Buffer &cipher, qv::Buffer &plain)
{
    const ClientData client = callerData();
    return remote(
        [&](ISO24727Proxy &proxy) { return proxy.P_Decipher(&client, handle, scope, didName, cipher, plain); });
}

// The type of length limits one request to 65535; more takes several calls.
iso24727ReturnCode ClientStub::GetRandom(unsigned long handle, unsigned short length, qv::Buffer &random)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_GetRandom(&client, handle, length, random); });
}

iso24727ReturnCode ClientStub::Hash(unsigned long handle, DIDScope scope, const std::string &didName,
                                    const qv::Buffer &message, qv::Buffer &hash)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_Hash(&client, handle, scope, didName, message, hash); });
}

iso24727ReturnCode ClientStub::Sign(unsigned long handle, DIDScope scope, const std::string &didName,
                                    const std::string &algorithm, const qv::Buffer &message, qv::Buffer &signature)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) {
        return proxy.P_Sign(&client, handle, scope, didName, algorithm, message, signature);
    });
}

// The result is the return code alone. signature comes before digest here, and as both are const
// Buffers, an exchange of the two would compile.
iso24727ReturnCode ClientStub::VerifySignature(unsigned long handle, DIDScope scope, const std::string &didName,
                                               const std::string &algorithm, const qv::Buffer &signature,
                                               const qv::Buffer &digest)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) {
        return proxy.P_VerifySignature(&client, handle, scope, didName, algorithm, signature, digest);
    });
}

iso24727ReturnCode ClientStub::VerifyCertificate(unsigned long handle, DIDScope scope,
                                                 const std::string &rootCertificate, int certificateType,
                                                 const qv::Buffer &certificate)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) {
        return proxy.P_VerifyCertificate(&client, handle, scope, rootCertificate, certificateType, certificate);
    });
}

iso24727ReturnCode ClientStub::DIDList(unsigned long handle, const std::string &qualifier, StringList &names)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_DIDList(&client, handle, qualifier, names); });
}

iso24727ReturnCode ClientStub::DIDCreate(unsigned long handle, const std::string &didName, const std::string &protocol,
                                         const std::string &qualifier, const BufferList &markers,
                                         const qv::Buffer &accessControl, const qv::Buffer &attributes)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) {
        return proxy.P_DIDCreate(&client, handle, didName, protocol, qualifier, markers, accessControl, attributes);
    });
}

// Four results come back through references. They belong together, so take none of them unless the
// code is API_OK.
iso24727ReturnCode ClientStub::DIDGet(unsigned long handle, DIDScope scope, const std::string &didName,
                                      std::string &protocol, std::string &qualifier, BufferList &markers,
                                      qv::Buffer &accessControl)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) {
        return proxy.P_DIDGet(&client, handle, scope, didName, protocol, qualifier, markers, accessControl);
    });
}

iso24727ReturnCode ClientStub::DIDUpdate(unsigned long handle, const std::string &didName, const BufferList &markers,
                                         const qv::Buffer &attributes)
{
    const ClientData client = callerData();
    return remote(
        [&](ISO24727Proxy &proxy) { return proxy.P_DIDUpdate(&client, handle, didName, markers, attributes); });
}

iso24727ReturnCode ClientStub::DIDDelete(unsigned long handle, const std::string &didName)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_DIDDelete(&client, handle, didName); });
}

iso24727ReturnCode ClientStub::DIDAuthenticate(unsigned long handle, DIDScope scope, const std::string &didName,
                                               const qv::Buffer &authenticationData, qv::Buffer &response)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) {
        return proxy.P_DIDAuthenticate(&client, handle, scope, didName, authenticationData, response);
    });
}

iso24727ReturnCode ClientStub::DIDDeAuthenticate(unsigned long handle, DIDScope scope, const std::string &didName)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_DIDDeAuthenticate(&client, handle, scope, didName); });
}

iso24727ReturnCode ClientStub::ACLList(unsigned long handle, TargetType targetType, const std::string &targetName,
                                       qv::Buffer &rules)
{
    const ClientData client = callerData();
    return remote(
        [&](ISO24727Proxy &proxy) { return proxy.P_ACLList(&client, handle, targetType, targetName, rules); });
}

iso24727ReturnCode ClientStub::ACLAccessRuleModify(unsigned long handle, TargetType targetType,
                                                   const std::string &targetName, CardApplicationServiceName service,
                                                   const std::string &action, const qv::Buffer &securityCondition)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) {
        return proxy.P_ACLAccessRuleModify(&client, handle, targetType, targetName, service, action, securityCondition);
    });
}

// Works by path, so no connection handle is needed beforehand.
iso24727ReturnCode ClientStub::CardApplicationAlgorithms(const std::string &path, StringList &algorithms)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) { return proxy.P_CardApplicationAlgorithms(&client, path, algorithms); });
}

// Has a remote procedure of its own that carries the PIN cache policy; CardApplicationConnect
// sends none.
iso24727ReturnCode ClientStub::CardApplicationConnectEx(const std::string &path, bool exclusiveUse,
                                                        PinCachePolicy pinCachePolicy, unsigned long &connectionHandle)
{
    const ClientData client = callerData();
    return remote([&](ISO24727Proxy &proxy) {
        return proxy.P_CardApplicationConnectEx(&client, path, exclusiveUse, pinCachePolicy, connectionHandle);
    });
}

} // namespace client
} // namespace iso24727
} // namespace qv
