#include "card/tarvo/bnx/BNXCardService.h"

#include <cstring>
#include <exception>
#include <limits>
#include <list>
#include <typeinfo>
#include <utility>

#include <boost/throw_exception.hpp>

#include "capfile/CapFileDataAccess.h"
#include "capfile/ICapFileParser.h"
#include "capfile/UnzippedItemMap.h"
#include "card/AbstractCardChannel.h"
#include "card/Apdu.h"
#include "card/CardException.h"
#include "card/InterfaceNames.h"
#include "card/Response.h"
#include "card/detail/CommandSupport.h"
#include "card/tarvo/bnx/sm/GPSecureMessagingEngine.h"
#include "qv/DerNode.h"
#include "qv/Exception.h"
#include "qv/Log.h"

namespace card
{
namespace tarvo
{
namespace bnx
{

namespace
{

using javacard::gp::AbstractGlobalPlatformCard;
namespace capfile = util::capfile;

// Used when a CAP file that opens yields no AID.
constexpr char fallbackPackageAid[] = "F2D8470019AA0403040103";
constexpr char fallbackClassAid[] = "F2D8470019AB040304010301";

constexpr std::uint8_t installForLoad = 0x02;
constexpr std::uint8_t installForInstallAndMakeSelectable = 0x0C;
constexpr std::uint16_t extraInfoTag = 0x00C6;
constexpr std::uint16_t statusOk = 0x9000;
constexpr std::uint8_t aidTag = 0x4F;
constexpr std::uint8_t installParametersTag = 0xC9;
// Channels 1 to 3 have their number in the two low bits of the class byte.
constexpr std::uint8_t lastChannelNumber = 3;

// A channel of the maker's Java cards: the channel number goes into the
// class byte, and a logical channel is closed through itself, so that the
// close carries its number and passes through its secure channel.
class BNXChannel final : public AbstractCardChannel
{
public:
    BNXChannel(std::uint8_t number, boost::shared_ptr<IChannel> channel, const AbstractGlobalPlatformCard &cardObject)
        : AbstractCardChannel(number, std::move(channel)), card(cardObject)
    {
    }

    // A channel already closed is left alone: its number may belong to
    // another opener by now.
    ~BNXChannel() override
    {
        try {
            close();
        } catch (...) {
            // A card that has gone cannot close its channel; nothing is left to do.
        }
    }

    BNXChannel(const BNXChannel &) = delete;
    BNXChannel &operator=(const BNXChannel &) = delete;

    // On channels other than 0 a class byte 10 becomes A0 with the number,
    // every other one just gets the number.
    Apdu &applyChannelNumber(Apdu &apdu) const override
    {
        const std::uint8_t cla = apdu.getCla();
        if (cla == 0x10 && channelNumber != 0)
            apdu.setCla(static_cast<std::uint8_t>(0xA0 | channelNumber));
        else
            apdu.setCla(static_cast<std::uint8_t>(cla | channelNumber));
        return apdu;
    }

    void close() override
    {
        if (channelNumber == 0 || closed)
            return;
        card.manageChannel(*this, true, channelNumber);
        closed = true;
    }

