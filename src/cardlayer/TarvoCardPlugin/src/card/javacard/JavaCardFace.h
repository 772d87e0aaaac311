#ifndef CARD_JAVACARD_JAVACARDFACE_H
#define CARD_JAVACARD_JAVACARDFACE_H

#include <string>
#include <vector>

#include "card/AbstractCard.h"
#include "card/ICard.h"
#include "qv/Buffer.h"

namespace card
{
namespace javacard
{

// The description getters of the ICard face of a Java card, answered from
// the card object that describes it; they send nothing. Channels,
// application selection and the extra information stay with each card.
class JavaCardFace : public ICard
{
public:
    ~JavaCardFace() override;
    JavaCardFace(const JavaCardFace &) = delete;
    JavaCardFace &operator=(const JavaCardFace &) = delete;

    const qv::Buffer &getATR() const override;
    const std::string getOperatingSystem() const override;
    const std::string getName() const override;
    const std::string getLifeCycle() const override;
    const std::string getSerialNumber() const override;
    const std::string getChipBatchId() const override;
    const std::string getProtocol() const override;
    const std::string getManufacturer() const override;
    const std::string getChipFabricator() const override;
    bool isJavaCard() const override;
    bool getCardFlag1() const override;
    bool getCardFlag2() const override;
    const std::vector<std::string> &getAlgorithms() const override;
    const PinLengthRange &getPinLengthRange() const override;

protected:
    JavaCardFace();

    // The card object whose description the getters give.
    virtual const AbstractCard &describedCard() const = 0;

    // Filled by the card once its PIN lengths are known.
    PinLengthRange pinLengthRange;
};

} // namespace javacard
} // namespace card

#endif
