/*
 * Declares a concrete Gemalto card object, complete once constructed, that differs from its
 * siblings only in its model text.
 */
#ifndef CARD_GEMALTO_GEMXPRESSOPRO64KCARD_H
#define CARD_GEMALTO_GEMXPRESSOPRO64KCARD_H

#include "card/gemalto/AbstractGemaltoCard.h"

namespace card
{
namespace gemalto
{

// The "GemXpressoPro64K" model.
class GemXpressoPro64KCard final : public gemalto::AbstractGemaltoCard
{
public:
    // A failed CPLC read does not make this throw; the defaults remain instead.
    GemXpressoPro64KCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc);
    ~GemXpressoPro64KCard() override;
};

} // namespace gemalto
} // namespace card

#endif
