#include "card/oberthur/IDOneCosmoCard.h"

namespace card
{
namespace oberthur
{

IDOneCosmoCard::IDOneCosmoCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc)
    : AbstractOberthurCard(channel, atrBytes, cplc, "IDOneCosmo")
{
    operatingSystem = "IDOneCosmo";
}

IDOneCosmoCard::~IDOneCosmoCard() = default;

} // namespace oberthur
} // namespace card
