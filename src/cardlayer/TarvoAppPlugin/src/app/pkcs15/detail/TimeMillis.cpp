#include "app/pkcs15/detail/TimeMillis.h"

#include <ctime>

#include <sys/time.h>

namespace app
{
namespace pkcs15
{
namespace util
{

long long currentTimeMillis()
{
    struct timeval now = {};
    gettimeofday(&now, nullptr);
    struct tm local = {};
    const time_t seconds = now.tv_sec;
    localtime_r(&seconds, &local);
    const long long micros =
        (static_cast<long long>(now.tv_sec) + local.tm_gmtoff) * 1000000LL + static_cast<long long>(now.tv_usec);
    return micros / 1000;
}

} // namespace util
} // namespace pkcs15
} // namespace app
