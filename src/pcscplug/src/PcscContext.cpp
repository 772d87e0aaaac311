#include "PcscContext.h"

#include <cstdlib>
#include <mutex>

namespace ifd
{
namespace plugin
{
namespace pcsc
{

namespace
{

const char kNoBlocking[] = "PCSCLITE_NO_BLOCKING";

} // namespace

LONG establishContext(LPSCARDCONTEXT context)
{
    static std::mutex first;
    static bool done = false;
    std::unique_lock<std::mutex> lock(first);
    if (done) {
        lock.unlock();
        return SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, context);
    }
    done = true;
    // A setting of the user's own stays as it is.
    const bool ours = std::getenv(kNoBlocking) == nullptr && setenv(kNoBlocking, "1", 0) == 0;
    const LONG rv = SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, context);
    if (ours)
        unsetenv(kNoBlocking);
    return rv;
}

} // namespace pcsc
} // namespace plugin
} // namespace ifd
