#include "card/AbstractCardChannel.h"

#include <memory>
#include <utility>

namespace card
{

namespace
{

// A caller that wants fewer bytes than the overhead gets none rather than a
// length that wrapped round.
std::uint16_t less(std::uint16_t wanted, std::uint16_t overhead)
{
    return wanted > overhead ? static_cast<std::uint16_t>(wanted - overhead) : 0;
}

} // namespace

AbstractCardChannel::AbstractCardChannel(std::uint8_t number, boost::shared_ptr<IChannel> channel)
    : channelNumber(number), inner(new T0T1Channel(std::move(channel)))
{
}

AbstractCardChannel::~AbstractCardChannel()
{
    engine.reset();
}

IChannel &AbstractCardChannel::setMode(int mode)
{
    inner->setMode(mode);
    return *this;
}

Response AbstractCardChannel::operator<<(const Apdu &apdu) const
{
    if (inner->getMode() != 0)
        return *inner << apdu;
    // A copy of the command's own class: an extended-length command keeps
    // its encoding for the engine and the transport.
    const std::unique_ptr<Apdu> command = apdu.clone();
    applyChannelNumber(*command);
    if (!engine)
        return *inner << *command;
    const Response response = *inner << wrap(*command);
    return unwrap(response);
}

std::uint16_t AbstractCardChannel::getMaxResponseLength(std::uint16_t wanted) const
{
    return engine ? less(wanted, engine->getResponseOverhead()) : wanted;
}

std::uint16_t AbstractCardChannel::getMaxCommandLength(std::uint16_t wanted) const
{
    return engine ? less(wanted, engine->getCommandOverhead()) : wanted;
}

std::string AbstractCardChannel::getProtocol() const
{
    return inner->getProtocol();
}

std::uint8_t AbstractCardChannel::getLogicalChannel() const
{
    return channelNumber;
}

int AbstractCardChannel::getMode() const
{
    return inner->getMode();
}

const std::string AbstractCardChannel::getProperty(const std::string &key) const
{
    return inner->getProperty(key);
}

const std::map<std::string, std::string> &AbstractCardChannel::getProperties() const
{
    return inner->getProperties();
}

void AbstractCardChannel::startSM(boost::shared_ptr<crypto::IAuthentication> authentication)
{
    engine = std::move(authentication);
    if (engine) {
        // Held here too, so an engine that stops itself during its own
        // handshake stays alive until the handshake returns.
        const boost::shared_ptr<crypto::IAuthentication> running = engine;
        running->doInitialization(*this);
    }
}

void AbstractCardChannel::stopSM()
{
    engine.reset();
}

Apdu &AbstractCardChannel::applyChannelNumber(Apdu &apdu) const
{
    apdu.setCla(static_cast<std::uint8_t>(apdu.getCla() | channelNumber));
    return apdu;
}

Apdu AbstractCardChannel::wrap(const Apdu &apdu) const
{
    const boost::shared_ptr<crypto::IAuthentication> current = engine;
    return current ? current->wrap(*this, apdu) : apdu;
}

Response AbstractCardChannel::unwrap(const Response &response) const
{
    const boost::shared_ptr<crypto::IAuthentication> current = engine;
    return current ? current->unwrap(*this, response) : response;
}

} // namespace card
