#include "card/tarvo/halcyte/Halcyte32Card.h"

#include <typeinfo>

#include "qv/Log.h"

namespace card
{
namespace tarvo
{
namespace halcyte
{

Halcyte32Card::Halcyte32Card(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &identification)
    : AbstractHalcyte3xCard(channel, atrBytes, identification, "Halcyte32", 4, 12)
{
    algorithms.insert(algorithms.end(), {"1.0.14888.3.0.4", "1.2.840.113549.1.3.1"});
}

Halcyte32Card::~Halcyte32Card() = default;

qv::Buffer Halcyte32Card::decipher(IChannel &channel, const qv::Buffer &cryptogram) const
{
    return decipherExtended(channel, cryptogram);
}

void Halcyte32Card::deleteMF(IChannel &channel) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    // Deleting the MF of a card that has none, or that refuses, leaves the
    // card as the caller wants it; a lost card shows at the next command.
    sendDeleteMFIgnoringAnswer(channel, log);
}

} // namespace halcyte
} // namespace tarvo
} // namespace card
