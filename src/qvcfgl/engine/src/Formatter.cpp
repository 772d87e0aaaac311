#include "Kessro/log/Formatter.h"

#include <cstdio>
#include <ctime>

namespace Kessro
{
namespace log
{

namespace
{

bool isTrimmed(char c)
{
    return c == '\r' || c == '\n' || c == '\t' || c == ' ' || c == '\0';
}

const char *levelTag(int level)
{
    if (level < 0 || level > 5)
        return "L ";
    if (level <= 2)
        return "L1";
    static const char *const tags[] = {"L2", "L3", "L4"};
    return tags[level - 3];
}

void appendNumber(std::string &line, char letter, std::uint32_t value)
{
    char text[16];
    int n = std::snprintf(text, sizeof text, " %c%05u", letter, static_cast<unsigned>(value));
    line.append(text, static_cast<std::size_t>(n));
}

// " %Y-%m-%d %H:%M:%S" of the local time; the text is kept per thread for
// the second it belongs to. Plain storage, not a std::string: lines logged
// by exit hooks on the main thread come after its thread-local destructors.
const char *localStamp(std::int64_t seconds)
{
    static thread_local std::int64_t lastSeconds = -1;
    static thread_local char stamp[128];
    if (seconds != lastSeconds) {
        time_t t = static_cast<time_t>(seconds);
        tm local{};
        std::size_t n = 0;
        if (localtime_r(&t, &local))
            n = std::strftime(stamp, sizeof stamp, " %Y-%m-%d %H:%M:%S", &local);
        stamp[n] = '\0';
        lastSeconds = seconds;
    }
    return stamp;
}

} // namespace

std::string Formatter::cleanMessage(const std::string &message)
{
    std::size_t begin = 0, end = message.size();
    while (begin < end && isTrimmed(message[begin]))
        ++begin;
    while (end > begin && isTrimmed(message[end - 1]))
        --end;
    std::string text = message.substr(begin, end - begin);
    for (char &c : text) {
        if (c == '\r' || c == '\n' || c == '\t' || c == '\0')
            c = ' ';
    }
    return text;
}

std::string ClassicKessroFormatter::format(const Record &record)
{
    std::string line;
    line.reserve(48 + record.message.size());
    line += levelTag(record.level);
    appendNumber(line, 'P', record.processId);
    appendNumber(line, 'T', record.threadId);
    line += localStamp(record.time.time);
    std::string context = record.context.join(" ");
    if (!context.empty()) {
        line += ' ';
        line += context;
    }
    line += ": ";
    line += cleanMessage(record.message);
    return line;
}

} // namespace log
} // namespace Kessro
