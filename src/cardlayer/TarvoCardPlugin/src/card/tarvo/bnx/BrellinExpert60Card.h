#ifndef CARD_TARVO_BNX_BRELLINEXPERT60CARD_H
#define CARD_TARVO_BNX_BRELLINEXPERT60CARD_H

#include "card/tarvo/bnx/AbstractBrellinExpertCard.h"

namespace card
{
namespace tarvo
{
namespace bnx
{

// The "BrellinExpert60" card.
class BrellinExpert60Card final : public AbstractBrellinExpertCard
{
public:
    BrellinExpert60Card(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc);
    ~BrellinExpert60Card() override;
};

} // namespace bnx
} // namespace tarvo
} // namespace card

#endif
