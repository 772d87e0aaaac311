#include "PcscTerminalImpl.h"

#include <dlfcn.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include <PCSC/reader.h>
#include <boost/exception/get_error_info.hpp>

#include "HandleWatch.h"
#include "PcscConnectionChannelImpl.h"
#include "PcscContext.h"
#include "PcscError.h"

namespace ifd
{
namespace plugin
{
namespace pcsc
{

namespace
{

// Slot numbers start at 1 and a PC/SC reader has exactly one slot.
void checkSlot(unsigned slot)
{
    if (slot != 1)
        PCSC_THROW_ARGUMENT("invalid slot id", SCARD_E_INVALID_TARGET);
}

// Codes that end a wait as cancelled: an explicit cancel, or the service or
// the reader going away. pcsc-lite reports a daemon that stops under an
// established context as a communication error.
bool endsWait(LONG rv)
{
    switch (rv) {
    case SCARD_F_COMM_ERROR:
    case SCARD_E_CANCELLED:
    case SCARD_E_NO_READERS_AVAILABLE:
    case SCARD_E_INVALID_VALUE:
    case SCARD_E_NO_SERVICE:
    case SCARD_E_SERVICE_STOPPED:
    case SCARD_E_SYSTEM_CANCELLED:
        return true;
    default:
        return false;
    }
}

const char kPinpad[] = "pinpad";
const char kDisplay[] = "display";

// The threads below may outlast every user of this library: it stays loaded
// until the process ends, so that no thread runs code that is gone.
void pinLibrary()
{
    static const bool pinned = [] {
        Dl_info info;
        if (dladdr(reinterpret_cast<void *>(&pinLibrary), &info) == 0 || !info.dli_fname)
            return false;
        return dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE) != nullptr;
    }();
    (void)pinned;
}

// Runs work on a thread of its own that nobody joins.
template <class Work> bool detach(Work work)
{
    pinLibrary();
    try {
        std::thread(std::move(work)).detach();
        return true;
    } catch (...) {
        return false;
    }
}

// Connections whose callers gave up waiting, by reader, for all terminals of
// the process (a reader's terminal is made anew after pcscd restarts).
struct Abandoned {
    std::mutex mutex;
    std::map<std::string, unsigned> count;
};

Abandoned &abandoned()
{
    static Abandoned *const instance = new Abandoned;
    return *instance;
}

void countAbandoned(const std::string &name, int change)
{
    Abandoned &a = abandoned();
    std::lock_guard<std::mutex> guard(a.mutex);
    unsigned &n = a.count[name];
    n = change < 0 ? (n > 0 ? n - 1 : 0) : n + 1;
    if (n == 0)
        a.count.erase(name);
}

// One connection asked for on a thread of its own.
struct ConnectAttempt {
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    // The caller stopped waiting: the thread ends what it made.
    bool abandoned = false;
    std::unique_ptr<PcscConnectionChannelImpl> channel;
    // How it failed: the call (a literal) and its code. The caller throws an
    // exception of its own: one object thrown on two threads is not safe to
    // share.
    const char *failedCall = nullptr;
    long failure = 0;
};

void connect(const std::shared_ptr<ConnectAttempt> &attempt, const std::string &name, DWORD share,
             DWORD protocols, std::chrono::milliseconds limit)
{
    std::unique_ptr<PcscConnectionChannelImpl> channel;
    const char *failedCall = nullptr;
    long failure = 0;
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    try {
        LONG rv = establishContext(&context);
        if (rv != SCARD_S_SUCCESS) {
            context = 0;
            PCSC_THROW("SCardEstablishContext", rv);
        }
        DWORD active = 0;
        rv = SCardConnect(context, name.c_str(), share, protocols, &card, &active);
        if (rv != SCARD_S_SUCCESS) {
            card = 0;
            PCSC_THROW("SCardConnect", rv);
        }
        // The status read that follows the connect is refused while another
        // program's transaction runs, and pcsc-lite asks again until it ends:
        // it gets the same time as the connect.
        PcscConnectionChannelImpl::setWaitLimit(limit);
        channel.reset(new PcscConnectionChannelImpl(card, false, active));
        channel->adoptContext(context);
        context = 0;
        card = 0;
    } catch (const IFDException &e) {
        const char *const *function = boost::get_error_info<tag_function>(e);
        const long *code = boost::get_error_info<tag_errno>(e);
        failedCall = function ? *function : "SCardConnect";
        failure = code ? *code : static_cast<long>(SCARD_F_INTERNAL_ERROR);
    } catch (...) {
        failedCall = "SCardConnect";
        failure = static_cast<long>(SCARD_E_NO_MEMORY);
    }
    if (failedCall) {
        if (card)
            SCardDisconnect(card, SCARD_LEAVE_CARD);
        if (context)
            SCardReleaseContext(context);
    }
    std::unique_lock<std::mutex> lock(attempt->mutex);
    if (attempt->abandoned) {
        lock.unlock();
        // Let go at once: the caller is gone, and the card is another
        // program's to take.
        channel.reset();
        countAbandoned(name, -1);
        return;
    }
    attempt->channel = std::move(channel);
    attempt->failedCall = failedCall;
    attempt->failure = failure;
    attempt->done = true;
    attempt->finished.notify_all();
}

// Reads the reader's attributes on a connection of its own, for as long as
// pcscd holds that connection back.
void readAttributes(const std::shared_ptr<PcscTerminalImpl::PropertyStore> &store, const std::string &name,
                    DWORD share, DWORD protocols)
{
    SCARDCONTEXT context = 0;
    SCARDHANDLE card = 0;
    if (establishContext(&context) == SCARD_S_SUCCESS) {
        DWORD active = 0;
        if (SCardConnect(context, name.c_str(), share, protocols, &card, &active) != SCARD_S_SUCCESS)
            card = 0;
    } else {
        context = 0;
    }
    if (card) {
        // A transaction keeps one begun since from refusing the reads; one
        // that is under way is not waited out, and the card goes back to it.
        bool transacted;
        {
            HandleWatch watch(card, std::chrono::milliseconds(PcscTerminalImpl::kConnectWaitMs));
            transacted = SCardBeginTransaction(card) == SCARD_S_SUCCESS;
            if (watch.finish()) {
                card = 0;
                transacted = false;
            }
        }
        if (card) {
            {
                std::lock_guard<std::mutex> guard(store->mutex);
                store->readReaderAttributes(card);
            }
            if (transacted)
                SCardEndTransaction(card, SCARD_LEAVE_CARD);
            SCardDisconnect(card, SCARD_LEAVE_CARD);
        }
    }
    if (context)
        SCardReleaseContext(context);
    std::lock_guard<std::mutex> guard(store->mutex);
    store->reading = false;
    store->readingDone.notify_all();
}

} // namespace

PcscTerminalImpl::PcscTerminalImpl(const std::string &name)
    : name_(name), store_(std::make_shared<PropertyStore>())
{
    store_->properties["friendly.name"] = name;
    store_->properties["plugin.type"] = "PC/SC";
    store_->properties["terminal.location"] = "localhost";
    LONG rv = establishContext(&waitContext_);
    if (rv != SCARD_S_SUCCESS)
        PCSC_THROW("SCardEstablishContext", rv);
    rv = establishContext(&stateContext_);
    if (rv != SCARD_S_SUCCESS) {
        SCardReleaseContext(waitContext_);
        PCSC_THROW("SCardEstablishContext", rv);
    }
}

PcscTerminalImpl::~PcscTerminalImpl()
{
    SCardReleaseContext(stateContext_);
    SCardReleaseContext(waitContext_);
}

unsigned PcscTerminalImpl::abandonedConnects(const std::string &name)
{
    Abandoned &a = abandoned();
    std::lock_guard<std::mutex> guard(a.mutex);
    auto it = a.count.find(name);
    return it == a.count.end() ? 0 : it->second;
}

bool PcscTerminalImpl::readingAttributes() const
{
    std::lock_guard<std::mutex> guard(store_->mutex);
    return store_->reading;
}

void PcscTerminalImpl::cancel()
{
    // The flag goes first: a wait that the service cancels consumes it, so no
    // stale cancel is left behind for the next wait.
    cancelPending_.exchange(1);
    SCardCancel(waitContext_);
}

IConnectionChannel *PcscTerminalImpl::openChannel(unsigned slot, bool exclusive, bool direct)
{
    checkSlot(slot);
    DWORD share = SCARD_SHARE_DIRECT;
    DWORD protocols = 0;
    if (!direct) {
        share = exclusive ? SCARD_SHARE_EXCLUSIVE : SCARD_SHARE_SHARED;
        protocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    }
    // A connection of ours that pcscd still holds back says another program
    // has the card in a transaction: this one would wait the same.
    if (abandonedConnects(name_) > 0)
        PCSC_THROW("SCardConnect", SCARD_E_SHARING_VIOLATION);
    const auto limit = std::chrono::milliseconds(kConnectWaitMs);
    auto attempt = std::make_shared<ConnectAttempt>();
    const std::string name = name_;
    if (!detach([attempt, name, share, protocols, limit] { connect(attempt, name, share, protocols, limit); }))
        PCSC_THROW("SCardConnect", SCARD_E_NO_MEMORY);
    std::unique_lock<std::mutex> lock(attempt->mutex);
    if (!attempt->finished.wait_for(lock, limit, [&] { return attempt->done; })) {
        // pcscd holds the connection back for another program's transaction;
        // it does not count such a connection, so waiting elsewhere keeps
        // nobody from the card. The thread lets go of what it gets.
        attempt->abandoned = true;
        countAbandoned(name_, +1);
        PCSC_THROW("SCardConnect", SCARD_E_SHARING_VIOLATION);
    }
    if (attempt->failedCall)
        PCSC_THROW(attempt->failedCall, attempt->failure);
    return attempt->channel.release();
}

const std::string &PcscTerminalImpl::getProperty(IConnectionChannel *channel, const std::string &key)
{
    {
        std::lock_guard<std::mutex> lock(store_->mutex);
        auto it = store_->properties.find(key);
        if (it != store_->properties.end())
            return it->second;
        if (store_->lacking.count(key))
            return emptyText_;
    }
    getProperties(channel);
    std::lock_guard<std::mutex> lock(store_->mutex);
    auto it = store_->properties.find(key);
    return it != store_->properties.end() ? it->second : emptyText_;
}

const std::map<std::string, std::string> &PcscTerminalImpl::getProperties(IConnectionChannel *channel) const
{
    if (channel) {
        auto *own = dynamic_cast<PcscConnectionChannelImpl *>(channel);
        if (!own || own->handle() == 0)
            PCSC_THROW("getProperties", SCARD_F_INTERNAL_ERROR);
        std::lock_guard<std::mutex> lock(store_->mutex);
        store_->readReaderAttributes(own->handle());
        return store_->properties;
    }
    unsigned long state;
    try {
        state = innerGetState(0, stateContext_);
    } catch (...) {
        return store_->properties;
    }
    DWORD share = SCARD_SHARE_DIRECT;
    DWORD protocols = 0;
    if (state & SCARD_STATE_PRESENT) {
        share = SCARD_SHARE_SHARED;
        protocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    }
    // pcscd holds a connection back while another program has the card in a
    // transaction, for as long as that program likes: the reading runs on a
    // thread and a context of its own, and the caller waits a moment for it,
    // then answers with what is known. A reading already under way is not
    // waited for again: its caller waited for it.
    std::unique_lock<std::mutex> lock(store_->mutex);
    if (store_->reading)
        return store_->properties;
    store_->reading = true;
    const auto store = store_;
    const std::string name = name_;
    if (!detach([store, name, share, protocols] { readAttributes(store, name, share, protocols); })) {
        store_->reading = false;
        return store_->properties;
    }
    store_->readingDone.wait_for(lock, std::chrono::milliseconds(kPropertyWaitMs),
                                 [this] { return !store_->reading; });
    return store_->properties;
}

void PcscTerminalImpl::PropertyStore::store(const std::string &key, const std::string &value)
{
    properties.emplace(key, value);
}

void PcscTerminalImpl::PropertyStore::readReaderAttributes(SCARDHANDLE card)
{
    unsigned char buffer[260];
    DWORD length = 0;
    // The keys of an attribute the reader says it does not have (or has
    // longer than any we read) are never asked for again; a failure that
    // may pass is.
    auto query = [&](DWORD attribute, std::initializer_list<const char *> keys) {
        std::memset(buffer, 0, sizeof buffer);
        length = sizeof buffer;
        const LONG rv = SCardGetAttrib(card, attribute, buffer, &length);
        if (length > sizeof buffer)
            length = sizeof buffer;
        if (rv == SCARD_E_UNSUPPORTED_FEATURE || rv == SCARD_E_INSUFFICIENT_BUFFER)
            lacking.insert(keys.begin(), keys.end());
        return rv == SCARD_S_SUCCESS;
    };
    auto absent = [&](const char *key) { return properties.find(key) == properties.end() && !lacking.count(key); };

    if (absent("channel.type") && query(SCARD_ATTR_CHANNEL_ID, {"channel.type", "channel.port"})) {
        std::uint32_t id = detail::littleEndian32(buffer, length);
        store("channel.type", detail::channelTypeText(id));
        store("channel.port", detail::channelPortText(id));
    }
    if (absent("vendor.serialnumber") && query(SCARD_ATTR_VENDOR_IFD_SERIAL_NO, {"vendor.serialnumber"}))
        store("vendor.serialnumber", detail::attributeText(buffer, length));
    if (absent("vendor.type") && query(SCARD_ATTR_VENDOR_IFD_TYPE, {"vendor.type"}))
        store("vendor.type", detail::attributeText(buffer, length));
    if (absent("vendor.fw.version") && query(SCARD_ATTR_VENDOR_IFD_VERSION, {"vendor.fw.version"}))
        store("vendor.fw.version", std::to_string(detail::littleEndian32(buffer, length)));
    if (absent("vendor.name") && query(SCARD_ATTR_VENDOR_NAME, {"vendor.name"}))
        store("vendor.name", detail::attributeText(buffer, length));

    if (!absent(kPinpad))
        return;
    std::memset(buffer, 0, sizeof buffer);
    length = 0;
    LONG rv = SCardControl(card, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, buffer, sizeof buffer, &length);
    if (rv != SCARD_S_SUCCESS || length == 0) {
        store(kPinpad, "no");
        store(kDisplay, "no");
        return;
    }
    if (length > sizeof buffer)
        length = sizeof buffer;
    detail::parseFeatureList(buffer, length, features);
    store(kPinpad, detail::hasPinVerification(features) ? "yes" : "no");
    auto pinProperties = features.find(detail::kFeaturePinProperties);
    if (pinProperties != features.end()) {
        std::memset(buffer, 0, sizeof buffer);
        length = 0;
        rv = SCardControl(card, pinProperties->second, nullptr, 0, buffer, sizeof buffer, &length);
        if (rv == SCARD_S_SUCCESS && detail::announcesDisplay(buffer, length))
            store(kDisplay, "yes");
    }
    store(kDisplay, "no");
}

unsigned PcscTerminalImpl::getSlotCount()
{
    return 1;
}

unsigned long PcscTerminalImpl::getState(unsigned slot, unsigned long currentState, bool cancellable) const
{
    checkSlot(slot);
    return innerGetState(currentState, cancellable ? waitContext_ : stateContext_);
}

unsigned long PcscTerminalImpl::innerGetState(unsigned long current, SCARDCONTEXT context) const
{
    SCARD_READERSTATE state;
    std::memset(&state, 0, sizeof state);
    state.szReader = name_.c_str();
    // The lowest four bits describe the answer, not the state we know.
    state.dwCurrentState = current & ~static_cast<unsigned long>(0xF);
    for (;;) {
        LONG rv = SCardGetStatusChange(context, kWaitSlice, &state, 1);
        if (rv == SCARD_S_SUCCESS)
            return state.dwEventState;
        if (rv == SCARD_E_TIMEOUT) {
            int expected = 1;
            if (cancelPending_.compare_exchange_strong(expected, 0))
                throw CanceledException();
            continue;
        }
        if (endsWait(rv)) {
            cancelPending_.exchange(0);
            throw CanceledException();
        }
        PCSC_THROW("SCardGetStatusChange", rv);
    }
}

bool PcscTerminalImpl::allowsConcurrentChannels()
{
    return true;
}

} // namespace pcsc
} // namespace plugin
} // namespace ifd
