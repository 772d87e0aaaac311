#ifndef QV_CARDMANAGEMENTSETTINGS_H
#define QV_CARDMANAGEMENTSETTINGS_H

// The card-management settings of "Quorvane.conf": keys and PINs below the
// section "CardManagement", read anew at every use. Header-only, like the
// secret-setting reader it builds on; the including target needs the Boost
// headers.

#include <cstddef>
#include <string>

#include "qv/Buffer.h"
#include "qv/SecretSetting.h"

namespace qv
{

// One card-management setting: its name below "CardManagement", the range of
// its byte length and the hexadecimal text taken when the file or the key
// is missing.
struct CardManagementSetting {
    const char *name;
    std::size_t minLength;
    std::size_t maxLength;
    const char *fallback;
};

// The settings that more than one component reads, with their built-in
// values: the Halcyte secure-messaging keys are those the Halcyte simulator
// profiles are built with, the user PIN the maker's default.
namespace cardmanagement
{
constexpr CardManagementSetting halcyteEncKey{"HalcyteEncKey", 16, 16, "2B7E151628AED2A6ABF7158809CF4F3C"};
constexpr CardManagementSetting halcyteMacKey{"HalcyteMacKey", 16, 16, "6BC1BEE22E409F96E93D7E117393172A"};
constexpr CardManagementSetting halcyteMasterKey{"HalcyteMasterKey", 16, 16, "AE2D8A571E03AC9C9EB76FAC45AF8E51"};
constexpr CardManagementSetting halcyteUserPin{"HalcyteUserPin", 1, 8, "343937"};
} // namespace cardmanagement

namespace detail
{

// Hexadecimal text of minLength to maxLength bytes, nothing else.
inline bool decodeSettingText(const std::string &text, std::size_t minLength, std::size_t maxLength, Buffer &out)
{
    if (text.size() % 2 != 0 || text.size() < 2 * minLength || text.size() > 2 * maxLength)
        return false;
    const std::size_t length = text.size() / 2;
    Buffer bytes(length);
    for (std::size_t i = 0; i < length; ++i) {
        const int high = hexDigitValue(text[2 * i]);
        const int low = hexDigitValue(text[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        bytes.data()[i] = static_cast<unsigned char>(high << 4 | low);
    }
    out.swap(bytes);
    return true;
}

} // namespace detail

// The setting's bytes, or its fallback when the file or the key is missing.
// False, with out untouched, when the value is not hexadecimal text of a
// length within the range; the caller reports that in its own way, naming
// the setting and never its value. The text read is wiped.
inline bool readCardManagementSetting(const CardManagementSetting &setting, Buffer &out)
{
    std::string text;
    if (!readSecretSetting("Quorvane.conf", std::string("CardManagement.") + setting.name, text))
        text = setting.fallback;
    const bool good = detail::decodeSettingText(text, setting.minLength, setting.maxLength, out);
    wipeText(text);
    return good;
}

} // namespace qv

#endif
