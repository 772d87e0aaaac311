#ifndef CARD_GEMALTO_ABSTRACTGEMALTOCARD_H
#define CARD_GEMALTO_ABSTRACTGEMALTOCARD_H

#include <string>

#include "card/IChannel.h"
#include "card/javacard/gp/AbstractGlobalPlatformCard.h"
#include "qv/Buffer.h"

namespace card
{
namespace gemalto
{

// Base of the Gemalto Java card models: the description from the card's CPLC
// data, which is read from the card when none is given.
class AbstractGemaltoCard : public javacard::gp::AbstractGlobalPlatformCard
{
public:
    ~AbstractGemaltoCard() override;
    AbstractGemaltoCard(const AbstractGemaltoCard &) = delete;
    AbstractGemaltoCard &operator=(const AbstractGemaltoCard &) = delete;

protected:
    // An empty cplc makes the card select its card manager and read the
    // CPLC data; a card that cannot give it keeps the default description.
    AbstractGemaltoCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc,
                        const std::string &model);
};

} // namespace gemalto
} // namespace card

#endif
