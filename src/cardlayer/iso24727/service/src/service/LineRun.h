#ifndef ISO24727_SERVICE_LINERUN_H
#define ISO24727_SERVICE_LINERUN_H

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>

namespace iso24727
{
namespace service
{

// The lines of one kind of event on the error stream, which a flood of
// clients may bring by the thousand. The first line of a run goes out at
// once; later ones within the interval after the last line written are
// counted, and the next line written, by a later event or by flush once
// the interval has passed, says how many it stands for. Safe from any
// thread.
class LineRun
{
public:
    static constexpr std::chrono::milliseconds kInterval{5000};

    explicit LineRun(std::chrono::milliseconds interval = kInterval) : interval_(interval) {}
    LineRun(const LineRun &) = delete;
    LineRun &operator=(const LineRun &) = delete;

    // One event; line without its newline.
    void note(const std::string &line);
    // The last event left out, with the count of the others, once the
    // interval has passed (always with force).
    void flush(bool force = false);

private:
    // With mutex_ held.
    void write(const std::string &line, std::size_t others, std::chrono::steady_clock::time_point now);

    const std::chrono::milliseconds interval_;
    std::mutex mutex_;
    bool written_ = false;
    std::chrono::steady_clock::time_point lastWritten_{};
    // Events since the last line written, and the last of them.
    std::size_t leftOut_ = 0;
    std::string lastLeftOut_;
};

} // namespace service
} // namespace iso24727

#endif
