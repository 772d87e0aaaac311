#include "service/PipeServer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>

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
                       const qv::marshal::EntryPoints &entries, IClientRelease *release)
    : listening_(std::move(listener)), entries_(entries)
{
    work_.emplace(boost::asio::make_work_guard(service_));
    if (release)
        watch_ = std::make_unique<ClientWatch>(*release, [this](uint32_t pid) { endClient(pid); });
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
    for (;;) {
        try {
            service_.run();
            return;
        } catch (...) {
            // serveConnection keeps its own failures; run on regardless.
        }
    }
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

void PipeServer::pause(unsigned milliseconds)
{
    std::unique_lock<std::mutex> lock(pauseMutex_);
    pauseWake_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return !running_.load(); });
}

void PipeServer::acceptLoop()
{
    qv::platform::nameThread("cardhub-accept");
    unsigned delay = 0;
    while (running_.load()) {
        try {
            auto impl = std::make_shared<qv::streamlib::detail::pipe_impl<char>>();
            impl->accept(*listening_);
            // A connection taken while stopping is dropped: closing it ends
            // the client's wait at once.
            if (!running_.load())
                break;
            delay = 0;
            Pipe connection(impl);
            boost::asio::post(service_, [this, connection] { serveConnection(connection); });
        } catch (const std::exception &e) {
            if (!running_.load())
                break;
            delay = delay == 0 ? FIRST_PAUSE_MS : std::min(delay * 2, LAST_PAUSE_MS);
            std::fprintf(stderr, "cardhub: accept failed (%s), next try in %u ms\n", e.what(), delay);
            pause(delay);
        }
    }
    joinWorkers();
}

void PipeServer::joinWorkers()
{
    std::vector<boost::thread *> threads;
    {
        std::lock_guard<std::mutex> lock(lock_);
        for (auto &w : workers_)
            threads.push_back(w.get());
    }
    // No worker is added once running_ is clear, so the list is complete.
    for (boost::thread *t : threads)
        if (t->joinable() && t->get_id() != boost::this_thread::get_id())
            t->join();
}

void PipeServer::serveConnection(const Pipe &connection)
{
    const uint32_t processId = static_cast<uint32_t>(connection.impl().peerProcess());
    {
        std::lock_guard<std::mutex> lock(lock_);
        if (!running_.load())
            return;
        ++busy_;
        // Keep one idle worker, so a client that waits long never blocks
        // the others. A worker that cannot be started costs this
        // connection only.
        if (busy_ >= workers_.size() && !addWorker()) {
            --busy_;
            std::fprintf(stderr, "cardhub: connection of client %u closed: no worker\n", processId);
            return;
        }
        connections_.push_back(Served{connection, processId, boost::this_thread::get_id()});
    }
    try {
        if (!watch_ || watch_->admit(processId)) {
            ISO24727Proxy::proxy_impl proxy(connection, entries_);
            qv::marshal::serve(proxy);
        }
    } catch (...) {
        // a failed key agreement or an interrupted wait ends this connection only
    }
    {
        std::lock_guard<std::mutex> lock(lock_);
        --busy_;
        auto it = std::find_if(connections_.begin(), connections_.end(),
                               [&](const Served &s) { return s.pipe.shared() == connection.shared(); });
        if (it != connections_.end())
            connections_.erase(it);
    }
    clearInterruption();
}

void PipeServer::endClient(uint32_t processId)
{
    std::lock_guard<std::mutex> lock(lock_);
    for (auto &served : connections_) {
        if (served.processId != processId)
            continue;
        served.pipe.close();
        for (auto &w : workers_)
            if (w->get_id() == served.worker)
                w->interrupt();
    }
}

void PipeServer::stop()
{
    if (!running_.exchange(false))
        return;
    listening_->close();
    {
        std::lock_guard<std::mutex> lock(pauseMutex_);
    }
    pauseWake_.notify_all();
    work_.reset();
    service_.stop();
    std::lock_guard<std::mutex> lock(lock_);
    for (auto &served : connections_)
        served.pipe.close();
    for (auto &w : workers_)
        w->interrupt();
}

} // namespace service
} // namespace iso24727
