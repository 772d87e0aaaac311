/*
 * Builds a card object with "CosmopolIC64K" as name and operating system over the shared Oberthur
 * description.
 */
#include "card/oberthur/CosmopolIC64KCard.h"

namespace card
{
namespace oberthur
{

CosmopolIC64KCard::CosmopolIC64KCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc)
    : AbstractOberthurCard(channel, atrBytes, cplc, "CosmopolIC64K")
{
    // Does not depend on the CPLC data being readable.
    operatingSystem = "CosmopolIC64K";
}

CosmopolIC64KCard::~CosmopolIC64KCard() = default;

} // namespace oberthur
} // namespace card
