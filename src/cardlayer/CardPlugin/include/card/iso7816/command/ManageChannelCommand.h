#ifndef CARD_ISO7816_COMMAND_MANAGECHANNELCOMMAND_H
#define CARD_ISO7816_COMMAND_MANAGECHANNELCOMMAND_H

#include <cstdint>

#include "card/IChannel.h"
#include "qv/Buffer.h"

namespace card
{
namespace iso7816
{
namespace command
{

// MANAGE CHANNEL (INS 70): opens a logical channel, or closes one when close is set.
class ManageChannelCommand
{
public:
    explicit ManageChannelCommand(bool closeChannel) : close(closeChannel) {}

    // The number of the channel opened (0 when the card named none) or closed.
    // Closing takes the numbers up to 19, opening refuses a number above 3.
    std::uint8_t operator()(const IChannel &channel, std::uint8_t channelNumber) const;

private:
    bool close;
};

} // namespace command
} // namespace iso7816
} // namespace card

#endif
