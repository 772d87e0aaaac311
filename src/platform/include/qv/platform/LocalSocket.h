#ifndef QV_PLATFORM_LOCALSOCKET_H
#define QV_PLATFORM_LOCALSOCKET_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace qv
{
namespace platform
{

// Unix domain stream sockets between the processes of one user. Every
// call reports failure as an errno value (0 for success) and throws
// nothing. Every descriptor is close-on-exec and non-blocking; the waits
// are poll calls that also watch a cancel event, so another thread can
// stop them.

// Who runs the process at the other end, as the kernel recorded it.
struct PeerCredentials {
    long pid = 0;
    unsigned long uid = 0;
};

// False when path is longer than a socket address can hold.
bool fitsSocketAddress(const std::string &path);

// An event (eventfd) that, once signalled, stays signalled.
int createCancelEvent(int &fd);
void signalCancelEvent(int fd);

// Binds a listening socket at path with mode 0600, whatever the umask.
// A socket file left behind by a listener that is gone is replaced; a
// live one gives EADDRINUSE.
int listenLocalSocket(const std::string &path, int backlog, int &fd);

// The identity (device and inode) of the file at path; removeSocketFile
// removes path only while it still names that file, so a listener never
// removes the socket of a listener that came after it.
int socketFileIdentity(const std::string &path, std::uint64_t &device, std::uint64_t &inode);
void removeSocketFile(const std::string &path, std::uint64_t device, std::uint64_t inode);

// Waits for one connection on listenFd. cancelA and cancelB (or -1) are
// cancel events; when one is signalled the wait ends with ECANCELED.
int acceptLocalSocket(int listenFd, int cancelA, int cancelB, int &fd, PeerCredentials &peer);

// One connect attempt: ENOENT or ECONNREFUSED when nobody listens yet,
// EAGAIN when the listener's backlog is full.
int connectLocalSocket(const std::string &path, int &fd);

int peerCredentials(int fd, PeerCredentials &peer);

// Waits until at least one byte can be read, then reads what is there (at
// most n). got is 0 at the end of the stream. Retried on EINTR. A cancel
// signalled before the call, or during the wait, gives ECANCELED; a wait
// longer than waitMs (when not negative) gives ETIMEDOUT.
int receiveBytes(int fd, int cancelFd, void *data, std::size_t n, std::size_t &got, int waitMs = -1);

// Writes all n bytes, waiting for room as needed; never raises SIGPIPE.
// A cancel ends a wait for room with ECANCELED; bytes for which there is
// room go without looking at it, so a caller that cancels also shuts the
// socket down (shutdownSocket), after which every send fails. Waiting for
// room longer than waitMs in all (when not negative) gives ETIMEDOUT.
int sendBytes(int fd, int cancelFd, const void *data, std::size_t n, std::size_t &sent, int waitMs = -1);

// Wakes every thread blocked on fd; the descriptor itself stays valid.
void shutdownSocket(int fd);
void closeDescriptor(int fd);

// False once the peer has closed or reset the connection. Reads nothing.
bool isSocketAlive(int fd);

// Milliseconds of a monotonic clock, wrapping at 32 bits.
std::uint32_t tickCount();
void sleepMilliseconds(unsigned ms);

} // namespace platform
} // namespace qv

#endif
