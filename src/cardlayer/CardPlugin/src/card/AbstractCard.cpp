#include "card/AbstractCard.h"

namespace card
{

AbstractCard::AbstractCard(const qv::Buffer &atrBytes) : atr(atrBytes) {}

AbstractCard::~AbstractCard()
{
    // The buffer wipes its bytes as it lets them go.
    atr.clear();
    algorithms.clear();
}

} // namespace card
