#ifndef QV_PLATFORM_PROCESSSTART_H
#define QV_PLATFORM_PROCESSSTART_H

#include <string>

namespace qv
{
namespace platform
{

// The real directory (symbolic links resolved, no trailing slash) of the
// loaded object that holds address; "" when it cannot be found.
std::string realDirectoryOfAddress(const void *address);

// Starts the program at the absolute path program with argv {program} and
// the caller's environment and working directory: no shell, no PATH
// search, a new session, default signal dispositions and an empty signal
// mask in the new process, its standard streams on /dev/null and no other
// descriptor inherited. Then waits for that process (by its pid only), so
// that a program which detaches itself leaves no zombie behind. The
// caller's own signal handling is not touched. Returns 0, or the errno of
// the failure (ENOENT when the program is missing).
int startDetachedProgram(const std::string &program);
// The same in two steps, so that the caller can work while the program
// starts: pid is set to the started process, which the caller must then
// wait for with waitForProgram (and may not wait for otherwise).
int spawnDetachedProgram(const std::string &program, long &pid);
void waitForProgram(long pid);

// One look at a connected socket, without waiting: readable when bytes
// (or the end of the stream) can be read now, closed once the peer has
// closed or reset the connection, or fd is not valid. Reads nothing.
struct InputReadiness {
    bool readable = false;
    bool closed = false;
};
InputReadiness inputReadiness(int fd);

} // namespace platform
} // namespace qv

#endif
