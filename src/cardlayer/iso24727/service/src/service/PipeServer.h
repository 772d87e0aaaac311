#ifndef ISO24727_SERVICE_PIPESERVER_H
#define ISO24727_SERVICE_PIPESERVER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/thread/thread.hpp>

#include "qv/marshal/CallTable.h"
#include "qv/streamlib/adapter/stream_archive_adapter.h"
#include "qv/streamlib/basic_pipe"
#include "service/ClientWatch.h"
#include "service/LineRun.h"

class ISO24727Proxy;

namespace iso24727
{
namespace service
{

// The limits of the pipe server, each a setting of its own.
struct ServerSettings {
    // A client that connects must complete its key agreement within this.
    unsigned keyAgreementMs = 10000;
    // A request that has begun must keep arriving: a wait of this long for
    // its next bytes (or for room for its reply) closes the connection.
    unsigned requestMs = 5000;
    // A worker beyond the pool's start size retires after idling this long;
    // a keyed connection that has waited this long for its next request
    // counts as idle at the connection cap.
    unsigned idleWorkerMs = 60000;
    // Connections served at once, far above what the clients of one user
    // open. One more takes the place of the connection that has waited
    // longest for its key agreement, else of the keyed one idle longest;
    // when there is neither, the new one is closed at once. The error stream
    // says so, one line for a run of like events (LineRun).
    std::size_t maxConnections = 256;
    // Bytes that the requests being read may hold at once, all connections
    // together. When a request finds them reached, the connection holding
    // the most inside a request still arriving is closed for it, if it
    // holds more; otherwise the request ends its own connection.
    std::size_t maxBufferedBytes = std::size_t(256) << 20;
    // Client processes watched at once (each holds a descriptor until it
    // ends, with or without a connection); a process beyond them is
    // refused. The service sets it from its descriptor limit.
    std::size_t maxWatchedProcesses = SIZE_MAX;
};

// Accepts the connections of the user's clients and serves each on a worker
// of its own for the connection's whole life. The pool starts with one
// worker and grows by one whenever all are busy; a worker beyond the start
// size that has idled for the set time retires, as long as one idle worker
// stays.
class PipeServer
{
public:
    using Pipe = qv::streamlib::basic_pipe<char>;

    // Serves the connections of listener with entries. With release, every
    // client process is watched and released when it ends.
    PipeServer(std::unique_ptr<qv::streamlib::detail::pipe_listener> listener, const qv::marshal::EntryPoints &entries,
               IClientRelease *release, const ServerSettings &settings = {});
    PipeServer(const PipeServer &) = delete;
    PipeServer &operator=(const PipeServer &) = delete;
    ~PipeServer();

    // The accept thread's body: returns after stop, once every worker has
    // ended.
    void acceptLoop();
    // Ends accepting and serving; may be called from any thread, repeatedly.
    void stop();

    // Whether the socket file of the listener still stands at its path.
    bool listenerStands() const;
    // Takes connections on listener from now on, in the place of the one
    // before (whose socket file has gone); connections served go on.
    void listenAgain(std::unique_ptr<qv::streamlib::detail::pipe_listener> listener);
    // Writes the counts of the runs of error lines left out once their
    // interval has passed; with force, at once.
    void flushLines(bool force = false);

    std::size_t workerCount() const;
    std::size_t busyCount() const;
    // Connections accepted and not yet ended (those closed to make room
    // excepted).
    std::size_t openCount() const;
    // Bytes that the requests being read hold of the shared bound.
    std::size_t bufferedBytes() const;

private:
    struct Served {
        Pipe pipe;
        uint32_t processId;
        boost::thread::id worker;
        bool keyed = false;
        // Keyed and waiting for its next request since idleSince.
        bool idle = false;
        std::chrono::steady_clock::time_point idleSince{};
        // Closed to make room: no longer counted among the open ones.
        bool evicted = false;
    };

    void serveConnection(const Pipe &connection);
    // The requests of a keyed connection, each within the request deadline.
    void serveRequests(ISO24727Proxy &proxy, const Pipe &connection);
    // With lock_ held: closes a connection to make room for a new one, and
    // returns the line that says so, with the run it belongs to (no run when
    // none could be closed).
    struct Made {
        LineRun *run = nullptr;
        std::string line;
    };
    Made makeRoom();
    void setIdle(const Pipe &connection, bool idle);
    // With lock_ held: the entry of connection, or connections_.end().
    std::vector<Served>::iterator find(const Pipe &connection);
    // With lock_ held. False when no thread could be started.
    bool addWorker();
    void runWorker();
    // An idle worker leaves the pool when it is not needed; true when the
    // calling worker has left it and must end.
    bool retire();
    // The workers still serving a process that has ended are set free.
    void endClient(uint32_t processId);
    void joinWorkers();
    void pause(unsigned milliseconds);

    std::atomic<bool> running_{true};
    // The listener, and its replacement until the accept thread takes it
    // up; under listenerLock_.
    mutable std::mutex listenerLock_;
    std::unique_ptr<qv::streamlib::detail::pipe_listener> listening_;
    std::unique_ptr<qv::streamlib::detail::pipe_listener> nextListener_;
    uint32_t busy_ = 0;
    std::size_t open_ = 0; // accepted and neither ended nor evicted
    mutable std::mutex lock_;
    // The error lines of the accept, cap and deadline paths, each kind a run
    // of its own.
    LineRun unkeyedClosed_;
    LineRun idleClosed_;
    LineRun refused_;
    LineRun acceptFailed_;
    LineRun noWorker_;
    LineRun reclaimed_;
    LineRun stalled_;
    boost::asio::io_context service_;
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
    std::vector<std::unique_ptr<boost::thread>> workers_;
    // Workers that have retired; joined by the next one to retire, or at
    // the end.
    std::vector<std::unique_ptr<boost::thread>> retired_;
    std::vector<Served> connections_;
    // Set by joinWorkers under lock_: it alone interrupts workers from then.
    bool joining_ = false;
    qv::marshal::EntryPoints entries_;
    ServerSettings settings_;
    qv::streamlib::adapter::archive_budget buffered_;
    std::mutex pauseMutex_;
    std::condition_variable pauseWake_;
    // Last: its thread calls endClient, so it goes first.
    std::unique_ptr<ClientWatch> watch_;
};

} // namespace service
} // namespace iso24727

#endif
