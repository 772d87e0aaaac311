#include "card/unknown/UnknownPIVCard.h"

namespace card
{
namespace unknown
{

UnknownPIVCard::UnknownPIVCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc)
    : oberthur::AbstractOberthurCard(channel, atrBytes, cplc, "UnknownPIVCard")
{
    operatingSystem = "UnknownPIVCard";
}

UnknownPIVCard::~UnknownPIVCard() = default;

} // namespace unknown
} // namespace card
