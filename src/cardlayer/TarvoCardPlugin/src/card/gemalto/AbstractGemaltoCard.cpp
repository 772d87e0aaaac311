#include "card/gemalto/AbstractGemaltoCard.h"

#include "card/javacard/CplcDescription.h"

namespace card
{
namespace gemalto
{

AbstractGemaltoCard::AbstractGemaltoCard(IChannel &channel, const qv::Buffer &atrBytes, const qv::Buffer &cplc,
                                         const std::string &model)
    : AbstractGlobalPlatformCard(atrBytes)
{
    manufacturer = "Gemalto";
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

AbstractGemaltoCard::~AbstractGemaltoCard() = default;

} // namespace gemalto
} // namespace card
