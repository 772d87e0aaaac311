#include "HandleWatch.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "PcscError.h"

namespace ifd
{
namespace plugin
{
namespace pcsc
{

namespace
{

using Clock = std::chrono::steady_clock;

struct Entry {
    SCARDHANDLE handle;
    Clock::time_point deadline;
    bool fired = false;
    // The watch's thread is disconnecting the handle right now.
    bool disconnecting = false;
};

// One thread for the whole process, started with the first watch. It is
// never joined: it may outlive the library's users to the process's end,
// so the watcher is never destroyed either.
struct Watcher {
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::uint64_t, Entry> entries;
    std::uint64_t nextId = 1;
    bool running = false;

    void run()
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            auto due = entries.end();
            for (auto it = entries.begin(); it != entries.end(); ++it) {
                if (!it->second.fired && (due == entries.end() || it->second.deadline < due->second.deadline))
                    due = it;
            }
            if (due == entries.end()) {
                changed.wait(lock);
                continue;
            }
            // A copy: the entry may go while the thread waits.
            const Clock::time_point deadline = due->second.deadline;
            if (Clock::now() < deadline) {
                changed.wait_until(lock, deadline);
                continue;
            }
            Entry &entry = due->second;
            entry.fired = true;
            entry.disconnecting = true;
            const SCARDHANDLE handle = entry.handle;
            // Outside the lock: the disconnect waits for the call's current
            // exchange with pcscd, which is short.
            lock.unlock();
            SCardDisconnect(handle, SCARD_LEAVE_CARD);
            lock.lock();
            // The entry stays until its watch ends, which waits for this.
            entry.disconnecting = false;
            changed.notify_all();
        }
    }
};

Watcher &watcher()
{
    static Watcher *const instance = new Watcher;
    return *instance;
}

} // namespace

HandleWatch::HandleWatch(SCARDHANDLE handle, std::chrono::milliseconds limit)
{
    if (limit.count() <= 0)
        return;
    Watcher &w = watcher();
    std::lock_guard<std::mutex> guard(w.mutex);
    if (!w.running) {
        // Without a thread the call would wait unwatched; a card that waits
        // then costs what it did before this watch, nothing worse.
        try {
            std::thread([&w] { w.run(); }).detach();
            w.running = true;
        } catch (...) {
            return;
        }
    }
    id_ = w.nextId++;
    Entry entry;
    entry.handle = handle;
    entry.deadline = Clock::now() + limit;
    w.entries.emplace(id_, entry);
    w.changed.notify_all();
}

HandleWatch::~HandleWatch()
{
    finish();
}

bool HandleWatch::finish()
{
    if (id_ == 0)
        return fired_;
    Watcher &w = watcher();
    std::unique_lock<std::mutex> lock(w.mutex);
    auto it = w.entries.find(id_);
    while (it != w.entries.end() && it->second.disconnecting) {
        w.changed.wait(lock);
        it = w.entries.find(id_);
    }
    if (it != w.entries.end()) {
        fired_ = it->second.fired;
        w.entries.erase(it);
    }
    id_ = 0;
    w.changed.notify_all();
    return fired_;
}

} // namespace pcsc
} // namespace plugin
} // namespace ifd
