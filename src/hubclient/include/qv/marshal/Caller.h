#ifndef QV_MARSHAL_CALLER_H
#define QV_MARSHAL_CALLER_H

// The client half of the service pipe's calls: one request writer and one
// reply reader per parameter list of the call table, made from the list's
// in<> and out<> wrappers. Every failure leaves as an exception.

#include <ostream>
#include <stdexcept>

#include "iso24727/Iso24727Types.h"
#include "qv/marshal/Marshal.h"
#include "qv/marshal/ReplyCardMemory.h"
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

// Reads the flag, the code and every out-value into its holder, in wire
// order; only then does flag 1 fail the call. A value that does not decode
// throws at once and leaves its holder as it was. The cap on one message
// counts from the start of this reply. Flag 2 with code 7 sets
// replyCardMemory().
template <class... P>
int readReply(streamlib::adapter::stream_archive_adapter &input, std::ostream * /*trace*/, const ClientData &,
              const P &...params)
{
    input.beginMessage();
    int flag = 0;
    int code = 0;
    input.read(flag);
    input.read(code);
    (caller_detail::readValue(input, params), ...);
    if (flag == kReplyThrown)
        throw remote_exception();
    if (flag == kReplyCardMemory && code == API_INSUFFICIENT_RESOURCES)
        replyCardMemory() = true;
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
