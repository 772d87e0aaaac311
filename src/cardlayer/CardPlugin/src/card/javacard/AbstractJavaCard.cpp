#include "card/javacard/AbstractJavaCard.h"

#include "card/iso7816/command/SelectCommand.h"

namespace card
{
namespace javacard
{

AbstractJavaCard::AbstractJavaCard(const qv::Buffer &atrBytes, std::uint16_t maxCommandData,
                                   std::uint16_t maxResponseData)
    : AbstractCard(atrBytes), maxCommandDataLength(maxCommandData), maxResponseDataLength(maxResponseData)
{
}

AbstractJavaCard::~AbstractJavaCard() = default;

qv::Buffer AbstractJavaCard::select(IChannel &channel, iso7816::SelectType type, iso7816::SelectOccurrence occurrence,
                                    iso7816::SelectInfo info, const qv::Buffer &reference) const
{
    return iso7816::command::SelectCommand()(channel.setMode(0), type, occurrence, info, reference);
}

} // namespace javacard
} // namespace card
