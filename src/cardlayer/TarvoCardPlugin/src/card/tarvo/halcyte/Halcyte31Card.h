#ifndef CARD_TARVO_HALCYTE_HALCYTE31CARD_H
#define CARD_TARVO_HALCYTE_HALCYTE31CARD_H

#include "card/tarvo/halcyte/AbstractHalcyte3xCard.h"

namespace card
{
namespace tarvo
{
namespace halcyte
{

// The "Halcyte31" card: cryptograms go in chained short commands.
class Halcyte31Card final : public AbstractHalcyte3xCard
{
public:
    Halcyte31Card(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &identification);
    ~Halcyte31Card() override;

    // In passes of the second block limit.
    qv::Buffer readBinary(IChannel &channel, std::uint16_t offset, std::uint16_t length,
                          std::uint8_t shortFileId) const override;
};

} // namespace halcyte
} // namespace tarvo
} // namespace card

#endif
