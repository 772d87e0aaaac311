/*
 * Declares a concrete card object whose construction does all its work; it adds no methods of its
 * own.
 */
#ifndef CARD_GEMALTO_GEMCOMBIXPRESSOR4CARD_H
#define CARD_GEMALTO_GEMCOMBIXPRESSOR4CARD_H

#include "card/gemalto/AbstractGemaltoCard.h"

namespace card
{
namespace gemalto
{

// The "GemCombiXpressoR4" model.
class GemCombiXpressoR4Card final : public gemalto::AbstractGemaltoCard
{
public:
    // Pass CPLC data already at hand to spare the card a select and a read.
    GemCombiXpressoR4Card(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc);
    ~GemCombiXpressoR4Card() override;
};

} // namespace gemalto
} // namespace card

#endif
