#ifndef ISO24727_MANAGEMENT_CONNECTION_CARDAPPLICATIONCHANNELREPOSITORY_H
#define ISO24727_MANAGEMENT_CONNECTION_CARDAPPLICATIONCHANNELREPOSITORY_H

#include <map>
#include <mutex>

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
    // channel. 1: the client's live shareable channel when it serves this
    // card, else a new one (kept for the client unless it has a live channel
    // to another card). Anything else: FrameworkException 19, nothing done.
    boost::shared_ptr<ICardApplicationChannel>
    getGetCardApplicationChannel(unsigned long client, ConnectionShareability shareability,
                                 const boost::shared_ptr<const node::SlotNode> &slot,
                                 const boost::shared_ptr<card::ICard> &card);

private:
    static boost::shared_ptr<CardApplicationChannel> newChannel(const boost::shared_ptr<const node::SlotNode> &slot,
                                                                const boost::shared_ptr<card::ICard> &card);

    std::map<unsigned long, boost::weak_ptr<CardApplicationChannel>> m_channels;
    // Held for a whole shareable hand-out, so two simultaneous requests of
    // one client end up on one channel.
    std::mutex m_lock;
};

} // namespace connection
} // namespace management
} // namespace iso24727

#endif
