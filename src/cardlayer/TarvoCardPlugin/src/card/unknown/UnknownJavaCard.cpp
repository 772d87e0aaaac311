#include "card/unknown/UnknownJavaCard.h"

#include <typeinfo>
#include <utility>

#include <boost/throw_exception.hpp>

#include "card/CardException.h"
#include "card/InterfaceNames.h"
#include "card/iso7816/command/SelectCommand.h"
#include "card/javacard/CplcDescription.h"
#include "card/javacard/PlainJavaCardService.h"
#include "qv/Log.h"

namespace card
{
namespace unknown
{

namespace
{

constexpr std::uint16_t channelNotSupported = 0x6881;

class UnknownJavaCardChannel final : public javacard::PlainJavaCardChannel
{
public:
    using PlainJavaCardChannel::PlainJavaCardChannel;
};

} // namespace

UnknownJavaCard::UnknownJavaCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc)
    : AbstractGlobalPlatformCard(atrBytes)
{
    registerInterface(interfaces::CARD);
    name = "Unknown JavaCard";
    operatingSystem.clear();
    protocol = channel.getProtocol();
    minPinLength = 1;
    maxPinLength = 127;
    pinLengthRange.minLength = minPinLength;
    pinLengthRange.maxLength = maxPinLength;
    try {
        javacard::describeFromCplc(*this, cplc.empty() ? javacard::readCplc(*this, channel) : cplc);
    } catch (...) {
        // The description is informative: a card that does not give its
        // CPLC data is still usable with the defaults.
    }
}

UnknownJavaCard::~UnknownJavaCard() = default;

boost::shared_ptr<IBaseInterface> UnknownJavaCard::getSelf()
{
    return shared_from_this();
}

boost::shared_ptr<const IBaseInterface> UnknownJavaCard::getSelf() const
{
    return shared_from_this();
}

boost::shared_ptr<ICardChannel> UnknownJavaCard::openChannel(boost::shared_ptr<IChannel> channel, ChannelType type)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    if (type != BASIC_CHANNEL)
        BOOST_THROW_EXCEPTION(CardException() << tag_status_code(channelNotSupported) << tag_command("ManageChannel"));
    return boost::shared_ptr<ICardChannel>(new UnknownJavaCardChannel(std::move(channel), *this));
}

void UnknownJavaCard::selectApplication(IChannel &channel, const std::string &aid) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    const qv::Buffer reference(reinterpret_cast<const unsigned char *>(aid.data()), aid.size());
    iso7816::command::SelectCommand()(channel, iso7816::SELECT_BY_DF_NAME, iso7816::OCCURRENCE_FIRST,
                                      iso7816::INFO_NONE, reference);
}

const AbstractCard &UnknownJavaCard::describedCard() const
{
    return *this;
}

const ICard::ExtraInfo &UnknownJavaCard::getExtraInfo(IChannel &) const
{
    return extraInfo;
}

} // namespace unknown
} // namespace card
