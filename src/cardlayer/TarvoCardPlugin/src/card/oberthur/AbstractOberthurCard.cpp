/*
 * Builds the common part of an Oberthur card object, passing the model name and any CPLC data on
 * to the shared description code.
 */
#include "card/oberthur/AbstractOberthurCard.h"

#include "card/javacard/CplcDescription.h"

namespace card
{
namespace oberthur
{

AbstractOberthurCard::AbstractOberthurCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc,
                                           const std::string &model)
    : AbstractGlobalPlatformCard(atrBytes)
{

    // Runs after the base has the ATR; CPLC errors are swallowed inside.
    javacard::describeModel(*this, channel, cplc, model);
}

AbstractOberthurCard::~AbstractOberthurCard() = default;

} // namespace oberthur
} // namespace card
