// The pipe server's settings: the input is the configuration file. Each
// setting must be the key's value when that is a decimal number in the
// key's range (blanks around it allowed), else the default; a file that
// does not parse gives every default. The range check here compares the
// digits as text, so that no number, however long, can wrap.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <locale>
#include <string>

#include <boost/optional.hpp>
#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "service/ServerSettings.h"

namespace
{

using iso24727::service::ServerSettings;

[[noreturn]] void fail(const std::string &key)
{
    std::fprintf(stderr, "settings fuzz: %s differs from its value in the file\n", key.c_str());
    std::abort();
}

const std::string &filePath()
{
    static const std::string path = [] {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qv-settings-fuzz-XXXXXX";
        if (!mkdtemp(&pattern[0]))
            std::abort();
        return pattern + "/Quorvane.conf";
    }();
    return path;
}

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// The digits of text without blanks around them and without leading zeros
// ("0" for zero); false when text is not a decimal number.
bool digitsOf(const std::string &text, std::string &digits)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    if (begin == end)
        return false;
    for (std::size_t i = begin; i < end; ++i)
        if (text[i] < '0' || text[i] > '9')
            return false;
    while (begin + 1 < end && text[begin] == '0')
        ++begin;
    digits = text.substr(begin, end - begin);
    return true;
}

// a <= b for digit strings without leading zeros.
bool notAbove(const std::string &a, const std::string &b)
{
    return a.size() != b.size() ? a.size() < b.size() : a <= b;
}

template <class T>
void check(const boost::property_tree::ptree *tree, const char *key, unsigned long long least, unsigned long long most,
           T fallback, T got)
{
    T expected = fallback;
    if (tree) {
        boost::optional<std::string> text = tree->get_optional<std::string>(std::string("ISO24727S.") + key);
        std::string digits;
        if (text && digitsOf(*text, digits) && notAbove(std::to_string(least), digits) &&
            notAbove(digits, std::to_string(most)))
            expected = static_cast<T>(std::stoull(digits));
    }
    if (got != expected)
        fail(key);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    // An include names another file, which may be a device that never
    // ends: what it reads is the file system's, not the input's.
    if (text.find("include") != std::string::npos)
        return 0;
    const std::string &path = filePath();
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        if (!out)
            std::abort();
    }
    const ServerSettings got = iso24727::service::readServerSettings(path);

    boost::property_tree::ptree tree;
    bool parsed = true;
    try {
        boost::property_tree::read_info(path, tree, std::locale());
    } catch (const boost::property_tree::ptree_error &) {
        parsed = false;
    }
    const boost::property_tree::ptree *read = parsed ? &tree : nullptr;
    const ServerSettings defaults;
    check(read, "KeyAgreementTimeout", 1, 0x7FFFFFFF, defaults.keyAgreementMs, got.keyAgreementMs);
    check(read, "RequestTimeout", 1, 0x7FFFFFFF, defaults.requestMs, got.requestMs);
    check(read, "IdleWorkerTime", 1, 0x7FFFFFFF, defaults.idleWorkerMs, got.idleWorkerMs);
    check(read, "MaxConnections", 1, 1000000, defaults.maxConnections, got.maxConnections);
    check(read, "MaxBufferedBytes", 65536, SIZE_MAX, defaults.maxBufferedBytes, got.maxBufferedBytes);
    return 0;
}
