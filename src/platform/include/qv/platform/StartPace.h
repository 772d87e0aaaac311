#ifndef QV_PLATFORM_STARTPACE_H
#define QV_PLATFORM_STARTPACE_H

#include <cstdint>
#include <string>

namespace qv
{
namespace platform
{

// Milliseconds of the boot clock (CLOCK_BOOTTIME): one clock for every
// process of the machine, going on through a suspend.
std::uint64_t bootMilliseconds();

// The pace at which the processes of one user start a program together, as
// a service manager's start limit keeps it. After a start the next one
// waits for a pause, which doubles with each start up to the longest; a
// start asked for only after a quiet time (the last pause, then quietMs
// more, during which the program started last may have served) begins the
// pauses anew.
struct StartPacing {
    std::uint64_t firstPauseMs;
    std::uint64_t longestPauseMs;
    std::uint64_t quietMs;
};

// The last start on the boot clock, and the pause after it.
struct StartRecord {
    bool known = false;
    std::uint64_t lastMs = 0;
    std::uint64_t pauseMs = 0;
};

// Milliseconds from nowMs until a start is due; 0 when one is due now. A
// record from the clock's future (another boot's, or damaged) counts as
// none, and a pause longer than the longest as the longest.
std::uint64_t startDueIn(const StartRecord &record, std::uint64_t nowMs, const StartPacing &pacing);
// The record after a start made at nowMs.
StartRecord afterStart(const StartRecord &record, std::uint64_t nowMs, const StartPacing &pacing);

// A record as its file holds it ("<last> <pause>\n"), and back: any other
// text reads as no record.
std::string formatStartRecord(const StartRecord &record);
StartRecord parseStartRecord(const std::string &text);

// The turn to decide on a start and make it: a record lock (fcntl) on the
// whole pace file at path (created with mode 0600, never through a link,
// only a plain file of the user's own with no other name), taken without
// waiting and held until destroyed. One thread of a process has it at a
// time. A process that ends, killed or not, gives it back, and a child
// forked while it is held does not keep it. Another caller finds it taken
// while a start is decided on or made, and waits for that start.
class StartTurn
{
public:
    StartTurn(const std::string &path, const StartPacing &pacing);
    ~StartTurn();
    StartTurn(const StartTurn &) = delete;
    StartTurn &operator=(const StartTurn &) = delete;

    // False while another caller has the turn.
    bool held() const noexcept { return held_; }
    // Not held, and the process that has the turn is stopped (by a signal,
    // or at a debugger's breakpoint): it makes no start while it stays so.
    bool holderStopped() const noexcept { return holderStopped_; }
    // With the turn held: milliseconds until a start is due, 0 when one is
    // due now. A file that cannot be had, or is not one of its own, gives
    // the turn with no record, and nothing is written to it: a start is never
    // left undone for want of its pace.
    std::uint64_t dueIn() const;
    // Notes a start made just now in the file.
    void noteStart();

private:
    int fd_ = -1;
    bool held_ = false;
    bool processTurn_ = false;
    bool holderStopped_ = false;
    StartPacing pacing_;
    StartRecord record_;
};

} // namespace platform
} // namespace qv

#endif
