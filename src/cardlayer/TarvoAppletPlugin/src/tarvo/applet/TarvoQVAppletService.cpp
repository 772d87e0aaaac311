#include "tarvo/applet/TarvoQVAppletService.h"

#include <string.h>

#include <algorithm>
#include <map>

#include <boost/make_shared.hpp>

#include "card/CardException.h"
#include "card/InitSpec.h"
#include "card/InterfaceNames.h"
#include "card/crypto/spec/RsaPrivateCrtKeySpec.h"
#include "card/crypto/spec/RsaPublicKeySpec.h"
#include "card/detail/CommandSupport.h"
#include "card/service/FileCreationParams.h"
#include "card/service/KeyRef.h"
#include "card/service/PinRef.h"
#include "card/service/SecurityCondition.h"
#include "card/util/TLV.h"
#include "qv/CardManagementSettings.h"
#include "qv/DerNode.h"
#include "tarvo/applet/AppletStateException.h"
#include "tarvo/applet/impl/RsaEngines.h"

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

// Condition byte of free access in a rule list.
constexpr std::uint8_t alwaysCondition = 0xAA;

// Object kinds of the file-creation parameters.
constexpr int dataObjectKind = 0;
constexpr int publicKeyKind = 1;
constexpr int privateKeyKind = 2;

// Turns access rules for one kind of object into the applet's rule list:
// pairs of access-mode byte and condition byte, one pair per condition byte,
// in ascending order of that byte. Free access is named by 0xAA, as in the
// fixed lists of the initialisation; an operation without a pair is closed.
class transform final : public card::service::ISecurityConditionVisitor
{
public:
    transform(int kind, const std::vector<card::service::AccessControlRule> &accessRules)
        : objectKind(kind), currentMode(0), rules(accessRules)
    {
    }

    // The rule list; it lives as long as the visitor.
    const qv::Buffer &run()
    {
        for (const card::service::AccessControlRule &rule : rules) {
            // The mode is checked even when the condition adds nothing.
            currentMode = convertToAMB(rule.accessMode);
            visit(rule.condition);
        }
        for (const auto &[condition, mode] : pairs) {
            ruleList.append(mode);
            ruleList.append(condition);
        }
        return ruleList;
    }

    std::uint8_t convertToAMB(std::uint16_t mode) const
    {
        using Rule = card::service::AccessControlRule;
        std::uint8_t byte = 0;
        if (objectKind == privateKeyKind) {
            if (mode & Rule::READ)
                card::detail::raiseInvalidData("access mode readable not allowed for private key", CARD_RAISE_SITE);
            if (mode & Rule::EXECUTE)
                byte = 0x07;
            if (mode & Rule::DELETE)
                byte |= 0x20;
            if (mode & Rule::UPDATE)
                byte |= 0x18;
            return byte;
        }
        if (mode & Rule::EXECUTE)
            card::detail::raiseInvalidData(objectKind == publicKeyKind
                                               ? "access mode executable not allowed for public key"
                                               : "access mode executable not allowed for data object",
                                           CARD_RAISE_SITE);
        if (mode & Rule::DELETE)
            byte = 0x01;
        if (mode & Rule::UPDATE)
            byte |= 0x02;
        if (mode & Rule::READ)
            byte |= 0x04;
        return byte;
    }

    void visitAndSecurityCondition(const card::service::AndSecurityCondition &) override
    {
        card::detail::raiseInvalidData("TarvoQVApplet does not support AndSecurityCondition", CARD_RAISE_SITE);
    }

    void visitOrSecurityCondition(const card::service::OrSecurityCondition &condition) override
    {
        for (const card::service::SecurityConditionPtr &sub : condition.conditions)
            visit(sub);
    }

    void visitNotSecurityCondition(const card::service::NotSecurityCondition &) override
    {
        card::detail::raiseInvalidData("TarvoQVApplet does not support NotSecurityCondition", CARD_RAISE_SITE);
    }

