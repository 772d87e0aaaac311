#include "ServiceStart.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <unistd.h>

#include "qv/Log.h"
#include "qv/platform/LocalSocket.h"
#include "qv/platform/PrivateDirectories.h"
#include "qv/platform/ProcessStart.h"
#include "qv/platform/StartPace.h"
#include "qv/streamlib/basic_pipe"

namespace qv
{
namespace iso24727
{
namespace client
{

namespace
{
// The pace of the user's starts: the module's restarts keep the same
// longest pause, so that neither outruns the other.
const platform::StartPacing kPacing{250, 2000, 2000};
// How often a call that waits for a start under way, or for the pause to
// end, looks for the service.
constexpr std::uint32_t kLookStepMs = 25;
// The longest a start keeps the turn: the service's wait for the lock of an
// ending instance (5 s) and a loaded machine's loading of the program. A
// turn taken longer is not waited on further.
constexpr std::uint32_t kLongestTurnMs = 7000;

// Why no service was started, for whoever reads the client's log.
void notStarted(const std::string &why)
{
    qv::Log log;
    log.error("cardhub not started: " + why);
}
} // namespace

bool serviceCanListen()
{
    // The service refuses a runtime directory that is not private and ends
    // at once; say so here, where someone reads it.
    std::string problem;
    const std::string runtime = platform::privateRuntimeDirectory(&problem);
    if (runtime.empty()) {
        notStarted(problem);
        return false;
    }
    const std::string socket = runtime + "/" + streamlib::pipeName();
    if (!platform::fitsSocketAddress(socket)) {
        notStarted("the socket path " + socket + " is longer than the system allows");
        return false;
    }
    return true;
}

std::string serviceProgram()
{
    if (!serviceCanListen())
        return std::string();
    // Any function of this library names its file.
    std::string dir = platform::realDirectoryOfAddress(reinterpret_cast<const void *>(&serviceProgram));
    if (dir.empty()) {
        notStarted("the directory of the client library cannot be found");
        return std::string();
    }
    const std::string program = dir == "/" ? "/cardhub" : dir + "/cardhub";
    if (::access(program.c_str(), X_OK) != 0) {
        notStarted(program + ": " + std::strerror(errno));
        return std::string();
    }
    return program;
}

bool startService()
{
    const std::string program = serviceProgram();
    if (program.empty())
        return false;
    if (int error = platform::startDetachedProgram(program)) {
        notStarted(program + ": " + std::strerror(error));
        return false;
    }
    return true;
}

PacedStart startServiceAtPace(const std::string &socketPath, std::uint32_t &waitMs, std::uint32_t busyForMs)
{
    waitMs = kLookStepMs;
    // Beside the socket: where the service can listen, the file can be.
    platform::StartTurn turn(socketPath + ".starts", kPacing);
    if (!turn.held()) {
        // A holder that does not move on (stopped, at a debugger's
        // breakpoint, or longer than any start takes) keeps no one from the
        // service: the start goes ahead without the turn, and the service's
        // instance lock still keeps one.
        if (!turn.holderStopped() && busyForMs < kLongestTurnMs)
            return PacedStart::Busy;
        return startService() ? PacedStart::Started : PacedStart::Failed;
    }
    const std::uint64_t due = turn.dueIn();
    if (due > 0) {
        if (due < waitMs)
            waitMs = static_cast<std::uint32_t>(due);
        return PacedStart::Wait;
    }
    if (!startService())
        return PacedStart::Failed;
    // Counted from when the service listens: the next start waits a whole
    // pause for this one to serve.
    turn.noteStart();
    return PacedStart::Started;
}

} // namespace client
} // namespace iso24727
} // namespace qv
