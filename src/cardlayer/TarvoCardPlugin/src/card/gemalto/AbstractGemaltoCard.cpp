/*
 * Builds the common part of a Gemalto card object, which may send commands to the card while it is
 * being constructed.
 */
#include "card/gemalto/AbstractGemaltoCard.h"

#include "card/javacard/CplcDescription.h"

namespace card
{
namespace gemalto
{

AbstractGemaltoCard::AbstractGemaltoCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc,
                                         const std::string &model)
    : AbstractGlobalPlatformCard(atrBytes)
{
    // Set before describeModel so that the CPLC manufacturer code can replace it; it stays when no
    // CPLC data is obtained.
    manufacturer = "Gemalto";
    javacard::describeModel(*this, channel, cplc, model);
}

AbstractGemaltoCard::~AbstractGemaltoCard() = default;

} // namespace gemalto
} // namespace card
