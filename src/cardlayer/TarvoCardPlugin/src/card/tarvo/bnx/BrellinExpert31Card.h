#ifndef CARD_TARVO_BNX_BRELLINEXPERT31CARD_H
#define CARD_TARVO_BNX_BRELLINEXPERT31CARD_H

#include "card/tarvo/bnx/AbstractBrellinExpertCard.h"

namespace card
{
namespace tarvo
{
namespace bnx
{

// The "BrellinExpert31" card.
class BrellinExpert31Card final : public AbstractBrellinExpertCard
{
public:
    BrellinExpert31Card(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc);
    ~BrellinExpert31Card() override;
};

} // namespace bnx
} // namespace tarvo
} // namespace card

#endif
