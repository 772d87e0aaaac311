// Reads fuzzer bytes as the text of the plug-in's INI file: only the three
// settings come out, and each is its default or what the text says.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/pkcs15/detail/Settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    app::pkcs15::detail::Settings settings;
    app::pkcs15::detail::readSettings(text, settings);
    // Values other than 0 and the forced wipe need their text in the input.
    if (settings.wipeForce && text.find("true") == std::string::npos)
        std::abort();
    for (const std::int32_t value : {settings.reselectInterval, settings.pinInfoWaitingTime}) {
        const std::string digits = std::to_string(value < 0 ? -(std::int64_t)value : value);
        if (value != 0 && text.find(digits) == std::string::npos)
            std::abort();
    }
    return 0;
}
