#include "card/tarvo/halcyte/Halcyte3xCardService.h"

#include <algorithm>
#include <exception>
#include <typeinfo>

#include <boost/throw_exception.hpp>

#include "card/AbstractCardChannel.h"
#include "card/CardException.h"
#include "card/InterfaceNames.h"
#include "card/detail/CommandSupport.h"
#include "card/tarvo/halcyte/impl/RsaEngines.h"
#include "card/tarvo/halcyte/sm/HalcyteSecureMessagingEngine.h"
#include "qv/Log.h"

namespace card
{
namespace tarvo
{
namespace halcyte
{

namespace
{

constexpr char rsaAlgorithm[] = "1.2.840.113549.1.1.1";
constexpr char smScheme[] = "HALCYTE SM";
// Channels 1 to 3 have their number in the two low bits of the class byte.
constexpr std::uint8_t lastChannelNumber = 3;
// Answers in a row without data before the collection gives up.
constexpr int emptyChallengeLimit = 3;

// A channel of a Halcyte card: a logical channel is closed with MANAGE
// CHANNEL through itself when it is closed or destroyed.
class HalcyteChannel final : public AbstractCardChannel
{
public:
    HalcyteChannel(std::uint8_t number, boost::shared_ptr<IChannel> channel, const AbstractHalcyte3xCard *cardObject)
        : AbstractCardChannel(number, std::move(channel)), card(cardObject)
    {
    }

    ~HalcyteChannel() override
    {
        try {
            close();
        } catch (...) {
            // A card that has gone cannot close its channel; nothing is left to do.
        }
    }

    HalcyteChannel(const HalcyteChannel &) = delete;
    HalcyteChannel &operator=(const HalcyteChannel &) = delete;

    void close() override
    {
        if (channelNumber == 0 || closed)
            return;
        card->manageChannel(*this, true, channelNumber);
        closed = true;
    }

