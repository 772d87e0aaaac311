#include "app/pkcs15/detail/Settings.h"

#include <limits>
#include <sstream>

#include <boost/optional.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace app
{
namespace pkcs15
{
namespace detail
{

std::int32_t parseInteger(const std::string &text)
{
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return 0;
    const std::size_t last = text.find_last_not_of(" \t");
    std::size_t at = first;
    bool negative = false;
    if (text[at] == '+' || text[at] == '-') {
        negative = text[at] == '-';
        ++at;
    }
    if (at > last)
        return 0;
    // Accumulated as a magnitude so that the most negative value fits.
    const std::int64_t limit = negative ? -static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::min())
                                        : std::numeric_limits<std::int32_t>::max();
    std::int64_t magnitude = 0;
    for (; at <= last; ++at) {
        const char c = text[at];
        if (c < '0' || c > '9')
            return 0;
        magnitude = magnitude * 10 + (c - '0');
        if (magnitude > limit)
            return 0;
    }
    return static_cast<std::int32_t>(negative ? -magnitude : magnitude);
}

void readSettings(const std::string &text, Settings &settings)
{
    try {
        std::istringstream stream(text);
        boost::property_tree::ptree tree;
        boost::property_tree::read_ini(stream, tree);
        const auto integer = [&tree](const char *key) -> std::int32_t {
            const boost::optional<std::string> value = tree.get_optional<std::string>(key);
            return value ? parseInteger(*value) : 0;
        };
        settings.reselectInterval = integer("WaitingTime.Reselect");
        settings.pinInfoWaitingTime = integer("WaitingTime.PinInfo");
        // A missing key ends the reading here, as any other failure.
        settings.wipeForce = tree.get<std::string>("Objects.wipeForce") == "true";
    } catch (const boost::property_tree::ptree_error &) {
    }
}

} // namespace detail
} // namespace pkcs15
} // namespace app
