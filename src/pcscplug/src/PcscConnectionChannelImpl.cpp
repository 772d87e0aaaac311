#include "PcscConnectionChannelImpl.h"

#include <algorithm>
#include <cstring>
#include <string.h>
#include <thread>

#include <boost/make_shared.hpp>

#include "HandleWatch.h"
#include "PcscError.h"
#include "ReaderData.h"

namespace ifd
{
namespace plugin
{
namespace pcsc
{

namespace
{

// Wipes the part of the receive buffer an exchange may have written, on
// every way out of the call.
class ReceiveWipe
{
public:
    ReceiveWipe(unsigned char *buffer, const DWORD &length, const LONG &result)
        : buffer_(buffer), length_(length), result_(result)
    {
    }
    ~ReceiveWipe()
    {
        DWORD used = PcscConnectionChannelImpl::kReceiveSize;
        if (result_ == SCARD_S_SUCCESS && length_ < used)
            used = length_;
        explicit_bzero(buffer_, used);
    }
    ReceiveWipe(const ReceiveWipe &) = delete;
    ReceiveWipe &operator=(const ReceiveWipe &) = delete;

private:
    unsigned char *buffer_;
    const DWORD &length_;
    const LONG &result_;
};

// The calling thread's limit on waits for another program (limitWaits).
thread_local unsigned waitLimitMs = 0;
thread_local bool mayEndConnection = true;

} // namespace

std::chrono::milliseconds PcscConnectionChannelImpl::waitLimit()
{
    return std::chrono::milliseconds(waitLimitMs);
}

void PcscConnectionChannelImpl::setWaitLimit(std::chrono::milliseconds limit)
{
    waitLimitMs = limit.count() > 0 ? static_cast<unsigned>(limit.count()) : 0;
    mayEndConnection = true;
}

void PcscConnectionChannelImpl::limitWaits(unsigned milliseconds, bool mayEnd)
{
    waitLimitMs = milliseconds;
    mayEndConnection = mayEnd;
}

template <class Call> LONG PcscConnectionChannelImpl::whileShared(Call call)
{
    const auto limit = waitLimit();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const LONG rv = call();
        if (rv != SCARD_E_SHARING_VIOLATION)
            return rv;
        if (limit.count() > 0 && std::chrono::steady_clock::now() >= deadline)
            return rv;
        std::this_thread::sleep_for(std::chrono::milliseconds(kSharingPollMs));
    }
}

void PcscConnectionChannelImpl::letGo(const char *function)
{
    // The watch ended the connection: nothing is left to disconnect.
    closed_ = true;
    lost_ = true;
    PCSC_THROW(function, SCARD_E_SHARING_VIOLATION);
}

PcscConnectionChannelImpl::PcscConnectionChannelImpl(SCARDHANDLE handle, bool borrowed, DWORD protocol)
    : handle_(handle), borrowed_(borrowed), receive_(new unsigned char[kReceiveSize]())
{
    readStatus(protocol);
}

void PcscConnectionChannelImpl::readStatus(DWORD protocol)
{
    char reader[256];
    unsigned char atr[256];
    DWORD readerLength = sizeof reader;
    DWORD atrLength = sizeof atr;
    DWORD state = 0;
    // SCardStatus answers the protocol from the reader states that pcsc-lite
    // keeps once for all contexts of the process: a call on another context
    // may just have put back a copy from before this handle's connect (the
    // card still unpowered, no protocol). The connect's own answer, or a
    // reconnect's, is this handle's.
    DWORD reported = 0;
    std::memset(reader, 0, sizeof reader);
    std::memset(atr, 0, sizeof atr);
    LONG rv = whileShared([&] {
        readerLength = sizeof reader;
        atrLength = sizeof atr;
        return SCardStatus(handle_, reader, &readerLength, &state, &reported, atr, &atrLength);
    });
    if (rv == SCARD_W_RESET_CARD) {
        // Someone reset the card before we looked: acknowledge the reset, then
        // ask again, since the first answer need not carry the ATR.
        reconnect(LeaveCard, false);
        protocol = protocol_;
        std::memset(reader, 0, sizeof reader);
        std::memset(atr, 0, sizeof atr);
        readerLength = sizeof reader;
        rv = whileShared([&] {
            readerLength = sizeof reader;
            atrLength = sizeof atr;
            return SCardStatus(handle_, reader, &readerLength, &state, &reported, atr, &atrLength);
        });
    }
    if (rv != SCARD_S_SUCCESS)
        PCSC_THROW("SCardStatus", rv);
    protocol_ = protocol != 0 ? protocol : reported;
    if (atrLength > sizeof atr)
        atrLength = sizeof atr;
    atr_.reset(new qv::ATR(atr, atrLength));
}

PcscConnectionChannelImpl::~PcscConnectionChannelImpl()
{
    if (!borrowed_ && !closed_)
        SCardDisconnect(handle_, SCARD_LEAVE_CARD); // nothing to do about a failure here
    if (context_)
        SCardReleaseContext(context_);
}

void PcscConnectionChannelImpl::close(DispositionAction disposition)
{
    // A connection that a watch ended is closed already.
    if (borrowed_ || lost_)
        return;
    DWORD value = detail::disconnectDisposition(disposition);
    LONG rv = SCardDisconnect(handle_, value);
    if (rv != SCARD_S_SUCCESS)
        PCSC_THROW("SCardDisconnect", rv);
    closed_ = true;
}

void PcscConnectionChannelImpl::reconnect(DispositionAction disposition, bool exclusive)
{
    DWORD value = detail::reconnectInitialization(disposition);
    DWORD protocol = 0;
    LONG rv = whileShared([&] {
        return SCardReconnect(handle_, exclusive ? SCARD_SHARE_EXCLUSIVE : SCARD_SHARE_SHARED,
                              SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, value, &protocol);
    });
    if (rv != SCARD_S_SUCCESS)
        PCSC_THROW("SCardReconnect", rv);
    protocol_ = protocol;
}

void PcscConnectionChannelImpl::beginTransaction()
{
    const auto limit = waitLimit();
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // A watch is never shorter than two rounds of asking: a call to a free
    // card must not be cut.
    const auto least = std::chrono::milliseconds(2 * kSharingPollMs);
    auto left = std::chrono::milliseconds(0);
    if (limit.count() > 0) {
        // pcsc-lite's client repeats a begin for as long as another
        // program's transaction runs, and only the handle's end stops it. A
        // status read is refused at once meanwhile (unless the client was
        // left blocking, when it repeats that too, and a watch ends it): ask
        // that first, within the limit. A wait that runs out lets the card
        // go when the connection may be ended, so that the program may take
        // the card exclusively, and keeps a connection that others use.
        LONG rv;
        {
            HandleWatch watch(handle_, mayEndConnection ? std::max(limit, least) : std::chrono::milliseconds(0));
            rv = whileShared([&] {
                char reader[256];
                unsigned char atr[MAX_ATR_SIZE];
                DWORD readerLength = sizeof reader;
                DWORD atrLength = sizeof atr;
                DWORD state = 0;
                DWORD protocol = 0;
                return SCardStatus(handle_, reader, &readerLength, &state, &protocol, atr, &atrLength);
            });
            if (watch.finish())
                letGo("SCardBeginTransaction");
        }
        if (rv == SCARD_E_SHARING_VIOLATION) {
            if (!mayEndConnection)
                PCSC_THROW("SCardBeginTransaction", rv);
            SCardDisconnect(handle_, SCARD_LEAVE_CARD);
            letGo("SCardBeginTransaction");
        }
        // Another program's transaction may still begin between the two
        // calls: the rest of the limit, and enough to ask twice, for that.
        left = std::max(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()), least);
    }
    // The watch ends a connection nobody else uses, so that this begin
    // stops waiting; one that others use is kept, and the begin waits.
    HandleWatch watch(handle_, mayEndConnection ? left : std::chrono::milliseconds(0));
    LONG rv = SCardBeginTransaction(handle_);
    if (watch.finish())
        letGo("SCardBeginTransaction");
    if (rv != SCARD_S_SUCCESS)
        PCSC_THROW_TRANSFER("SCardBeginTransaction", rv);
}

void PcscConnectionChannelImpl::endTransaction()
{
    LONG rv = SCardEndTransaction(handle_, SCARD_LEAVE_CARD);
    if (rv != SCARD_S_SUCCESS)
        PCSC_THROW_TRANSFER("SCardEndTransaction", rv);
}

const qv::ATR &PcscConnectionChannelImpl::getATR()
{
    return *atr_;
}

std::string PcscConnectionChannelImpl::getProtocol()
{
    return detail::protocolText(protocol_);
}

unsigned PcscConnectionChannelImpl::getSlotNumber()
{
    return 1;
}

std::vector<IConnectionChannel::ResultEntry>
PcscConnectionChannelImpl::transmit(const std::vector<CommandEntry> &commands)
{
    std::vector<ResultEntry> results;
    results.reserve(commands.size());
    for (const CommandEntry &entry : commands)
        results.emplace_back(transmit(entry.first, entry.second), boost::shared_ptr<qv::ResponseAPDU>());
    return results;
}

boost::shared_ptr<qv::ResponseAPDU> PcscConnectionChannelImpl::transmit(const qv::CommandAPDU &command, bool control)
{
    unsigned char *buffer = receive_.get();
    DWORD length = kReceiveSize;
    LONG rv = SCARD_F_UNKNOWN_ERROR;
    ReceiveWipe wipe(buffer, length, rv);
    const char *function;
    if (control) {
        function = "SCardControl";
        rv = SCardControl(handle_, command.getControlCode(), command.data(), command.size(), buffer, kReceiveSize,
                          &length);
    } else {
        function = "SCardTransmit";
        const SCARD_IO_REQUEST *pci = SCARD_PCI_RAW;
        if (protocol_ == SCARD_PROTOCOL_T0)
            pci = SCARD_PCI_T0;
        else if (protocol_ == SCARD_PROTOCOL_T1)
            pci = SCARD_PCI_T1;
        rv = whileShared([&] {
            length = kReceiveSize;
            return SCardTransmit(handle_, pci, command.data(), command.size(), nullptr, buffer, &length);
        });
    }
    if (rv != SCARD_S_SUCCESS)
        PCSC_THROW_TRANSFER(function, rv);
    if (length > kReceiveSize)
        length = kReceiveSize;
    return boost::make_shared<qv::ResponseAPDU>(length, buffer);
}

} // namespace pcsc
} // namespace plugin
} // namespace ifd
