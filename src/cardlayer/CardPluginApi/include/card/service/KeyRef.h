#ifndef CARD_SERVICE_KEYREF_H
#define CARD_SERVICE_KEYREF_H

#include <cstdint>

#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{
namespace service
{

// Reference to a key on the card. The file identifier lives in a wiping
// buffer, so copies leave nothing behind.
struct QV_VISIBLE KeyRef {
    std::uint16_t keyNumber = 0;
    // Modulus length in bits.
    std::uint16_t keySize = 0;
    qv::Buffer fileId;
    // Non-zero for a key of global scope.
    std::uint8_t global = 0;
};

} // namespace service
} // namespace card

#endif
