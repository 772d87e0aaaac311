/*
 * Builds a card object that reports "CyberflexAccess64K" as name and as operating system, with the
 * other details left to the base.
 */
#include "card/gemalto/CyberflexAccess64KCard.h"

namespace card
{
namespace gemalto
{

CyberflexAccess64KCard::CyberflexAccess64KCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc)
    : AbstractGemaltoCard(channel, atrBytes, cplc, "CyberflexAccess64K")
{
    // Independent of the CPLC data, so it holds even when reading that fails.
    operatingSystem = "CyberflexAccess64K";
}

CyberflexAccess64KCard::~CyberflexAccess64KCard() = default;

} // namespace gemalto
} // namespace card
