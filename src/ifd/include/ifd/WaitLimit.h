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
// an application's calls wait.
std::chrono::milliseconds waitLimit();

// Sets the calling thread's limit for its lifetime and puts back the one
// before.
class WaitLimitScope
{
public:
    explicit WaitLimitScope(std::chrono::milliseconds limit);
    ~WaitLimitScope();
    WaitLimitScope(const WaitLimitScope &) = delete;
    WaitLimitScope &operator=(const WaitLimitScope &) = delete;

private:
    std::chrono::milliseconds m_previous;
};

} // namespace ifd

#endif
