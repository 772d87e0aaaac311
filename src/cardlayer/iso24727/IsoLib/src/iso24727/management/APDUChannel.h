#ifndef ISO24727_MANAGEMENT_APDUCHANNEL_H
#define ISO24727_MANAGEMENT_APDUCHANNEL_H

#include <atomic>
#include <cstdint>
#include <map>
#include <string>

#include <boost/exception/exception.hpp>
#include <boost/shared_ptr.hpp>

#include "card/IChannel.h"
#include "ifd/IConnectionChannel.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace iso24727
{
namespace management
{

// The channel through which the service talks to the card in one slot. It
// sits directly on the reader layer's connection: reader errors of a
// transmission or transaction reach the caller as card::ChannelException,
// every exchange is traced (command data only for SELECT, response data only
// for INS 52, A4 and CB).
class QV_VISIBLE APDUChannel : public card::IChannel
{
public:
    // The connection is open already.
    explicit APDUChannel(const boost::shared_ptr<ifd::IConnectionChannel> &connection);
    APDUChannel(const APDUChannel &) = delete;
    APDUChannel &operator=(const APDUChannel &) = delete;
    ~APDUChannel() override;

    // 1 sends through the reader's control channel; any other value to the card.
    card::IChannel &setMode(int mode) override;
    // The answer always holds at least SW1 SW2: a shorter one is refused.
    card::Response operator<<(const card::Apdu &apdu) const override;
    std::uint16_t getMaxResponseLength(std::uint16_t wanted) const override;
    std::uint16_t getMaxCommandLength(std::uint16_t wanted) const override;
    std::string getProtocol() const override;
    std::uint8_t getLogicalChannel() const override;
    int getMode() const override;
    const std::string getProperty(const std::string &key) const override;
    const std::map<std::string, std::string> &getProperties() const override;

    // A copy of the ATR bytes; empty when the connection has none.
    qv::Buffer getATR();
    // Transactions nest per thread; another thread's begin waits for the
    // holder's outermost end.
    void beginTransaction();
    // The transaction of work that holds no login on the card (a look at
    // it: a query, a token's first reads). Such work loses nothing by
    // letting the card go and being asked again later, so it neither keeps
    // another program from its card nor waits for it: it waits for that
    // program's hold at most kLookWaitMs (the line behind this service's own
    // work is waited out), then fails with the reader's sharing violation.
    // The connection may be ended to stop the wait only when no more than
    // ownUses card-application channels (the caller's) use it. A limit the
    // caller set stands.
    void beginLook(int ownUses);
    static constexpr unsigned kLookWaitMs = 1000;
    void endTransaction();
    // Reconnects leaving the card as it is, with shared access. Reader
    // errors pass unchanged.
    void reconnect();

    // The card-application channels on this connection: one that nobody
    // else uses may be ended to stop its wait for another program.
    void addUser() noexcept { ++m_users; }
    void removeUser() noexcept { --m_users; }
    int users() const noexcept { return m_users.load(); }

    // Whether a reader error of a transaction's begin says that another
    // program keeps the card for now.
    static bool heldElsewhere(const boost::exception &error);

    // The trace values of one exchange; shown here so that they can be tested.
    static std::string commandText(const card::Apdu &apdu);
    static std::string responseText(const qv::Buffer &response);

private:
    const boost::shared_ptr<ifd::IConnectionChannel> m_connection;
    // Shared by every user of the slot's channel; each sets it inside its own
    // card transaction, but a read from another thread must not race.
    std::atomic<int> m_mode;
    std::atomic<int> m_users{0};
};

} // namespace management
} // namespace iso24727

#endif
