#include "card/tarvo/bnx/AbstractBrellinExpertCard.h"

#include "card/javacard/CplcDescription.h"

namespace card
{
namespace tarvo
{
namespace bnx
{

AbstractBrellinExpertCard::AbstractBrellinExpertCard(IChannel &channel, const qv::Buffer &atrBytes,
                                                     const qv::Buffer &cplc, const std::string &model)
    : AbstractGlobalPlatformCard(atrBytes)
{
    manufacturer = "Tarvo";
    operatingSystem = "BrellinExpert";
    javacard::describeModel(*this, channel, cplc, model);
}

AbstractBrellinExpertCard::~AbstractBrellinExpertCard() = default;

} // namespace bnx
} // namespace tarvo
} // namespace card
