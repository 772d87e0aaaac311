#include "ClientConnection.h"

#include <atomic>
#include <cerrno>
#include <locale>
#include <stdexcept>

#include <boost/optional.hpp>
#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "ServiceStart.h"
#include "qv/Log.h"
#include "qv/QVConfiguration.h"
#include "qv/platform/LocalSocket.h"
#include "qv/platform/PrivateDirectories.h"
#include "qv/platform/ProcessIdentity.h"
#include "qv/platform/ProcessStart.h"

namespace qv
{
namespace iso24727
{
namespace client
{

namespace
{

constexpr std::uint32_t kWaitWithoutFile = 500;
constexpr std::uint32_t kWaitWithoutKey = 5000;
// A card's work (a key generated on a slow card, a PIN typed on the
// reader's pad) and the calls of other clients before it take minutes at
// most; a service that has not answered by then has stopped answering.
constexpr std::uint32_t kReplyWait = 300000;
// The least time a set-up gets for its key agreement: a wait configured
// shorter (0 included) still lets a running service answer.
constexpr std::uint32_t kLeastSetUpMs = 250;
// A service just started builds its card framework on the first call; a
// short configured wait must not fail it.
constexpr std::uint32_t kLeastReplyMs = 1000;
// The pauses before a connection that ended before it was keyed is made
// again: short at first, as a service at its cap makes room within moments,
// then doubling, so that a service that refuses every client (it cannot
// watch the client's process, or has no descriptors left) is not asked in a
// tight loop for the whole wait.
constexpr std::uint32_t kFirstRetryPauseMs = 50;
constexpr std::uint32_t kLongestRetryPauseMs = 800;
// A call starts the service at most this often: once, and once more when
// the one it started has ended before answering. Later starts are left to
// later calls (the PKCS#11 module's, at its pace).
constexpr unsigned kStartsPerCall = 2;
// The time a start takes, the call's own or one it waits for in another
// process, is not counted against the wait, up to this much in all: a
// cardhub started while an ending one still holds the instance lock waits up
// to 5 s for it, and a loaded machine takes a while to load the program.
constexpr std::uint32_t kLongestStartsMs = 10000;

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

// Unsigned decimal with blanks around it, at most 0xFFFFFFFF.
bool parseMilliseconds(const std::string &text, std::uint32_t &value)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    if (begin == end)
        return false;
    unsigned long long n = 0;
    for (std::size_t i = begin; i < end; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        n = n * 10 + static_cast<unsigned>(text[i] - '0');
        if (n > 0xFFFFFFFFull)
            return false;
    }
    value = static_cast<std::uint32_t>(n);
    return true;
}

// Receives the trace of every call, and keeps none of it.
class NullTrace : public std::ostream
{
public:
    NullTrace() : std::ostream(&discard_) {}

private:
    class Discard : public std::streambuf
    {
    protected:
        int_type overflow(int_type c) override { return traits_type::not_eof(c); }
        std::streamsize xsputn(const char *, std::streamsize n) override { return n; }
    };
    Discard discard_;
};

std::ostream &nullTrace()
{
    static NullTrace trace;
    return trace;
}

enum class InputState { Idle, Gone, Dirty };

// How many users of the library in this process have left the starts to
// Initialize: a reopen may start the service only while none has. A count,
// so that one user's "on again" does not undo another's "off".
std::atomic<unsigned> g_reconnectStartsOff{0};

// Whether the log already tells of connections that the service ended
// before their key agreement until a call gave up: one line for a run of
// such calls, until a set-up that met them succeeds again.
std::atomic<bool> g_endsLogged{false};

} // namespace

void ISO24727Proxy::proxy_impl::setReconnectStarts(bool starts) noexcept
{
    if (!starts) {
        g_reconnectStartsOff.fetch_add(1);
        return;
    }
    // Never below zero: a "true" without its "false" changes nothing.
    unsigned off = g_reconnectStartsOff.load();
    while (off != 0 && !g_reconnectStartsOff.compare_exchange_weak(off, off - 1)) {
    }
}

namespace
{

// A key of "Quorvane.conf" in milliseconds, or the value for a file that
// cannot be read and for a key that is missing or not a number.
std::uint32_t configuredMilliseconds(const char *key, std::uint32_t withoutFile, std::uint32_t withoutKey)
{
    namespace pt = boost::property_tree;
    std::uint32_t wait = withoutFile;
    try {
        pt::ptree tree;
        pt::read_info(QVConfiguration::getConfigFilePath("Quorvane.conf"), tree, std::locale());
        wait = withoutKey;
        boost::optional<std::string> text = tree.get_optional<std::string>(key);
        std::uint32_t value = 0;
        if (text && parseMilliseconds(*text, value))
            wait = value;
    } catch (const pt::ptree_error &) {
    }
    return wait;
}

} // namespace

std::uint32_t configuredWaitTime()
{
    return configuredMilliseconds("ISO24727C.WaitTimeForServer", kWaitWithoutFile, kWaitWithoutKey);
}

std::uint32_t configuredReplyWaitTime()
{
    return configuredMilliseconds("ISO24727C.WaitTimeForReply", kReplyWait, kReplyWait);
}

ISO24727Proxy::proxy_impl::proxy_impl() : userId_(platform::effectiveUserId()), pipeName_(streamlib::pipeName(userId_))
{
    waitTime_ = configuredWaitTime();
    replyWaitTime_ = configuredReplyWaitTime();
}

ISO24727Proxy::proxy_impl::~proxy_impl()
{
    drop();
}

void ISO24727Proxy::proxy_impl::drop() noexcept
{
    bind(nullptr, nullptr, nullptr);
    archive_.reset();
    if (stream_) {
        stream_->set_auto_close(false);
        stream_.reset();
    }
}

namespace
{

// Line ends left behind the last reply are consumed; bytes that belong to
// no reply make the stream dirty; the end of the stream, or a failed read,
// means the service has gone.
// Before a request one poll tells both whether the service is still there
// (the liveness test of the thread's own connection) and whether unasked
// bytes wait; a closed connection counts as gone even with bytes waiting,
// since it is reopened anyway. After a reply only the bytes received with
// it are looked at, without a system call: what arrives later is found by
// the next call's poll, which fails that call. An idle connection so costs
// one poll per call.
enum class Look { BeforeRequest, AfterReply };

template <class Stream> InputState inputState(Stream &stream, streamlib::detail::handle_type fd, Look look)
{
    std::streambuf *buf = stream.rdbuf();
    try {
        for (;;) {
            if (buf->in_avail() <= 0) {
                if (look == Look::AfterReply)
                    return InputState::Idle;
                const platform::InputReadiness now = platform::inputReadiness(fd);
                if (now.closed)
                    return InputState::Gone;
                if (!now.readable)
                    return InputState::Idle;
            }
            int c = buf->sgetc();
            if (c == std::char_traits<char>::eof())
                return InputState::Gone;
            if (!isBlank(static_cast<char>(c)))
                return InputState::Dirty;
            buf->sbumpc();
        }
    } catch (...) {
        return InputState::Gone;
    }
}

// Whether the key agreement failed because the service closed the
// connection before it answered whole: the end of the stream, before or
// inside its key message, or a reset.
bool endedUnanswered(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const DHFilterException &e) {
        return e.code() == DHFilterException::EndOfData || e.code() == DHFilterException::ShortData;
    } catch (const streamlib::pipe_error &e) {
        const int code = e.code().value();
        return code == ECONNRESET || code == EPIPE;
    } catch (...) {
        return false;
    }
}

} // namespace

ISO24727Proxy &ISO24727Proxy::proxy_impl::ensureConnected(bool initialize)
{
    setUpRanOut_ = false;
    // The pipe's name follows the effective uid, which the process may
    // change between calls.
    const unsigned long user = platform::effectiveUserId();
    const bool sameUser = user == userId_;
    if (stream_ && owner_ != platform::currentProcessId())
        drop(); // inherited through fork: the parent's connection
    if (stream_ && !failed_ && sameUser && stream_->good()) {
        InputState state = inputState(*stream_, (*stream_)->pipe().impl().handle(), Look::BeforeRequest);
        if (state == InputState::Idle)
            return *this;
        if (state == InputState::Dirty) {
            failed_ = true;
            throw std::runtime_error("bytes from the service that no request asked for");
        }
    }
    const bool reopen = opened_;
    drop();
    if (!sameUser) {
        pipeName_ = streamlib::pipeName(user);
        userId_ = user;
    }
    setUp_ = SetUp();
    setUp_.budget = streamlib::detail::timeout::fromNow(waitTime_);
    if (initialize || (reopen && g_reconnectStartsOff.load() == 0))
        setUp_.absent = Absent::Start;
    else if (reopen)
        setUp_.absent = Absent::Fail;
    open();
    return *this;
}

bool ISO24727Proxy::proxy_impl::madeAgainAfterItsEnd()
{
    if (!stream_ || !unanswered_ || owner_ != platform::currentProcessId())
        return false;
    // Not a wait that ran out, nor a stream that brought anything: the
    // service has ended a connection it had not begun to answer on. A
    // service at its cap closes one that it has not counted as keyed yet
    // (its own part of the agreement done, ours too) and has read nothing of
    // it. One that ended while it carried out the request is gone, and so
    // are the handles the request names; the service that takes its place
    // knows none of them.
    const auto &pipe = (*stream_)->pipe().impl();
    if (pipe.timedOut() || (*stream_)->filter().received() != 0 || !platform::inputReadiness(pipe.handle()).closed)
        return false;
    // A request that waited long (a notification's) is past the set-up's
    // wait: its end fails it, as any end of a connection in use does.
    if (setUp_.budget.remaining().milliseconds <= kLeastSetUpMs + kFirstRetryPauseMs / 2)
        return false;
    drop();
    endedBeforeKeyed();
    open();
    return true;
}

bool ISO24727Proxy::proxy_impl::failedLate() noexcept
{
    const bool ranOut = setUpRanOut_ || (stream_ && (*stream_)->pipe().impl().timedOut());
    unansweredWait_ += std::chrono::steady_clock::now() - callBegan_;
    // Within as long as a card's work may take, the service is only late. A
    // call that waits on a card gives up at that bound: its failure is never
    // a late one.
    const bool late = ranOut && (replyWaitTime_ == 0 || unansweredWait_ < std::chrono::milliseconds(replyWaitTime_));
    if (!late)
        answered();
    return late;
}

void ISO24727Proxy::proxy_impl::checkReplyEnd()
{
    unanswered_ = false;
    if (!stream_)
        return;
    if (inputState(*stream_, (*stream_)->pipe().impl().handle(), Look::AfterReply) == InputState::Dirty) {
        failed_ = true;
        throw std::runtime_error("reply followed by bytes that no request asked for");
    }
}

std::shared_ptr<streamlib::detail::pipe_impl<char>> ISO24727Proxy::proxy_impl::connect()
{
    using streamlib::detail::timeout;
    const std::string path = streamlib::detail::pipePath(pipeName_);
    auto impl = std::make_shared<streamlib::detail::pipe_impl<char>>();
    if (setUp_.absent == Absent::Wait) {
        impl->connect(path, setUp_.budget);
        return impl;
    }
    // Initialize, or the service we talked to has gone: when nobody listens
    // now, start it at the user's pace (or fail when starts are left to
    // Initialize, or this call has made its starts), then wait for it
    // within the budget. One that listens but has no room yet is waited for
    // the same way.
    bool busy = false;
    std::uint32_t busySince = 0;
    for (;;) {
        try {
            impl->connect(path, timeout::fromNow(0));
            return impl;
        } catch (const streamlib::pipe_error &error) {
            const int code = error.code().value();
            if (code == EAGAIN)
                break;
            if ((code != ENOENT && code != ECONNREFUSED) || setUp_.absent == Absent::Fail ||
                setUp_.starts >= kStartsPerCall)
                throw;
        }
        std::uint32_t waitMs = 0;
        const std::uint32_t before = platform::tickCount();
        if (!busy)
            busySince = before;
        const PacedStart step = startServiceAtPace(path, waitMs, before - busySince);
        if (step == PacedStart::Failed)
            throw std::runtime_error("the service could not be started");
        if (step == PacedStart::Started) {
            ++setUp_.starts;
        } else {
            const std::uint32_t left = setUp_.budget.remaining().milliseconds;
            if (left == 0)
                throw std::runtime_error("no service listened within the wait");
            platform::sleepMilliseconds(waitMs < left ? waitMs : left);
        }
        // Another caller holds the turn for a moment to look at the pace,
        // and all the while it makes a start: the turn found taken twice
        // running is a start under way.
        if (step == PacedStart::Started || (step == PacedStart::Busy && busy))
            notCounted(platform::tickCount() - before);
        busy = step == PacedStart::Busy;
        impl = std::make_shared<streamlib::detail::pipe_impl<char>>();
    }
    impl = std::make_shared<streamlib::detail::pipe_impl<char>>();
    impl->connect(path, setUp_.budget);
    return impl;
}

void ISO24727Proxy::proxy_impl::limitReplies(streamlib::detail::timeout budget) noexcept
{
    if (!stream_)
        return;
    if (budget.remaining().milliseconds < kLeastReplyMs)
        budget = streamlib::detail::timeout::fromNow(kLeastReplyMs);
    (*stream_)->pipe().impl().limit(budget);
}

void ISO24727Proxy::proxy_impl::unlimitReplies() noexcept
{
    if (stream_)
        (*stream_)->pipe().impl().unlimit();
}

void ISO24727Proxy::proxy_impl::notCounted(std::uint32_t ms)
{
    const std::uint32_t room = kLongestStartsMs - setUp_.uncounted;
    if (ms > room)
        ms = room;
    setUp_.uncounted += ms;
    setUp_.budget.milliseconds += ms;
}

void ISO24727Proxy::proxy_impl::endedBeforeKeyed()
{
    ++setUp_.ended;
    // The first connection of a call that may start the service, and has
    // started none, may have reached one that stops: it takes no more
    // connections, and one made just before ends unanswered once its
    // listener goes at the end of its clean-up. Connect again at once, which
    // starts the replacement.
    if (setUp_.ended == 1 && setUp_.absent == Absent::Start && setUp_.starts == 0)
        return;
    // A service at its cap of connections closes one that it has not keyed
    // yet, the newcomer's too when it has no other, to make room: a
    // connection made again within the wait gets its turn. The last one
    // keeps the least time of a key agreement within the wait.
    const std::uint32_t left = setUp_.budget.remaining().milliseconds;
    std::uint32_t pause = setUp_.pause == 0 ? kFirstRetryPauseMs : setUp_.pause;
    if (left <= kLeastSetUpMs + kFirstRetryPauseMs / 2) {
        if (!g_endsLogged.exchange(true)) {
            qv::Log log;
            log.error("cardhub ended " + std::to_string(setUp_.ended) +
                      " connections before its key agreement within the wait of " + std::to_string(waitTime_) +
                      " ms; its error stream may say why (it cannot watch this process, or has no descriptors "
                      "left)");
        }
        throw std::runtime_error("the service ended every connection before its key agreement");
    }
    if (pause > left - kLeastSetUpMs)
        pause = left - kLeastSetUpMs;
    platform::sleepMilliseconds(pause);
    setUp_.pause = pause * 2 < kLongestRetryPauseMs ? pause * 2 : kLongestRetryPauseMs;
}

void ISO24727Proxy::proxy_impl::open()
{
    std::unique_ptr<Stream> stream;
    for (;;) {
        std::shared_ptr<streamlib::detail::pipe_impl<char>> made;
        try {
            made = connect();
        } catch (const streamlib::pipe_error &e) {
            // A listener whose backlog stayed full: a service that does not
            // accept, not one that is gone.
            setUpRanOut_ = e.code().value() == EAGAIN;
            throw;
        }
        Pipe pipe(made);
        // The device's filter runs the key agreement as the side that starts
        // it; a service that accepted but does not answer must not hold the
        // thread beyond the wait, and nothing of a request has been sent then.
        // A wait shorter than a key agreement takes (0 included) still gives
        // a running service that long to answer.
        const std::uint32_t left = setUp_.budget.remaining().milliseconds;
        pipe.impl().limit(streamlib::detail::timeout::fromNow(left < kLeastSetUpMs ? kLeastSetUpMs : left));
        try {
            stream = std::make_unique<Stream>(Device(pipe));
            break;
        } catch (...) {
            // A key agreement that did not come in time: the service is
            // there and late.
            setUpRanOut_ = pipe.impl().timedOut();
            if (setUpRanOut_ || !endedUnanswered(std::current_exception()))
                throw;
            // Nothing of a call has been sent yet.
            endedBeforeKeyed();
        }
    }
    if (setUp_.ended != 0)
        g_endsLogged.store(false);
    (*stream)->pipe().impl().unlimit();
    archive_ = std::make_unique<Archive>(stream.get(), stream.get());
    stream_ = std::move(stream);
    bind(archive_.get(), archive_.get(), &nullTrace());
    owner_ = platform::currentProcessId();
    failed_ = false;
    opened_ = true;
    unanswered_ = true;
}

} // namespace client
} // namespace iso24727
} // namespace qv