    void visitPinRefSecurityCondition(const card::service::PinRefSecurityCondition &condition) override
    {
        const auto reference =
            static_cast<std::uint8_t>(condition.pin.global ? condition.pin.pinNumber : condition.pin.pinNumber | 0x80);
        enter(reference);
    }

    void visitAlwaysSecurityCondition(const card::service::AlwaysSecurityCondition &) override
    {
        enter(alwaysCondition);
    }

    void visitNeverSecurityCondition(const card::service::NeverSecurityCondition &) override
    {
        card::detail::raiseInvalidData("TarvoQVApplet does not support NeverSecurityCondition", CARD_RAISE_SITE);
    }

private:
    // The card-service interface is exported, so a caller may hand over a
    // rule or an OR member without a condition.
    void visit(const card::service::SecurityConditionPtr &condition)
    {
        if (!condition)
            card::detail::raiseInvalidData("TarvoQVApplet does not support an empty security condition",
                                           CARD_RAISE_SITE);
        condition->accept(*this);
    }

    // Rules that name one condition byte merge into one pair.
    void enter(std::uint8_t condition) { pairs[condition] |= currentMode; }

    std::int32_t objectKind;
    std::uint8_t currentMode;
    std::vector<card::service::AccessControlRule> rules;
    std::map<std::uint8_t, std::uint8_t> pairs;
    qv::Buffer ruleList;
};

// The rule list of a data object or public key: free read, update and
// delete when no rule is given.
qv::Buffer ruleListOf(int kind, const std::vector<card::service::AccessControlRule> &rules)
{
    if (rules.empty())
        return qv::Buffer::fromHex("07AA");
    transform conversion(kind, rules);
    return conversion.run();
}

void appendLength(qv::Buffer &out, std::size_t length)
{
    out.append(static_cast<unsigned char>(length >> 8));
    out.append(static_cast<unsigned char>(length & 0xFF));
}

// Unsigned big-endian comparison: -1, 0 or 1.
int compareUnsigned(const qv::Buffer &a, const qv::Buffer &b)
{
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < a.size() && a[i] == 0)
        ++i;
    while (j < b.size() && b[j] == 0)
        ++j;
    if (a.size() - i != b.size() - j)
        return a.size() - i < b.size() - j ? -1 : 1;
    for (; i < a.size(); ++i, ++j)
        if (a[i] != b[j])
            return a[i] < b[j] ? -1 : 1;
    return 0;
}

// Length of the applet's password values.
constexpr std::size_t passwordLength = 15;

// A password setting of "Quorvane.conf": the setting below "CardManagement",
// 1 to 15 bytes as hexadecimal text, and the text naming it in a refusal.
struct PasswordSetting {
    qv::CardManagementSetting setting;
    const char *invalidText;
};

const PasswordSetting userPinSetting{{"AppletUserPin", 1, passwordLength, "37353832"},
                                     "invalid setting CardManagement.AppletUserPin"};
const PasswordSetting blockingPinSetting{{"AppletBlockingPin", 1, passwordLength, "39363834"},
                                         "invalid setting CardManagement.AppletBlockingPin"};

// The setting's value padded with 00 to 15 bytes; read anew at each call. A
// missing file or key takes the default.
qv::Buffer readPasswordSetting(const PasswordSetting &setting)
{
    qv::Buffer bytes;
    if (!qv::readCardManagementSetting(setting.setting, bytes))
        card::detail::raiseInvalidData(setting.invalidText, CARD_RAISE_SITE);
    qv::Buffer value(passwordLength);
    std::copy(bytes.begin(), bytes.end(), value.begin());
    explicit_bzero(bytes.data(), bytes.size());
    return value;
}

// The elementary files of an initialised applet, in creation order: file
// id, size, rule list.
struct InitialFile {
    const char *fileId;
    std::uint16_t size;
    const char *rules;
};

const InitialFile initialFiles[] = {
    {"5032", 325, "04AA0284"},     {"5031", 100, "04AA"},  {"4001", 2000, "04AA02840285"}, {"4002", 2000, "06AA"},
    {"4003", 255, "04AA02840285"}, {"4004", 4000, "06AA"}, {"4005", 1000, "06AA"},         {"5033", 100, "06AA"},
    {"4200", 2000, "06AA"},        {"9999", 255, "06AA"},  {"4201", 32, "04AA"},           {"EF99", 300, "06AA"}};

