#include "ServiceStart.h"

#include <cstring>
#include <string>

#include "qv/Log.h"
#include "qv/platform/LocalSocket.h"
#include "qv/platform/PrivateDirectories.h"
#include "qv/platform/ProcessStart.h"
#include "qv/streamlib/basic_pipe"

namespace qv
{
namespace iso24727
{
namespace client
{

namespace
{
// Why no service was started, for whoever reads the client's log.
void notStarted(const std::string &why)
{
    qv::Log log;
    log.error("cardhub not started: " + why);
}
} // namespace

bool ServiceStart::begin()
{
    end();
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
    // Any function of this library names its file.
    std::string dir = platform::realDirectoryOfAddress(reinterpret_cast<const void *>(&startService));
    if (dir.empty()) {
        notStarted("the directory of the client library cannot be found");
        return false;
    }
    const std::string program = dir == "/" ? "/cardhub" : dir + "/cardhub";
    if (int error = platform::spawnDetachedProgram(program, pid_)) {
        pid_ = 0;
        notStarted(program + ": " + std::strerror(error));
        return false;
    }
    return true;
}

void ServiceStart::end() noexcept
{
    if (pid_ != 0)
        platform::waitForProgram(pid_);
    pid_ = 0;
}

bool startService()
{
    ServiceStart start;
    return start.begin();
}

} // namespace client
} // namespace iso24727
} // namespace qv
