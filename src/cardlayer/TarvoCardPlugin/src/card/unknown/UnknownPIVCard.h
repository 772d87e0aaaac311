#ifndef CARD_UNKNOWN_UNKNOWNPIVCARD_H
#define CARD_UNKNOWN_UNKNOWNPIVCARD_H

#include "card/oberthur/AbstractOberthurCard.h"

namespace card
{
namespace unknown
{

// The "UnknownPIVCard" model.
class UnknownPIVCard final : public oberthur::AbstractOberthurCard
{
public:
    UnknownPIVCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc);
    ~UnknownPIVCard() override;
};

} // namespace unknown
} // namespace card

#endif
