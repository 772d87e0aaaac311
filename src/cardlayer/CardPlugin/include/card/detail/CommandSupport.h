#ifndef CARD_DETAIL_COMMANDSUPPORT_H
#define CARD_DETAIL_COMMANDSUPPORT_H

#include <cstdint>
#include <optional>

#include <boost/current_function.hpp>

#include "card/IChannel.h"
#include "card/Response.h"
#include "qv/Buffer.h"

namespace card
{
namespace detail
{

// Where a command raises. Errors record the command's own source file, not
// this helper's, so that a report names the command that failed.
struct RaiseSite {
    const char *file;
    const char *function;
    int line;
};

#define CARD_RAISE_SITE (::card::detail::RaiseSite{__FILE__, BOOST_CURRENT_FUNCTION, __LINE__})

// How a command reads the status words it does not accept.
enum class Verification : std::uint8_t {
    none,
    retryCounter,         // 63Cx: VerificationException with x tries left
    retryCounterOrBlocked // also 6983: VerificationException with -1
};

struct StatusRule {
    const char *command; // attached as tag_command
    bool accessViolationOn6982;
    Verification verification;
    bool moreDataIsSuccess; // 61xx and 9Fxx succeed (SELECT)
};

// One row per command class; the status-word handling of every command.
enum class CommandId : std::uint8_t {
    select,
    readBinary,
    updateBinary,
    readRecord,
    updateRecord,
    appendRecord,
    createFile,
    deleteFile,
    manageChannel,
    verify,
    changeReferenceData,
    manageSecurityEnvironment,
    externalAuthenticate,
    internalAuthenticate,
    mutualAuthenticate,
    generalAuthenticate,
    getChallenge,
    generateAsymmetricKeyPair,
    encipher,
    decipher,
    gpExternalAuthenticate,
    gpInitializeUpdate,
    gpDelete,
    gpGetData,
    gpInstall,
    gpLoad,
    count
};

const StatusRule &statusRule(CommandId id);

enum class Outcome : std::uint8_t { success, cardError, accessViolation, verification };

struct Verdict {
    Outcome outcome;
    std::int16_t retryCounter; // meaningful for Outcome::verification
};

Verdict judge(const StatusRule &rule, std::uint16_t statusWord);

// One short APDU by its fields; the exchange builds the bytes.
struct ShortApdu {
    std::uint8_t cla;
    std::uint8_t ins;
    std::uint8_t p1;
    std::uint8_t p2;
    const qv::Buffer *data; // null: no Lc and no data field
    std::optional<long> le; // empty: no Le; 256 is sent as 00
};

// Most data bytes and the Le range of a short APDU.
constexpr std::size_t maxShortData = 255;
constexpr long maxShortLe = 256;

// Refuses an APDU that the short form cannot carry, sends it, and wipes the
// command bytes whatever the channel does. An answer without a status word
// raises CardException naming the command.
Response transmit(const IChannel &channel, const StatusRule &rule, const ShortApdu &apdu, const RaiseSite &site);

// The response data when the rule accepts the status word, else the error
// the rule names.
qv::Buffer acceptOrRaise(const Response &response, const StatusRule &rule, const RaiseSite &site);

// transmit followed by acceptOrRaise.
qv::Buffer exchange(const IChannel &channel, const StatusRule &rule, const ShortApdu &apdu, const RaiseSite &site);

[[noreturn]] void raiseStatus(const StatusRule &rule, std::uint16_t statusWord, const RaiseSite &site);
[[noreturn]] void raiseInvalidData(const char *text, const RaiseSite &site);
[[noreturn]] void raiseInvalidData(const char *text, std::uint32_t value, const RaiseSite &site);
// OperationNotSupportedException with the text.
[[noreturn]] void raiseNotSupported(const char *text, const RaiseSite &site);

} // namespace detail
} // namespace card

#endif
