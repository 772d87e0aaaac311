#include "service/PipeServer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <malloc.h>
#include <string>

#include <boost/asio/post.hpp>

#include "qv/platform/ServiceProcess.h"
#include "service/ISO24727Proxy.h"

namespace iso24727
{
namespace service
{

namespace
{
// Accept failures back off, so a persistent one (EMFILE, say) does not spin.
const unsigned FIRST_PAUSE_MS = 50;
const unsigned LAST_PAUSE_MS = 1000;
// The pool's start size, which retirement never goes below.
const std::size_t START_WORKERS = 1;
// A connection whose requests held more than this gives the freed memory
// back to the system when it ends.
const std::size_t TRIM_AFTER_BYTES = std::size_t(1) << 20;
// Blocks from this size on are mappings of their own, unmapped when freed.
// The allocator's own threshold slides up after the first large block is
// freed, and later ones then come from a worker's arena, which keeps them.
const int OWN_MAPPING_BYTES = 1 << 20;

// A pending interruption meant for the connection just served must not hit
// the next one.
void clearInterruption()
{
    try {
        boost::this_thread::interruption_point();
    } catch (const boost::thread_interrupted &) {
    }
}
} // namespace

PipeServer::PipeServer(std::unique_ptr<qv::streamlib::detail::pipe_listener> listener,
                       const qv::marshal::EntryPoints &entries, IClientRelease *release, const ServerSettings &settings)
    : listening_(std::move(listener)), entries_(entries), settings_(settings),
      buffered_(settings.maxBufferedBytes, std::chrono::milliseconds(settings.requestMs))
{
    mallopt(M_MMAP_THRESHOLD, OWN_MAPPING_BYTES);
    work_.emplace(boost::asio::make_work_guard(service_));
    if (release)
        watch_ = std::make_unique<ClientWatch>(
            *release, [this](uint32_t pid) { endClient(pid); }, true, settings.maxWatchedProcesses);
    std::lock_guard<std::mutex> lock(lock_);
    if (!addWorker())
        throw boost::thread_resource_error();
}

PipeServer::~PipeServer()
{
    stop();
    if (watch_)
        watch_->stop();
    joinWorkers();
    flushLines(true);
    watch_.reset();
    std::lock_guard<std::mutex> lock(lock_);
    connections_.clear();
}

bool PipeServer::addWorker()
{
    try {
        workers_.push_back(std::make_unique<boost::thread>([this] { runWorker(); }));
        return true;
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cardhub: cannot start a worker: %s\n", e.what());
        return false;
    }
}

void PipeServer::runWorker()
{
    qv::platform::nameThread("cardhub-worker");
    const auto idle = std::chrono::milliseconds(settings_.idleWorkerMs);
    for (;;) {
        try {
            if (service_.stopped())
                return;
            if (service_.run_one_for(idle) == 0 && !service_.stopped() && retire())
                return;
        } catch (...) {
            // serveConnection keeps its own failures; run on regardless.
        }
    }
}

bool PipeServer::retire()
{
    std::vector<std::unique_ptr<boost::thread>> gone;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // One idle worker always stays beside the busy ones.
        if (!running_.load() || workers_.size() <= START_WORKERS || workers_.size() < busy_ + 2u)
            return false;
        auto self = std::find_if(workers_.begin(), workers_.end(),
                                 [](const auto &w) { return w->get_id() == boost::this_thread::get_id(); });
        if (self == workers_.end())
            return false;
        gone.swap(retired_);
        retired_.push_back(std::move(*self));
        workers_.erase(self);
    }
    // Those retired before have left the lock behind them; they only end.
    for (auto &t : gone)
        if (t->joinable())
            t->join();
    return true;
}

std::size_t PipeServer::workerCount() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return workers_.size();
}

std::size_t PipeServer::busyCount() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return busy_;
}

std::size_t PipeServer::openCount() const
{
    std::lock_guard<std::mutex> lock(lock_);
    return open_;
}

std::size_t PipeServer::bufferedBytes() const
{
    return buffered_.held();
}

void PipeServer::pause(unsigned milliseconds)
{
    std::unique_lock<std::mutex> lock(pauseMutex_);
    pauseWake_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return !running_.load(); });
}

