#include "iso24727/management/connection/CardApplicationChannel.h"

namespace iso24727
{
namespace management
{
namespace connection
{

CardApplicationChannel::CardApplicationChannel(const boost::shared_ptr<card::ICard> &card,
                                               const boost::shared_ptr<APDUChannel> &apduChannel)
    : m_card(card), m_apduChannel(apduChannel)
{
}

CardApplicationChannel::~CardApplicationChannel() = default;

} // namespace connection
} // namespace management
} // namespace iso24727
