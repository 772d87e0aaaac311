#ifndef CARD_TARVO_BNX_BRELLINEXPERT51CARD_H
#define CARD_TARVO_BNX_BRELLINEXPERT51CARD_H

#include "card/tarvo/bnx/AbstractBrellinExpertCard.h"

namespace card
{
namespace tarvo
{
namespace bnx
{

// The "BrellinExpert51" card.
class BrellinExpert51Card final : public AbstractBrellinExpertCard
{
public:
    BrellinExpert51Card(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc);
    ~BrellinExpert51Card() override;
};

} // namespace bnx
} // namespace tarvo
} // namespace card

#endif