// EF.ODF: the directories of private keys, public keys, certificates, data
// objects and authentication objects.
constexpr char odfContent[] = "A006300404024001"
                              "A106300404024002"
                              "A406300404024004"
                              "A706300404024005"
                              "A806300404024003";

// The authentication-object directory: the SO PIN (PUK) and the user PIN,
// which the SO PIN protects and which is not yet initialised.
constexpr char aodfContent[] = "3035"
                               "3012800C534F2050494E202850554B29030206C0"
                               "3003040104"
                               "A11A3018030304CD100A010102010402010802010F80020084040100"
                               "3034"
                               "30118008557365722050494E030206C0040104"
                               "3003040105"
                               "A11A3018030304C4100A010102010402010802010F80020085040100"
                               "0000";

qv::Buffer tokenInfo(const card::InitSpec &spec)
{
    card::util::TLV sequence(0x30);
    sequence.AppendChild(card::util::TLV(0x02, qv::Buffer::fromHex("02")));
    const std::string &serial = spec.getSerialNumber();
    sequence.AppendChild(card::util::TLV(0x04, qv::Buffer(serial.data(), serial.size())));
    sequence.AppendChild(card::util::TLV(0x0C, qv::Buffer("Tarvo", 5)));
    sequence.AppendChild(card::util::TLV(0x80, spec.getTokenLabel()));
    sequence.AppendChild(card::util::TLV(0x03, qv::Buffer::fromHex("0560")));
    qv::Buffer content = sequence.WriteTLV();
    content.append(qv::Buffer::fromHex("0000"));
    return content;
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

void TarvoQVAppletService::initialize(card::IChannel &channel, const card::InitSpec &spec)
{
    if (initialised)
        BOOST_THROW_EXCEPTION(card::AppletStateException() << card::tag_error_text("applet is already initialized"));
    qv::Buffer soPin(spec.getSoPin());
    const std::uint8_t minLength = spec.getMinPinLength();
    const std::uint8_t maxLength = spec.getMaxPinLength();
    const std::uint8_t retries = spec.getRetryCounter();
    if (minLength < 4 || minLength > 15)
        card::detail::raiseInvalidData("invalid minimum password length", minLength, CARD_RAISE_SITE);
    if (maxLength < 4 || maxLength > 15)
        BOOST_THROW_EXCEPTION(card::InvalidDataException() << card::tag_error_data(maxLength));
    if (retries > 15)
        card::detail::raiseInvalidData("invalid retry counter size", retries, CARD_RAISE_SITE);
    if (soPin.size() < minLength || soPin.size() > maxLength)
        card::detail::raiseInvalidData("invalid SO Pin size", static_cast<std::uint32_t>(soPin.size()),
                                       CARD_RAISE_SITE);
    const qv::Buffer userPin = readPasswordSetting(userPinSetting);
    const qv::Buffer blockingPin = readPasswordSetting(blockingPinSetting);
    // With equal values the blocking VERIFY would be accepted every time.
    if (userPin == blockingPin)
        card::detail::raiseInvalidData(blockingPinSetting.invalidText, CARD_RAISE_SITE);

    const auto lengthByte = static_cast<std::uint8_t>(minLength * 16 + maxLength);
    const iso::KeyReference soReference{false, static_cast<std::uint8_t>(soPinReference & 0x7F)};
    const iso::KeyReference userReference{false, static_cast<std::uint8_t>(userPinReference & 0x7F)};
    {
        qv::Buffer data;
        data.append(soPinReference);
        data.append(lengthByte);
        data.append(retries);
        commands->createPassword(channel, data);
    }
    soPin.resize(passwordLength, 0x00);
    commands->changeReferenceData(channel, soReference, soPin, qv::Buffer());
    soPin.clear();
    {
        qv::Buffer data;
        data.append(userPinReference);
        data.append(lengthByte);
        data.append(retries);
        data.append(0x01);
        data.append(soPinReference);
        commands->createPassword(channel, data);
    }
    commands->changeReferenceData(channel, userReference, userPin, qv::Buffer());
    commands->setApplicationRules(channel, qv::Buffer::fromHex("03840385"));
    commands->setFileCreationRules(channel, qv::Buffer::fromHex("0D010D8084"
                                                                "0D010D8085"
                                                                "0D810DFFAA"
                                                                "C001C03FAA"));
    for (const InitialFile &file : initialFiles) {
        qv::Buffer data = qv::Buffer::fromHex(file.fileId);
        appendLength(data, file.size);
        data.append(qv::Buffer::fromHex(file.rules));
        commands->createFile(channel, data);
    }
    commands->select(channel, qv::Buffer::fromHex("5031"), false);
    commands->updateBinary(channel, qv::Buffer::fromHex(odfContent), 0);
    commands->select(channel, qv::Buffer::fromHex("4003"), false);
    commands->updateBinary(channel, qv::Buffer::fromHex(aodfContent), 0);
    commands->select(channel, qv::Buffer::fromHex("5032"), false);
    commands->updateBinary(channel, tokenInfo(spec), 0);
    commands->setStateToInitialized(channel);

    // The user PIN stays blocked until the SO PIN sets it. A card that
    // accepts the blocking value or answers otherwise gets at most the
    // retry counter plus two tries; a broken transport ends it at once.
    bool blocked = false;
    for (int tries = 0; !blocked && tries < retries + 2; ++tries) {
        try {
            commands->verify(channel, userReference, blockingPin);
        } catch (const card::VerificationException &error) {
            blocked = error.retryCounter < 0;
        } catch (const card::CardException &) {
            // Counts toward the bound.
        }
    }
    if (!blocked)
        BOOST_THROW_EXCEPTION(card::AppletStateException() << card::tag_error_text("user PIN could not be blocked"));
    initialised = true;
}

void TarvoQVAppletService::select(card::IChannel &channel)
{
    commands->selectApplication(channel, aid, false);
}

boost::shared_ptr<card::crypto::IMessageDigest> TarvoQVAppletService::getMessageDigest(const std::string &) const
{
    card::detail::raiseNotSupported("getMessageDigest not supported", CARD_RAISE_SITE);
}

boost::shared_ptr<card::crypto::ICipher> TarvoQVAppletService::getCipher(const std::string &algorithm) const
{
    if (algorithm != rsaAlgorithm)
        BOOST_THROW_EXCEPTION(card::service::UnsupportedAlgorithmException()
                              << card::service::tag_algorithm(algorithm));
    return boost::make_shared<impl::RsaCipherEngine>(commands.get());
}

boost::shared_ptr<card::crypto::ISignature> TarvoQVAppletService::getSignature(const std::string &algorithm) const
{
    if (algorithm != rsaAlgorithm)
        BOOST_THROW_EXCEPTION(card::service::UnsupportedAlgorithmException()
                              << card::service::tag_algorithm(algorithm));
    return boost::make_shared<impl::RsaSignatureEngine>(commands.get());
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

void TarvoQVAppletService::createFile(card::IChannel &channel, const card::service::IFileCreationParams &params,
                                      const qv::Buffer &fileId, std::uint16_t size) const
{
    switch (params.getType()) {
    case dataObjectKind: {
        const auto *dataObject = dynamic_cast<const card::service::DataObjectCreateParams *>(&params);
        if (!dataObject)
            card::detail::raiseInvalidData("Failed to cast to DataObjectCreateParams", CARD_RAISE_SITE);
        qv::Buffer data(fileId);
        appendLength(data, size);
        data.append(ruleListOf(dataObjectKind, dataObject->getRules()));
        commands->createFile(channel, data);
        return;
    }
    case publicKeyKind: {
        const auto *publicKey = dynamic_cast<const card::service::PublicKeyCreateParams *>(&params);
        if (!publicKey)
            card::detail::raiseInvalidData("Failed to cast to PublicKeyCreateParams", CARD_RAISE_SITE);
        const qv::Buffer rules = ruleListOf(publicKeyKind, publicKey->getRules());
        const card::service::KeyRef key = publicKey->getKeyRef();
        commands->createKeyObject(channel, PUBLIC_KEY_OBJECT, referenceOf(key), key.keySize, rules);
        return;
    }
    case privateKeyKind: {
        const auto *privateKey = dynamic_cast<const card::service::PrivateKeyCreateParams *>(&params);
        if (!privateKey)
            card::detail::raiseInvalidData("Failed to cast to PrivateKeyCreateParams", CARD_RAISE_SITE);
        if (privateKey->getRules().empty())
            card::detail::raiseInvalidData("Creation of private key without access rule not allowed", CARD_RAISE_SITE);
        transform conversion(privateKeyKind, privateKey->getRules());
        const qv::Buffer rules = conversion.run();
        const card::service::KeyRef key = privateKey->getKeyRef();
        commands->createKeyObject(channel, PRIVATE_KEY_OBJECT, referenceOf(key), key.keySize, rules);
        return;
    }
    default:
        card::detail::raiseInvalidData("Unknown card object type", CARD_RAISE_SITE);
    }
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

card::service::IPinManagementService::PinInfo TarvoQVAppletService::getPinInfo(card::IChannel &channel,
                                                                               const card::service::PinRef &pin) const
{
    const qv::Buffer answer = commands->getPasswordInfo(channel, iso::KeyReference{pin.global != 0, pin.pinNumber});
    if (answer.size() < 5)
        card::detail::raiseInvalidData("invalid get info (pwd) response size", CARD_RAISE_SITE);
    return PinInfo{answer[2], answer[3]};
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

void TarvoQVAppletService::writePrivateKey(card::IChannel &channel, const card::service::KeyRef &key,
                                           const card::crypto::spec::PrivateKeySpec &spec) const
{
    const auto *crt = dynamic_cast<const card::crypto::spec::RsaPrivateCrtKeySpec *>(&spec);
    if (!crt)
        card::detail::raiseInvalidData("invalid key spec: RsaPrivateCrtKeySpec expected", CARD_RAISE_SITE);
    // The applet takes the smaller prime as P, with the matching coefficient
    // and exponents.
    const bool swapped = compareUnsigned(crt->getP(), crt->getQ()) > 0;
    const iso::KeyReference reference = referenceOf(key);
    commands->importPrivateRsaKey(channel, reference, CRT_PRIME_P, swapped ? crt->getQ() : crt->getP());
    commands->importPrivateRsaKey(channel, reference, CRT_PRIME_Q, swapped ? crt->getP() : crt->getQ());
    commands->importPrivateRsaKey(channel, reference, CRT_Q_INVERSE, swapped ? crt->getPInv() : crt->getQInv());
    commands->importPrivateRsaKey(channel, reference, CRT_EXPONENT_P, swapped ? crt->getDq() : crt->getDp());
    commands->importPrivateRsaKey(channel, reference, CRT_EXPONENT_Q, swapped ? crt->getDp() : crt->getDq());
}

void TarvoQVAppletService::writePublicKey(card::IChannel &channel, const card::service::KeyRef &key,
                                          const card::crypto::spec::PublicKeySpec &spec) const
{
    const auto *rsa = dynamic_cast<const card::crypto::spec::RsaPublicKeySpec *>(&spec);
    if (!rsa)
        card::detail::raiseInvalidData("invalid key spec: RsaPublicKeySpec expected", CARD_RAISE_SITE);
    qv::Buffer content;
    content.append(modulusTag);
    content.append(0x82);
    appendLength(content, rsa->getModulus().size());
    content.append(rsa->getModulus());
    content.append(exponentTag);
    content.append(0x82);
    appendLength(content, rsa->getPublicExponent().size());
    content.append(rsa->getPublicExponent());
    const qv::Buffer file = transferFile();
    commands->select(channel, file, false);
    commands->updateBinary(channel, content, 0);
    commands->importPublicRsaKey(channel, referenceOf(key), file);
}

} // namespace qvapplet
} // namespace tarvo
