#ifndef CARD_JAVACARD_ABSTRACTJAVACARD_H
#define CARD_JAVACARD_ABSTRACTJAVACARD_H

#include <cstdint>

#include "card/AbstractCard.h"
#include "card/IChannel.h"
#include "card/iso7816/Parameters.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{
namespace javacard
{

// A Java card: the SELECT command, sent on the reference setMode(0) returns.
class QV_VISIBLE AbstractJavaCard : public AbstractCard
{
public:
    AbstractJavaCard(const qv::Buffer &atr, std::uint16_t maxCommandData, std::uint16_t maxResponseData);
    ~AbstractJavaCard() override;
    AbstractJavaCard(const AbstractJavaCard &) = default;
    AbstractJavaCard &operator=(const AbstractJavaCard &) = default;

    virtual qv::Buffer select(IChannel &channel, iso7816::SelectType type, iso7816::SelectOccurrence occurrence,
                              iso7816::SelectInfo info, const qv::Buffer &reference) const;

    std::uint16_t maxCommandDataLength;
    std::uint16_t maxResponseDataLength;
};

} // namespace javacard
} // namespace card

#endif
