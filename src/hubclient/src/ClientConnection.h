#ifndef HUBCLIENT_CLIENTCONNECTION_H
#define HUBCLIENT_CLIENTCONNECTION_H

// The connection object of one thread: the enciphered stream to the
// service, opened on the thread's first call and reopened when it fails,
// when the service has gone, when the pipe name changes or after a fork.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <sys/types.h>

#include <boost/iostreams/stream.hpp>

#include "hubclient/ISO24727Proxy.h"
#include "qv/streamlib/DHFilter.h"
#include "qv/streamlib/basic_pipe"
#include "qv/streamlib/filtered_device.h"

namespace qv
{
namespace iso24727
{
namespace client
{

// The wait of one connect, in milliseconds: "ISO24727C.WaitTimeForServer"
// of "Quorvane.conf"; 500 when the file is missing, unreadable or not
// valid INFO, 5000 when the key is missing or not an unsigned 32-bit
// decimal number.
std::uint32_t configuredWaitTime();
// The longest wait for the reply to a call that may wait on a card, in
// milliseconds: "ISO24727C.WaitTimeForReply", 0 for no bound; 300000 when
// the file or the key is missing or the value is not an unsigned 32-bit
// decimal number.
std::uint32_t configuredReplyWaitTime();

class ISO24727Proxy::proxy_impl final : public ISO24727Proxy
{
public:
    using Pipe = streamlib::basic_pipe<char>;
    using Device = streamlib::filter::filtered_device<Pipe, DHFilter<0, char>>;
    using Stream = boost::iostreams::stream<Device>;

    // Reads the wait time; connects nothing.
    proxy_impl();
    ~proxy_impl() override;

    // The proxy with its stream open on a live connection of the current
    // pipe name. A connection that is opened starts the service when nobody
    // listens, for Initialize and for a reopen; a thread's first other call
    // never starts it. Throws when no connection can be made, and when
    // bytes arrived that no request asked for.
    ISO24727Proxy &ensureConnected(bool initialize);
    // Off: a reopen that finds nobody listening starts nothing and fails at
    // once; Initialize still starts the service. For the whole process, as a
    // count: each false needs its own true before reopens start again; a
    // true beyond them changes nothing.
    static void setReconnectStarts(bool starts) noexcept;

    // A call failed other than by a reply with flag 1: the stream may hold
    // half a request or half a reply, so the next call opens a new one.
    void callFailed() noexcept { failed_ = true; }
    // After a reply: anything but line ends received behind it fails the
    // call; what arrives later fails the next one.
    void checkReplyEnd();

    std::uint32_t waitTime() const noexcept { return waitTime_; }
    std::uint32_t replyWaitTime() const noexcept { return replyWaitTime_; }
    // Until unlimitReplies, the open stream's waits end within `budget`, or
    // a second from now when less is left: a reply that does not come in
    // time fails the call.
    void limitReplies(streamlib::detail::timeout budget) noexcept;
    void unlimitReplies() noexcept;

private:
    // What a connect does when nobody listens: start the service, wait for
    // one within the wait, or fail at once.
    enum class Absent { Start, Wait, Fail };
    void open(Absent absent);
    // budget is set to the wait that the set-up (connect and key agreement)
    // must end within; with keepBudget, a connection made again goes on
    // within the one it has.
    std::shared_ptr<streamlib::detail::pipe_impl<char>> connect(Absent absent, streamlib::detail::timeout &budget,
                                                                bool keepBudget);
    // Drops the stream without writing anything: what is pending is
    // discarded and the socket closed plainly, never shut down, since after
    // a fork the parent still uses it.
    void drop() noexcept;
    // Consumes line ends that are already there; false when other bytes are.
    bool idle();

    std::uint32_t waitTime_ = 500;
    std::uint32_t replyWaitTime_ = 0;
    unsigned long userId_ = 0;
    std::string pipeName_;
    std::unique_ptr<Stream> stream_;
    std::unique_ptr<Archive> archive_;
    long owner_ = 0;
    bool failed_ = false;
    bool opened_ = false;
};

} // namespace client
} // namespace iso24727
} // namespace qv

#endif
