#ifndef QV_PLATFORM_SERVICEPROCESS_H
#define QV_PLATFORM_SERVICEPROCESS_H

#include <functional>
#include <string>

namespace qv
{
namespace platform
{

// The process-level pieces of a per-user service: its single-instance lock,
// its detachment from whoever started it, its signals and the processes it
// watches. Failures are errno values (0 for success); nothing throws.

// Closes every descriptor above the standard streams; a standard stream
// that is closed is opened on the null device.
void closeInheritedDescriptors();

// Opens (creating with mode 0600, never through a link) the lock file at
// path and takes an exclusive flock on it without blocking. While another
// process holds it, waitMore (when given) is asked each time whether to try
// again, and does its own pausing; the file stays open meanwhile.
// EWOULDBLOCK when the lock is not had. The lock lasts while fd stays open,
// in this process or in a child that inherited it.
int takeInstanceLock(const std::string &path, int &fd, const std::function<bool()> &waitMore = nullptr);

// Forks a child in a new session. In the parent, returns with child set to
// its pid; in the child, with child 0.
int detachChild(long &child);

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in every
// thread started from it afterwards; SIGPIPE is ignored.
void blockStopSignals();
// Waits for one of the blocked stop signals and returns its number.
int waitStopSignal();
// The same, for at most ms milliseconds: 0 when none came.
int waitStopSignalFor(unsigned ms);

// Raises the process's limit of open descriptors towards wanted, as far as
// its hard limit allows (never lowers it), and sets allowed to the limit
// now in force.
int raiseDescriptorLimit(unsigned long long wanted, unsigned long long &allowed);

// A descriptor that polls readable once process pid has ended.
int openProcessWatch(long pid, int &fd);
bool processEnded(int watchFd);

// Names the calling thread (at most 15 characters are kept).
void nameThread(const char *name);

// The path of the running program, "" when it cannot be read.
std::string programPath();

} // namespace platform
} // namespace qv

#endif
