#include "qv/platform/StartPace.h"

#include <cerrno>
#include <ctime>

#include <unistd.h>

#include "qv/platform/ServiceProcess.h"

namespace qv
{
namespace platform
{

namespace
{

// A record's file is a few dozen bytes; more is not one.
constexpr std::size_t kLongestRecord = 64;

bool parseNumber(const std::string &text, std::size_t &at, std::uint64_t &value)
{
    const std::size_t begin = at;
    std::uint64_t n = 0;
    for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        const unsigned digit = static_cast<unsigned>(text[at] - '0');
        if (n > (UINT64_MAX - digit) / 10)
            return false;
        n = n * 10 + digit;
    }
    value = n;
    return at > begin;
}

std::uint64_t pauseOf(const StartRecord &record, const StartPacing &pacing)
{
    return record.pauseMs < pacing.longestPauseMs ? record.pauseMs : pacing.longestPauseMs;
}

} // namespace

std::uint64_t bootMilliseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
}

std::uint64_t startDueIn(const StartRecord &record, std::uint64_t nowMs, const StartPacing &pacing)
{
    if (!record.known || record.lastMs > nowMs)
        return 0;
    const std::uint64_t pause = pauseOf(record, pacing);
    const std::uint64_t since = nowMs - record.lastMs;
    return since >= pause ? 0 : pause - since;
}

StartRecord afterStart(const StartRecord &record, std::uint64_t nowMs, const StartPacing &pacing)
{
    StartRecord next;
    next.known = true;
    next.lastMs = nowMs;
    next.pauseMs = pacing.firstPauseMs;
    if (!record.known || record.lastMs > nowMs)
        return next;
    const std::uint64_t pause = pauseOf(record, pacing);
    if (nowMs - record.lastMs >= pause + pacing.quietMs)
        return next;
    const std::uint64_t doubled = pause * 2;
    next.pauseMs = doubled < pacing.firstPauseMs     ? pacing.firstPauseMs
                   : doubled > pacing.longestPauseMs ? pacing.longestPauseMs
                                                     : doubled;
    return next;
}

std::string formatStartRecord(const StartRecord &record)
{
    if (!record.known)
        return std::string();
    return std::to_string(record.lastMs) + " " + std::to_string(record.pauseMs) + "\n";
}

StartRecord parseStartRecord(const std::string &text)
{
    StartRecord record;
    std::size_t at = 0;
    std::uint64_t last = 0;
    std::uint64_t pause = 0;
    if (!parseNumber(text, at, last) || at >= text.size() || text[at] != ' ')
        return record;
    ++at;
    if (!parseNumber(text, at, pause) || at + 1 != text.size() || text[at] != '\n')
        return record;
    record.known = true;
    record.lastMs = last;
    record.pauseMs = pause;
    return record;
}

StartTurn::StartTurn(const std::string &path, const StartPacing &pacing) : pacing_(pacing)
{
    const int error = takeInstanceLock(path, fd_);
    if (error == EWOULDBLOCK)
        return;
    held_ = true;
    if (error != 0) {
        fd_ = -1;
        return;
    }
    char text[kLongestRecord + 1];
    ssize_t n;
    while ((n = pread(fd_, text, sizeof text, 0)) < 0 && errno == EINTR) {
    }
    if (n > 0 && static_cast<std::size_t>(n) <= kLongestRecord)
        record_ = parseStartRecord(std::string(text, static_cast<std::size_t>(n)));
}

StartTurn::~StartTurn()
{
    if (fd_ >= 0)
        close(fd_);
}

std::uint64_t StartTurn::dueIn() const
{
    return held_ ? startDueIn(record_, bootMilliseconds(), pacing_) : 0;
}

void StartTurn::noteStart()
{
    if (!held_)
        return;
    record_ = afterStart(record_, bootMilliseconds(), pacing_);
    if (fd_ < 0)
        return;
    // A write cut short by a kill reads as no record: the next start then
    // comes at once, and the pace goes on from it.
    const std::string text = formatStartRecord(record_);
    if (ftruncate(fd_, 0) == 0) {
        ssize_t n;
        while ((n = pwrite(fd_, text.data(), text.size(), 0)) < 0 && errno == EINTR) {
        }
    }
}

} // namespace platform
} // namespace qv
