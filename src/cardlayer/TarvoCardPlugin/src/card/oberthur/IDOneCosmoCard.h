#ifndef CARD_OBERTHUR_IDONECOSMOCARD_H
#define CARD_OBERTHUR_IDONECOSMOCARD_H

#include "card/oberthur/AbstractOberthurCard.h"

namespace card
{
namespace oberthur
{

// The "IDOneCosmo" model.
class IDOneCosmoCard final : public oberthur::AbstractOberthurCard
{
public:
    IDOneCosmoCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc);
    ~IDOneCosmoCard() override;
};

} // namespace oberthur
} // namespace card

#endif
