#ifndef CARD_TARVO_BNX_BRELLINEXPERT40CARD_H
#define CARD_TARVO_BNX_BRELLINEXPERT40CARD_H

#include "card/tarvo/bnx/AbstractBrellinExpertCard.h"

namespace card
{
namespace tarvo
{
namespace bnx
{

// The "BrellinExpert40" card.
class BrellinExpert40Card final : public AbstractBrellinExpertCard
{
public:
    BrellinExpert40Card(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc);
    ~BrellinExpert40Card() override;
};

} // namespace bnx
} // namespace tarvo
} // namespace card

#endif
