/*
 * Represents a card known by its ATR alone and relays commands to it untouched. openChannel wraps
 * the caller's channel in an UnknownCardChannel, which shares ownership of it and forwards mode,
 * commands, length limits and properties. Requests for a logical channel or for secure messaging
 * end in OperationNotSupportedException.
 */
#include "iso24727/cards/UnknownCard.h"

#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include "card/CardException.h"

namespace iso24727
{
namespace cards
{

UnknownCard::UnknownCard(const qv::Buffer &atr) : m_atr(atr)
{
    // No command is sent to learn these values, so the getters hand out -1 for the object's whole
    // life.
    m_pinRange.minLength = -1;
    m_pinRange.maxLength = -1;
    m_extraInfo.info1 = -1;
    m_extraInfo.info2 = -1;
    registerInterface("Card");
}

// The ATR copy wipes itself as it is released.
UnknownCard::~UnknownCard() = default;

boost::shared_ptr<card::IBaseInterface> UnknownCard::getSelf()
{
    // Throws boost::bad_weak_ptr while no shared pointer owns the object, so it cannot be called
    // from the constructor.
    return shared_from_this();
}

boost::shared_ptr<const card::IBaseInterface> UnknownCard::getSelf() const
{
    return shared_from_this();
}

boost::shared_ptr<card::ICardChannel> UnknownCard::openChannel(boost::shared_ptr<card::IChannel> channel,
                                                               ChannelType type)
{
    if (type == LOGICAL_CHANNEL)
        BOOST_THROW_EXCEPTION(card::OperationNotSupportedException()
                              << card::tag_error_text("logical channel not supported for unknown card"));
    // Wrappers opened over the same channel share its mode: setMode on one changes it for the
    // others.
    return boost::make_shared<UnknownCardChannel>(channel);
}

// Returning normally does not mean that the application was selected on the card.
void UnknownCard::selectApplication(card::IChannel &, const std::string &) const {}

UnknownCardChannel::UnknownCardChannel(const boost::shared_ptr<card::IChannel> &channel) : m_channel(channel) {}

UnknownCardChannel::~UnknownCardChannel() = default;

card::IChannel &UnknownCardChannel::setMode(int mode)
{
    m_channel->setMode(mode);
    // Returns the wrapper, not the inner channel, so a chained << still goes through this class.
    return *this;
}

card::Response UnknownCardChannel::operator<<(const card::Apdu &apdu) const
{
    return *m_channel << apdu;
}

std::uint16_t UnknownCardChannel::getMaxResponseLength(std::uint16_t wanted) const
{
    return m_channel->getMaxResponseLength(wanted);
}

std::uint16_t UnknownCardChannel::getMaxCommandLength(std::uint16_t wanted) const
{
    return m_channel->getMaxCommandLength(wanted);
}

std::string UnknownCardChannel::getProtocol() const
{
    return m_channel->getProtocol();
}

int UnknownCardChannel::getMode() const
{
    return m_channel->getMode();
}

const std::string UnknownCardChannel::getProperty(const std::string &key) const
{
    return m_channel->getProperty(key);
}

const std::map<std::string, std::string> &UnknownCardChannel::getProperties() const
{
    return m_channel->getProperties();
}

void UnknownCardChannel::startSM(boost::shared_ptr<card::crypto::IAuthentication>)
{
    BOOST_THROW_EXCEPTION(card::OperationNotSupportedException()
                          << card::tag_error_text("starting SM for unknown card not supported"));
}

} // namespace cards
} // namespace iso24727
