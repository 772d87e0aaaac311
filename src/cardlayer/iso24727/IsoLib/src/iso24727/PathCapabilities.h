#ifndef ISO24727_PATHCAPABILITIES_H
#define ISO24727_PATHCAPABILITIES_H

#include <cstddef>
#include <cstdint>

// The header that every capability record starts with. The record is a byte
// block of `size` bytes; its integers are little-endian and its text fields
// 256 bytes, zero-filled after the text and unterminated when full.
struct PathCapabilities {
    std::int32_t type; // 0 slot, 1 card, 2 card application
    std::int32_t size; // the whole record, header included
};

namespace iso24727
{
namespace capabilities
{

constexpr std::int32_t SLOT_TYPE = 0;
constexpr std::int32_t CARD_TYPE = 1;
constexpr std::int32_t APPLICATION_TYPE = 2;
constexpr std::size_t SLOT_SIZE = 2068;
constexpr std::size_t CARD_SIZE = 1304;
constexpr std::size_t APPLICATION_SIZE = 2580;
constexpr std::size_t TEXT_SIZE = 256;

} // namespace capabilities
} // namespace iso24727

#endif
