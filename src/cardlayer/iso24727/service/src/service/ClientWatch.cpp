/*
 * Keeps one process descriptor per client pid and releases a client's holdings once its process
 * has ended. A release starts either in the background thread, which polls the descriptors, or in
 * admit, which meets a reused pid first. The map and the stop flag are guarded by one mutex, which
 * is dropped while a release runs. The releasing mark then keeps other threads off that entry.
 */
#include "service/ClientWatch.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "qv/platform/LocalSocket.h"
#include "qv/platform/ServiceProcess.h"

namespace iso24727
{
namespace service
{

ClientWatch::ClientWatch(IClientRelease &release, std::function<void(uint32_t)> afterRelease, bool ownThread,
                         std::size_t limit)
    : release_(release), afterRelease_(std::move(afterRelease)), limit_(limit)
{
    if (!ownThread)
        return;
    // Created before the thread starts, since run polls it from its first round on.
    if (int error = qv::platform::createCancelEvent(wake_))
        throw std::system_error(error, std::generic_category(), "cannot create the client watch's event");
    thread_ = std::thread([this] { run(); });
}

ClientWatch::~ClientWatch()
{
    // The thread must be joined before the descriptors it polls are closed.
    stop();
    flushLines(true);
    for (auto &entry : watched_)
        qv::platform::closeDescriptor(entry.second.fd);
    qv::platform::closeDescriptor(wake_);
}

void ClientWatch::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    // Wakes admits that wait for a release; they see stopping_ and return false. The event below
    // ends the poll, which has no timeout.
    released_.notify_all();
    qv::platform::signalCancelEvent(wake_);
    if (thread_.joinable())
        thread_.join();
}

void ClientWatch::flushLines(bool force)
{
    refused_.flush(force);
    notWatched_.flush(force);
    releaseFailed_.flush(force);
}

std::size_t ClientWatch::watchedCount() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return watched_.size();
}

void ClientWatch::releaseLocked(std::unique_lock<std::mutex> &lock, uint32_t processId)
{
    // With the mark set, admit waits on this pid and run skips it, so no second release starts
    // while the mutex is open.
    watched_[processId].releasing = true;
    lock.unlock();
    try {
        release_.releaseClient(processId);
    } catch (...) {
        // The process is gone either way; what could not be released stays
        // until the service ends.
        releaseFailed_.note("cardhub: release of client " + std::to_string(processId) + " failed");
    }
    // Called after a failed release too, and without the mutex.
    if (afterRelease_)
        afterRelease_(processId);
    lock.lock();
    auto it = watched_.find(processId);
    qv::platform::closeDescriptor(it->second.fd);
    watched_.erase(it);
    released_.notify_all();
}

bool ClientWatch::admit(uint32_t processId)
{
    std::unique_lock<std::mutex> lock(mutex_);
    // Each wait or release drops the mutex, so the pid is looked up afresh every round.
    for (;;) {
        if (stopping_)
            return false;
        auto it = watched_.find(processId);
        if (it == watched_.end())
            break;
        if (it->second.releasing) {
            released_.wait(lock);
            continue;
        }
        if (!qv::platform::processEnded(it->second.fd))
            return true;
        // The process we watched under this pid has ended and the pid is
        // back: its release comes before anything of the newcomer.
        releaseLocked(lock, processId);
    }
    // Its descriptor would be one the connections at the cap need.
    if (watched_.size() >= limit_) {
        refused_.note("cardhub: cannot watch client " + std::to_string(processId) + ": " + std::to_string(limit_) +
                      " client processes watched already");
        return false;
    }
    int fd = -1;
    if (int error = qv::platform::openProcessWatch(static_cast<long>(processId), fd)) {
        // ESRCH means the process has already gone, which is no error worth a line.
        if (error != ESRCH)
            notWatched_.note("cardhub: cannot watch client " + std::to_string(processId) + ": " + std::strerror(error));
        return false;
    }
    if (qv::platform::processEnded(fd)) {
        qv::platform::closeDescriptor(fd);
        return false;
    }
    watched_[processId].fd = fd;
    // The thread may be polling a set built before this entry; waking it makes it build a new one.
    qv::platform::signalCancelEvent(wake_);
    return true;
}

void ClientWatch::run()
{
    qv::platform::nameThread("cardhub-clients");
    std::vector<pollfd> set;
    std::vector<uint32_t> pids;
    for (;;) {
        // Slot 0 is the wake event with a dummy pid, so that set[i] and pids[i] belong together.
        set.assign(1, pollfd{wake_, POLLIN, 0});
        pids.assign(1, 0);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_)
                return;
            for (auto &entry : watched_)
                if (!entry.second.releasing) {
                    set.push_back(pollfd{entry.second.fd, POLLIN, 0});
                    pids.push_back(entry.first);
                }
        }
        int n = poll(set.data(), set.size(), -1);
        // After EINTR all revents are still 0, so the round falls through and the set is rebuilt.
        if (n < 0 && errno != EINTR)
            return;
        if (set[0].revents) {
            std::uint64_t count = 0;
            // Unless the event is read, the next poll would return at once.
            while (read(wake_, &count, sizeof count) < 0 && errno == EINTR) {
            }
        }
        for (std::size_t i = 1; i < set.size(); ++i) {
            if (!set[i].revents)
                continue;
            std::unique_lock<std::mutex> lock(mutex_);
            // The entry may have been released and made anew meanwhile:
            // ask the descriptor that is there now.
            auto it = watched_.find(pids[i]);
            if (stopping_ || it == watched_.end() || it->second.releasing || !qv::platform::processEnded(it->second.fd))
                continue;
            releaseLocked(lock, pids[i]);
        }
    }
}

} // namespace service
} // namespace iso24727
