#include "card/tarvo/halcyte/Halcyte31Card.h"

namespace card
{
namespace tarvo
{
namespace halcyte
{

Halcyte31Card::Halcyte31Card(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &identification)
    : AbstractHalcyte3xCard(channel, atrBytes, identification, "Halcyte31", 4, 12)
{
    algorithms.insert(algorithms.end(), {"1.0.14888.3.0.4", "1.2.840.113549.1.3.1"});
}

Halcyte31Card::~Halcyte31Card() = default;

qv::Buffer Halcyte31Card::readBinary(IChannel &channel, std::uint16_t offset, std::uint16_t length,
                                     std::uint8_t shortFileId) const
{
    return readHalcyte(channel, offset, length, shortFileId, maxResponseDataLength);
}

} // namespace halcyte
} // namespace tarvo
} // namespace card
