#ifndef APP_PKCS15_DETAIL_SETTINGS_H
#define APP_PKCS15_DETAIL_SETTINGS_H

#include <cstdint>
#include <string>

namespace app
{
namespace pkcs15
{
namespace detail
{

// The application's settings from the plug-in's INI file.
struct Settings {
    std::int32_t reselectInterval = 0;   // WaitingTime.Reselect, milliseconds
    std::int32_t pinInfoWaitingTime = 0; // WaitingTime.PinInfo, milliseconds
    bool wipeForce = false;              // Objects.wipeForce
};

// Reads the settings from the INI text into settings, in the order
// Reselect, PinInfo, wipeForce. A failure ends the reading silently: what was
// read before it stays, the rest keeps its value.
void readSettings(const std::string &text, Settings &settings);

// The optionally signed decimal integer that is the whole text, blanks around
// it allowed; 0 for anything else, including values beyond 32 bits.
std::int32_t parseInteger(const std::string &text);

} // namespace detail
} // namespace pkcs15
} // namespace app

#endif
