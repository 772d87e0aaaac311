#ifndef ISO24727_SERVICE_PIPESERVER_H
#define ISO24727_SERVICE_PIPESERVER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/thread/thread.hpp>

#include "qv/marshal/CallTable.h"
#include "qv/streamlib/basic_pipe"
#include "service/ClientWatch.h"

namespace iso24727
{
namespace service
{

// Accepts the connections of the user's clients and serves each on a worker
// of its own for the connection's whole life. The pool starts with one
// worker, grows by one whenever all are busy and shrinks only at stop.
class PipeServer
{
public:
    using Pipe = qv::streamlib::basic_pipe<char>;

    // Serves the connections of listener with entries. With release, every
    // client process is watched and released when it ends.
    PipeServer(std::unique_ptr<qv::streamlib::detail::pipe_listener> listener, const qv::marshal::EntryPoints &entries,
               IClientRelease *release);
    PipeServer(const PipeServer &) = delete;
    PipeServer &operator=(const PipeServer &) = delete;
    ~PipeServer();

    // The accept thread's body: returns after stop, once every worker has
    // ended.
    void acceptLoop();
    // Ends accepting and serving; may be called from any thread, repeatedly.
    void stop();

    std::size_t workerCount() const;
    std::size_t busyCount() const;

private:
    struct Served {
        Pipe pipe;
        uint32_t processId;
        boost::thread::id worker;
    };

    void serveConnection(const Pipe &connection);
    // With lock_ held. False when no thread could be started.
    bool addWorker();
    void runWorker();
    // The workers still serving a process that has ended are set free.
    void endClient(uint32_t processId);
    void joinWorkers();
    void pause(unsigned milliseconds);

    std::atomic<bool> running_{true};
    std::unique_ptr<qv::streamlib::detail::pipe_listener> listening_;
    uint32_t busy_ = 0;
    mutable std::mutex lock_;
    boost::asio::io_context service_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::unique_ptr<boost::thread>> workers_;
    std::vector<Served> connections_;
    qv::marshal::EntryPoints entries_;
    std::mutex pauseMutex_;
    std::condition_variable pauseWake_;
    // Last: its thread calls endClient, so it goes first.
    std::unique_ptr<ClientWatch> watch_;
};

} // namespace service
} // namespace iso24727

#endif
