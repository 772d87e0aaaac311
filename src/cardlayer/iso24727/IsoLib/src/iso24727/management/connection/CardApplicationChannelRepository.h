#ifndef ISO24727_MANAGEMENT_CONNECTION_CARDAPPLICATIONCHANNELREPOSITORY_H
#define ISO24727_MANAGEMENT_CONNECTION_CARDAPPLICATIONCHANNELREPOSITORY_H

#include <map>
#include <mutex>
#include <utility>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "card/ICard.h"
#include "iso24727/ConnectionShareability.h"
#include "iso24727/management/connection/CardApplicationChannel.h"
#include "iso24727/management/connection/ICardApplicationChannel.h"
#include "iso24727/management/node/SlotNode.h"

namespace iso24727
{
namespace management
{
namespace connection
{

// Hands out the channels of new card-application connections. A client's
// shareable channel is kept weakly, so it lives as long as a connection
// holds it and is never given to another client.
class QV_VISIBLE CardApplicationChannelRepository
{
public:
    CardApplicationChannelRepository();
    ~CardApplicationChannelRepository();
    CardApplicationChannelRepository(const CardApplicationChannelRepository &) = delete;
    CardApplicationChannelRepository &operator=(const CardApplicationChannelRepository &) = delete;

    // Shareability 0: a new channel over the card and the slot's shared APDU
    // channel, not kept. 1: the client's live shareable channel of this card,
    // else a new one kept for the client and card. Anything else:
    // FrameworkException 19, nothing built. A card error while building gives
    // FrameworkException 4 with its diagnostic text; other failures pass.
    boost::shared_ptr<ICardApplicationChannel>
    getGetCardApplicationChannel(unsigned long client, ConnectionShareability shareability,
                                 const boost::shared_ptr<const node::SlotNode> &slot,
                                 const boost::shared_ptr<card::ICard> &card);

private:
    static boost::shared_ptr<CardApplicationChannel> newChannel(const boost::shared_ptr<const node::SlotNode> &slot,
                                                                const boost::shared_ptr<card::ICard> &card);

    // One shareable channel per client and card: a channel serves only the
    // card it was built for. An entry's live channel holds its card, so the
    // address names one card while the entry is of use.
    using Key = std::pair<unsigned long, const card::ICard *>;
    std::map<Key, boost::weak_ptr<CardApplicationChannel>> m_channels;
    // Held for a whole shareable hand-out, so two simultaneous requests of
    // one client end up on one channel.
    std::mutex m_lock;
};

} // namespace connection
} // namespace management
} // namespace iso24727

#endif
