#ifndef CARD_TARVO_HALCYTE_HALCYTE33CARD_H
#define CARD_TARVO_HALCYTE_HALCYTE33CARD_H

#include "card/tarvo/halcyte/AbstractHalcyte3xCard.h"

namespace card
{
namespace tarvo
{
namespace halcyte
{

// The "Halcyte33" card: long cryptograms go as one extended-length command,
// and deleting the MF never fails.
class Halcyte33Card final : public AbstractHalcyte3xCard
{
public:
    Halcyte33Card(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &identification);
    ~Halcyte33Card() override;

    qv::Buffer decipher(IChannel &channel, const qv::Buffer &cryptogram) const override;
    void deleteMF(IChannel &channel) const override;
};

} // namespace halcyte
} // namespace tarvo
} // namespace card

#endif
