/*
 * Builds a card object with "GemCombiXpressoR4" as name and operating system, on top of the shared
 * Gemalto description.
 */
#include "card/gemalto/GemCombiXpressoR4Card.h"

namespace card
{
namespace gemalto
{

GemCombiXpressoR4Card::GemCombiXpressoR4Card(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc)
    : AbstractGemaltoCard(channel, atrBytes, cplc, "GemCombiXpressoR4")
{
    // The base constructor has already filled in the name, but not this field.
    operatingSystem = "GemCombiXpressoR4";
}

GemCombiXpressoR4Card::~GemCombiXpressoR4Card() = default;

} // namespace gemalto
} // namespace card
