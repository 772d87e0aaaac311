#ifndef PCSCPLUG_PCSCCONNECTIONCHANNELIMPL_H
#define PCSCPLUG_PCSCCONNECTIONCHANNELIMPL_H

#include <chrono>
#include <memory>

#include <PCSC/winscard.h>

#include "ifd/plugin/IConnectionChannel.h"

namespace ifd
{
namespace plugin
{
namespace pcsc
{

// One card connection of the reader service. Used by one thread at a time:
// the host holds its own lock around every call. A connection has a context
// of its own, so that a call that waits on it (pcsc-lite keeps the calling
// context locked for the whole call) holds up no call on another connection.
class PcscConnectionChannelImpl final : public IConnectionChannel
{
public:
    // Room for 65536 data bytes and the two status bytes.
    static constexpr DWORD kReceiveSize = 65538;

    // Takes over the connection unless borrowed; reads the ATR at once.
    // protocol: the one SCardConnect answered for handle; 0 when not known,
    // and then the one SCardStatus answers.
    PcscConnectionChannelImpl(SCARDHANDLE handle, bool borrowed, DWORD protocol = 0);
    ~PcscConnectionChannelImpl() override;
    PcscConnectionChannelImpl(const PcscConnectionChannelImpl &) = delete;
    PcscConnectionChannelImpl &operator=(const PcscConnectionChannelImpl &) = delete;

    void close(DispositionAction disposition) override;
    void reconnect(DispositionAction disposition, bool exclusive) override;
    void beginTransaction() override;
    void endTransaction() override;
    const qv::ATR &getATR() override;
    std::string getProtocol() override;
    unsigned getSlotNumber() override;
    std::vector<ResultEntry> transmit(const std::vector<CommandEntry> &commands) override;
    boost::shared_ptr<qv::ResponseAPDU> transmit(const qv::CommandAPDU &command, bool control) override;
    void limitWaits(unsigned milliseconds, bool mayEnd) override;

    // The context the connection was made on, released with the channel
    // after the connection ends.
    void adoptContext(SCARDCONTEXT context) noexcept { context_ = context; }
    // The calling thread's limit (limitWaits); setWaitLimit lets a wait
    // past it end the connection.
    static std::chrono::milliseconds waitLimit();
    static void setWaitLimit(std::chrono::milliseconds limit);

    // The connection's handle; 0 once the channel is closed.
    SCARDHANDLE handle() const noexcept { return closed_ ? 0 : handle_; }

private:
    void readStatus(DWORD protocol);
    // After a call that a watch cut short: the handle is gone, and the
    // failure is a sharing violation, which the caller may try again later.
    [[noreturn]] void letGo(const char *function);
    // A status read, a transmission or a reconnect that pcscd refuses for
    // another program's transaction, asked again at pcsc-lite's own pace
    // within the calling thread's limit. pcsc-lite's client, which the
    // plug-in tells not to block (establishContext), answers the refusal at
    // once; blocking, it would repeat the call itself, beyond any limit.
    template <class Call> LONG whileShared(Call call);
    static constexpr unsigned kSharingPollMs = 100;

    SCARDHANDLE handle_;
    SCARDCONTEXT context_ = 0;
    DWORD protocol_ = 0;
    bool borrowed_;
    bool closed_ = false;
    // Ended by a watch (letGo): closing it again is no error.
    bool lost_ = false;
    std::unique_ptr<qv::ATR> atr_;
    // Receives every exchange; its used part is wiped after each one.
    std::unique_ptr<unsigned char[]> receive_;
};

} // namespace pcsc
} // namespace plugin
} // namespace ifd

#endif
