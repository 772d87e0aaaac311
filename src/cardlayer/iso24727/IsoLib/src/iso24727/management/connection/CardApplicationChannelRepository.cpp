/*
 * Gives a new connection either a channel of its own or the one its client already uses on the
 * same card. An own channel comes straight from newChannel, which checks slot and card before
 * joining them; a shared request first searches the weak map under m_lock. The map never keeps a
 * channel alive, so dead entries are swept on the next shared request.
 */
#include "iso24727/management/connection/CardApplicationChannelRepository.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>

#include "card/CardException.h"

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
    if (shareability != ownChannel && shareability != sharedChannel)
        ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED));
    try {
        if (shareability == ownChannel)
            return newChannel(slot, card);

        std::lock_guard<std::mutex> guard(m_lock);
        // Swept before the look-up because a dead entry no longer pins its card, whose address a
        // later card may reuse.
        for (auto entry = m_channels.begin(); entry != m_channels.end();) {
            if (entry->second.expired())
                entry = m_channels.erase(entry);
            else
                ++entry;
        }
        const Key key(client, card.get());
        auto found = m_channels.find(key);
        if (found != m_channels.end()) {
            // The last holder can let go after the sweep, since m_lock does not cover that; lock()
            // then yields null.
            if (boost::shared_ptr<CardApplicationChannel> live = found->second.lock())
                return live;
            m_channels.erase(found);
        }
        boost::shared_ptr<CardApplicationChannel> channel = newChannel(slot, card);
        // emplace never replaces an existing key, so a dead entry must be gone by now. If
        // newChannel throws, nothing is stored.
        m_channels.emplace(key, channel);
        return channel;
    } catch (const card::CardException &error) {
        ISO24727_RAISE(FrameworkException(API_COMMUNICATION_FAILURE) << tag_cause(boost::diagnostic_information(error)));
    }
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
