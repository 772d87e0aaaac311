#ifndef ISO24727_MANAGEMENT_CONNECTION_CARDAPPLICATIONCHANNEL_H
#define ISO24727_MANAGEMENT_CONNECTION_CARDAPPLICATIONCHANNEL_H

#include <boost/shared_ptr.hpp>

#include "card/ICard.h"
#include "iso24727/management/APDUChannel.h"
#include "iso24727/management/connection/ICardApplicationChannel.h"

namespace iso24727
{
namespace management
{
namespace connection
{

// The channel to one card over its slot's APDU channel. For now it only
// holds the two; commands go through the APDU channel it gives out.
class QV_VISIBLE CardApplicationChannel : public ICardApplicationChannel
{
public:
    CardApplicationChannel(const boost::shared_ptr<card::ICard> &card,
                           const boost::shared_ptr<APDUChannel> &apduChannel);
    ~CardApplicationChannel() override;

    const boost::shared_ptr<card::ICard> &getCard() const { return m_card; }
    const boost::shared_ptr<APDUChannel> &getAPDUChannel() const { return m_apduChannel; }

private:
    const boost::shared_ptr<card::ICard> m_card;
    const boost::shared_ptr<APDUChannel> m_apduChannel;
};

} // namespace connection
} // namespace management
} // namespace iso24727

#endif
