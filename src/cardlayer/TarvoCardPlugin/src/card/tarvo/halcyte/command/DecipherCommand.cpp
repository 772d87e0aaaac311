#include "card/tarvo/halcyte/command/DecipherCommand.h"

#include <optional>

#include <boost/throw_exception.hpp>

#include "card/CardException.h"
#include "card/detail/CommandSupport.h"
#include "card/iso7816/command/DecipherCommand.h"
#include "card/tarvo/halcyte/command/AdpuExtLen.h"

namespace card
{
namespace tarvo
{
namespace halcyte
{
namespace command
{

namespace
{

const detail::StatusRule extendedRule{"Decipher extended length", false, detail::Verification::none, false};

} // namespace

qv::Buffer DecipherCommand::operator()(const IChannel &channel, const qv::Buffer &data) const
{
    // The working copy is wiped when the call ends, also on errors.
    const qv::Buffer copy(data);
    if (copy.size() <= maxShortPathLength)
        return iso7816::command::DecipherCommand{chunk}(channel, copy);

    std::optional<Response> response;
    {
        const AdpuExtLen command(0x00, 0x2A, 0x80, 0x86, copy, 0x0000);
        response.emplace(channel << command);
    }
    if (response->size() < 2)
        BOOST_THROW_EXCEPTION(CardException() << tag_command(extendedRule.command));
    return detail::acceptOrRaise(*response, extendedRule, CARD_RAISE_SITE);
}

} // namespace command
} // namespace halcyte
} // namespace tarvo
} // namespace card
