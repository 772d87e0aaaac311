/*
 * Carries a byte stream between processes of one user over local sockets. A pipe_listener owns the
 * socket file and its descriptor, and a pipe_core is one connection, made by accept() or
 * connect(). Both directions refuse a peer whose uid is not our effective uid. Closing only sets a
 * cancel event and shuts the socket down, which ends waits in other threads; the descriptors
 * themselves are released in the destructors or when adopt() replaces one.
 */
#include "qv/streamlib/basic_pipe"

#include <cerrno>

#include "qv/platform/PrivateDirectories.h"

namespace qv
{
namespace streamlib
{
namespace detail
{

namespace
{
// One step of waiting for a socket that does not exist yet, and of
// waiting for room in a full backlog.
const unsigned ABSENT_STEP_MS = 250;
const unsigned BUSY_STEP_MS = 10;
} // namespace

timeout timeout::fromNow(std::uint64_t ms)
{
    timeout t;
    t.start = platform::tickCount();
    t.milliseconds = ms;
    return t;
}

timeout timeout::until(deadline_type when)
{
    timeout t;
    t.start = platform::tickCount();
    t.relative = false;
    t.deadline = when;
    return t;
}

// The first member of the result says that more time is left than the number can express, as with
// an infinite timeout.
timeout::result timeout::remaining() const
{
    const std::uint64_t cap = 0xFFFFFFFEu;
    if (milliseconds == infinite)
        return {true, static_cast<std::uint32_t>(cap)};
    std::uint64_t r = 0;
    if (relative) {
        // Taken modulo 2^32, so a wrap of a 32-bit tick counter does no harm: start 0xFFFFFFF0 and
        // now 0x10 give 32 ms.
        std::uint32_t elapsed = platform::tickCount() - start;
        r = elapsed < milliseconds ? milliseconds - elapsed : 0;
    } else {
        auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
        // The 1 added makes up for the cut-off fraction: with 0.4 ms left this gives 1, and 0 is
        // returned only once the deadline is reached.
        if (now < deadline)
            r = static_cast<std::uint64_t>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count()) +
                1;
    }
    return {r > cap, static_cast<std::uint32_t>(r > cap ? cap : r)};
}

// An empty result means that there is no private directory. openPipe() and pipe_listener both turn
// it into EACCES.
std::string pipePath(const std::string &name)
{
    std::string dir = platform::privateRuntimeDirectory();
    if (dir.empty())
        return std::string();
    return dir + "/" + name;
}

// Returns either a connected descriptor owned by the caller, or invalid_handle with error set. The
// budget is a copy, so shrinking it does not touch the caller's.
handle_type openPipe(boost::system::error_code &error, const std::string &path, timeout budget)
{
    error.clear();
    if (path.empty()) {
        // No private directory: there is no socket to look for anywhere.
        error.assign(EACCES, boost::system::system_category());
        return invalid_handle;
    }
    handle_type fd = invalid_handle;
    int err = platform::connectLocalSocket(path, fd);
    while (err != 0) {
        timeout::result rem = budget.remaining();
        if (err == EAGAIN) {
            // The listener's backlog is full: wait for room within the budget.
            if (rem.milliseconds == 0)
                break;
            platform::sleepMilliseconds(rem.milliseconds < BUSY_STEP_MS ? rem.milliseconds : BUSY_STEP_MS);
        } else if ((err == ENOENT || err == ECONNREFUSED) && rem.milliseconds > 0) {
            // The service is still starting. The budget shrinks by the
            // sleep as well as by the clock, so this gives up after about
            // half of it.
            platform::sleepMilliseconds(ABSENT_STEP_MS);
            // A relative budget of 1000 ms has 750 - 250 = 500 left after the first sleep and 500
            // - 500 = 0 after the second, so it ends after about 500 ms. The infinite value is a
            // marker and must not be reduced.
            if (budget.milliseconds != timeout::infinite)
                budget.milliseconds = budget.milliseconds < ABSENT_STEP_MS ? 0 : budget.milliseconds - ABSENT_STEP_MS;
        } else {
            break;
        }
        err = platform::connectLocalSocket(path, fd);
    }
    if (err == 0) {
        // Talk only to a listener of our own uid.
        platform::PeerCredentials peer;
        err = platform::peerCredentials(fd, peer);
        if (err == 0 && peer.uid != platform::effectiveUserId())
            err = EACCES;
        if (err != 0) {
            platform::closeDescriptor(fd);
            fd = invalid_handle;
        }
    }
    if (err != 0)
        error.assign(err, boost::system::system_category());
    return fd;
}

bool isPipeAlive(handle_type handle)
{
    return platform::isSocketAlive(handle);
}

// --- listener ---

pipe_listener::pipe_listener(const std::string &path, int backlog) : path_(path)
{
    // Each step runs only if those before it succeeded, so error keeps the first failure.
    int error = path.empty() ? EACCES : platform::createCancelEvent(event_);
    if (error == 0)
        error = platform::listenLocalSocket(path, backlog, fd_);
    if (error == 0)
        error = platform::socketFileIdentity(path, device_, inode_);
    if (error != 0) {
        // The destructor does not run for an object whose constructor throws, so everything is
        // undone here. Without a descriptor, the file at the path is not ours to remove.
        if (fd_ != invalid_handle)
            platform::removeSocketFile(path, device_, inode_);
        platform::closeDescriptor(fd_);
        platform::closeDescriptor(event_);
        BOOST_THROW_EXCEPTION(pipe_error(error, "failed to create to pipe"));
    }
}

pipe_listener::~pipe_listener()
{
    // Device and inode go along because the path alone cannot tell our socket file from one that
    // has replaced it.
    platform::removeSocketFile(path_, device_, inode_);
    platform::closeDescriptor(fd_);
    platform::closeDescriptor(event_);
}

bool pipe_listener::standsAtPath() const noexcept
{
    std::uint64_t device = 0, inode = 0;
    return platform::socketFileIdentity(path_, device, inode) == 0 && device == device_ && inode == inode_;
}

// Leaves the descriptors open, so their numbers cannot be reused while another thread still waits
// on them in accept().
void pipe_listener::close() noexcept
{
    platform::signalCancelEvent(event_);
    platform::shutdownSocket(fd_);
}

// --- connection ---

pipe_core::pipe_core()
{
    if (int error = platform::createCancelEvent(event_))
        BOOST_THROW_EXCEPTION(pipe_error(error, "failed to create overlapped event"));
}

// No other thread may still be inside a call on this object, since its descriptors go away here.
pipe_core::~pipe_core()
{
    platform::closeDescriptor(fd_.load());
    platform::closeDescriptor(event_);
}

int pipe_core::adopt(handle_type fd)
{
    // Takes ownership of fd, also when ECANCELED is returned. The descriptor is stored before
    // closed_ is checked, while close() sets closed_ before it loads the descriptor, so at least
    // one of the two shuts the socket down. The other order would leave a gap.
    handle_type old = fd_.exchange(fd);
    platform::closeDescriptor(old);
    // A close that came while we waited has not seen this descriptor.
    if (closed_.load()) {
        platform::shutdownSocket(fd);
        return ECANCELED;
    }
    return 0;
}

int pipe_core::accept(pipe_listener &listener)
{
    for (;;) {
        if (closed_.load())
            return ECANCELED;
        handle_type fd = invalid_handle;
        platform::PeerCredentials peer;
        // Two events can end the wait: the listener's, for everyone accepting on it, and this
        // connection's own.
        if (int error = platform::acceptLocalSocket(listener.handle(), listener.cancelEvent(), event_, fd, peer))
            return error;
        if (peer.uid != platform::effectiveUserId()) {
            // Another user (root included) gets no byte from us.
            platform::closeDescriptor(fd);
            continue;
        }
        peer_ = peer;
        return adopt(fd);
    }
}

int pipe_core::connect(const std::string &path, const timeout &budget)
{
    if (closed_.load())
        return ECANCELED;
    boost::system::error_code error;
    handle_type fd = openPipe(error, path, budget);
    if (error)
        return error.value();
    // openPipe() has checked the uid but does not hand the credentials out, so they are fetched
    // again to be kept.
    platform::peerCredentials(fd, peer_);
    return adopt(fd);
}

// The shorter of the limit for each call and the rest of the overall limit; a negative result
// means no limit. With 5000 ms for each call and 1200 ms left it gives 1200.
int pipe_core::waitMs() const noexcept
{
    int ms = eachWaitMs_;
    if (limited_) {
        const timeout::result rest = limit_.remaining();
        // Cut to the largest int, as a larger rest could turn negative and be taken for no limit.
        const int left = rest.milliseconds > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(rest.milliseconds);
        if (ms < 0 || left < ms)
            ms = left;
    }
    return ms;
}

int pipe_core::read(void *data, std::size_t n, std::size_t &got)
{
    got = 0;
    if (closed_.load())
        return EBADF;
    int error = platform::receiveBytes(fd_.load(), event_, data, n, got, waitMs());
    // The flag stays set, so a timeout can still be told from other failures later.
    if (error == ETIMEDOUT)
        timedOut_ = true;
    return error;
}

// The number of bytes sent before a failure is not passed on, so the caller cannot resume at a
// known point.
int pipe_core::write(const void *data, std::size_t n)
{
    if (closed_.load())
        return EBADF;
    std::size_t sent = 0;
    int error = platform::sendBytes(fd_.load(), event_, data, n, sent, waitMs());
    if (error == ETIMEDOUT)
        timedOut_ = true;
    return error;
}

void pipe_core::close() noexcept
{
    // Only the first call acts; later or concurrent ones return at once.
    if (closed_.exchange(true))
        return;
    platform::signalCancelEvent(event_);
    platform::shutdownSocket(fd_.load());
}

} // namespace detail

std::string pipeName()
{
    return pipeName(platform::effectiveUserId());
}

// User 1000 gets "iso24727pipe@1000", so the names of different users do not collide.
std::string pipeName(unsigned long userId)
{
    return "iso24727pipe@" + std::to_string(userId);
}

} // namespace streamlib
} // namespace qv
