#include "iso24727/cards/UnknownCard.h"

#include <boost/make_shared.hpp>

#include "card/CardException.h"

namespace iso24727
{
namespace cards
{
namespace
{

// The basic channel as it is: every operation goes to the channel below.
class PassThroughChannel : public card::ICardChannel
{
public:
    explicit PassThroughChannel(const boost::shared_ptr<card::IChannel> &channel) : m_channel(channel) {}
    card::IChannel &setMode(int mode) override
    {
        m_channel->setMode(mode);
        return *this;
    }
    card::Response operator<<(const card::Apdu &apdu) const override { return *m_channel << apdu; }
    std::uint16_t getMaxResponseLength(std::uint16_t wanted) const override
    {
        return m_channel->getMaxResponseLength(wanted);
    }
    std::uint16_t getMaxCommandLength(std::uint16_t wanted) const override
    {
        return m_channel->getMaxCommandLength(wanted);
    }
    std::string getProtocol() const override { return m_channel->getProtocol(); }
    std::uint8_t getLogicalChannel() const override { return m_channel->getLogicalChannel(); }
    int getMode() const override { return m_channel->getMode(); }
    const std::string getProperty(const std::string &key) const override { return m_channel->getProperty(key); }
    const std::map<std::string, std::string> &getProperties() const override { return m_channel->getProperties(); }
    void close() override {}
    void noOperation() override {}
    // An unknown card has no secure messaging.
    void startSM(boost::shared_ptr<card::crypto::IAuthentication>) override
    {
        BOOST_THROW_EXCEPTION(card::OperationNotSupportedException());
    }
    void stopSM() override {}

private:
    boost::shared_ptr<card::IChannel> m_channel;
};

} // namespace

UnknownCard::UnknownCard(const qv::Buffer &atr) : m_atr(atr)
{
    m_pinRange.minLength = -1;
    m_pinRange.maxLength = -1;
    registerInterface("Card");
}

UnknownCard::~UnknownCard() = default;

boost::shared_ptr<card::IBaseInterface> UnknownCard::getSelf()
{
    return shared_from_this();
}

boost::shared_ptr<const card::IBaseInterface> UnknownCard::getSelf() const
{
    return shared_from_this();
}

boost::shared_ptr<card::ICardChannel> UnknownCard::openChannel(boost::shared_ptr<card::IChannel> channel,
                                                               ChannelType type)
{
    if (type != BASIC_CHANNEL || !channel)
        return {};
    return boost::make_shared<PassThroughChannel>(channel);
}

void UnknownCard::selectApplication(card::IChannel &, const std::string &) const
{
    BOOST_THROW_EXCEPTION(card::OperationNotSupportedException());
}

} // namespace cards
} // namespace iso24727
