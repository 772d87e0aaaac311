#include "qv/platform/Random.h"

#include <cerrno>
#include <stdexcept>
#include <sys/random.h>

namespace qv
{
namespace platform
{

void randomBytes(void *bytes, std::size_t length)
{
    auto *out = static_cast<unsigned char *>(bytes);
    std::size_t done = 0;
    while (done < length) {
        ssize_t got = getrandom(out + done, length - done, 0);
        if (got < 0) {
            // A signal may cut a large request short.
            if (errno == EINTR)
                continue;
            throw std::runtime_error("getrandom failed");
        }
        done += static_cast<std::size_t>(got);
    }
}

} // namespace platform
} // namespace qv
