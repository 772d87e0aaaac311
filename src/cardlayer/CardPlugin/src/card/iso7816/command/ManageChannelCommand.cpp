#include "card/iso7816/command/ManageChannelCommand.h"

#include <algorithm>

#include "card/detail/CommandSupport.h"

namespace card
{
namespace iso7816
{
namespace command
{

using detail::CommandId;
using detail::ShortApdu;

namespace
{

// Highest logical channel number: 3 in the first class-byte coding, 19 in
// the further one. P2 of a close carries any of them, so a channel that the
// basic channel cannot address in its class byte can still be closed from
// the basic channel.
constexpr std::uint8_t lastOpened = 3;
constexpr std::uint8_t lastClosed = 19;

} // namespace

std::uint8_t ManageChannelCommand::operator()(const IChannel &channel, std::uint8_t channelNumber) const
{
    const detail::StatusRule &rule = detail::statusRule(CommandId::manageChannel);
    if (channelNumber > (close ? lastClosed : lastOpened))
        detail::raiseInvalidData("Invalid channel number", channelNumber, CARD_RAISE_SITE);
    if (close) {
        detail::exchange(channel, rule, ShortApdu{0x00, 0x70, 0x80, channelNumber, nullptr, std::nullopt},
                         CARD_RAISE_SITE);
        return channelNumber;
    }
    const qv::Buffer opened =
        detail::exchange(channel, rule, ShortApdu{0x00, 0x70, 0x00, 0x00, nullptr, 1}, CARD_RAISE_SITE);
    return opened.empty() ? 0 : opened.get(0);
}

} // namespace command
} // namespace iso7816
} // namespace card
