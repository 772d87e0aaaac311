#ifndef QV_MARSHAL_CALLER_H
#define QV_MARSHAL_CALLER_H

// The client half of the service pipe's calls: one request writer and one
// reply reader per parameter list of the call table, made from the list's
// in<> and out<> wrappers. Every failure leaves as an exception.

#include <ostream>
#include <stdexcept>

#include "iso24727/Iso24727Types.h"
#include "qv/marshal/Marshal.h"
#include "qv/streamlib/adapter/stream_archive_adapter.h"

namespace qv
{
namespace marshal
{

// Role tag of the client's proxy.
struct Caller {
};

// The service's entry point left by an exception (reply flag 1).
class remote_exception : public std::runtime_error
{
public:
    remote_exception() : std::runtime_error("remote function threw exception") {}
};

namespace caller_detail
{

using Archive = streamlib::adapter::stream_archive_adapter;

template <class T> void writeValue(Archive &archive, const in<T> &value)
{
    archive.write(value.get());
}
template <class T> void writeValue(Archive &, const out<T> &) {}

template <class T> void readValue(Archive &, const in<T> &) {}
template <class T> void readValue(Archive &archive, const out<T> &value)
{
    archive.read(value.get());
}

} // namespace caller_detail

// Whether the last reply read on the calling thread gave code 7 for the
// card's memory (flag 2).
inline bool &replyCardMemory() noexcept
{
    static thread_local bool said = false;
    return said;
}

// Reads the flag, the code and every out-value into its holder, in wire
// order; only then does flag 1 fail the call. A value that does not decode
// throws at once and leaves its holder as it was. The cap on one message
// counts from the start of this reply. Flag 2 goes to replyCardMemory().
template <class... P>
int readReply(streamlib::adapter::stream_archive_adapter &input, std::ostream * /*trace*/, const ClientData &,
              const P &...params)
{
    replyCardMemory() = false;
    input.beginMessage();
    int flag = 0;
    int code = 0;
    input.read(flag);
    input.read(code);
    (caller_detail::readValue(input, params), ...);
    if (flag == kReplyThrown)
        throw remote_exception();
    replyCardMemory() = flag == kReplyCardMemory && code == API_INSUFFICIENT_RESOURCES;
    return code;
}

// Writes the id, the caller's ClientData and each in-value as one archive
// each, sends the request with one flush and reads the reply. The name
// stays on this side.
template <class... P>
int invoke(streamlib::adapter::stream_archive_adapter &output, streamlib::adapter::stream_archive_adapter &input,
           std::ostream *trace, const char * /*name*/, unsigned int id, const ClientData &client, const P &...params)
{
    output.write(id);
    output.write(client);
    (caller_detail::writeValue(output, params), ...);
    output.flush();
    return readReply(input, trace, client, params...);
}

} // namespace marshal
} // namespace qv

#endif
