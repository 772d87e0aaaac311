/*
 * Builds a card object whose name and operating system are both "Cryptoflex"; the base constructor
 * does the rest.
 */
#include "card/gemalto/CryptoflexCard.h"

namespace card
{
namespace gemalto
{

CryptoflexCard::CryptoflexCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc)
    : AbstractGemaltoCard(channel, atrBytes, cplc, "Cryptoflex")
{
    // describeModel sets the name but not the operating system, so it is given here.
    operatingSystem = "Cryptoflex";
}

CryptoflexCard::~CryptoflexCard() = default;

} // namespace gemalto
} // namespace card
