#ifndef CARD_ICARD_H
#define CARD_ICARD_H

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "card/IBaseInterface.h"
#include "card/ICardChannel.h"
#include "card/IChannel.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{

// The card as recognised, with its description (service name "Card"). The
// operation order is shared by every deliverable.
class QV_VISIBLE ICard : public virtual IBaseInterface
{
public:
    enum ChannelType {
        BASIC_CHANNEL = 0,  // the given channel, unchanged
        LOGICAL_CHANNEL = 1 // a newly opened logical channel
    };

    struct PinLengthRange {
        std::int16_t minLength = 0;
        std::int16_t maxLength = 0;
    };

    // -1 stands for a value that is not set; a new record has neither.
    struct ExtraInfo {
        std::int32_t info1 = -1;
        std::int32_t info2 = -1;
    };

    // A card channel over the given channel; empty when the card opened none.
    virtual boost::shared_ptr<ICardChannel> openChannel(boost::shared_ptr<IChannel> channel, ChannelType type) = 0;
    // The AID bytes are the characters of the text (raw, not hex).
    virtual void selectApplication(IChannel &channel, const std::string &aid) const = 0;
    virtual const qv::Buffer &getATR() const = 0;
    virtual const std::string getOperatingSystem() const = 0;
    virtual const std::string getName() const = 0;
    virtual const std::string getLifeCycle() const = 0;
    virtual const std::string getSerialNumber() const = 0;
    // Hex text of the CPLC IC batch identifier.
    virtual const std::string getChipBatchId() const = 0;
    // "T=0", "T=1" or "RAW": the channel the card was recognised on.
    virtual const std::string getProtocol() const = 0;
    virtual const std::string getManufacturer() const = 0;
    // Hex text of the CPLC IC fabricator.
    virtual const std::string getChipFabricator() const = 0;
    virtual bool isJavaCard() const = 0;
    virtual bool getCardFlag1() const = 0;
    virtual bool getCardFlag2() const = 0;
    // Dotted object identifiers of the supported algorithms.
    virtual const std::vector<std::string> &getAlgorithms() const = 0;
    virtual const PinLengthRange &getPinLengthRange() const = 0;
    // A card may read these from the card on the first call.
    virtual const ExtraInfo &getExtraInfo(IChannel &channel) const = 0;
};

} // namespace card

#endif
