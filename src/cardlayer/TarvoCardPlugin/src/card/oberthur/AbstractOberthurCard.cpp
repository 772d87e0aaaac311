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

    name = model;
    protocol = channel.getProtocol();
    minPinLength = 1;
    maxPinLength = 127;
    try {
        if (cplc.empty()) {
            selectCardManager(channel);
            javacard::describeFromCplc(*this, javacard::readCplc(*this, channel));
        } else {
            javacard::describeFromCplc(*this, cplc);
        }
    } catch (...) {
        // The description is informative: a card that does not give its
        // CPLC data is still usable with the defaults.
    }
}

AbstractOberthurCard::~AbstractOberthurCard() = default;

} // namespace oberthur
} // namespace card
