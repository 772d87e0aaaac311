#include "ClientConnection.h"

#include <atomic>
#include <cerrno>
#include <locale>
#include <stdexcept>

#include <boost/optional.hpp>
#include <boost/property_tree/info_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "ServiceStart.h"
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
// The pause before a connection closed before its key agreement is made
// again, so that a service refusing newcomers is not asked in a tight loop.
constexpr std::uint32_t kRetryPauseMs = 50;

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
// connection before it answered: the end of the stream, or a reset.
bool endedUnanswered(const std::exception_ptr &failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const DHFilterException &e) {
        return e.code() == DHFilterException::EndOfData;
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
    Absent absent = Absent::Wait;
    if (initialize || (reopen && g_reconnectStartsOff.load() == 0))
        absent = Absent::Start;
    else if (reopen)
        absent = Absent::Fail;
    open(absent);
    return *this;
}

void ISO24727Proxy::proxy_impl::checkReplyEnd()
{
    if (!stream_)
        return;
    if (inputState(*stream_, (*stream_)->pipe().impl().handle(), Look::AfterReply) == InputState::Dirty) {
        failed_ = true;
        throw std::runtime_error("reply followed by bytes that no request asked for");
    }
}

std::shared_ptr<streamlib::detail::pipe_impl<char>>
ISO24727Proxy::proxy_impl::connect(Absent absent, streamlib::detail::timeout &budget, bool keepBudget)
{
    using streamlib::detail::timeout;
    const std::string path = streamlib::detail::pipePath(pipeName_);
    auto impl = std::make_shared<streamlib::detail::pipe_impl<char>>();
    if (absent != Absent::Wait) {
        // Initialize, or the service we talked to has gone: when nobody
        // listens now, start it (or fail when starts are left to
        // Initialize), then wait for it within the budget. One that listens
        // but has no room yet is waited for the same way.
        bool start = false;
        try {
            impl->connect(path, timeout::fromNow(0));
            if (!keepBudget)
                budget = timeout::fromNow(waitTime_);
            return impl;
        } catch (const streamlib::pipe_error &error) {
            int code = error.code().value();
            if (code != ENOENT && code != ECONNREFUSED && code != EAGAIN)
                throw;
            if (code != EAGAIN && absent == Absent::Fail)
                throw;
            start = code != EAGAIN;
        }
        if (start && !startService())
            throw std::runtime_error("the service could not be started");
        impl = std::make_shared<streamlib::detail::pipe_impl<char>>();
    }
    if (!keepBudget)
        budget = timeout::fromNow(waitTime_);
    impl->connect(path, budget);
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

void ISO24727Proxy::proxy_impl::open(Absent absent)
{
    std::unique_ptr<Stream> stream;
    streamlib::detail::timeout budget;
    bool keepBudget = false;
    for (bool again = absent == Absent::Start;;) {
        Pipe pipe(connect(absent, budget, keepBudget));
        // The device's filter runs the key agreement as the side that starts
        // it; a service that accepted but does not answer must not hold the
        // thread beyond the wait, and nothing of a request has been sent then.
        if (budget.milliseconds < kLeastSetUpMs)
            budget.milliseconds = kLeastSetUpMs;
        pipe.impl().limit(budget);
        try {
            stream = std::make_unique<Stream>(Device(pipe));
            break;
        } catch (...) {
            if (!endedUnanswered(std::current_exception()))
                throw;
            // Nothing of a call has been sent yet.
            if (again) {
                // A service that stops takes no more connections; one made
                // just before it stopped ends unanswered once its listener
                // goes. No service is there any more: connect once more,
                // which starts one, with a wait of its own.
                again = false;
                keepBudget = false;
                continue;
            }
            // A service at its cap of connections closes the newcomer, or
            // one that has not keyed yet, to make room: a connection made
            // again within the wait gets its turn.
            if (budget.remaining().milliseconds <= kRetryPauseMs)
                throw;
            platform::sleepMilliseconds(kRetryPauseMs);
            keepBudget = true;
        }
    }
    (*stream)->pipe().impl().unlimit();
    archive_ = std::make_unique<Archive>(stream.get(), stream.get());
    stream_ = std::move(stream);
    bind(archive_.get(), archive_.get(), &nullTrace());
    owner_ = platform::currentProcessId();
    failed_ = false;
    opened_ = true;
}

} // namespace client
} // namespace iso24727
} // namespace qv
