#include "ServiceStart.h"

#include <string>

#include "qv/platform/ProcessStart.h"

namespace qv
{
namespace iso24727
{
namespace client
{

bool startService()
{
    // Any function of this library names its file.
    std::string dir = platform::realDirectoryOfAddress(reinterpret_cast<const void *>(&startService));
    if (dir.empty())
        return false;
    return platform::startDetachedProgram(dir == "/" ? "/cardhub" : dir + "/cardhub") == 0;
}

} // namespace client
} // namespace iso24727
} // namespace qv
