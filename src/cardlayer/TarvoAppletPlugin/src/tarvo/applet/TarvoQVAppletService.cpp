#include "tarvo/applet/TarvoQVAppletService.h"

#include <algorithm>

#include "card/CardException.h"
#include "card/InterfaceNames.h"
#include "card/detail/CommandSupport.h"
#include "card/service/KeyRef.h"
#include "card/service/PinRef.h"
#include "qv/DerNode.h"

namespace tarvo
{
namespace qvapplet
{

namespace iso = card::iso7816;

namespace
{

constexpr char appletInterface[] = "Applet";
constexpr char rsaAlgorithm[] = "1.2.840.113549.1.1.1";
constexpr std::uint8_t stateInitialised = 0x01;
// Answers without data in a row after which a challenge is given up.
constexpr int maxEmptyChallenges = 3;
constexpr std::uint8_t exponentTag = 0x82;
constexpr std::uint8_t modulusTag = 0x81;

iso::KeyReference referenceOf(const card::service::PinRef &pin)
{
    return iso::KeyReference{pin.global != 0, pin.pinNumber};
}

iso::KeyReference referenceOf(const card::service::KeyRef &key)
{
    return iso::KeyReference{key.global != 0, static_cast<std::uint8_t>(key.keyNumber)};
}

// The transfer file into which the applet exports public keys.
qv::Buffer transferFile()
{
    return qv::Buffer::fromHex("EF99");
}

// "a.b Build cd" from the bytes as characters; missing bytes count as NUL.
std::string versionText(const qv::Buffer &answer)
{
    const auto at = [&answer](std::size_t index) {
        return index < answer.size() ? static_cast<char>(answer[index]) : '\0';
    };
    std::string text;
    text += at(0);
    text += '.';
    text += at(1);
    text += " Build ";
    text += at(2);
    text += at(3);
    return text;
}

} // namespace

TarvoQVAppletService::TarvoQVAppletService(card::IChannel &channel, TarvoQVApplet *commandObject,
                                           const std::string &aidBytes)
    : commands(commandObject), aid(aidBytes.data(), aidBytes.size()), family("TARVOQVAPPSTD"),
      name("Uninitialized Applet"), manufacturer("Tarvo"), pinLengthLimits{4, 15}, initialised(false),
      userPinReference(0x85), soPinReference(0x84)
{
    {
        const qv::Buffer state = commands->getInfo(channel, INFO_STATE);
        if (!state.empty() && state[0] == stateInitialised) {
            initialised = true;
            name = "TarvoQVApplet";
        }
    }
    version = versionText(commands->getInfo(channel, INFO_VERSION));
    try {
        infoData = commands->getInfo(channel, INFO_DATA);
    } catch (...) {
        // The info data is optional; the applet works without it.
        infoData.clear();
    }
    algorithms.push_back(rsaAlgorithm);
    registerInterface(appletInterface);
    registerInterface(card::interfaces::FILE_ACCESS_SERVICE);
    registerInterface(card::interfaces::FILE_SYSTEM_SERVICE);
    registerInterface(card::interfaces::CRYPTOGRAPHY_SERVICE);
    registerInterface(card::interfaces::PIN_MANAGEMENT_SERVICE);
    registerInterface(card::interfaces::ASYMMETRIC_KEY_MANAGEMENT_SERVICE);
}

TarvoQVAppletService::~TarvoQVAppletService() = default;

boost::shared_ptr<card::IBaseInterface> TarvoQVAppletService::getSelf()
{
    return shared_from_this();
}

boost::shared_ptr<const card::IBaseInterface> TarvoQVAppletService::getSelf() const
{
    return shared_from_this();
}

void TarvoQVAppletService::initialize(card::IChannel &, const card::InitSpec &)
{
    card::detail::raiseNotSupported("initialize not supported", CARD_RAISE_SITE);
}

void TarvoQVAppletService::select(card::IChannel &channel)
{
    commands->selectApplication(channel, aid, false);
}

boost::shared_ptr<card::crypto::IMessageDigest> TarvoQVAppletService::getMessageDigest(const std::string &) const
{
    card::detail::raiseNotSupported("getMessageDigest not supported", CARD_RAISE_SITE);
}

boost::shared_ptr<card::crypto::ICipher> TarvoQVAppletService::getCipher(const std::string &) const
{
    card::detail::raiseNotSupported("getCipher not supported", CARD_RAISE_SITE);
}

boost::shared_ptr<card::crypto::ISignature> TarvoQVAppletService::getSignature(const std::string &) const
{
    card::detail::raiseNotSupported("getSignature not supported", CARD_RAISE_SITE);
}

boost::shared_ptr<card::crypto::IAuthentication> TarvoQVAppletService::getAuthentication(const std::string &) const
{
    card::detail::raiseNotSupported("getAuthentication not supported", CARD_RAISE_SITE);
}

qv::Buffer TarvoQVAppletService::getChallenge(card::IChannel &channel, std::uint64_t length) const
{
    qv::Buffer result;
    int emptyAnswers = 0;
    while (result.size() < length) {
        const qv::Buffer answer = commands->getChallenge(channel);
        if (answer.empty()) {
            // An applet that never gives bytes would keep the loop going.
            if (++emptyAnswers == maxEmptyChallenges)
                BOOST_THROW_EXCEPTION(card::CardException()
                                      << card::tag_command("GetChallenge")
                                      << card::tag_error_text("no challenge bytes from the card"));
            continue;
        }
        emptyAnswers = 0;
        const std::size_t wanted = static_cast<std::size_t>(length - result.size());
        result.append(answer.data(), std::min(wanted, answer.size()));
    }
    return result;
}

qv::Buffer TarvoQVAppletService::readFile(card::IChannel &channel, std::uint16_t offset, std::uint16_t length) const
{
    return commands->readBinary(channel, offset, length);
}

void TarvoQVAppletService::selectFile(card::IChannel &channel, const qv::Buffer &fileId) const
{
    commands->select(channel, fileId, false);
}

void TarvoQVAppletService::updateFile(card::IChannel &channel, const qv::Buffer &data, std::uint16_t offset) const
{
    commands->updateBinary(channel, data, offset);
}

void TarvoQVAppletService::createFile(card::IChannel &, const card::service::IFileCreationParams &, const qv::Buffer &,
                                      std::uint16_t) const
{
    card::detail::raiseNotSupported("createFile not supported", CARD_RAISE_SITE);
}

void TarvoQVAppletService::deleteFile(card::IChannel &channel, const qv::Buffer &fileId) const
{
    commands->deleteFile(channel, fileId);
}

void TarvoQVAppletService::verifyPin(card::IChannel &channel, const card::service::PinRef &pin,
                                     const qv::Buffer &value) const
{
    commands->verify(channel, referenceOf(pin), value);
}

void TarvoQVAppletService::changePin(card::IChannel &channel, const card::service::PinRef &pin,
                                     const qv::Buffer &newValue, const qv::Buffer &currentValue) const
{
    commands->changeReferenceData(channel, referenceOf(pin), newValue, currentValue);
}

void TarvoQVAppletService::unblockPin(card::IChannel &channel, const card::service::PinRef &pin,
                                      const qv::Buffer &value) const
{
    commands->changeReferenceData(channel, referenceOf(pin), value, qv::Buffer());
}

void TarvoQVAppletService::deauthenticatePin(card::IChannel &channel, const card::service::PinRef &pin) const
{
    commands->deauthenticatePassword(channel, referenceOf(pin));
}

card::service::IPinManagementService::PinInfo TarvoQVAppletService::getPinInfo(card::IChannel &,
                                                                               const card::service::PinRef &) const
{
    card::detail::raiseNotSupported("getPinInfo not supported", CARD_RAISE_SITE);
}

void TarvoQVAppletService::generateKeyPair(card::IChannel &channel, const card::service::KeyRef &publicKey,
                                           const card::service::KeyRef &privateKey) const
{
    // Generation names the key by its low five bits, the applet's own
    // commands by the whole number: a number that differs between the two
    // would make one key at creation and use another.
    if (publicKey.keyNumber != privateKey.keyNumber)
        card::detail::raiseInvalidData("public and private key references must be equal", CARD_RAISE_SITE);
    if (publicKey.keyNumber > 0xFF || (publicKey.keyNumber & 0x60) != 0)
        card::detail::raiseInvalidData("invalid key number", publicKey.keyNumber, CARD_RAISE_SITE);
    const auto number = static_cast<unsigned char>(publicKey.keyNumber & 0x1F);
    qv::Buffer data = qv::Buffer::fromHex("8403800000890141");
    data[3] = number;
    commands->manageSecurityEnvironment(channel, iso::MSE_SET, iso::MSE_DIGITAL_SIGNATURE, iso::MSE_FOR_COMPUTATION,
                                        iso::MSE_SM_NONE, data);
    commands->generateAsymKeyPair(channel);
}

void TarvoQVAppletService::deletePrivateKey(card::IChannel &channel, const card::service::KeyRef &key) const
{
    commands->deleteKeyObject(channel, PRIVATE_KEY_OBJECT, referenceOf(key));
}

void TarvoQVAppletService::deletePublicKey(card::IChannel &channel, const card::service::KeyRef &key) const
{
    commands->deleteKeyObject(channel, PUBLIC_KEY_OBJECT, referenceOf(key));
}

std::pair<qv::Buffer, qv::Buffer> TarvoQVAppletService::readPublicKey(card::IChannel &channel,
                                                                      const card::service::KeyRef &key) const
{
    const qv::Buffer file = transferFile();
    commands->exportPublicRsaKey(channel, referenceOf(key), file);
    commands->select(channel, file, false);
    const qv::Buffer content = commands->readBinary(channel, 0, 0);
    const qv::DerNode::List objects = qv::DerNode::parse(content);
    std::pair<qv::Buffer, qv::Buffer> parts;
    if (!qv::DerNode::findChildValue(objects, modulusTag, parts.second))
        card::detail::raiseInvalidData("modulus not present", CARD_RAISE_SITE);
    if (!qv::DerNode::findChildValue(objects, exponentTag, parts.first))
        card::detail::raiseInvalidData("public exponent not present", CARD_RAISE_SITE);
    return parts;
}

void TarvoQVAppletService::writePrivateKey(card::IChannel &, const card::service::KeyRef &,
                                           const card::crypto::spec::PrivateKeySpec &) const
{
    card::detail::raiseNotSupported("writePrivateKey not supported", CARD_RAISE_SITE);
}

void TarvoQVAppletService::writePublicKey(card::IChannel &, const card::service::KeyRef &,
                                          const card::crypto::spec::PublicKeySpec &) const
{
    card::detail::raiseNotSupported("writePublicKey not supported", CARD_RAISE_SITE);
}

} // namespace qvapplet
} // namespace tarvo
