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

// True when fd can be read now without waiting: bytes have arrived, or
// the end of the stream.
bool hasPendingInput(int fd);

} // namespace platform
} // namespace qv

#endif