void PipeServer::acceptLoop()
{
    qv::platform::nameThread("cardhub-accept");
    unsigned delay = 0;
    char text[200];
    while (running_.load()) {
        try {
            auto impl = std::make_shared<qv::streamlib::detail::pipe_impl<char>>();
            qv::streamlib::detail::pipe_listener *listener = nullptr;
            {
                std::lock_guard<std::mutex> lock(listenerLock_);
                // The one replaced goes once no accept waits on it; its
                // socket file is gone already, so it removes none.
                if (nextListener_)
                    listening_ = std::move(nextListener_);
                listener = listening_.get();
            }
            try {
                impl->accept(*listener);
            } catch (const std::exception &) {
                std::lock_guard<std::mutex> lock(listenerLock_);
                // Woken to take up the new listener.
                if (nextListener_ && running_.load())
                    continue;
                throw;
            }
            // A connection taken while stopping is dropped: closing it ends
            // the client's wait at once.
            if (!running_.load())
                break;
            delay = 0;
            bool over = false;
            Made made;
            {
                std::lock_guard<std::mutex> lock(lock_);
                over = open_ >= settings_.maxConnections;
                if (!over) {
                    ++open_;
                } else {
                    // Connections that never key, or keyed ones left idle,
                    // must not lock the user's clients out: one makes room,
                    // and the newcomer takes its place in the count.
                    made = makeRoom();
                    over = made.run == nullptr;
                }
                // Listed from its accept on, in the order of accepts: one
                // still waiting for a worker (a busy machine keeps many so)
                // is the first to make room, never the newcomer while an
                // older connection has not keyed either.
                if (!over)
                    connections_.push_back(Served{Pipe(impl), static_cast<uint32_t>(impl->peerProcess()), {}});
            }
            if (made.run)
                made.run->note(made.line);
            if (over) {
                std::snprintf(text, sizeof text,
                              "cardhub: connection of client %ld closed: %zu connections already served",
                              impl->peerProcess(), settings_.maxConnections);
                refused_.note(text);
                impl->close();
                continue;
            }
            Pipe connection(impl);
            boost::asio::post(service_, [this, connection] { serveConnection(connection); });
        } catch (const std::exception &e) {
            if (!running_.load())
                break;
            delay = delay == 0 ? FIRST_PAUSE_MS : std::min(delay * 2, LAST_PAUSE_MS);
            std::snprintf(text, sizeof text, "cardhub: accept failed (%s), next try in %u ms", e.what(), delay);
            acceptFailed_.note(text);
            pause(delay);
        }
    }
    joinWorkers();
}

bool PipeServer::listenerStands() const
{
    std::lock_guard<std::mutex> lock(listenerLock_);
    return (nextListener_ ? nextListener_ : listening_)->standsAtPath();
}

void PipeServer::listenAgain(std::unique_ptr<qv::streamlib::detail::pipe_listener> listener)
{
    std::lock_guard<std::mutex> lock(listenerLock_);
    if (!running_.load())
        return;
    nextListener_ = std::move(listener);
    // Ends the accept that waits on the one before.
    listening_->close();
}

void PipeServer::flushLines(bool force)
{
    for (LineRun *run : {&unkeyedClosed_, &idleClosed_, &refused_, &acceptFailed_, &noWorker_, &reclaimed_, &stalled_})
        run->flush(force);
    if (watch_)
        watch_->flushLines(force);
}

void PipeServer::joinWorkers()
{
    std::vector<boost::thread *> threads;
    {
        std::lock_guard<std::mutex> lock(lock_);
        // From here on only this thread interrupts the workers: interrupt()
        // and join() on one boost::thread from two threads race on its
        // shared state, and stop() and endClient() run while the accept
        // loop joins.
        joining_ = true;
        // stop() may not have closed them yet when the accept loop gets
        // here; an interrupted wait must find its connection closed, or its
        // reply would still reach the client.
        for (auto &served : connections_)
            served.pipe.close();
        for (auto &w : workers_)
            threads.push_back(w.get());
        for (auto &w : retired_)
            threads.push_back(w.get());
    }
    // No worker is added once running_ is clear, so the list is complete.
    for (boost::thread *t : threads)
        if (t->get_id() != boost::this_thread::get_id())
            t->interrupt();
    for (boost::thread *t : threads)
        if (t->joinable() && t->get_id() != boost::this_thread::get_id())
            t->join();
}

void PipeServer::serveConnection(const Pipe &connection)
{
    const uint32_t processId = static_cast<uint32_t>(connection.impl().peerProcess());
    {
        std::lock_guard<std::mutex> lock(lock_);
        auto listed = find(connection);
        // Closed to make room while it waited for a worker: its place is
        // the newcomer's already.
        const bool evicted = listed != connections_.end() && listed->evicted;
        if (!running_.load() || evicted) {
            if (!evicted)
                --open_;
            if (listed != connections_.end())
                connections_.erase(listed);
            return;
        }
        ++busy_;
        // Keep one idle worker, so a client that waits long never blocks
        // the others. A worker that cannot be started costs this
        // connection only.
        if (busy_ >= workers_.size() && !addWorker()) {
            --busy_;
            --open_;
            if (listed != connections_.end())
                connections_.erase(listed);
            noWorker_.note("cardhub: connection of client " + std::to_string(processId) + " closed: no worker");
            return;
        }
        if (listed != connections_.end())
            listed->worker = boost::this_thread::get_id();
        else
            connections_.push_back(Served{connection, processId, boost::this_thread::get_id()});
    }
    std::size_t held = 0;
    try {
        if (!watch_ || watch_->admit(processId)) {
            qv::streamlib::adapter::archive_limits limits;
            limits.shared = &buffered_;
            // Asked by another connection's request when the bytes of all
            // ran short and this one holds the most inside a request.
            limits.reclaim = [this, connection, processId](std::size_t bytes) {
                connection.impl().close();
                reclaimed_.note("cardhub: connection of client " + std::to_string(processId) +
                                " closed: its request held " + std::to_string(bytes) +
                                " bytes when those of all connections reached their bound");
            };
            // A client that connects and never keys must not hold the worker.
            connection.impl().limit(qv::streamlib::detail::timeout::fromNow(settings_.keyAgreementMs));
            ISO24727Proxy::proxy_impl proxy(connection, entries_, limits);
            connection.impl().unlimit();
            {
                std::lock_guard<std::mutex> lock(lock_);
                auto it = find(connection);
                if (it != connections_.end())
                    it->keyed = true;
            }
            serveRequests(proxy, connection);
            held = proxy.proxyBase().largestShare();
        }
    } catch (...) {
        // a failed key agreement or an interrupted wait ends this connection only
    }
    // Large requests leave freed memory in the allocator's arenas; give it
    // back, so a burst does not keep the service large.
    if (held > TRIM_AFTER_BYTES)
        malloc_trim(0);
    {
        std::lock_guard<std::mutex> lock(lock_);
        --busy_;
        auto it = find(connection);
        if (it == connections_.end() || !it->evicted)
            --open_;
        if (it != connections_.end())
            connections_.erase(it);
    }
    clearInterruption();
}

