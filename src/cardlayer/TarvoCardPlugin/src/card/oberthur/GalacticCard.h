#ifndef CARD_OBERTHUR_GALACTICCARD_H
#define CARD_OBERTHUR_GALACTICCARD_H

#include "card/oberthur/AbstractOberthurCard.h"

namespace card
{
namespace oberthur
{

// The "Galactic" model.
class GalacticCard final : public oberthur::AbstractOberthurCard
{
public:
    GalacticCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc);
    ~GalacticCard() override;
};

} // namespace oberthur
} // namespace card

#endif
