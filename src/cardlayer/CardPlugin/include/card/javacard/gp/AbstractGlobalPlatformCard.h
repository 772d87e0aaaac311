#ifndef CARD_JAVACARD_GP_ABSTRACTGLOBALPLATFORMCARD_H
#define CARD_JAVACARD_GP_ABSTRACTGLOBALPLATFORMCARD_H

#include <cstdint>

#include "card/IChannel.h"
#include "card/javacard/AbstractJavaCard.h"
#include "card/javacard/gp/SecurityLevel.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{
namespace javacard
{
namespace gp
{

// The GlobalPlatform card-management commands, each sent on the reference
// that setMode(0) returns.
class QV_VISIBLE AbstractGlobalPlatformCard : public AbstractJavaCard
{
public:
    // Commands carry at most 255 data bytes and ask for at most 255.
    explicit AbstractGlobalPlatformCard(const qv::Buffer &atr);
    ~AbstractGlobalPlatformCard() override;
    AbstractGlobalPlatformCard(const AbstractGlobalPlatformCard &) = default;
    AbstractGlobalPlatformCard &operator=(const AbstractGlobalPlatformCard &) = default;

    // data is the AID as a 4F TLV; related also deletes the related objects.
    virtual qv::Buffer deleteObject(IChannel &channel, const qv::Buffer &data, bool related) const;
    virtual qv::Buffer getData(IChannel &channel, std::uint16_t tag) const;
    // Host cryptogram and MAC.
    virtual void externalAuthenticate(IChannel &channel, SecurityLevel level, const qv::Buffer &data) const;
    virtual std::uint8_t manageChannel(IChannel &channel, bool close, std::uint8_t channelNumber) const;
    virtual qv::Buffer initializeUpdate(IChannel &channel, std::uint8_t keyVersion, std::uint8_t keyId,
                                        const qv::Buffer &hostChallenge) const;
    // p1 is the INSTALL kind.
    virtual qv::Buffer install(IChannel &channel, std::uint8_t p1, const qv::Buffer &data) const;
    // A load file in LOAD blocks as large as the channel lets a command be.
    virtual qv::Buffer load(IChannel &channel, const qv::Buffer &loadData) const;

    // Selects the card manager by its AID, or by the empty SELECT by name
    // when the card refuses that AID.
    void selectCardManager(IChannel &channel) const;
};

} // namespace gp
} // namespace javacard
} // namespace card

#endif
