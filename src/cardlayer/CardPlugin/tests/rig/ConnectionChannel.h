#ifndef CARD_TESTING_CONNECTIONCHANNEL_H
#define CARD_TESTING_CONNECTIONCHANNEL_H

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>
#include <boost/throw_exception.hpp>

#include "card/CardException.h"
#include "card/IChannel.h"
#include "ifd/IConnectionChannel.h"
#include "ifd/IFDException.h"
#include "ifd/ITerminal.h"
#include "qv/CommandAPDU.h"

namespace card
{
namespace testing
{

// A card channel straight over a reader connection, for the tests that talk
// to the card rig. Reader failures become ChannelException, so the layers
// above see what they will see over the slot's channel.
class ConnectionChannel final : public IChannel
{
public:
    explicit ConnectionChannel(boost::shared_ptr<ifd::IConnectionChannel> connection)
        : connection_(std::move(connection)), terminal_(connection_->getTerminal())
    {
    }

    IChannel &setMode(int mode) override
    {
        mode_ = mode;
        return *this;
    }
    Response operator<<(const Apdu &apdu) const override
    {
        const qv::Buffer &bytes = apdu.getBytes();
        boost::shared_ptr<qv::ResponseAPDU> answer;
        try {
            const qv::CommandAPDU command(bytes.size(), bytes.data());
            answer = connection_->transmit(command, mode_ != 0);
        } catch (const ifd::IFDException &) {
            BOOST_THROW_EXCEPTION(ChannelException());
        } catch (const ifd::plugin::NoServiceException &) {
            BOOST_THROW_EXCEPTION(ChannelException());
        } catch (const ifd::plugin::CanceledException &) {
            BOOST_THROW_EXCEPTION(ChannelException());
        }
        if (!answer || answer->size() < 2)
            BOOST_THROW_EXCEPTION(ChannelException());
        return Response(qv::Buffer(answer->data(), answer->size()));
    }
    std::uint16_t getMaxResponseLength(std::uint16_t) const override { return 0xFFFF; }
    std::uint16_t getMaxCommandLength(std::uint16_t) const override { return 0xFFFF; }
    std::string getProtocol() const override { return connection_->getProtocol(); }
    std::uint8_t getLogicalChannel() const override { return 0; }
    int getMode() const override { return mode_; }
    const std::string getProperty(const std::string &key) const override { return terminal_->getProperty(key); }
    const std::map<std::string, std::string> &getProperties() const override { return terminal_->getProperties(); }

    ifd::IConnectionChannel &connection() const { return *connection_; }

private:
    boost::shared_ptr<ifd::IConnectionChannel> connection_;
    boost::shared_ptr<ifd::ITerminal> terminal_;
    int mode_ = 0;
};

} // namespace testing
} // namespace card

#endif
