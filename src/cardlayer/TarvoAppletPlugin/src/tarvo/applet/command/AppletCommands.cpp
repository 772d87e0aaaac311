#include "tarvo/applet/command/AppletCommands.h"

#include <optional>

#include "card/detail/CommandSupport.h"

namespace tarvo
{
namespace qvapplet
{
namespace command
{

namespace
{

using card::detail::ShortApdu;
using card::detail::StatusRule;
using card::detail::Verification;

constexpr std::uint8_t appletClass = 0x80;

// The applet maps no status word to a special exception class.
constexpr StatusRule plainRule(const char *text)
{
    return StatusRule{text, false, Verification::none, false};
}

qv::Buffer send(const card::IChannel &channel, const StatusRule &rule, const ShortApdu &apdu,
                const card::detail::RaiseSite &site)
{
    return card::detail::exchange(channel, rule, apdu, site);
}

} // namespace

qv::Buffer CreateFileCommand::operator()(const card::IChannel &channel, const qv::Buffer &data) const
{
    static constexpr StatusRule rule = plainRule("CreateFile");
    return send(channel, rule, ShortApdu{appletClass, 0xE0, 0x00, 0x01, &data, std::nullopt}, CARD_RAISE_SITE);
}

void CreateKeyObjectCommand::operator()(const card::IChannel &channel, std::uint8_t keyType,
                                        const qv::Buffer &data) const
{
    static constexpr StatusRule rule = plainRule("CreateKeyObject");
    send(channel, rule, ShortApdu{appletClass, 0x40, 0x00, keyType, &data, std::nullopt}, CARD_RAISE_SITE);
}

void DeleteKeyObjectCommand::operator()(const card::IChannel &channel, std::uint8_t keyType,
                                        const qv::Buffer &data) const
{
    static constexpr StatusRule rule = plainRule("DeleteKeyObject");
    send(channel, rule, ShortApdu{appletClass, 0xEA, 0x00, keyType, &data, std::nullopt}, CARD_RAISE_SITE);
}

qv::Buffer ImportPrivateRSAKeyCommand::operator()(const card::IChannel &channel, std::uint8_t p1, std::uint8_t p2,
                                                  const qv::Buffer &data) const
{
    static constexpr StatusRule rule = plainRule("ImportPrivateRSAKey");
    return send(channel, rule, ShortApdu{appletClass, 0x42, p1, p2, &data, std::nullopt}, CARD_RAISE_SITE);
}

void ImportPublicRSAKeyCommand::operator()(const card::IChannel &channel, std::uint8_t p1, const qv::Buffer &data) const
{
    static constexpr StatusRule rule = plainRule("ImportPublicRSAKey");
    send(channel, rule, ShortApdu{appletClass, 0x48, p1, 0x00, &data, std::nullopt}, CARD_RAISE_SITE);
}

qv::Buffer ExportPublicRSAKeyCommand::operator()(const card::IChannel &channel, std::uint8_t p1,
                                                 const qv::Buffer &data) const
{
    static constexpr StatusRule rule = plainRule("ExportPublicRSAKey");
    return send(channel, rule, ShortApdu{appletClass, 0x50, p1, 0x00, &data, std::nullopt}, CARD_RAISE_SITE);
}

qv::Buffer SetStateCommand::operator()(const card::IChannel &channel, const qv::Buffer &data) const
{
    static constexpr StatusRule rule = plainRule("SetStatus");
    return send(channel, rule, ShortApdu{appletClass, 0x02, 0x00, 0x00, &data, std::nullopt}, CARD_RAISE_SITE);
}

void SetApplicationRulesCommand::operator()(const card::IChannel &channel, const qv::Buffer &data) const
{
    static constexpr StatusRule rule = plainRule("SetApplicationRules");
    send(channel, rule, ShortApdu{appletClass, 0xE8, 0x00, 0x00, &data, std::nullopt}, CARD_RAISE_SITE);
}

qv::Buffer GetInfoCommand::operator()(const card::IChannel &channel, std::uint8_t infoType,
                                      std::uint8_t reference) const
{
    static constexpr StatusRule rule = plainRule("GetInfo");
    constexpr std::uint8_t passwordInfo = 11;
    const ShortApdu apdu = infoType == passwordInfo ? ShortApdu{appletClass, 0xCA, 0x0B, reference, nullptr, 0}
                                                    : ShortApdu{appletClass, 0xCA, 0x0A, infoType, nullptr, 0};
    return send(channel, rule, apdu, CARD_RAISE_SITE);
}

void CreatePasswordCommand::operator()(const card::IChannel &channel, const qv::Buffer &data) const
{
    static constexpr StatusRule rule = plainRule("CreatePassword");
    send(channel, rule, ShortApdu{appletClass, 0xA0, 0x00, 0x00, &data, std::nullopt}, CARD_RAISE_SITE);
}

void DeauthenticatePasswordCommand::operator()(const card::IChannel &channel, std::uint8_t reference) const
{
    static constexpr StatusRule rule = plainRule("DeauthenticatePassword");
    send(channel, rule, ShortApdu{appletClass, 0x30, 0x00, reference, nullptr, std::nullopt}, CARD_RAISE_SITE);
}

void SetFileCreationRulesCommand::operator()(const card::IChannel &channel, const qv::Buffer &data) const
{
    static constexpr StatusRule rule = plainRule("SetFileCreationRules");
    send(channel, rule, ShortApdu{appletClass, 0xE6, 0x00, 0x01, &data, std::nullopt}, CARD_RAISE_SITE);
}

qv::Buffer SelectCommand::operator()(const card::IChannel &channel, const qv::Buffer &fileId, bool fcpWanted) const
{
    // 61xx and 9Fxx announce more data; the applet's answer counts as given.
    static constexpr StatusRule rule{"Select", false, Verification::none, true};
    const std::uint8_t p2 = fcpWanted ? 0x04 : 0x0C;
    qv::Buffer answer = send(channel, rule, ShortApdu{0x00, 0xA4, 0x02, p2, &fileId, std::nullopt}, CARD_RAISE_SITE);
    if (!fcpWanted)
        answer.clear();
    return answer;
}

qv::Buffer DecipherCommand::operator()(const card::IChannel &channel, const qv::Buffer &data) const
{
    static constexpr StatusRule rule = plainRule("Decipher");
    // Empty pieces would never use up the data.
    if (chunk == 0)
        card::detail::raiseInvalidData("Invalid data size", 0, CARD_RAISE_SITE);
    std::size_t position = 0;
    while (data.size() - position > chunk) {
        const qv::Buffer piece = data.get(position, chunk);
        send(channel, rule, ShortApdu{0x10, 0x2A, 0x80, 0x86, &piece, 0}, CARD_RAISE_SITE);
        position += chunk;
    }
    const qv::Buffer rest = data.get(position, data.size() - position);
    return send(channel, rule, ShortApdu{0x00, 0x2A, 0x80, 0x86, &rest, 0}, CARD_RAISE_SITE);
}

} // namespace command
} // namespace qvapplet
} // namespace tarvo
