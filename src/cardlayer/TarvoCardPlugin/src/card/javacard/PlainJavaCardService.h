#ifndef CARD_JAVACARD_PLAINJAVACARDSERVICE_H
#define CARD_JAVACARD_PLAINJAVACARDSERVICE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "card/AbstractCardChannel.h"
#include "card/BaseInterface.h"
#include "card/javacard/JavaCardFace.h"
#include "card/javacard/gp/AbstractGlobalPlatformCard.h"
#include "card/service/IAppletManagementService.h"

namespace card
{
namespace javacard
{

// The basic channel of a Java card without applet management or secure
// channel: channel number 0, commands unchanged. It refers to the card
// object, so it must not outlive the service that opened it.
class PlainJavaCardChannel : public AbstractCardChannel
{
public:
    PlainJavaCardChannel(boost::shared_ptr<IChannel> channel, const gp::AbstractGlobalPlatformCard &card);
    // Closes a logical channel quietly; the basic channel sends nothing.
    ~PlainJavaCardChannel() override;
    PlainJavaCardChannel(const PlainJavaCardChannel &) = delete;
    PlainJavaCardChannel &operator=(const PlainJavaCardChannel &) = delete;

    Apdu &applyChannelNumber(Apdu &apdu) const override;
    void close() override;
    void noOperation() override;

private:
    const gp::AbstractGlobalPlatformCard &card;
};

// A card service for other makers' GlobalPlatform Java cards: the card's
// description, application selection and the basic channel. Applet
// management is listed but refused. The service owns its card object.
class PlainJavaCardService : public BaseInterface, public JavaCardFace, public service::IAppletManagementService
{
public:
    ~PlainJavaCardService() override;
    PlainJavaCardService(const PlainJavaCardService &) = delete;
    PlainJavaCardService &operator=(const PlainJavaCardService &) = delete;

    // Only the basic channel; a logical channel is refused with 6881 and
    // nothing is sent.
    boost::shared_ptr<ICardChannel> openChannel(boost::shared_ptr<IChannel> channel, ChannelType type) override;
    // SELECT by DF name, first occurrence, FCI requested.
    void selectApplication(IChannel &channel, const std::string &aid) const override;
    // Sends nothing: -1 and -1.
    const ExtraInfo &getExtraInfo(IChannel &channel) const override;

    // Refused with OperationNotSupportedException; nothing is sent.
    qv::Buffer loadPackage(IChannel &channel, const qv::Buffer &capFileName,
                           const qv::Buffer &securityDomainAid) override;
    void deletePackage(IChannel &channel, const qv::Buffer &packageAid) override;
    qv::Buffer installApplet(IChannel &channel, const qv::Buffer &capFileName, const qv::Buffer &classAid,
                             const qv::Buffer &instanceAid, const qv::Buffer &installParameters,
                             bool privileges) override;
    void deleteApplet(IChannel &channel, const qv::Buffer &instanceAid) override;
    // Does nothing.
    void selectCardManager(IChannel &channel) override;

    const gp::AbstractGlobalPlatformCard &getCard() const { return *card; }

protected:
    // Registers "Card" and "AppletManagementService".
    explicit PlainJavaCardService(std::unique_ptr<gp::AbstractGlobalPlatformCard> ownedCard);

    // The family's basic channel over the given channel.
    virtual PlainJavaCardChannel *newBasicChannel(boost::shared_ptr<IChannel> channel) const = 0;

    const AbstractCard &describedCard() const override;

private:
    std::unique_ptr<gp::AbstractGlobalPlatformCard> card;
    ExtraInfo extraInfo;
};

} // namespace javacard
} // namespace card

#endif
