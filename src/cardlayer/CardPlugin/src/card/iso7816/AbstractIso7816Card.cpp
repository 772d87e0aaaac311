#include "card/iso7816/AbstractIso7816Card.h"

#include "card/detail/CommandSupport.h"
#include "card/iso7816/command/AppendRecordCommand.h"
#include "card/iso7816/command/ChangeReferenceDataCommand.h"
#include "card/iso7816/command/CreateFileCommand.h"
#include "card/iso7816/command/DecipherCommand.h"
#include "card/iso7816/command/DeleteFileCommand.h"
#include "card/iso7816/command/EncipherCommand.h"
#include "card/iso7816/command/ExternalAuthenticateCommand.h"
#include "card/iso7816/command/GeneralAuthenticateCommand.h"
#include "card/iso7816/command/GenerateAsymmetricKeyPairCommand.h"
#include "card/iso7816/command/GetChallengeCommand.h"
#include "card/iso7816/command/InternalAuthenticateCommand.h"
#include "card/iso7816/command/ManageChannelCommand.h"
#include "card/iso7816/command/ManageSecurityEnvironmentCommand.h"
#include "card/iso7816/command/MutualAuthenticateCommand.h"
#include "card/iso7816/command/ReadBinaryCommand.h"
#include "card/iso7816/command/ReadRecordCommand.h"
#include "card/iso7816/command/SelectCommand.h"
#include "card/iso7816/command/UpdateBinaryCommand.h"
#include "card/iso7816/command/UpdateRecordCommand.h"
#include "card/iso7816/command/VerifyCommand.h"

