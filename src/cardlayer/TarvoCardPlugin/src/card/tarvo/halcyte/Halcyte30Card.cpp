#include "card/tarvo/halcyte/Halcyte30Card.h"

namespace card
{
namespace tarvo
{
namespace halcyte
{

Halcyte30Card::Halcyte30Card(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &identification)
    : AbstractHalcyte3xCard(channel, atrBytes, identification, "Halcyte30", 4, 12)
{
}

Halcyte30Card::~Halcyte30Card() = default;

qv::Buffer Halcyte30Card::readBinary(IChannel &channel, std::uint16_t offset, std::uint16_t length,
                                     std::uint8_t shortFileId) const
{
    return readHalcyte(channel, offset, length, shortFileId, maxResponseDataLength);
}

} // namespace halcyte
} // namespace tarvo
} // namespace card
