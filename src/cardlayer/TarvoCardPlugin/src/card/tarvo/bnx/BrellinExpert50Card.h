#ifndef CARD_TARVO_BNX_BRELLINEXPERT50CARD_H
#define CARD_TARVO_BNX_BRELLINEXPERT50CARD_H

#include "card/tarvo/bnx/AbstractBrellinExpertCard.h"

namespace card
{
namespace tarvo
{
namespace bnx
{

// The "BrellinExpert50" card.
class BrellinExpert50Card final : public AbstractBrellinExpertCard
{
public:
    BrellinExpert50Card(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc);
    ~BrellinExpert50Card() override;
};

} // namespace bnx
} // namespace tarvo
} // namespace card

#endif
