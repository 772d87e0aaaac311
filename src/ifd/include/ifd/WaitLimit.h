#ifndef IFD_WAITLIMIT_H
#define IFD_WAITLIMIT_H

#include <chrono>

namespace ifd
{

// How long the calling thread's card work waits for another program that
// keeps the card (its transaction, pcscd holding a connection back) before
// it lets the card go and fails with a sharing violation. Zero, the start:
// as long as that program likes, as a plain PC/SC program waits. A service's
// own work on a card (the detection of a new card) sets a limit, so that it
// never keeps another program from its card for long nor waits for it;
// so does a look at a card that holds no login. A logged-in application's
// calls wait.
std::chrono::milliseconds waitLimit();

// What a limit counts.
enum class Counted {
    // Every wait: this process's own line for the card as well.
    allWaits,
    // Only another program's hold on the card, from the scope's start. The
    // line behind this process's own work is waited out (that work ends),
    // unless the one ahead is itself waiting for another program.
    otherPrograms
};

// Whether the calling thread's limit counts only other programs.
bool countsOtherProgramsOnly();
// What is left of such a limit (zero once it has run out).
std::chrono::milliseconds waitLeft();
// Whether a wait past the limit may end the connection to stop it. A
// connection that others use too is kept: the wait's end is then asked for
// before the call, not forced during it.
bool mayEndConnection();

// Sets the calling thread's limit for its lifetime and puts back the one
// before.
class WaitLimitScope
{
public:
    explicit WaitLimitScope(std::chrono::milliseconds limit, Counted counted = Counted::allWaits,
                            bool endsConnection = true);
    ~WaitLimitScope();
    WaitLimitScope(const WaitLimitScope &) = delete;
    WaitLimitScope &operator=(const WaitLimitScope &) = delete;

    struct State {
        std::chrono::milliseconds limit{0};
        Counted counted = Counted::allWaits;
        bool endsConnection = true;
        std::chrono::steady_clock::time_point deadline;
    };

private:
    State m_previous;
};

} // namespace ifd

#endif
