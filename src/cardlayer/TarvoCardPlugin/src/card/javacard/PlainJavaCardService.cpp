/*
 * Serves a Java card through its basic channel only. The service owns the card object, answers
 * descriptions from it and lends it by reference to the channels it opens. Logical channels and
 * applet management are refused before anything is sent to the card.
 */
#include "card/javacard/PlainJavaCardService.h"

#include <typeinfo>
#include <utility>

#include <boost/throw_exception.hpp>

#include "card/CardException.h"
#include "card/InterfaceNames.h"
#include "card/detail/CommandSupport.h"
#include "card/iso7816/command/SelectCommand.h"
#include "qv/Log.h"

namespace card
{
namespace javacard
{

namespace
{

// The ISO 7816 status word for an unsupported logical channel, raised here without asking the
// card.
constexpr std::uint16_t channelNotSupported = 0x6881;

} // namespace

PlainJavaCardChannel::PlainJavaCardChannel(boost::shared_ptr<IChannel> channel,
                                           const gp::AbstractGlobalPlatformCard &cardObject)
    : AbstractCardChannel(0, std::move(channel)), card(cardObject)
{
}

PlainJavaCardChannel::~PlainJavaCardChannel()
{
    // An exception must not leave a destructor. The call reaches this class's close, even if a
    // derived class overrides it.
    try {
        close();
    } catch (...) {
        // A card that has gone cannot close its channel; nothing is left to do.
    }
}

Apdu &PlainJavaCardChannel::applyChannelNumber(Apdu &apdu) const
{
    // Channel 0 needs no bits in the class byte, so the command goes out as it came.
    return apdu;
}

void PlainJavaCardChannel::close()
{
    // The constructor passes 0 to the base, and with that number no MANAGE CHANNEL command is
    // sent.
    if (getLogicalChannel() != 0)
        card.manageChannel(*this, true, getLogicalChannel());
}

void PlainJavaCardChannel::noOperation() {}

PlainJavaCardService::PlainJavaCardService(std::unique_ptr<gp::AbstractGlobalPlatformCard> ownedCard)
    : card(std::move(ownedCard))
{
    // The card must not be null, and its PIN limits must already be set, since they are copied
    // once here.
    pinLengthRange.minLength = card->minPinLength;
    pinLengthRange.maxLength = card->maxPinLength;
    registerInterface(interfaces::CARD);
    registerInterface(interfaces::APPLET_MANAGEMENT_SERVICE);
}

PlainJavaCardService::~PlainJavaCardService() = default;

boost::shared_ptr<ICardChannel> PlainJavaCardService::openChannel(boost::shared_ptr<IChannel> channel, ChannelType type)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    // Checked before the channel is moved from, so a refusal leaves the caller's card untouched.
    if (type != BASIC_CHANNEL)
        BOOST_THROW_EXCEPTION(CardException() << tag_status_code(channelNotSupported) << tag_command("ManageChannel"));
    return boost::shared_ptr<ICardChannel>(newBasicChannel(std::move(channel)));
}

void PlainJavaCardService::selectApplication(IChannel &channel, const std::string &aid) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    // The AID is taken as raw bytes, not hex text: the string "A000" would be sent as four bytes.
    // Using the size keeps zero bytes.
    const qv::Buffer reference(reinterpret_cast<const unsigned char *>(aid.data()), aid.size());
    iso7816::command::SelectCommand()(channel, iso7816::SELECT_BY_DF_NAME, iso7816::OCCURRENCE_FIRST, iso7816::INFO_FCI,
                                      reference);
}

const AbstractCard &PlainJavaCardService::describedCard() const
{
    return *card;
}

const ICard::ExtraInfo &PlainJavaCardService::getExtraInfo(IChannel &) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    return extraInfo;
}

qv::Buffer PlainJavaCardService::loadPackage(IChannel &, const qv::Buffer &, const qv::Buffer &)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    // There is no return statement after this, so raiseNotSupported has to leave by an exception.
    detail::raiseNotSupported("loadPackage", CARD_RAISE_SITE);
}

void PlainJavaCardService::deletePackage(IChannel &, const qv::Buffer &)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    detail::raiseNotSupported("deletePackage", CARD_RAISE_SITE);
}

qv::Buffer PlainJavaCardService::installApplet(IChannel &, const qv::Buffer &, const qv::Buffer &, const qv::Buffer &,
                                               const qv::Buffer &, bool)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    detail::raiseNotSupported("installApplet", CARD_RAISE_SITE);
}

void PlainJavaCardService::deleteApplet(IChannel &, const qv::Buffer &)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    detail::raiseNotSupported("deleteApplet", CARD_RAISE_SITE);
}

void PlainJavaCardService::selectCardManager(IChannel &)
{
    // Unlike the refused operations this returns normally, so callers must not take it as proof
    // that the card manager is selected.
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
}

} // namespace javacard
} // namespace card
