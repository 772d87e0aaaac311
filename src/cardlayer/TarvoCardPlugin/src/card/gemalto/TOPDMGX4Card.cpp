/*
 * Builds a card object with "TOPDMGX4" as name and operating system over the shared Gemalto
 * description.
 */
#include "card/gemalto/TOPDMGX4Card.h"

namespace card
{
namespace gemalto
{

TOPDMGX4Card::TOPDMGX4Card(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc)
    : AbstractGemaltoCard(channel, atrBytes, cplc, "TOPDMGX4")
{
    // Set here because describeModel fills in only the name from the model text.
    operatingSystem = "TOPDMGX4";
}

TOPDMGX4Card::~TOPDMGX4Card() = default;

} // namespace gemalto
} // namespace card
