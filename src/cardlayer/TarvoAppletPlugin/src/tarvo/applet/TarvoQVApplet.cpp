#include "tarvo/applet/TarvoQVApplet.h"

#include <algorithm>
#include <typeinfo>

#include "card/iso7816/command/ChangeReferenceDataCommand.h"
#include "card/iso7816/command/DeleteFileCommand.h"
#include "card/iso7816/command/GenerateAsymmetricKeyPairCommand.h"
#include "card/iso7816/command/GetChallengeCommand.h"
#include "card/iso7816/command/InternalAuthenticateCommand.h"
#include "card/iso7816/command/ManageSecurityEnvironmentCommand.h"
#include "card/iso7816/command/ReadBinaryCommand.h"
#include "card/iso7816/command/SelectCommand.h"
#include "card/iso7816/command/UpdateBinaryCommand.h"
#include "card/iso7816/command/VerifyCommand.h"
#include "qv/Log.h"
#include "tarvo/applet/command/AppletCommands.h"

namespace tarvo
{
namespace qvapplet
{

namespace iso = card::iso7816;

namespace
{

constexpr std::uint16_t maxPiece = 255;
constexpr std::uint16_t endOfFile = 0x6A86;
constexpr std::uint16_t challengeLength = 8;
constexpr std::uint8_t noShortFileId = 0;

qv::Buffer referenceByte(const iso::KeyReference &reference)
{
    qv::Buffer byte(1);
    byte[0] = reference.number;
    return byte;
}

} // namespace

#define APPLET_SCOPE qv::Log log(typeid(TarvoQVApplet), __PRETTY_FUNCTION__)

void TarvoQVApplet::updateBinary(card::IChannel &channel, const qv::Buffer &data, std::uint16_t offset)
{
    APPLET_SCOPE;
    iso::command::UpdateBinaryCommand{maxPiece}(channel.setMode(0), data, offset, noShortFileId);
}

void TarvoQVApplet::deleteFile(card::IChannel &channel, const qv::Buffer &fileId)
{
    APPLET_SCOPE;
    iso::command::DeleteFileCommand()(channel.setMode(0), iso::SELECT_EF_UNDER_CURRENT_DF, iso::OCCURRENCE_FIRST,
                                      fileId);
}

void TarvoQVApplet::verify(card::IChannel &channel, const iso::KeyReference &reference, const qv::Buffer &pin)
{
    APPLET_SCOPE;
    iso::command::VerifyCommand()(channel.setMode(0), reference, pin);
}

void TarvoQVApplet::changeReferenceData(card::IChannel &channel, const iso::KeyReference &reference,
                                        const qv::Buffer &newValue, const qv::Buffer &currentValue)
{
    APPLET_SCOPE;
    iso::command::ChangeReferenceDataCommand()(channel.setMode(0), reference, newValue, currentValue);
}

void TarvoQVApplet::manageSecurityEnvironment(card::IChannel &channel, iso::MSEMode mode, iso::MSEEnvID environment,
                                              iso::MSEApplication application, iso::MSESecureMessaging secureMessaging,
                                              const qv::Buffer &data)
{
    APPLET_SCOPE;
    iso::command::ManageSecurityEnvironmentCommand()(channel.setMode(0), mode, environment, application,
                                                     secureMessaging, data);
}

void TarvoQVApplet::deauthenticatePassword(card::IChannel &channel, const iso::KeyReference &reference)
{
    APPLET_SCOPE;
    command::DeauthenticatePasswordCommand()(channel.setMode(0), reference.number);
}

void TarvoQVApplet::importPublicRsaKey(card::IChannel &channel, const iso::KeyReference &reference,
                                       const qv::Buffer &data)
{
    APPLET_SCOPE;
    command::ImportPublicRSAKeyCommand()(channel.setMode(0), reference.number, data);
}

void TarvoQVApplet::setApplicationRules(card::IChannel &channel, const qv::Buffer &rules)
{
    APPLET_SCOPE;
    command::SetApplicationRulesCommand()(channel.setMode(0), rules);
}

void TarvoQVApplet::createPassword(card::IChannel &channel, const qv::Buffer &data)
{
    APPLET_SCOPE;
    command::CreatePasswordCommand()(channel.setMode(0), data);
}

void TarvoQVApplet::setFileCreationRules(card::IChannel &channel, const qv::Buffer &rules)
{
    APPLET_SCOPE;
    command::SetFileCreationRulesCommand()(channel.setMode(0), rules);
}

qv::Buffer TarvoQVApplet::select(card::IChannel &channel, const qv::Buffer &fileId, bool fcpWanted)
{
    APPLET_SCOPE;
    return command::SelectCommand()(channel, fileId, fcpWanted);
}

qv::Buffer TarvoQVApplet::selectApplication(card::IChannel &channel, const qv::Buffer &aid, bool fcpWanted) const
{
    APPLET_SCOPE;
    return iso::command::SelectCommand()(channel.setMode(0), iso::SELECT_BY_DF_NAME, iso::OCCURRENCE_FIRST,
                                         fcpWanted ? iso::INFO_FCP : iso::INFO_NONE, aid);
}

qv::Buffer TarvoQVApplet::readBinary(card::IChannel &channel, std::uint16_t offset, std::uint16_t length)
{
    APPLET_SCOPE;
    return iso::command::ReadBinaryCommand(endOfFile, maxPiece)(channel.setMode(0), offset, length, noShortFileId);
}

void TarvoQVApplet::createFile(card::IChannel &channel, const qv::Buffer &data)
{
    APPLET_SCOPE;
    command::CreateFileCommand()(channel.setMode(0), data);
}

qv::Buffer TarvoQVApplet::getChallenge(card::IChannel &channel)
{
    APPLET_SCOPE;
    return iso::command::GetChallengeCommand()(channel.setMode(0), challengeLength);
}

qv::Buffer TarvoQVApplet::internalAuthenticate(card::IChannel &channel, const qv::Buffer &data)
{
    APPLET_SCOPE;
    return iso::command::InternalAuthenticateCommand()(channel.setMode(0), 0x00, data, nullptr);
}

qv::Buffer TarvoQVApplet::decipher(card::IChannel &channel, const qv::Buffer &data)
{
    APPLET_SCOPE;
    // A channel without a limit of its own answers more than one short
    // command carries; the applet's commands have a one-byte Lc.
    const std::uint16_t chunk = std::min(channel.getMaxCommandLength(maxPiece), maxPiece);
    return command::DecipherCommand{chunk}(channel.setMode(0), data);
}

qv::Buffer TarvoQVApplet::getPasswordInfo(card::IChannel &channel, const iso::KeyReference &reference)
{
    APPLET_SCOPE;
    return command::GetInfoCommand()(channel.setMode(0), INFO_PASSWORD, reference.number);
}

qv::Buffer TarvoQVApplet::getInfo(card::IChannel &channel, InfoType type)
{
    APPLET_SCOPE;
    return command::GetInfoCommand()(channel.setMode(0), type, 0);
}

qv::Buffer TarvoQVApplet::exportPublicRsaKey(card::IChannel &channel, const iso::KeyReference &reference,
                                             const qv::Buffer &data) const
{
    APPLET_SCOPE;
    return command::ExportPublicRSAKeyCommand()(channel.setMode(0), reference.number, data);
}

void TarvoQVApplet::importPrivateRsaKey(card::IChannel &channel, const iso::KeyReference &reference,
                                        CrtComponent component, const qv::Buffer &data)
{
    APPLET_SCOPE;
    command::ImportPrivateRSAKeyCommand()(channel.setMode(0), reference.number, component, data);
}

qv::Buffer TarvoQVApplet::generateAsymKeyPair(card::IChannel &channel)
{
    APPLET_SCOPE;
    return iso::command::GenerateAsymmetricKeyPairCommand(false)(channel.setMode(0), 0x00, 0x00, qv::Buffer());
}

void TarvoQVApplet::deleteKeyObject(card::IChannel &channel, KeyType type, const iso::KeyReference &reference)
{
    APPLET_SCOPE;
    command::DeleteKeyObjectCommand()(channel.setMode(0), type, referenceByte(reference));
}

void TarvoQVApplet::setStateToInitialized(card::IChannel &channel)
{
    APPLET_SCOPE;
    const qv::Buffer initialised = qv::Buffer::fromHex("01");
    command::SetStateCommand()(channel.setMode(0), initialised);
}

void TarvoQVApplet::createKeyObject(card::IChannel &channel, KeyType type, const iso::KeyReference &reference,
                                    std::uint16_t size, const qv::Buffer &rules)
{
    APPLET_SCOPE;
    qv::Buffer data = referenceByte(reference);
    data.append(static_cast<unsigned char>(size >> 8));
    data.append(static_cast<unsigned char>(size & 0xFF));
    data.append(rules);
    command::CreateKeyObjectCommand()(channel.setMode(0), type, data);
}

} // namespace qvapplet
} // namespace tarvo
