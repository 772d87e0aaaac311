#ifndef CARD_TARVO_HALCYTE_COMMAND_DECIPHERCOMMAND_H
#define CARD_TARVO_HALCYTE_COMMAND_DECIPHERCOMMAND_H

#include <cstdint>

#include "card/IChannel.h"
#include "qv/Buffer.h"

namespace card
{
namespace tarvo
{
namespace halcyte
{
namespace command
{

// PERFORM SECURITY OPERATION: DECIPHER for the Halcyte 3.2 and 3.3 cards:
// cryptograms of up to 1536 bits (padding indicator included) go in short
// commands of at most chunkLength bytes, longer ones as one extended-length
// command.
class DecipherCommand
{
public:
    explicit DecipherCommand(std::uint16_t chunkLength) : chunk(chunkLength) {}

    // The data are the whole command data, padding indicator included; the
    // answer is the plain value without the status word.
    qv::Buffer operator()(const IChannel &channel, const qv::Buffer &data) const;

    // Largest data field that takes the short path.
    static constexpr std::size_t maxShortPathLength = 1536 / 8;

private:
    std::uint16_t chunk;
};

} // namespace command
} // namespace halcyte
} // namespace tarvo
} // namespace card

#endif
