#include "card/oberthur/GalacticCard.h"

namespace card
{
namespace oberthur
{

GalacticCard::GalacticCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc)
    : AbstractOberthurCard(channel, atrBytes, cplc, "Galactic")
{
    operatingSystem = "Galactic";
}

GalacticCard::~GalacticCard() = default;

} // namespace oberthur
} // namespace card
