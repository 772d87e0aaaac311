#ifndef CARD_TARVO_BNX_BRELLINEXPERT32CARD_H
#define CARD_TARVO_BNX_BRELLINEXPERT32CARD_H

#include "card/tarvo/bnx/AbstractBrellinExpertCard.h"

namespace card
{
namespace tarvo
{
namespace bnx
{

// The "BrellinExpert32" card.
class BrellinExpert32Card final : public AbstractBrellinExpertCard
{
public:
    BrellinExpert32Card(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc);
    ~BrellinExpert32Card() override;
};

} // namespace bnx
} // namespace tarvo
} // namespace card

#endif