void PipeServer::serveRequests(ISO24727Proxy &proxy, const Pipe &connection)
{
    try {
        for (;;) {
            // Waiting for the next request has no deadline: an idle
            // connection is closed only to make room.
            setIdle(connection, true);
            if (!proxy.proxyBase().awaitRequest())
                break;
            setIdle(connection, false);
            connection.impl().limitEachWait(static_cast<int>(settings_.requestMs));
            const bool more = proxy.dispatch();
            connection.impl().limitEachWait(-1);
            if (!more)
                break;
        }
    } catch (...) {
        // a request that does not decode, or a failed or stalled transfer,
        // ends this connection only
    }
    if (connection.impl().timedOut())
        stalled_.note("cardhub: connection of client " + std::to_string(connection.impl().peerProcess()) +
                      " closed: its request stalled for " + std::to_string(settings_.requestMs) + " ms");
}

void PipeServer::setIdle(const Pipe &connection, bool idle)
{
    std::lock_guard<std::mutex> lock(lock_);
    auto it = find(connection);
    if (it == connections_.end())
        return;
    it->idle = idle;
    if (idle)
        it->idleSince = std::chrono::steady_clock::now();
}

PipeServer::Made PipeServer::makeRoom()
{
    Made made;
    char line[200];
    auto waiting =
        std::find_if(connections_.begin(), connections_.end(), [](const Served &s) { return !s.keyed && !s.evicted; });
    if (waiting != connections_.end()) {
        waiting->evicted = true;
        waiting->pipe.close();
        std::snprintf(line, sizeof line,
                      "cardhub: connection of client %u closed: no key agreement yet and %zu connections open",
                      waiting->processId, settings_.maxConnections);
        made.run = &unkeyedClosed_;
        made.line = line;
        return made;
    }
    // A keyed connection idle as long as a spare worker may idle counts as
    // left behind; its client, should it call again, connects anew.
    const auto now = std::chrono::steady_clock::now();
    const auto least = std::chrono::milliseconds(settings_.idleWorkerMs);
    auto longest = connections_.end();
    for (auto it = connections_.begin(); it != connections_.end(); ++it)
        if (it->keyed && it->idle && !it->evicted && now - it->idleSince >= least &&
            (longest == connections_.end() || it->idleSince < longest->idleSince))
            longest = it;
    if (longest == connections_.end())
        return made;
    longest->evicted = true;
    longest->pipe.close();
    const long long idleMs = std::chrono::duration_cast<std::chrono::milliseconds>(now - longest->idleSince).count();
    std::snprintf(line, sizeof line,
                  "cardhub: connection of client %u closed: idle for %lld ms and %zu connections open",
                  longest->processId, idleMs, settings_.maxConnections);
    made.run = &idleClosed_;
    made.line = line;
    return made;
}

std::vector<PipeServer::Served>::iterator PipeServer::find(const Pipe &connection)
{
    return std::find_if(connections_.begin(), connections_.end(),
                        [&](const Served &s) { return s.pipe.shared() == connection.shared(); });
}

void PipeServer::endClient(uint32_t processId)
{
    std::lock_guard<std::mutex> lock(lock_);
    for (auto &served : connections_) {
        if (served.processId != processId)
            continue;
        served.pipe.close();
        if (joining_)
            continue;
        for (auto &w : workers_)
            if (w->get_id() == served.worker)
                w->interrupt();
    }
}

void PipeServer::stop()
{
    if (!running_.exchange(false))
        return;
    {
        std::lock_guard<std::mutex> lock(listenerLock_);
        listening_->close();
        if (nextListener_)
            nextListener_->close();
    }
    {
        std::lock_guard<std::mutex> lock(pauseMutex_);
    }
    pauseWake_.notify_all();
    work_.reset();
    service_.stop();
    buffered_.close();
    std::lock_guard<std::mutex> lock(lock_);
    for (auto &served : connections_)
        served.pipe.close();
}

} // namespace service
} // namespace iso24727
