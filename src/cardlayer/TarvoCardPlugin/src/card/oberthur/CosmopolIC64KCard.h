/*
 * Declares a concrete Oberthur card object that adds only its model text to what the base
 * provides.
 */
#ifndef CARD_OBERTHUR_COSMOPOLIC64KCARD_H
#define CARD_OBERTHUR_COSMOPOLIC64KCARD_H

#include "card/oberthur/AbstractOberthurCard.h"

namespace card
{
namespace oberthur
{

// The "CosmopolIC64K" model.
class CosmopolIC64KCard final : public oberthur::AbstractOberthurCard
{
public:
    // Needs a working channel if cplc is empty, to read the data.
    CosmopolIC64KCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc);
    ~CosmopolIC64KCard() override;
};

} // namespace oberthur
} // namespace card

#endif
