/*
 * Writes the lines of a run to stderr and keeps count of those held back; note and flush both end
 * in write, which starts the count afresh.
 */
#include "service/LineRun.h"

#include <cstdio>

namespace iso24727
{
namespace service
{

void LineRun::note(const std::string &line)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    // Without written_, the first line could be held back, since lastWritten_ starts at the
    // clock's epoch.
    if (written_ && now - lastWritten_ < interval_) {
        ++leftOut_;
        lastLeftOut_ = line;
        return;
    }
    write(line, leftOut_, now);
}

void LineRun::flush(bool force)
{
    std::lock_guard<std::mutex> lock(mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (leftOut_ == 0 || (!force && now - lastWritten_ < interval_))
        return;
    // The line written is itself one of those left out: with 4 held back it says 3 more.
    write(lastLeftOut_, leftOut_ - 1, now);
}

void LineRun::write(const std::string &line, std::size_t others, std::chrono::steady_clock::time_point now)
{
    if (others == 0)
        std::fprintf(stderr, "%s\n", line.c_str());
    else
        std::fprintf(stderr, "%s (and %zu more like it since the last such line)\n", line.c_str(), others);
    std::fflush(stderr);
    written_ = true;
    lastWritten_ = now;
    leftOut_ = 0;
    lastLeftOut_.clear();
}

} // namespace service
} // namespace iso24727
