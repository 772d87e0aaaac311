#include "service/ServiceHost.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "qv/Log.h"
#include "qv/platform/LocalSocket.h"
#include "qv/platform/PrivateDirectories.h"
#include "qv/platform/ServiceProcess.h"
#include "qv/streamlib/basic_pipe"
#include "service/DriveWatch.h"
#include "service/PipeServer.h"
#include "service/ServerSettings.h"
#include "service/ServiceNotImplemented.h"

namespace iso24727
{
namespace service
{

namespace
{

using namespace qv::marshal;

// How long a start waits for the lock of an instance that does not listen,
// trying every step.
constexpr std::chrono::milliseconds kEndingInstanceWait(5000);
constexpr std::chrono::milliseconds kLockStep(10);

// Whether an instance takes connections on the socket at path; one whose
// backlog is full does too.
bool listening(const std::string &path)
{
    int fd = -1;
    const int error = qv::platform::connectLocalSocket(path, fd);
    qv::platform::closeDescriptor(fd);
    return error == 0 || error == EAGAIN;
}

// Every connection holds its socket and the event that wakes its worker,
// and every client process that has connected one descriptor that watches
// its end, until it ends (also when its connections are gone: what it holds
// is released then). The rest of the service (listener, lock, the reader
// layer's connections to pcscd, plug-ins, the log, connections closed to
// make room that their worker has not let go yet) stays within a reserve.
constexpr unsigned long long kDescriptorsPerConnection = 2;
constexpr unsigned long long kReservedDescriptors = 64;

// The connections served and the processes watched at once: as many
// connections as configured and twice as many processes, with the
// descriptor limit raised to hold them. Where the hard limit holds less,
// fewer, at least a process for each connection. Accepting must never fail
// for want of a descriptor: the room made at the cap needs the newcomer
// accepted.
void fitDescriptors(ServerSettings &settings)
{
    const unsigned long long configured = settings.maxConnections;
    const unsigned long long forConnections = kDescriptorsPerConnection * configured;
    const unsigned long long wanted = kReservedDescriptors + forConnections + 2 * configured;
    unsigned long long allowed = 0;
    if (qv::platform::raiseDescriptorLimit(wanted, allowed) != 0)
        return;
    const unsigned long long spare = allowed > kReservedDescriptors ? allowed - kReservedDescriptors : 0;
    if (spare >= forConnections + configured) {
        settings.maxWatchedProcesses = static_cast<std::size_t>(spare - forConnections);
        return;
    }
    const unsigned long long fits = std::max(1ull, spare / (kDescriptorsPerConnection + 1));
    settings.maxConnections = static_cast<std::size_t>(fits);
    settings.maxWatchedProcesses = static_cast<std::size_t>(
        std::max(fits, spare > kDescriptorsPerConnection * fits ? spare - kDescriptorsPerConnection * fits : 0));
    const std::string line = "cardhub: " + std::to_string(allowed) + " descriptors allowed (" + std::to_string(wanted) +
                             " wanted): serves at most " + std::to_string(fits) + " connections at once, not " +
                             std::to_string(configured);
    std::fprintf(stderr, "%s\n", line.c_str());
    qv::Log().error(line);
}

// How often a serving instance looks whether its socket and lock still
// stand at their paths, and writes the counts of its runs of error lines.
constexpr unsigned kLookAroundMs = 1000;

// Where an instance is found: its socket, and the lock that makes it the
// only one (open at lockFd).
struct Place {
    std::string dir;
    std::string socketPath;
    std::string lockPath;
    int &lockFd;
};

void say(const std::string &line)
{
    std::fprintf(stderr, "%s\n", line.c_str());
    qv::Log().error(line);
}

// Whether the file at path is the one open at fd.
bool standsAt(int fd, const std::string &path)
{
    struct stat open {
    };
    struct stat named {
    };
    return fstat(fd, &open) == 0 && lstat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev &&
           open.st_ino == named.st_ino;
}

// A cleaner of the runtime folder (the fallback one lies under ~/.cache)
// may take the socket away, the lock with it: no client would reach this
// instance, and one that a client starts would wait for its lock in vain.
// The lock is taken again at its path, and the socket made again there, as
// at a start; the connections served go on. False when that cannot be done
// (another instance has taken the lock meanwhile, or another file stands in
// the socket's place): this one ends, and a client's next call starts one
// that can listen.
bool keepPlace(PipeServer &server, const Place &place)
{
    if (!standsAt(place.lockFd, place.lockPath)) {
        std::string problem;
        const std::string dir = qv::platform::privateRuntimeDirectory(&problem);
        int fd = -1;
        int error = 0;
        if (dir != place.dir)
            problem = dir.empty() ? problem : "the runtime folder is " + dir + " now";
        else if ((error = qv::platform::takeInstanceLock(place.lockPath, fd)) != 0)
            problem = error == EWOULDBLOCK ? "another instance holds it" : std::strerror(error);
        if (dir != place.dir || error != 0) {
            say("cardhub: the lock file " + place.lockPath + " has gone and cannot be had again (" + problem +
                "): ending");
            return false;
        }
        qv::platform::closeDescriptor(place.lockFd);
        place.lockFd = fd;
    }
    if (server.listenerStands())
        return true;
    try {
        server.listenAgain(std::make_unique<qv::streamlib::detail::pipe_listener>(place.socketPath));
    } catch (const std::exception &e) {
        say("cardhub: the socket " + place.socketPath + " has gone and cannot be made again (" + e.what() +
            "): ending");
        return false;
    }
    say("cardhub: the socket " + place.socketPath + " had gone: listening there again");
    return true;
}

template <class Ins, class Outs> struct stand_in;
template <class... I, class... O> struct stand_in<InList<I...>, OutList<O...>> {
    static iso24727ReturnCode call(in<const ClientData &>, in_param<I>..., out<O &>...)
    {
        return serviceNotImplemented();
    }
};

// Watches the program's own mount on a thread of its own, when it sits on
// removable media; its loss ends the process at once.
class DriveGuard
{
public:
    explicit DriveGuard(const std::string &argument) : watch_(table_, media_)
    {
        if (!watch_.decide(qv::platform::programPath(), argument) || qv::platform::createCancelEvent(cancel_) != 0)
            return;
        thread_ = std::thread([this] {
            qv::platform::nameThread("cardhub-drive");
            // The program's medium is gone: no orderly stop, which might
            // need code that can no longer be read from it.
            watch_.run(cancel_, [] { _exit(0); });
        });
    }
    ~DriveGuard()
    {
        qv::platform::signalCancelEvent(cancel_);
        if (thread_.joinable())
            thread_.join();
        qv::platform::closeDescriptor(cancel_);
    }

private:
    ProcMountTable table_;
    SysfsRemovableMedia media_;
    DriveWatch watch_;
    int cancel_ = -1;
    std::thread thread_;
};

int serve(std::unique_ptr<qv::streamlib::detail::pipe_listener> listener, const Place &place,
          const std::string &argument, const EntryPoints &entries, IClientRelease &release)
{
    // Before the first thread: every thread then keeps the stop signals
    // blocked, and only sigwait below takes them.
    qv::platform::blockStopSignals();
    DriveGuard drive(argument);
    std::unique_ptr<PipeServer> server;
    try {
        ServerSettings settings = readServerSettings();
        fitDescriptors(settings);
        server = std::make_unique<PipeServer>(std::move(listener), entries, &release, settings);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cardhub: cannot start the pipe server: %s\n", e.what());
        return 255;
    }
    std::thread acceptThread([&] { server->acceptLoop(); });
    while (qv::platform::waitStopSignalFor(kLookAroundMs) == 0) {
        server->flushLines();
        if (!keepPlace(*server, place))
            break;
    }
    server->stop();
    acceptThread.join();
    server.reset();
    return 0;
}

} // namespace

EntryPoints completeEntryPoints(EntryPoints entries)
{
#define QV_STAND_IN(id, name, ins, outs)                                                                               \
    if (!entries.name)                                                                                                 \
        entries.name = &stand_in<call_row<id>::in_list, call_row<id>::out_list>::call;
#define QV_SKIP(id, name, ins, outs)
    QV_MARSHAL_CALLS(QV_STAND_IN, QV_SKIP)
#undef QV_STAND_IN
#undef QV_SKIP
    return entries;
}

int runServiceHost(int argc, char **argv, const EntryPoints &entries, IClientRelease &release)
{
    qv::platform::closeInheritedDescriptors();
    std::string problem;
    std::string dir = qv::platform::privateRuntimeDirectory(&problem);
    if (dir.empty()) {
        std::fprintf(stderr, "cardhub: no private runtime directory: %s\n", problem.c_str());
        return 255;
    }
    std::string lockPath = dir + "/iso24727" + std::to_string(qv::platform::effectiveUserId()) + "Mutex";
    std::string socketPath = dir + "/" + qv::streamlib::pipeName();
    // The holder of the lock that takes no connections is ending (a stop
    // signal's clean-up, or the last threads of a killed instance) or about
    // to listen: this start, most often a client's after losing the ending
    // one, takes over once the lock is free. One that listens serves.
    const auto giveUpAt = std::chrono::steady_clock::now() + kEndingInstanceWait;
    bool gaveUp = false;
    int lockFd = -1;
    if (int error = qv::platform::takeInstanceLock(lockPath, lockFd, [&] {
            if (listening(socketPath))
                return false;
            if (std::chrono::steady_clock::now() >= giveUpAt) {
                gaveUp = true;
                return false;
            }
            std::this_thread::sleep_for(kLockStep);
            return true;
        })) {
        // Another instance serves: leave at once, without a word. One that
        // ends no sooner than the wait, or any other failure, fails closed,
        // since only the lock makes it safe to replace a socket file left
        // behind.
        if (gaveUp) {
            // A client that starts the service gives it /dev/null for
            // standard error: the log keeps the line too.
            const std::string line =
                "cardhub: another instance holds " + lockPath + " and has not listened on " + socketPath + " for " +
                std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kEndingInstanceWait).count()) +
                " ms";
            std::fprintf(stderr, "%s\n", line.c_str());
            qv::Log().error(line);
        } else if (error != EWOULDBLOCK)
            std::fprintf(stderr, "cardhub: cannot lock %s: %s\n", lockPath.c_str(), std::strerror(error));
        return 255;
    }
    std::unique_ptr<qv::streamlib::detail::pipe_listener> listener;
    try {
        listener = std::make_unique<qv::streamlib::detail::pipe_listener>(socketPath);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cardhub: cannot listen on %s: %s\n", socketPath.c_str(), e.what());
        return 255;
    }
    long child = 0;
    if (int error = qv::platform::detachChild(child)) {
        std::fprintf(stderr, "cardhub: cannot start the service: %s\n", std::strerror(error));
        return 255;
    }
    if (child != 0) {
        // The child owns lock and socket now; nothing of ours may remove
        // the socket file on the way out.
        std::fflush(nullptr);
        _exit(0);
    }
    const Place place{dir, socketPath, lockPath, lockFd};
    int status = serve(std::move(listener), place, argc > 1 && argv[1] ? argv[1] : "", entries, release);
    qv::platform::closeDescriptor(lockFd);
    return status;
}

} // namespace service
} // namespace iso24727