    void noOperation() override {}

private:
    const AbstractHalcyte3xCard *card;
    bool closed = false;
};

[[noreturn]] void refuseAlgorithm(const std::string &name)
{
    BOOST_THROW_EXCEPTION(service::UnsupportedAlgorithmException() << service::tag_algorithm(name));
}

} // namespace

Halcyte3xCardService::Halcyte3xCardService(std::unique_ptr<AbstractHalcyte3xCard> ownedCard)
    : card(std::move(ownedCard))
{
    pinLengthRange.minLength = card->minPinLength;
    pinLengthRange.maxLength = card->maxPinLength;
    registerInterface(interfaces::CARD);
    registerInterface(interfaces::FILE_ACCESS_SERVICE);
    registerInterface(interfaces::FILE_SYSTEM_SERVICE);
    registerInterface(interfaces::CRYPTOGRAPHY_SERVICE);
    registerInterface(interfaces::PIN_MANAGEMENT_SERVICE);
    registerInterface(interfaces::ASYMMETRIC_KEY_MANAGEMENT_SERVICE);
    registerInterface(interfaces::CARD_MANAGEMENT_SERVICE);
}

Halcyte3xCardService::~Halcyte3xCardService() = default;

boost::shared_ptr<IBaseInterface> Halcyte3xCardService::getSelf()
{
    return shared_from_this();
}

boost::shared_ptr<const IBaseInterface> Halcyte3xCardService::getSelf() const
{
    return shared_from_this();
}

boost::shared_ptr<ICardChannel> Halcyte3xCardService::openChannel(boost::shared_ptr<IChannel> channel, ChannelType type)
{
    std::uint8_t number = 0;
    if (type != BASIC_CHANNEL) {
        number = card->manageChannel(*channel, false, 0);
        // Channels from 4 up code their number differently in the class byte.
        // The card keeps such a channel open until it is closed, which the
        // basic channel does with the number in P2.
        if (number > lastChannelNumber) {
            try {
                card->manageChannel(*channel, true, number);
            } catch (const std::exception &) {
                // The refusal below is what the caller needs to hear.
            }
            card::detail::raiseInvalidData("Invalid channel number", number, CARD_RAISE_SITE);
        }
    }
    return boost::shared_ptr<ICardChannel>(new HalcyteChannel(number, std::move(channel), card.get()));
}

void Halcyte3xCardService::selectApplication(IChannel &channel, const std::string &aid) const
{
    const qv::Buffer reference(reinterpret_cast<const unsigned char *>(aid.data()), aid.size());
    card->select(channel, iso7816::SELECT_BY_DF_NAME, iso7816::OCCURRENCE_FIRST, iso7816::INFO_NONE, reference);
    currentChildDf.clear();
}

const qv::Buffer &Halcyte3xCardService::getATR() const
{
    return card->atr;
}

const std::string Halcyte3xCardService::getOperatingSystem() const
{
    return card->operatingSystem;
}

const std::string Halcyte3xCardService::getName() const
{
    return card->name;
}

const std::string Halcyte3xCardService::getLifeCycle() const
{
    return card->lifeCycle;
}

const std::string Halcyte3xCardService::getSerialNumber() const
{
    return card->serialNumber;
}

const std::string Halcyte3xCardService::getChipBatchId() const
{
    return card->chipBatchId;
}

const std::string Halcyte3xCardService::getProtocol() const
{
    return card->protocol;
}

const std::string Halcyte3xCardService::getManufacturer() const
{
    return card->manufacturer;
}

const std::string Halcyte3xCardService::getChipFabricator() const
{
    return card->chipFabricator;
}

bool Halcyte3xCardService::isJavaCard() const
{
    return false;
}

bool Halcyte3xCardService::getCardFlag1() const
{
    return card->cardFlag1;
}

bool Halcyte3xCardService::getCardFlag2() const
{
    return card->cardFlag2;
}

const std::vector<std::string> &Halcyte3xCardService::getAlgorithms() const
{
    return card->algorithms;
}

const ICard::PinLengthRange &Halcyte3xCardService::getPinLengthRange() const
{
    return pinLengthRange;
}

const ICard::ExtraInfo &Halcyte3xCardService::getExtraInfo(IChannel &) const
{
    return extraInfo;
}

bool Halcyte3xCardService::isInitialized()
{
    return initialized;
}

void Halcyte3xCardService::initialize(IChannel &channel, const InitSpec &spec)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    personalise(channel, spec, detail::Generation::Halcyte32);
}

void Halcyte3xCardService::personalise(IChannel &channel, const InitSpec &spec, detail::Generation generation)
{
    if (initialized)
        BOOST_THROW_EXCEPTION(CardException() << tag_command("already initialized"));
    // Everything that can fail before the card is asked is done before it
    // is emptied: checks, settings, the TokenInfo, the PIN records.
    detail::PersonalisationInput input;
    detail::preparePersonalisation(generation, spec, getSerialNumber(), input);
    const std::vector<Apdu> script = detail::personalisationScript(generation, input);
    try {
        selectMF(channel);
        card->deleteMF(channel);
    } catch (...) {
        // A card that cannot be emptied refuses the script's first command.
    }
    card->executeApduList(channel, script);
    initialized = true;
}

void Halcyte3xCardService::selectMF(IChannel &channel)
{
    const qv::Buffer mf = qv::Buffer::fromHex("3F00");
    card->select(channel, iso7816::SELECT_BY_FILE_ID, iso7816::OCCURRENCE_FIRST, iso7816::INFO_NONE, mf);
    currentChildDf.clear();
}

void Halcyte3xCardService::deleteMF(IChannel &channel)
{
    card->deleteMF(channel);
}

boost::shared_ptr<crypto::IMessageDigest> Halcyte3xCardService::getMessageDigest(const std::string &) const
{
    BOOST_THROW_EXCEPTION(OperationNotSupportedException() << tag_error_text("message digest not supported"));
}

boost::shared_ptr<crypto::ICipher> Halcyte3xCardService::getCipher(const std::string &algorithm) const
{
    if (algorithm != rsaAlgorithm)
        refuseAlgorithm(algorithm);
    return boost::shared_ptr<crypto::ICipher>(new impl::RsaCipherEngine(card.get()));
}

boost::shared_ptr<crypto::ISignature> Halcyte3xCardService::getSignature(const std::string &algorithm) const
{
    if (algorithm != rsaAlgorithm)
        refuseAlgorithm(algorithm);
    return boost::shared_ptr<crypto::ISignature>(new impl::RsaSignatureEngine(card.get()));
}

boost::shared_ptr<crypto::IAuthentication> Halcyte3xCardService::getAuthentication(const std::string &scheme) const
{
    if (scheme != smScheme)
        refuseAlgorithm(scheme);
    return boost::shared_ptr<crypto::IAuthentication>(new sm::HalcyteSecureMessagingEngine(card.get()));
}

qv::Buffer Halcyte3xCardService::getChallenge(IChannel &channel, std::uint64_t length) const
{
    qv::Buffer result;
    int empty = 0;
    while (result.size() < length) {
        const qv::Buffer answer = card->getChallenge(channel);
        if (answer.empty()) {
            if (++empty == emptyChallengeLimit) {
                result.clear();
                BOOST_THROW_EXCEPTION(CardException() << tag_command("GetChallenge")
                                                      << tag_error_text("no challenge bytes from the card"));
            }
            continue;
        }
        empty = 0;
        const std::uint64_t missing = length - result.size();
        result.append(answer.get(0, static_cast<std::size_t>(std::min<std::uint64_t>(missing, answer.size()))));
    }
    return result;
}

qv::Buffer Halcyte3xCardService::readFile(IChannel &channel, std::uint16_t offset, std::uint16_t length) const
{
    return card->readBinary(channel, offset, length, 0);
}

void Halcyte3xCardService::updateFile(IChannel &channel, const qv::Buffer &data, std::uint16_t offset) const
{
    card->updateBinary(channel, data, offset, 0);
}

} // namespace halcyte
} // namespace tarvo
} // namespace card
