#include "card/javacard/gp/AbstractGlobalPlatformCard.h"

#include "card/CardException.h"
#include "card/iso7816/command/ManageChannelCommand.h"
#include "card/javacard/gp/command/DeleteCommand.h"
#include "card/javacard/gp/command/ExternalAuthenticateCommand.h"
#include "card/javacard/gp/command/GetDataCommand.h"
#include "card/javacard/gp/command/InitializeUpdateCommand.h"
#include "card/javacard/gp/command/InstallCommand.h"
#include "card/javacard/gp/command/LoadCommand.h"

namespace card
{
namespace javacard
{
namespace gp
{

namespace
{

constexpr std::uint16_t maxShortLength = 255;
const unsigned char cardManagerAid[] = {0xA0, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00};

} // namespace

AbstractGlobalPlatformCard::AbstractGlobalPlatformCard(const qv::Buffer &atrBytes)
    : AbstractJavaCard(atrBytes, maxShortLength, maxShortLength)
{
}

AbstractGlobalPlatformCard::~AbstractGlobalPlatformCard() = default;

qv::Buffer AbstractGlobalPlatformCard::deleteObject(IChannel &channel, const qv::Buffer &data, bool related) const
{
    return command::DeleteCommand()(channel.setMode(0), data, related);
}

qv::Buffer AbstractGlobalPlatformCard::getData(IChannel &channel, std::uint16_t tag) const
{
    return command::GetDataCommand()(channel.setMode(0), tag);
}

void AbstractGlobalPlatformCard::externalAuthenticate(IChannel &channel, SecurityLevel level,
                                                      const qv::Buffer &data) const
{
    command::ExternalAuthenticateCommand()(channel.setMode(0), level, data);
}

std::uint8_t AbstractGlobalPlatformCard::manageChannel(IChannel &channel, bool close, std::uint8_t channelNumber) const
{
    return iso7816::command::ManageChannelCommand{close}(channel.setMode(0), channelNumber);
}

qv::Buffer AbstractGlobalPlatformCard::initializeUpdate(IChannel &channel, std::uint8_t keyVersion, std::uint8_t keyId,
                                                        const qv::Buffer &hostChallenge) const
{
    return command::InitializeUpdateCommand()(channel.setMode(0), keyVersion, keyId, hostChallenge);
}

qv::Buffer AbstractGlobalPlatformCard::install(IChannel &channel, std::uint8_t p1, const qv::Buffer &data) const
{
    return command::InstallCommand()(channel.setMode(0), p1, data);
}

qv::Buffer AbstractGlobalPlatformCard::load(IChannel &channel, const qv::Buffer &loadData) const
{
    // A card channel with secure messaging leaves room for the engine's
    // overhead in every block.
    const std::uint16_t blockSize = channel.getMaxCommandLength(maxCommandDataLength);
    return command::LoadCommand{blockSize}(channel.setMode(0), loadData);
}

void AbstractGlobalPlatformCard::selectCardManager(IChannel &channel) const
{
    const qv::Buffer aid(cardManagerAid, sizeof cardManagerAid);
    try {
        select(channel, iso7816::SELECT_BY_DF_NAME, iso7816::OCCURRENCE_FIRST, iso7816::INFO_FCI, aid);
    } catch (const CardException &) {
        // Some card managers answer only the SELECT by name without an AID.
        select(channel, iso7816::SELECT_BY_DF_NAME, iso7816::OCCURRENCE_FIRST, iso7816::INFO_FCI, qv::Buffer());
    }
}

} // namespace gp
} // namespace javacard
} // namespace card
