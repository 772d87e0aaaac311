#ifndef QV_MARSHAL_REPLYCARDMEMORY_H
#define QV_MARSHAL_REPLYCARDMEMORY_H

// The one fact a reply carries beside its code, kept per thread; apart from
// the reply reader (Caller.h), so that the exports need no stream.

namespace qv
{
namespace marshal
{

// Whether the code 7 (insufficient resources) of the calling thread's
// current or last export is the card's memory: the card has no room for
// what was to be stored. A reply with flag 2 sets it; the client library's
// exports clear it as they begin, when the library itself runs out of
// memory and when they end with another code.
inline bool &replyCardMemory() noexcept
{
    static thread_local bool said = false;
    return said;
}

} // namespace marshal
} // namespace qv

#endif
