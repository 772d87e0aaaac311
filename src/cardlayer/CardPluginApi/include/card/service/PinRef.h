#ifndef CARD_SERVICE_PINREF_H
#define CARD_SERVICE_PINREF_H

#include <cstdint>

#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{
namespace service
{

// Reference to a PIN: a card command's key reference is (global, number).
struct QV_VISIBLE PinRef {
    std::uint8_t pinNumber = 0;
    // Non-zero for a global PIN.
    std::uint8_t global = 0;
    // Path of the PIN's directory, empty when the current one holds it.
    qv::Buffer path;
};

} // namespace service
} // namespace card

#endif