namespace card
{
namespace iso7816
{

namespace
{

// READ BINARY past the end of the file.
constexpr std::uint16_t endOfFile = 0x6A86;

} // namespace

AbstractIso7816Card::AbstractIso7816Card(const qv::Buffer &atrBytes, std::uint16_t maxCommandData,
                                         std::uint16_t maxResponseData)
    : AbstractCard(atrBytes), maxCommandDataLength(maxCommandData), maxResponseDataLength(maxResponseData)
{
}

AbstractIso7816Card::~AbstractIso7816Card() = default;

qv::Buffer AbstractIso7816Card::select(IChannel &channel, SelectType type, SelectOccurrence occurrence, SelectInfo info,
                                       const qv::Buffer &reference) const
{
    return command::SelectCommand()(channel.setMode(0), type, occurrence, info, reference);
}

void AbstractIso7816Card::deleteFile(IChannel &channel, SelectType type, SelectOccurrence occurrence,
                                     const qv::Buffer &reference) const
{
    command::DeleteFileCommand()(channel.setMode(0), type, occurrence, reference);
}

void AbstractIso7816Card::createFile(IChannel &channel, std::uint8_t p1, std::uint8_t p2, const qv::Buffer &fcp) const
{
    command::CreateFileCommand()(channel.setMode(0), p1, p2, fcp);
}

qv::Buffer AbstractIso7816Card::readBinary(IChannel &channel, std::uint16_t offset, std::uint16_t length,
                                           std::uint8_t shortFileId) const
{
    return command::ReadBinaryCommand{endOfFile, maxResponseDataLength}(channel.setMode(0), offset, length,
                                                                        shortFileId);
}

void AbstractIso7816Card::updateBinary(IChannel &channel, const qv::Buffer &data, std::uint16_t offset,
                                       std::uint8_t shortFileId) const
{
    command::UpdateBinaryCommand{maxCommandDataLength}(channel.setMode(0), data, offset, shortFileId);
}

void AbstractIso7816Card::appendRecord(IChannel &channel, const qv::Buffer &record, std::uint8_t shortFileId) const
{
    command::AppendRecordCommand()(channel.setMode(0), record, shortFileId);
}

qv::Buffer AbstractIso7816Card::readRecord(IChannel &channel, std::uint32_t recordNumber, RecordReference reference,
                                           std::int32_t length, std::uint8_t shortFileId) const
{
    return command::ReadRecordCommand()(channel.setMode(0), recordNumber, reference, length, shortFileId);
}

void AbstractIso7816Card::updateRecord(IChannel &channel, std::uint32_t recordNumber, RecordReference reference,
                                       const qv::Buffer &data, std::uint8_t shortFileId) const
{
    command::UpdateRecordCommand()(channel.setMode(0), recordNumber, reference, data, shortFileId);
}

qv::Buffer AbstractIso7816Card::hash(IChannel &, std::uint8_t, const qv::Buffer &) const
{
    detail::raiseNotSupported("hash not supported", CARD_RAISE_SITE);
}

qv::Buffer AbstractIso7816Card::getChallenge(IChannel &channel, std::uint16_t length) const
{
    return command::GetChallengeCommand()(channel.setMode(0), length);
}

qv::Buffer AbstractIso7816Card::encipher(IChannel &channel, const qv::Buffer &data) const
{
    return command::EncipherCommand()(channel.setMode(0), data);
}

qv::Buffer AbstractIso7816Card::decipher(IChannel &channel, const qv::Buffer &data) const
{
    return command::DecipherCommand{maxCommandDataLength}(channel.setMode(0), data);
}

bool AbstractIso7816Card::verifySignature(IChannel &, const KeyReference &, const qv::Buffer &) const
{
    detail::raiseNotSupported("verifySignature not supported", CARD_RAISE_SITE);
}

qv::Buffer AbstractIso7816Card::sign(IChannel &, std::uint8_t, const qv::Buffer &, const KeyReference *) const
{
    detail::raiseNotSupported("sign not supported", CARD_RAISE_SITE);
}

qv::Buffer AbstractIso7816Card::internalAuthenticate(IChannel &channel, std::uint8_t p1, const qv::Buffer &data,
                                                     const KeyReference *key) const
{
    return command::InternalAuthenticateCommand()(channel.setMode(0), p1, data, key);
}

void AbstractIso7816Card::externalAuthenticate(IChannel &channel, std::uint8_t p1, const qv::Buffer &data,
                                               const KeyReference *key) const
{
    command::ExternalAuthenticateCommand()(channel.setMode(0), p1, data, key);
}

qv::Buffer AbstractIso7816Card::mutualAuthenticate(IChannel &channel, std::uint8_t p1, const qv::Buffer &data,
                                                   const KeyReference *key) const
{
    return command::MutualAuthenticateCommand()(channel.setMode(0), p1, data, key);
}

qv::Buffer AbstractIso7816Card::generalAuthenticate(IChannel &channel, std::uint8_t p1, const qv::Buffer &data,
                                                    const KeyReference *key) const
{
    return command::GeneralAuthenticateCommand()(channel.setMode(0), p1, data, key);
}

qv::Buffer AbstractIso7816Card::generateAsymmetricKeyPair(IChannel &channel, std::uint8_t p1, std::uint8_t p2,
                                                          const qv::Buffer &data, bool withLe) const
{
    return command::GenerateAsymmetricKeyPairCommand{withLe}(channel.setMode(0), p1, p2, data);
}

void AbstractIso7816Card::verify(IChannel &channel, const KeyReference &key, const qv::Buffer &pin) const
{
    command::VerifyCommand()(channel.setMode(0), key, pin);
}

void AbstractIso7816Card::changeReferenceData(IChannel &channel, const KeyReference &key, const qv::Buffer &newValue,
                                              const qv::Buffer &currentValue) const
{
    command::ChangeReferenceDataCommand()(channel.setMode(0), key, newValue, currentValue);
}

void AbstractIso7816Card::manageSecurityEnvironment(IChannel &channel, MSEMode mode, MSEEnvID environment,
                                                    MSEApplication application, MSESecureMessaging secureMessaging,
                                                    const qv::Buffer &data) const
{
    command::ManageSecurityEnvironmentCommand()(channel.setMode(0), mode, environment, application, secureMessaging,
                                                data);
}

std::uint8_t AbstractIso7816Card::manageChannel(IChannel &channel, bool close, std::uint8_t channelNumber) const
{
    return command::ManageChannelCommand{close}(channel.setMode(0), channelNumber);
}

} // namespace iso7816
} // namespace card
