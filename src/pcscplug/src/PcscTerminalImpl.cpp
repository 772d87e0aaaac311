#include "PcscTerminalImpl.h"

#include <cstring>
#include <memory>

#include <PCSC/reader.h>

#include "PcscConnectionChannelImpl.h"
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

} // namespace

PcscTerminalImpl::PcscTerminalImpl(const std::string &name) : name_(name)
{
    properties_["friendly.name"] = name;
    properties_["plugin.type"] = "PC/SC";
    properties_["terminal.location"] = "localhost";
    LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &connectionContext_);
    if (rv != SCARD_S_SUCCESS)
        PCSC_THROW("SCardEstablishContext", rv);
    rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &waitContext_);
    if (rv != SCARD_S_SUCCESS) {
        SCardReleaseContext(connectionContext_);
        PCSC_THROW("SCardEstablishContext", rv);
    }
    rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &stateContext_);
    if (rv != SCARD_S_SUCCESS) {
        SCardReleaseContext(waitContext_);
        SCardReleaseContext(connectionContext_);
        PCSC_THROW("SCardEstablishContext", rv);
    }
}

PcscTerminalImpl::~PcscTerminalImpl()
{
    SCardReleaseContext(stateContext_);
    SCardReleaseContext(waitContext_);
    SCardReleaseContext(connectionContext_);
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
    SCARDHANDLE card = 0;
    DWORD active = 0;
    LONG rv = SCardConnect(connectionContext_, name_.c_str(), share, protocols, &card, &active);
    if (rv != SCARD_S_SUCCESS)
        PCSC_THROW("SCardConnect", rv);
    try {
        return std::make_unique<PcscConnectionChannelImpl>(card, false, active).release();
    } catch (...) {
        // No channel owns the connection yet: end it rather than leave it
        // open until the context goes.
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        throw;
    }
}

const std::string &PcscTerminalImpl::getProperty(IConnectionChannel *channel, const std::string &key)
{
    {
        std::lock_guard<std::mutex> lock(propertyMutex_);
        auto it = properties_.find(key);
        if (it != properties_.end())
            return it->second;
        if (lacking_.count(key))
            return emptyText_;
    }
    getProperties(channel);
    std::lock_guard<std::mutex> lock(propertyMutex_);
    auto it = properties_.find(key);
    return it != properties_.end() ? it->second : emptyText_;
}

const std::map<std::string, std::string> &PcscTerminalImpl::getProperties(IConnectionChannel *channel) const
{
    if (channel) {
        auto *own = dynamic_cast<PcscConnectionChannelImpl *>(channel);
        if (!own || own->handle() == 0)
            PCSC_THROW("getProperties", SCARD_F_INTERNAL_ERROR);
        std::lock_guard<std::mutex> lock(propertyMutex_);
        readReaderAttributes(own->handle());
        return properties_;
    }
    unsigned long state;
    try {
        state = innerGetState(0, stateContext_);
    } catch (...) {
        return properties_;
    }
    DWORD share = SCARD_SHARE_DIRECT;
    DWORD protocols = 0;
    if (state & SCARD_STATE_PRESENT) {
        share = SCARD_SHARE_SHARED;
        protocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    }
    // pcscd holds a connection back while another handle has the reader in
    // a transaction, and pcsc-lite keeps the calling context locked all that
    // time: on the channels' context, or under the lock their users take for
    // a property, that wait would keep the transaction's own commands from
    // being sent, and so never end. The connection has a context of its own
    // and is made before the lock; its own transaction waits for one begun
    // since, which would refuse the reads.
    struct Reading {
        SCARDCONTEXT context = 0;
        SCARDHANDLE card = 0;
        bool transacted = false;
        ~Reading()
        {
            if (transacted)
                SCardEndTransaction(card, SCARD_LEAVE_CARD);
            if (card)
                SCardDisconnect(card, SCARD_LEAVE_CARD);
            if (context)
                SCardReleaseContext(context);
        }
    } reading;
    if (SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &reading.context) != SCARD_S_SUCCESS) {
        reading.context = 0;
        return properties_;
    }
    DWORD active = 0;
    if (SCardConnect(reading.context, name_.c_str(), share, protocols, &reading.card, &active) != SCARD_S_SUCCESS) {
        reading.card = 0;
        return properties_;
    }
    reading.transacted = SCardBeginTransaction(reading.card) == SCARD_S_SUCCESS;
    std::lock_guard<std::mutex> lock(propertyMutex_);
    readReaderAttributes(reading.card);
    return properties_;
}

void PcscTerminalImpl::store(const std::string &key, const std::string &value) const
{
    properties_.emplace(key, value);
}

void PcscTerminalImpl::readReaderAttributes(SCARDHANDLE card) const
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
            lacking_.insert(keys.begin(), keys.end());
        return rv == SCARD_S_SUCCESS;
    };
    auto absent = [&](const char *key) { return properties_.find(key) == properties_.end() && !lacking_.count(key); };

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
    detail::parseFeatureList(buffer, length, features_);
    store(kPinpad, detail::hasPinVerification(features_) ? "yes" : "no");
    auto properties = features_.find(detail::kFeaturePinProperties);
    if (properties != features_.end()) {
        std::memset(buffer, 0, sizeof buffer);
        length = 0;
        rv = SCardControl(card, properties->second, nullptr, 0, buffer, sizeof buffer, &length);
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
