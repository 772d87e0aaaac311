#ifndef APP_PKCS15_DETAIL_TIMEMILLIS_H
#define APP_PKCS15_DETAIL_TIMEMILLIS_H

namespace app
{
namespace pkcs15
{
namespace util
{

// Milliseconds from 1970-01-01 00:00 to the current local wall-clock time
// (the local zone's offset included). It jumps with the system clock and
// the zone's changes: intervals are measured on the monotonic clock.
long long currentTimeMillis();

} // namespace util
} // namespace pkcs15
} // namespace app

#endif
