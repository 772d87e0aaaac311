/*
 * Builds a card object with "GemXpressoPro64K" as name and operating system, leaving the CPLC
 * details to the base.
 */
#include "card/gemalto/GemXpressoPro64KCard.h"

namespace card
{
namespace gemalto
{

GemXpressoPro64KCard::GemXpressoPro64KCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc)
    : AbstractGemaltoCard(channel, atrBytes, cplc, "GemXpressoPro64K")
{
    // Nothing in the CPLC step writes this field, so the text is final.
    operatingSystem = "GemXpressoPro64K";
}

GemXpressoPro64KCard::~GemXpressoPro64KCard() = default;

} // namespace gemalto
} // namespace card
