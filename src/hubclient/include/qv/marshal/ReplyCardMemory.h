#ifndef QV_MARSHAL_REPLYCARDMEMORY_H
#define QV_MARSHAL_REPLYCARDMEMORY_H

// What the calling thread's last export says beside its code, kept per
// thread: the one fact a reply carries, and whether a failure was only a
// late answer; apart from the reply reader (Caller.h), so that the exports
// need no stream.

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

// Whether the code 4 (communication failure) of the calling thread's
// current or last export came only because the service did not answer
// within the call's bound, while it had not yet left the thread waiting
// for an answer as long as a card's work may take (see
// iso24727ServiceLate). The client's stub sets it as a call fails; the
// exports clear it as they begin and when they end with another code.
inline bool &serviceLate() noexcept
{
    static thread_local bool late = false;
    return late;
}

} // namespace marshal
} // namespace qv

#endif
