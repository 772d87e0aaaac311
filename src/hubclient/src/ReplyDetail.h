#ifndef HUBCLIENT_REPLYDETAIL_H
#define HUBCLIENT_REPLYDETAIL_H

// What the service's reply said beyond its code, kept per thread for the
// export that made the call.

namespace hubclient
{

// Whether the code 7 (insufficient resources) of the calling thread's
// current or last export is the card's memory: the card has no room for
// what was to be stored. The stub sets it from the reply; every export
// clears it as it begins, when the client library itself runs out of
// memory and when it ends with another code.
inline bool &cardMemoryReply() noexcept
{
    static thread_local bool said = false;
    return said;
}

} // namespace hubclient

#endif
