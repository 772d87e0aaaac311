#include "qv/platform/LocalSocket.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace qv
{
namespace platform
{

namespace
{

int fillAddress(const std::string &path, sockaddr_un &address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty())
        return ENOENT;
    if (path.size() >= sizeof address.sun_path)
        return ENAMETOOLONG;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return 0;
}

int newSocket(int &fd)
{
    fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    return fd < 0 ? errno : 0;
}

// The address for `path` and a fresh socket to bind or connect to it; the
// address is checked first, so a bad path opens nothing.
int openForPath(const std::string &path, sockaddr_un &address, int &fd)
{
    if (int error = fillAddress(path, address))
        return error;
    return newSocket(fd);
}

bool signalled(int cancelFd)
{
    if (cancelFd < 0)
        return false;
    pollfd p{cancelFd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

std::int64_t nowMs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits for events on fd or for a cancel event, at most waitMs when that is
// not negative. Returns 0, ECANCELED, ETIMEDOUT or the errno of poll.
int waitFor(int fd, short events, int cancelA, int cancelB = -1, int waitMs = -1)
{
    const std::int64_t end = waitMs < 0 ? 0 : nowMs() + waitMs;
    for (;;) {
        pollfd set[3] = {{fd, events, 0}, {cancelA, POLLIN, 0}, {cancelB, POLLIN, 0}};
        int left = -1;
        if (waitMs >= 0) {
            const std::int64_t rest = end - nowMs();
            left = rest > 0 ? static_cast<int>(rest) : 0;
        }
        int n = poll(set, 3, left);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return ETIMEDOUT;
        if (set[1].revents || set[2].revents)
            return ECANCELED;
        if (set[0].revents & POLLNVAL)
            return EBADF;
        if (set[0].revents)
            return 0;
    }
}

} // namespace

bool fitsSocketAddress(const std::string &path)
{
    return path.size() < sizeof(sockaddr_un::sun_path);
}

int createCancelEvent(int &fd)
{
    fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd < 0 ? errno : 0;
}

void signalCancelEvent(int fd)
{
    if (fd < 0)
        return;
    const std::uint64_t one = 1;
    // A full counter is still signalled; nothing else can fail here.
    while (write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

int socketFileIdentity(const std::string &path, std::uint64_t &device, std::uint64_t &inode)
{
    struct stat st {
    };
    if (lstat(path.c_str(), &st) != 0)
        return errno;
    device = static_cast<std::uint64_t>(st.st_dev);
    inode = static_cast<std::uint64_t>(st.st_ino);
    return 0;
}

void removeSocketFile(const std::string &path, std::uint64_t device, std::uint64_t inode)
{
    std::uint64_t d = 0, i = 0;
    if (socketFileIdentity(path, d, i) == 0 && d == device && i == inode)
        unlink(path.c_str());
}

int listenLocalSocket(const std::string &path, int backlog, int &fd)
{
    fd = -1;
    sockaddr_un address;
    int s = -1;
    if (int error = openForPath(path, address, s))
        return error;
    for (int attempt = 0;; ++attempt) {
        if (bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0)
            break;
        int error = errno;
        struct stat st {
        };
        // A socket file of ours that nobody answers on is what a listener
        // that ended without cleaning up leaves; anything else stays.
        if (error == EADDRINUSE && attempt == 0 && lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
            st.st_uid == geteuid()) {
            int probe = -1;
            int refused = connectLocalSocket(path, probe);
            if (probe >= 0)
                close(probe);
            if (refused == ECONNREFUSED && unlink(path.c_str()) == 0)
                continue;
        }
        close(s);
        return error;
    }
    // The directory is private, so the file is never reachable by others
    // before its mode is set.
    if (chmod(path.c_str(), 0600) != 0 || listen(s, backlog) != 0) {
        int error = errno;
        unlink(path.c_str());
        close(s);
        return error;
    }
    fd = s;
    return 0;
}

int peerCredentials(int fd, PeerCredentials &peer)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return errno;
    peer.pid = static_cast<long>(cred.pid);
    peer.uid = static_cast<unsigned long>(cred.uid);
    return 0;
}

int acceptLocalSocket(int listenFd, int cancelA, int cancelB, int &fd, PeerCredentials &peer)
{
    fd = -1;
    for (;;) {
        if (int error = waitFor(listenFd, POLLIN, cancelA, cancelB))
            return error;
        int s = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (s < 0) {
            int error = errno;
            // The client may have gone between poll and accept.
            if (error == EINTR || error == EAGAIN || error == ECONNABORTED)
                continue;
            return error;
        }
        if (signalled(cancelA) || signalled(cancelB)) {
            close(s);
            return ECANCELED;
        }
        // A peer whose credentials cannot be read is refused like a
        // stranger: close it and wait for the next.
        if (peerCredentials(s, peer) != 0) {
            close(s);
            continue;
        }
        fd = s;
        return 0;
    }
}

int connectLocalSocket(const std::string &path, int &fd)
{
    fd = -1;
    sockaddr_un address;
    int s = -1;
    if (int error = openForPath(path, address, s))
        return error;
    while (connect(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        if (errno == EINTR)
            continue;
        int error = errno;
        close(s);
        return error;
    }
    fd = s;
    return 0;
}

int receiveBytes(int fd, int cancelFd, void *data, std::size_t n, std::size_t &got, int waitMs)
{
    got = 0;
    if (fd < 0)
        return EBADF;
    const std::int64_t end = waitMs < 0 ? 0 : nowMs() + waitMs;
    for (;;) {
        int left = -1;
        if (waitMs >= 0) {
            const std::int64_t rest = end - nowMs();
            left = rest > 0 ? static_cast<int>(rest) : 0;
        }
        // One poll both waits for the bytes and sees a cancel: a reply or
        // the next request is seldom there before it, so reading first
        // would mostly cost a call that finds nothing.
        if (int error = waitFor(fd, POLLIN, cancelFd, -1, left))
            return error;
        ssize_t r = recv(fd, data, n, MSG_DONTWAIT);
        if (r > 0) {
            got = static_cast<std::size_t>(r);
            return 0;
        }
        const int error = r < 0 ? errno : 0;
        // A cancel also shuts the socket down; that end is no peer's.
        if (signalled(cancelFd))
            return ECANCELED;
        if (r == 0)
            return 0;
        if (error != EINTR && error != EAGAIN && error != EWOULDBLOCK)
            return error;
    }
}

int sendBytes(int fd, int cancelFd, const void *data, std::size_t n, std::size_t &sent, int waitMs)
{
    sent = 0;
    if (fd < 0)
        return EBADF;
    const std::int64_t end = waitMs < 0 ? 0 : nowMs() + waitMs;
    const auto *bytes = static_cast<const unsigned char *>(data);
    while (sent < n) {
        // Sent at once while there is room; a cancel is looked at only when
        // the send fails or has to wait. Whoever cancels also shuts the
        // socket down, so no send gets through after it.
        ssize_t r = send(fd, bytes + sent, n - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (r >= 0) {
            sent += static_cast<std::size_t>(r);
            continue;
        }
        const int error = errno;
        if (signalled(cancelFd))
            return ECANCELED;
        if (error == EINTR)
            continue;
        if (error != EAGAIN && error != EWOULDBLOCK)
            return error;
        int left = -1;
        if (waitMs >= 0) {
            const std::int64_t rest = end - nowMs();
            left = rest > 0 ? static_cast<int>(rest) : 0;
        }
        if (int waitError = waitFor(fd, POLLOUT, cancelFd, -1, left))
            return waitError;
    }
    return 0;
}

void shutdownSocket(int fd)
{
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

void closeDescriptor(int fd)
{
    if (fd >= 0)
        close(fd);
}

bool isSocketAlive(int fd)
{
    if (fd < 0)
        return false;
    pollfd p{fd, static_cast<short>(POLLIN | POLLRDHUP), 0};
    int n;
    while ((n = poll(&p, 1, 0)) < 0 && errno == EINTR) {
    }
    if (n < 0 || (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)))
        return false;
    return true;
}

std::uint32_t tickCount()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

void sleepMilliseconds(unsigned ms)
{
    timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

} // namespace platform
} // namespace qv
