#ifndef CARD_ABSTRACTCARD_H
#define CARD_ABSTRACTCARD_H

#include <cstdint>
#include <string>
#include <vector>

#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{

// The card description that a card service reports through ICard. The card
// families fill it in their constructors; the services read it directly.
class QV_VISIBLE AbstractCard
{
public:
    explicit AbstractCard(const qv::Buffer &atrBytes);
    // Wipes the ATR.
    virtual ~AbstractCard();
    AbstractCard(const AbstractCard &) = default;
    AbstractCard &operator=(const AbstractCard &) = default;

    qv::Buffer atr;
    std::string name = "unknown";
    bool cardFlag1 = false;
    std::string lifeCycle = "unknown";
    std::string manufacturer = "unknown";
    std::string chipFabricator;
    std::string serialNumber = "unknown";
    std::string chipBatchId;
    std::vector<std::string> algorithms;
    std::string protocol = "unknown";
    bool cardFlag2 = false;
    std::string operatingSystem = "unknown";
    std::int16_t minPinLength = 0;
    std::int16_t maxPinLength = 0;
};

} // namespace card

#endif
