#ifndef ISO24727_SERVICE_CLIENTWATCH_H
#define ISO24727_SERVICE_CLIENTWATCH_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "service/LineRun.h"

namespace iso24727
{
namespace service
{

// What the service does when a client process has ended: drops the
// registration the process made and every connection it held.
class IClientRelease
{
public:
    virtual ~IClientRelease() = default;
    virtual void releaseClient(uint32_t processId) = 0;
};

// Watches every client process that has connected, through a process
// descriptor, and runs the release once the process has ended. Client keys
// are kernel pids, so a later process that gets the same pid must never
// inherit what the ended one held: admit runs the pending release first.
class ClientWatch
{
public:
    // afterRelease runs after each release (the server uses it to free the
    // workers that still serve the ended process). Without ownThread nothing
    // watches in the background; ended processes are released by admit only.
    // At most limit processes are watched at once (each costs a descriptor
    // until it ends).
    ClientWatch(IClientRelease &release, std::function<void(uint32_t)> afterRelease, bool ownThread = true,
                std::size_t limit = SIZE_MAX);
    ClientWatch(const ClientWatch &) = delete;
    ClientWatch &operator=(const ClientWatch &) = delete;
    ~ClientWatch();

    // Called before a connection of processId is served. Returns once any
    // release due for an earlier process of that pid has run; false when the
    // process is gone or cannot be watched (limit processes watched
    // already, among them), or the watch has stopped.
    bool admit(uint32_t processId);

    // Ends the background watch; later admits return false.
    void stop();

    std::size_t watchedCount() const;

    // Writes the counts of the runs of error lines left out (LineRun).
    void flushLines(bool force = false);

private:
    struct Entry {
        int fd = -1;
        bool releasing = false;
    };

    void run();
    // Called with lock held on an entry that is not being released; returns
    // with lock held and the entry gone.
    void releaseLocked(std::unique_lock<std::mutex> &lock, uint32_t processId);

    IClientRelease &release_;
    std::function<void(uint32_t)> afterRelease_;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    std::map<uint32_t, Entry> watched_;
    const std::size_t limit_;
    // The error lines of refused processes and failed releases.
    LineRun refused_;
    LineRun notWatched_;
    LineRun releaseFailed_;
    bool stopping_ = false;
    int wake_ = -1;
    std::thread thread_;
};

} // namespace service
} // namespace iso24727

#endif
