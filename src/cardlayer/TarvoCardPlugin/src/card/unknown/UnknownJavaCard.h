#ifndef CARD_UNKNOWN_UNKNOWNJAVACARD_H
#define CARD_UNKNOWN_UNKNOWNJAVACARD_H

#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "card/BaseInterface.h"
#include "card/IChannel.h"
#include "card/javacard/JavaCardFace.h"
#include "card/javacard/gp/AbstractGlobalPlatformCard.h"
#include "qv/Buffer.h"

namespace card
{
namespace unknown
{

// A Java card that recognition did not name but whose card manager answered
// its SELECT. The maker's own Java card service serves it through its
// GlobalPlatform card part, which may delete it through that base; its own
// ICard face ("Card") is complete but not what the registry hands out.
class UnknownJavaCard final : public BaseInterface,
                              public javacard::JavaCardFace,
                              public javacard::gp::AbstractGlobalPlatformCard,
                              public boost::enable_shared_from_this<UnknownJavaCard>
{
public:
    // An empty cplc makes the card read the CPLC data with GET DATA alone
    // (the card manager is already selected); a card that cannot give it
    // keeps the default description.
    UnknownJavaCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc);
    ~UnknownJavaCard() override;
    UnknownJavaCard(const UnknownJavaCard &) = delete;
    UnknownJavaCard &operator=(const UnknownJavaCard &) = delete;

    boost::shared_ptr<IBaseInterface> getSelf() override;
    boost::shared_ptr<const IBaseInterface> getSelf() const override;

    // Only the basic channel; a logical channel is refused with 6881 and
    // nothing is sent.
    boost::shared_ptr<ICardChannel> openChannel(boost::shared_ptr<IChannel> channel, ChannelType type) override;
    // SELECT by DF name, first occurrence, no response data.
    void selectApplication(IChannel &channel, const std::string &aid) const override;
    // Sends nothing: -1 and -1.
    const ExtraInfo &getExtraInfo(IChannel &channel) const override;

private:
    const AbstractCard &describedCard() const override;

    ExtraInfo extraInfo;
};

} // namespace unknown
} // namespace card

#endif
