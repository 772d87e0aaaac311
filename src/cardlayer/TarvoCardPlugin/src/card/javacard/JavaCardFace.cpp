/*
 * Answers the description getters by asking the derived class for its card object through
 * describedCard on each call, so no text is copied into this class. The PIN length range is the
 * exception: it is kept here and filled by the derived class. Because describedCard is pure
 * virtual, the getters must not be called while this base is being constructed or destroyed.
 */
#include "card/javacard/JavaCardFace.h"

namespace card
{
namespace javacard
{

JavaCardFace::JavaCardFace() = default;

JavaCardFace::~JavaCardFace() = default;

const qv::Buffer &JavaCardFace::getATR() const
{
    // A reference into the card object, valid only as long as that object lives.
    return describedCard().atr;
}

const std::string JavaCardFace::getOperatingSystem() const
{
    return describedCard().operatingSystem;
}

const std::string JavaCardFace::getName() const
{
    return describedCard().name;
}

const std::string JavaCardFace::getLifeCycle() const
{
    return describedCard().lifeCycle;
}

const std::string JavaCardFace::getSerialNumber() const
{
    return describedCard().serialNumber;
}

const std::string JavaCardFace::getChipBatchId() const
{
    return describedCard().chipBatchId;
}

const std::string JavaCardFace::getProtocol() const
{
    return describedCard().protocol;
}

const std::string JavaCardFace::getManufacturer() const
{
    return describedCard().manufacturer;
}

const std::string JavaCardFace::getChipFabricator() const
{
    return describedCard().chipFabricator;
}

bool JavaCardFace::isJavaCard() const
{
    // Fixed by the type; the card object is not asked.
    return true;
}

bool JavaCardFace::getCardFlag1() const
{
    return describedCard().cardFlag1;
}

bool JavaCardFace::getCardFlag2() const
{
    return describedCard().cardFlag2;
}

const std::vector<std::string> &JavaCardFace::getAlgorithms() const
{
    return describedCard().algorithms;
}

const ICard::PinLengthRange &JavaCardFace::getPinLengthRange() const
{
    // The copy held here, so a later change to the card's PIN limits does not show.
    return pinLengthRange;
}

} // namespace javacard
} // namespace card
