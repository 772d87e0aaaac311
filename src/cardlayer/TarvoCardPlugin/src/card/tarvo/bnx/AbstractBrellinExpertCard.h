#ifndef CARD_TARVO_BNX_ABSTRACTBRELLINEXPERTCARD_H
#define CARD_TARVO_BNX_ABSTRACTBRELLINEXPERTCARD_H

#include <string>

#include "card/IChannel.h"
#include "card/javacard/gp/AbstractGlobalPlatformCard.h"
#include "qv/Buffer.h"

namespace card
{
namespace tarvo
{
namespace bnx
{

// Base of the maker's own "BrellinExpert" Java cards: the description from
// the chip's CPLC data, which is read from the card when none is given.
class AbstractBrellinExpertCard : public javacard::gp::AbstractGlobalPlatformCard
{
public:
    ~AbstractBrellinExpertCard() override;
    AbstractBrellinExpertCard(const AbstractBrellinExpertCard &) = delete;
    AbstractBrellinExpertCard &operator=(const AbstractBrellinExpertCard &) = delete;

protected:
    // An empty cplc makes the card select its card manager and read the
    // CPLC data; a card that cannot give it keeps the default description.
    AbstractBrellinExpertCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc,
                              const std::string &model);
};

} // namespace bnx
} // namespace tarvo
} // namespace card

#endif
