/*
 * Declares a concrete Gemalto card object that brings only its model text and inherits the rest.
 */
#ifndef CARD_GEMALTO_TOPDMGX4CARD_H
#define CARD_GEMALTO_TOPDMGX4CARD_H

#include "card/gemalto/AbstractGemaltoCard.h"

namespace card
{
namespace gemalto
{

// The "TOPDMGX4" model.
class TOPDMGX4Card final : public gemalto::AbstractGemaltoCard
{
public:
    // An empty cplc leads to card traffic during construction.
    TOPDMGX4Card(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc);
    ~TOPDMGX4Card() override;
};

} // namespace gemalto
} // namespace card

#endif
