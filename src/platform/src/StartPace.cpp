#include "qv/platform/StartPace.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qv
{
namespace platform
{

namespace
{

// A record's file is a few dozen bytes; more is not one.
constexpr std::size_t kLongestRecord = 64;

// The process one of whose threads has the turn, 0 when none. A record lock
// is the process's, shared by its threads: they take turns here first. A
// child forked while a thread of its parent had the turn finds its parent's
// pid here, not its own, and no lock of the parent's: the turn is free in
// it.
std::atomic<long> g_turnProcess{0};

bool takeProcessTurn()
{
    const long self = static_cast<long>(getpid());
    long holder = g_turnProcess.load();
    while (holder != self)
        if (g_turnProcess.compare_exchange_weak(holder, self))
            return true;
    return false;
}

// Only a plain file of the user's own, with no other name, is written: a
// link planted in its place must not have its target replaced.
bool ownFile(int fd, struct stat &st)
{
    return fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1;
}

flock wholeFile(short type)
{
    flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

// Whether process pid is stopped: by a signal (Ctrl-Z, SIGSTOP) or at a
// debugger's breakpoint.
bool processStopped(long pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(in, text);
    // The state follows the command, which may hold any character.
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos || close + 2 >= text.size())
        return false;
    const char state = text[close + 2];
    return state == 'T' || state == 't';
}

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
    if (!takeProcessTurn())
        return;
    processTurn_ = true;
    fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    struct stat st {
    };
    if (fd_ >= 0 && (!ownFile(fd_, st) || ((st.st_mode & 077) != 0 && fchmod(fd_, 0600) != 0))) {
        close(fd_);
        fd_ = -1;
    }
    if (fd_ >= 0) {
        flock lock = wholeFile(F_WRLCK);
        int result;
        while ((result = fcntl(fd_, F_SETLK, &lock)) != 0 && errno == EINTR) {
        }
        if (result != 0 && (errno == EAGAIN || errno == EACCES)) {
            flock holder = wholeFile(F_WRLCK);
            holderStopped_ = fcntl(fd_, F_GETLK, &holder) == 0 && holder.l_type != F_UNLCK && holder.l_pid > 0 &&
                             processStopped(holder.l_pid);
            close(fd_);
            fd_ = -1;
            g_turnProcess.store(0);
            processTurn_ = false;
            return;
        }
        if (result != 0) {
            close(fd_);
            fd_ = -1;
        }
    }
    held_ = true;
    if (fd_ < 0)
        return;
    char text[kLongestRecord + 1];
    ssize_t n;
    while ((n = pread(fd_, text, sizeof text, 0)) < 0 && errno == EINTR) {
    }
    if (n > 0 && static_cast<std::size_t>(n) <= kLongestRecord)
        record_ = parseStartRecord(std::string(text, static_cast<std::size_t>(n)));
}

StartTurn::~StartTurn()
{
    // Closing the file gives the lock back.
    if (fd_ >= 0)
        close(fd_);
    if (processTurn_)
        g_turnProcess.store(0);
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
    // A link made to the file since it was opened: written no more.
    struct stat st {
    };
    if (!ownFile(fd_, st))
        return;
    if (ftruncate(fd_, 0) == 0) {
        ssize_t n;
        while ((n = pwrite(fd_, text.data(), text.size(), 0)) < 0 && errno == EINTR) {
        }
    }
}

} // namespace platform
} // namespace qv
