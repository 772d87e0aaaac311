#include "iso24727/management/connection/CardApplicationChannelRepository.h"

#include <boost/make_shared.hpp>

#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"

namespace iso24727
{
namespace management
{
namespace connection
{

CardApplicationChannelRepository::CardApplicationChannelRepository() = default;

CardApplicationChannelRepository::~CardApplicationChannelRepository() = default;

boost::shared_ptr<ICardApplicationChannel> CardApplicationChannelRepository::getGetCardApplicationChannel(
    unsigned long client, ConnectionShareability shareability, const boost::shared_ptr<const node::SlotNode> &slot,
    const boost::shared_ptr<card::ICard> &card)
{
    if (shareability == ownChannel)
        return newChannel(slot, card);
    if (shareability != sharedChannel)
        ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED));

    std::lock_guard<std::mutex> guard(m_lock);
    auto found = m_channels.find(client);
    if (found != m_channels.end()) {
        if (boost::shared_ptr<CardApplicationChannel> live = found->second.lock()) {
            if (live->getCard() == card)
                return live;
            // A channel serves only the card it was built for: the other
            // card's connection gets one of its own, and the live channel
            // stays the client's shareable one.
            return newChannel(slot, card);
        }
    }
    boost::shared_ptr<CardApplicationChannel> channel = newChannel(slot, card);
    m_channels[client] = channel;
    return channel;
}

boost::shared_ptr<CardApplicationChannel>
CardApplicationChannelRepository::newChannel(const boost::shared_ptr<const node::SlotNode> &slot,
                                             const boost::shared_ptr<card::ICard> &card)
{
    if (!slot || !card)
        ISO24727_RAISE(FrameworkException(API_INCORRECT_PARAMETER));
    // The slot connects to the card on first use; a reader failure arrives
    // as card::ChannelException.
    return boost::make_shared<CardApplicationChannel>(card, slot->getAPDUChannel(true));
}

} // namespace connection
} // namespace management
} // namespace iso24727
