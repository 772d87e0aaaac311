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
    // The client's side of the key agreement and the ciphers, counting the
    // bytes the connection has brought.
    class Filter : public DHFilter<0, char>
    {
    public:
        explicit Filter(Pipe &pipe) : DHFilter<0, char>(pipe) {}
        std::streamsize read(Pipe &pipe, char *s, std::streamsize n)
        {
            const std::streamsize got = DHFilter<0, char>::read(pipe, s, n);
            if (got > 0)
                received_ += static_cast<unsigned long long>(got);
            return got;
        }
        unsigned long long received() const noexcept { return received_; }

    private:
        unsigned long long received_ = 0;
    };
    using Device = streamlib::filter::filtered_device<Pipe, Filter>;
    using Stream = boost::iostreams::stream<Device>;

    // Reads the wait time; connects nothing.
    proxy_impl();
    ~proxy_impl() override;

    // The proxy with its stream open on a live connection of the current
    // pipe name. A connection that is opened starts the service when nobody
    // listens, for Initialize and for a reopen, at most twice a call and at
    // the pace the user's processes keep together; a thread's first other
    // call never starts it. Throws when no connection can be made within
    // the wait, and when bytes arrived that no request asked for.
    ISO24727Proxy &ensureConnected(bool initialize);
    // Off: a reopen that finds nobody listening starts nothing and fails at
    // once; Initialize still starts the service. For the whole process, as a
    // count: each false needs its own true before reopens start again; a
    // true beyond them changes nothing.
    static void setReconnectStarts(bool starts) noexcept;

    // After a call failed other than by a reply with flag 1: true when the
    // connection this call made has ended before bringing a byte, as one that
    // the service closed before it counted it as keyed (to make room at its
    // cap); a new one has then been made within the call's wait, and the
    // call goes out again on it. False otherwise: the call fails.
    bool madeAgainAfterItsEnd();
    // A call failed other than by a reply with flag 1: the stream may hold
    // half a request or half a reply, so the next call opens a new one.
    void callFailed() noexcept { failed_ = true; }
    // After a reply: anything but line ends received behind it fails the
    // call; what arrives later fails the next one.
    void checkReplyEnd();

    // The thread's calls since the service last answered it count the time
    // they wait: a call begins, and a reply ends the count.
    void callBegins() noexcept { callBegan_ = std::chrono::steady_clock::now(); }
    void answered() noexcept { unansweredWait_ = std::chrono::steady_clock::duration::zero(); }
    // After a call failed other than by a reply: true when it failed only for
    // want of an answer in time (its reply, the key agreement of its new
    // connection, room in the listener's backlog) and the thread's calls
    // since the last answer, this one included, have waited less than the
    // reply wait in all. Any other failure ends the count as an answer does.
    bool failedLate() noexcept;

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
    // The set-up of one call's connection: connect, start and key agreement
    // end within the budget, counted from the call's begin; the time of a
    // start, the call's own or one under way in another process, is left
    // out of it.
    struct SetUp {
        Absent absent = Absent::Wait;
        streamlib::detail::timeout budget;
        unsigned starts = 0;         // of the service, by this call
        unsigned ended = 0;          // connections ended before they were keyed
        std::uint32_t pause = 0;     // before the next connection after such an end
        std::uint32_t uncounted = 0; // of starts, left out of the budget
    };
    void open();
    // A connection of the current pipe name, made as setUp_ says.
    std::shared_ptr<streamlib::detail::pipe_impl<char>> connect();
    // Leaves ms of a start out of the set-up's wait, up to a bound a call.
    void notCounted(std::uint32_t ms);
    // A connection ended before it was keyed: pauses before the next one,
    // or throws when the wait has no room left for it.
    void endedBeforeKeyed();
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
    SetUp setUp_;
    long owner_ = 0;
    bool failed_ = false;
    bool opened_ = false;
    // The stream was opened by the call under way: nothing of it has been
    // answered yet.
    bool unanswered_ = false;
    // The last set-up failed because a wait ran out on a service that was
    // there: its key agreement, or room in its backlog.
    bool setUpRanOut_ = false;
    std::chrono::steady_clock::time_point callBegan_;
    std::chrono::steady_clock::duration unansweredWait_ = std::chrono::steady_clock::duration::zero();
};

} // namespace client
} // namespace iso24727
} // namespace qv

#endif
