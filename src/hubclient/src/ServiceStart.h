#ifndef HUBCLIENT_SERVICESTART_H
#define HUBCLIENT_SERVICESTART_H

#include <cstdint>
#include <string>

namespace qv
{
namespace iso24727
{
namespace client
{

// Whether a service of this user can listen at all: the runtime directory
// is private and the socket's path fits. When not, the reason goes to the
// log.
bool serviceCanListen();

// The "cardhub" beside this library, when it could be started: a service
// can listen, and the program is there. "" otherwise, with the reason in
// the log.
std::string serviceProgram();

// Starts "cardhub" from the directory of this library and waits for the
// process it started (which detaches and ends at once). True when the
// process could be started; false when the library's directory cannot be
// found or the program cannot be started there.
bool startService();

// A call found nobody listening on the socket at socketPath and may start
// the service. The user's processes start it together at one pace, kept in
// a file beside the socket under a lock: 250 ms after a start, then twice
// the pause before, up to 2 s; a start asked for once the last pause and 2
// s more have passed begins the pauses anew (the service may have served
// all that while). Started: a start was due and is made (the service
// listens when this returns, unless it ended at once). Busy: another caller
// is deciding on a start or making one; Wait: the last start is within its
// pause. Either way, look for the service again after waitMs. Failed: the
// start was due but could not be made, the reason in the log. busyForMs is
// how long the caller has found the turn taken, without a break: a turn
// taken longer than a start takes, or by a process that is stopped, is not
// waited for, and the start is made without it.
enum class PacedStart { Started, Busy, Wait, Failed };
PacedStart startServiceAtPace(const std::string &socketPath, std::uint32_t &waitMs, std::uint32_t busyForMs);

} // namespace client
} // namespace iso24727
} // namespace qv

#endif
