#ifndef CARD_OBERTHUR_ABSTRACTOBERTHURCARD_H
#define CARD_OBERTHUR_ABSTRACTOBERTHURCARD_H

#include <string>

#include "card/IChannel.h"
#include "card/javacard/gp/AbstractGlobalPlatformCard.h"
#include "qv/Buffer.h"

namespace card
{
namespace oberthur
{

// Base of the Oberthur Java card models: the description from the card's CPLC
// data, which is read from the card when none is given.
class AbstractOberthurCard : public javacard::gp::AbstractGlobalPlatformCard
{
public:
    ~AbstractOberthurCard() override;
    AbstractOberthurCard(const AbstractOberthurCard &) = delete;
    AbstractOberthurCard &operator=(const AbstractOberthurCard &) = delete;

protected:
    // An empty cplc makes the card select its card manager and read the
    // CPLC data; a card that cannot give it keeps the default description.
    AbstractOberthurCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc,
                         const std::string &model);
};

} // namespace oberthur
} // namespace card

#endif
