#ifndef PCSCPLUG_PCSCCONNECTIONCHANNELIMPL_H
#define PCSCPLUG_PCSCCONNECTIONCHANNELIMPL_H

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
// the host holds its own lock around every call.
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

    // The connection's handle; 0 once the channel is closed.
    SCARDHANDLE handle() const noexcept { return closed_ ? 0 : handle_; }

private:
    void readStatus(DWORD protocol);

    SCARDHANDLE handle_;
    DWORD protocol_ = 0;
    bool borrowed_;
    bool closed_ = false;
    std::unique_ptr<qv::ATR> atr_;
    // Receives every exchange; its used part is wiped after each one.
    std::unique_ptr<unsigned char[]> receive_;
};

} // namespace pcsc
} // namespace plugin
} // namespace ifd

#endif