    void noOperation() override {}

private:
    const AbstractGlobalPlatformCard &card;
    bool closed = false;
};

// The path a CAP file name carries: its bytes up to the first zero byte.
std::string capFilePath(const qv::Buffer &capFileName)
{
    const char *bytes = reinterpret_cast<const char *>(capFileName.data());
    const void *zero = std::memchr(bytes, 0, capFileName.size());
    const std::size_t length =
        zero ? static_cast<std::size_t>(static_cast<const char *>(zero) - bytes) : capFileName.size();
    return std::string(bytes, length);
}

// Opens and unpacks the archive once, so that a file that is missing,
// no archive or damaged fails here with the CAP library's error.
void requireReadableArchive(const std::string &path)
{
    const capfile::CapFileDataAccess checkPath(path);
    capfile::Held<capfile::ICapFileParser> parser(capfile::CreateCapFileParser());
    if (!parser)
        QV_THROW(qv::Exception, "Parser failed to open the new file. The file could not be accessed.");
    parser->Open(path);
    capfile::Held<capfile::IUnzippedItemMap> map(capfile::CreateUnzippedItemMap());
    if (!map)
        QV_THROW(qv::Exception, "Item map faild to fill the container. The given argument is inaccessible.");
    map->FillFromProvider(parser.get());
}

qv::Buffer packageAidOf(const std::string &path)
{
    qv::Buffer aid;
    try {
        capfile::CapFileDataAccess(path).getPackageAID(aid);
    } catch (const std::exception &) {
        aid = qv::Buffer::fromHex(fallbackPackageAid);
    }
    return aid;
}

qv::Buffer classAidOf(const std::string &path)
{
    qv::Buffer aid;
    try {
        capfile::CapFileDataAccess(path).getClassAID(aid);
    } catch (const std::exception &) {
        aid = qv::Buffer::fromHex(fallbackClassAid);
    }
    return aid;
}

// Length byte, then the bytes.
void appendWithLength(qv::Buffer &data, const qv::Buffer &bytes)
{
    data.append(static_cast<unsigned char>(bytes.size()));
    data.append(bytes);
}

// The AID as a data object with tag 4F.
qv::Buffer aidObject(const qv::Buffer &aid)
{
    qv::Buffer data;
    data.append(aidTag);
    appendWithLength(data, aid);
    return data;
}

// The value as an unsigned big-endian number, held at the largest int32.
std::int32_t boundedNumber(const qv::Buffer &value)
{
    constexpr std::uint64_t largest = std::numeric_limits<std::int32_t>::max();
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        number = (number << 8) | value.get(i);
        if (number > largest)
            return static_cast<std::int32_t>(largest);
    }
    return static_cast<std::int32_t>(number);
}

[[noreturn]] void refuseAlgorithm(const std::string &name)
{
    BOOST_THROW_EXCEPTION(service::UnsupportedAlgorithmException() << service::tag_algorithm(name));
}

} // namespace

BNXCardService::BNXCardService(std::unique_ptr<AbstractGlobalPlatformCard> ownedCard) : card(std::move(ownedCard))
{
    pinLengthRange.minLength = card->minPinLength;
    pinLengthRange.maxLength = card->maxPinLength;
    registerInterface(interfaces::CARD);
    registerInterface(interfaces::APPLET_MANAGEMENT_SERVICE);
    registerInterface(interfaces::CRYPTOGRAPHY_SERVICE);
}

BNXCardService::~BNXCardService() = default;

boost::shared_ptr<IBaseInterface> BNXCardService::getSelf()
{
    return shared_from_this();
}

boost::shared_ptr<const IBaseInterface> BNXCardService::getSelf() const
{
    return shared_from_this();
}

const AbstractCard &BNXCardService::describedCard() const
{
    return *card;
}

boost::shared_ptr<ICardChannel> BNXCardService::openChannel(boost::shared_ptr<IChannel> channel, ChannelType type)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    if (type == BASIC_CHANNEL)
        return boost::shared_ptr<ICardChannel>(new BNXChannel(0, std::move(channel), *card));
    const std::uint8_t number = card->manageChannel(*channel, false, 0);
    if (number == 0)
        return {};
    // Channels from 4 up code their number differently in the class byte.
    // The card keeps such a channel open until it is closed, which the basic
    // channel does with the number in P2.
    if (number > lastChannelNumber) {
        try {
            card->manageChannel(*channel, true, number);
        } catch (const std::exception &) {
            // The refusal below is what the caller needs to hear.
        }
        detail::raiseInvalidData("Invalid channel number", number, CARD_RAISE_SITE);
    }
    return boost::shared_ptr<ICardChannel>(new BNXChannel(number, std::move(channel), *card));
}

void BNXCardService::selectApplication(IChannel &channel, const std::string &aid) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    const qv::Buffer reference(reinterpret_cast<const unsigned char *>(aid.data()), aid.size());
    card->select(channel, iso7816::SELECT_BY_DF_NAME, iso7816::OCCURRENCE_FIRST, iso7816::INFO_FCI, reference);
}

const ICard::ExtraInfo &BNXCardService::getExtraInfo(IChannel &channel) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    if (extraInfo.info2 == -1) {
        try {
            qv::DerNode answer;
            answer.parseChildren(card->getData(channel, extraInfoTag));
            qv::Buffer value;
            if (answer.findChildValue(extraInfoTag, value)) {
                extraInfo.info1 = -1;
                extraInfo.info2 = boundedNumber(value);
            }
        } catch (...) {
            // The value is informative; a card that does not give it is asked
            // again next time.
        }
    }
    return extraInfo;
}

