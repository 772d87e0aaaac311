#include "card/detail/CommandSupport.h"

#include <boost/assert/source_location.hpp>
#include <boost/throw_exception.hpp>

#include "card/CardException.h"

namespace card
{
namespace detail
{

namespace
{

template <class E> [[noreturn]] void raise(const E &error, const RaiseSite &site)
{
    boost::throw_exception(
        error, boost::source_location(site.file, static_cast<boost::uint_least32_t>(site.line), site.function));
}

// Every branch returns a prvalue, so the bytes are built once, in place.
Apdu build(const ShortApdu &apdu)
{
    if (apdu.data && apdu.le)
        return Apdu(apdu.cla, apdu.ins, apdu.p1, apdu.p2, *apdu.data, static_cast<std::uint8_t>(*apdu.le & 0xFF));
    if (apdu.data)
        return Apdu(apdu.cla, apdu.ins, apdu.p1, apdu.p2, *apdu.data);
    if (apdu.le)
        return Apdu(apdu.cla, apdu.ins, apdu.p1, apdu.p2, static_cast<std::uint8_t>(*apdu.le & 0xFF));
    return Apdu(apdu.cla, apdu.ins, apdu.p1, apdu.p2);
}

} // namespace

void raiseStatus(const StatusRule &rule, std::uint16_t statusWord, const RaiseSite &site)
{
    const Verdict verdict = judge(rule, statusWord);
    switch (verdict.outcome) {
    case Outcome::verification:
        raise(VerificationException(verdict.retryCounter) << tag_command(rule.command) << tag_status_code(statusWord),
              site);
    case Outcome::accessViolation:
        raise(AccessViolationException() << tag_command(rule.command) << tag_status_code(statusWord), site);
    case Outcome::success:
    case Outcome::cardError:
        break;
    }
    raise(CardException() << tag_command(rule.command) << tag_status_code(statusWord), site);
}

void raiseInvalidData(const char *text, const RaiseSite &site)
{
    raise(InvalidDataException() << tag_error_text(text), site);
}

void raiseInvalidData(const char *text, std::uint32_t value, const RaiseSite &site)
{
    raise(InvalidDataException() << tag_error_text(text) << tag_error_data(value), site);
}

void raiseNotSupported(const char *text, const RaiseSite &site)
{
    raise(OperationNotSupportedException() << tag_error_text(text), site);
}

Response transmit(const IChannel &channel, const StatusRule &rule, const ShortApdu &apdu, const RaiseSite &site)
{
    // A longer field would be cut to its low byte and reach the card as a
    // different, malformed command.
    if (apdu.data && apdu.data->size() > maxShortData)
        raiseInvalidData("Invalid data size", static_cast<std::uint32_t>(apdu.data->size()), site);
    if (apdu.le && (*apdu.le < 0 || *apdu.le > maxShortLe))
        raiseInvalidData("Invalid data size", static_cast<std::uint32_t>(*apdu.le), site);

    std::optional<Response> response;
    {
        // The command bytes are wiped when this scope ends, also when the
        // channel throws.
        const Apdu command = build(apdu);
        response.emplace(channel << command);
    }
    if (response->size() < 2)
        raise(CardException() << tag_command(rule.command), site);
    return *response;
}

qv::Buffer acceptOrRaise(const Response &response, const StatusRule &rule, const RaiseSite &site)
{
    const std::uint16_t statusWord = response.getSW();
    if (judge(rule, statusWord).outcome != Outcome::success)
        raiseStatus(rule, statusWord, site);
    return response.getData();
}

qv::Buffer exchange(const IChannel &channel, const StatusRule &rule, const ShortApdu &apdu, const RaiseSite &site)
{
    return acceptOrRaise(transmit(channel, rule, apdu, site), rule, site);
}

} // namespace detail
} // namespace card
