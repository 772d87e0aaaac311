#ifndef CARD_TARVO_BNX_BNXCARDSERVICE_H
#define CARD_TARVO_BNX_BNXCARDSERVICE_H

#include <cstdint>
#include <memory>
#include <string>

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include "card/BaseInterface.h"
#include "card/javacard/JavaCardFace.h"
#include "card/javacard/gp/AbstractGlobalPlatformCard.h"
#include "card/service/IAppletManagementService.h"
#include "card/service/ICryptographyService.h"

namespace card
{
namespace tarvo
{
namespace bnx
{

// The card service of the maker's Java cards, which also serves the unknown
// Java card through its GlobalPlatform part: the card's description,
// logical channels, applet management through GlobalPlatform and the
// "GP SM" secure channel. It owns its card object; channels and engines it
// hands out refer to that object and must not outlive the service. It must
// be owned by a boost::shared_ptr before anyone looks it up.
class BNXCardService final : public BaseInterface,
                             public javacard::JavaCardFace,
                             public service::IAppletManagementService,
                             public service::ICryptographyService,
                             public boost::enable_shared_from_this<BNXCardService>
{
public:
    // Registers "Card", "AppletManagementService" and "CryptographyService".
    explicit BNXCardService(std::unique_ptr<javacard::gp::AbstractGlobalPlatformCard> ownedCard);
    ~BNXCardService() override;
    BNXCardService(const BNXCardService &) = delete;
    BNXCardService &operator=(const BNXCardService &) = delete;

    boost::shared_ptr<IBaseInterface> getSelf() override;
    boost::shared_ptr<const IBaseInterface> getSelf() const override;

    // The basic channel, or a logical channel that MANAGE CHANNEL opens in
    // plain on the given channel (empty when the card opens none).
    boost::shared_ptr<ICardChannel> openChannel(boost::shared_ptr<IChannel> channel, ChannelType type) override;
    // SELECT by DF name, first occurrence, FCI requested; the answer is dropped.
    void selectApplication(IChannel &channel, const std::string &aid) const override;
    // The card's value of GET DATA 00C6, asked until the card gives it.
    const ExtraInfo &getExtraInfo(IChannel &channel) const override;

    // The CAP file name is a path, read up to its first zero byte. LOAD
    // commands are built for the channel's command room, which only a
    // secure channel brings within the CAP reader's block sizes.
    qv::Buffer loadPackage(IChannel &channel, const qv::Buffer &capFileName,
                           const qv::Buffer &securityDomainAid) override;
    void deletePackage(IChannel &channel, const qv::Buffer &packageAid) override;
    // A CAP file that cannot be opened fails before anything is sent; one
    // that opens but names no AID gives way to the fixed AIDs.
    qv::Buffer installApplet(IChannel &channel, const qv::Buffer &capFileName, const qv::Buffer &classAid,
                             const qv::Buffer &instanceAid, const qv::Buffer &installParameters,
                             bool privileges) override;
    // Retried with the related objects when the plain DELETE is refused.
    void deleteApplet(IChannel &channel, const qv::Buffer &instanceAid) override;
    void selectCardManager(IChannel &channel) override;

    // Refused: the card offers no such engines.
    boost::shared_ptr<crypto::IMessageDigest> getMessageDigest(const std::string &algorithm) const override;
    boost::shared_ptr<crypto::ICipher> getCipher(const std::string &algorithm) const override;
    boost::shared_ptr<crypto::ISignature> getSignature(const std::string &algorithm) const override;
    // A new GlobalPlatform secure-channel engine for exactly "GP SM".
    boost::shared_ptr<crypto::IAuthentication> getAuthentication(const std::string &scheme) const override;
    // Refused with "GET CHALLENGE".
    qv::Buffer getChallenge(IChannel &channel, std::uint64_t length) const override;

private:
    const AbstractCard &describedCard() const override;

    std::unique_ptr<javacard::gp::AbstractGlobalPlatformCard> card;
    mutable ExtraInfo extraInfo;
};

} // namespace bnx
} // namespace tarvo
} // namespace card

#endif