qv::Buffer BNXCardService::loadPackage(IChannel &channel, const qv::Buffer &capFileName,
                                       const qv::Buffer &securityDomainAid)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    if (capFileName.empty())
        detail::raiseInvalidData("empty cap file", CARD_RAISE_SITE);
    if (securityDomainAid.empty())
        detail::raiseInvalidData("empty security domain AID", CARD_RAISE_SITE);
    const std::string path = capFilePath(capFileName);
    const qv::Buffer packageAid = packageAidOf(path);

    // Built before anything is sent, so an unreadable file or a channel
    // without room for a block sends nothing.
    std::list<qv::Buffer> loadCommands;
    capfile::CapFileDataAccess(path).getLoadDataApdus(channel.getMaxCommandLength(card->maxCommandDataLength),
                                                      loadCommands);

    qv::Buffer installData;
    appendWithLength(installData, packageAid);
    appendWithLength(installData, securityDomainAid);
    installData.append(0x00); // load file data block hash
    installData.append(0x00); // load parameters
    installData.append(0x00); // load token
    card->install(channel, installForLoad, installData);

    for (const qv::Buffer &bytes : loadCommands) {
        const Apdu command(bytes);
        const Response response = channel.setMode(0) << command;
        if (response.getSW() != statusOk)
            BOOST_THROW_EXCEPTION(CardException() << tag_command("Install ?") << tag_status_code(response.getSW()));
    }
    return packageAid;
}

void BNXCardService::deletePackage(IChannel &channel, const qv::Buffer &packageAid)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    card->deleteObject(channel, aidObject(packageAid), false);
}

qv::Buffer BNXCardService::installApplet(IChannel &channel, const qv::Buffer &capFileName, const qv::Buffer &classAid,
                                         const qv::Buffer &instanceAid, const qv::Buffer &installParameters,
                                         bool privileges)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    if (capFileName.empty())
        detail::raiseInvalidData("empty cap file", CARD_RAISE_SITE);
    if (instanceAid.empty())
        detail::raiseInvalidData("empty instance Aid", CARD_RAISE_SITE);
    const std::string path = capFilePath(capFileName);
    requireReadableArchive(path);
    const qv::Buffer appletClass = classAid.empty() ? classAidOf(path) : classAid;
    const qv::Buffer packageAid = packageAidOf(path);

    qv::Buffer parametersField;
    parametersField.append(installParametersTag);
    appendWithLength(parametersField, installParameters);

    qv::Buffer installData;
    appendWithLength(installData, packageAid);
    appendWithLength(installData, appletClass);
    appendWithLength(installData, instanceAid);
    installData.append(0x01); // privileges length
    installData.append(privileges ? 0x80 : 0x00);
    appendWithLength(installData, parametersField);
    installData.append(0x00); // install token
    card->install(channel, installForInstallAndMakeSelectable, installData);
    return qv::Buffer(instanceAid);
}

void BNXCardService::deleteApplet(IChannel &channel, const qv::Buffer &instanceAid)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    const qv::Buffer data = aidObject(instanceAid);
    try {
        card->deleteObject(channel, data, false);
    } catch (const std::exception &) {
        card->deleteObject(channel, data, true);
    }
}

void BNXCardService::selectCardManager(IChannel &channel)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    card->selectCardManager(channel);
}

boost::shared_ptr<crypto::IMessageDigest> BNXCardService::getMessageDigest(const std::string &algorithm) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    refuseAlgorithm(algorithm);
}

boost::shared_ptr<crypto::ICipher> BNXCardService::getCipher(const std::string &algorithm) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    refuseAlgorithm(algorithm);
}

boost::shared_ptr<crypto::ISignature> BNXCardService::getSignature(const std::string &algorithm) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    refuseAlgorithm(algorithm);
}

boost::shared_ptr<crypto::IAuthentication> BNXCardService::getAuthentication(const std::string &scheme) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    if (scheme != "GP SM")
        refuseAlgorithm(scheme);
    return boost::shared_ptr<crypto::IAuthentication>(new sm::GPSecureMessagingEngine(*card));
}

qv::Buffer BNXCardService::getChallenge(IChannel &, std::uint64_t) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    refuseAlgorithm("GET CHALLENGE");
}

} // namespace bnx
} // namespace tarvo
} // namespace card
