#ifndef CARD_INITSPEC_H
#define CARD_INITSPEC_H

#include <cstdint>
#include <string>

#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{

// Personalisation parameters of a card or an applet. Each initialisation
// checks the values against its own limits. The SO PIN and the second byte
// string (the token label) are secrets of the caller: they sit in wiping
// buffers and are wiped at the latest when the record goes.
class QV_VISIBLE InitSpec
{
public:
    InitSpec(const qv::Buffer &soPin, const qv::Buffer &tokenLabel, std::uint8_t minPinLength,
             std::uint8_t maxPinLength, std::uint8_t retryCounter, const std::string &serialNumber);
    InitSpec(const InitSpec &) = default;
    InitSpec &operator=(const InitSpec &) = default;
    virtual ~InitSpec();

    const qv::Buffer &getSoPin() const { return soPin; }
    const qv::Buffer &getTokenLabel() const { return tokenLabel; }
    std::uint8_t getMinPinLength() const { return minPinLength; }
    std::uint8_t getMaxPinLength() const { return maxPinLength; }
    std::uint8_t getRetryCounter() const { return retryCounter; }
    const std::string &getSerialNumber() const { return serialNumber; }

    // Overwrites and releases both byte strings now.
    void wipe() noexcept;

private:
    qv::Buffer soPin;
    qv::Buffer tokenLabel;
    std::uint8_t minPinLength;
    std::uint8_t maxPinLength;
    std::uint8_t retryCounter;
    std::string serialNumber;
};

} // namespace card

#endif
