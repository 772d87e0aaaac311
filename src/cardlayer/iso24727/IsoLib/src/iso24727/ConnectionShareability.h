#ifndef ISO24727_CONNECTIONSHAREABILITY_H
#define ISO24727_CONNECTIONSHAREABILITY_H

#include <cstdint>

namespace iso24727
{

// How a new card-application connection gets its channel. The value comes
// from the client unchecked: every 32-bit value is a valid value of the
// type, and the channel repository refuses those it does not know.
enum ConnectionShareability : std::int32_t {
    // A channel of the connection's own.
    ownChannel = 0,
    // The client's live shareable channel, or a new one.
    sharedChannel = 1
};

} // namespace iso24727

#endif
