/*
 * Reads the pipe server's limits from an INFO file, beginning with the defaults of ServerSettings
 * and replacing only those the file validly sets. Each key goes through take, which looks it up,
 * has parseUnsigned turn its text into a number and checks the range. One bad value therefore
 * costs only its own setting. maxWatchedProcesses is not read here.
 */
#include "service/ServerSettings.h"

#include <cstdio>
#include <locale>

#include <boost/optional.hpp>
#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "qv/QVConfiguration.h"

namespace iso24727
{
namespace service
{

namespace
{

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Unsigned decimal with blanks around it, at most max.
bool parseUnsigned(const std::string &text, unsigned long long max, unsigned long long &value)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    if (begin == end)
        return false;
    unsigned long long n = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        const unsigned digit = static_cast<unsigned>(text[i] - '0');
        // Checked before the step, which could wrap past max back into range.
        if (n > (max - digit) / 10)
            return false;
        n = n * 10 + digit;
    }
    value = n;
    return true;
}

// most must fit T, since the cast does not check. A value below least, such as 0 for a timeout, is
// reported like text that is no number, and setting keeps what it held.
template <class T>
void take(const boost::property_tree::ptree &tree, const char *key, unsigned long long least, unsigned long long most,
          T &setting)
{
    boost::optional<std::string> text = tree.get_optional<std::string>(std::string("ISO24727S.") + key);
    if (!text)
        return;
    unsigned long long value = 0;
    if (parseUnsigned(*text, most, value) && value >= least) {
        setting = static_cast<T>(value);
        return;
    }
    std::fprintf(stderr, "cardhub: the setting ISO24727S.%s of Quorvane.conf is not a number from %llu to %llu\n", key,
                 least, most);
}

} // namespace

ServerSettings readServerSettings(const std::string &file)
{
    namespace pt = boost::property_tree;
    ServerSettings settings;
    if (file.empty())
        return settings;
    pt::ptree tree;
    try {
        pt::read_info(file, tree, std::locale());
    } catch (const pt::ptree_error &) {
        // An unreadable file counts as a missing one.
        return settings;
    }
    take(tree, "KeyAgreementTimeout", 1, 0x7FFFFFFF, settings.keyAgreementMs);
    take(tree, "RequestTimeout", 1, 0x7FFFFFFF, settings.requestMs);
    take(tree, "IdleWorkerTime", 1, 0x7FFFFFFF, settings.idleWorkerMs);
    take(tree, "MaxConnections", 1, 1000000, settings.maxConnections);
    take(tree, "MaxBufferedBytes", 65536, static_cast<unsigned long long>(SIZE_MAX), settings.maxBufferedBytes);
    return settings;
}

ServerSettings readServerSettings()
{
    return readServerSettings(qv::QVConfiguration::getConfigFilePath("Quorvane.conf"));
}

} // namespace service
} // namespace iso24727
