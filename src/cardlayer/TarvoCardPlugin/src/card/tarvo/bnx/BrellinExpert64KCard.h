#ifndef CARD_TARVO_BNX_BRELLINEXPERT64KCARD_H
#define CARD_TARVO_BNX_BRELLINEXPERT64KCARD_H

#include <cstdint>

#include "card/tarvo/bnx/AbstractBrellinExpertCard.h"

namespace card
{
namespace tarvo
{
namespace bnx
{

// The "BrellinExpert64K" card: its configuration shows in the ATR's
// historical bytes, and it has no logical channels.
class BrellinExpert64KCard final : public AbstractBrellinExpertCard
{
public:
    // Sets the life cycle and card flag 1 from the historical bytes.
    BrellinExpert64KCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc);
    ~BrellinExpert64KCard() override;

    // Sends nothing and answers 0: no logical channel can be opened.
    std::uint8_t manageChannel(IChannel &channel, bool close, std::uint8_t channelNumber) const override;
};

} // namespace bnx
} // namespace tarvo
} // namespace card

#endif
