#ifndef QV_STREAMLIB_ADAPTER_STREAM_ARCHIVE_ADAPTER_H
#define QV_STREAMLIB_ADAPTER_STREAM_ARCHIVE_ADAPTER_H

// The text archive of the service pipe: every value travels as one complete
// archive ("22 serialization::archive 9", its tokens, a line feed). Written
// and read here rather than by Boost.Serialization, which cannot write
// library version 9 and breaks Base64 lines at another width.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <istream>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "iso24727/Iso24727Types.h"
#include "qv/Buffer.h"

namespace qv
{
namespace streamlib
{
namespace adapter
{

// Bytes that the messages being read may hold at once, shared by every
// reader that names it: each reader takes its share as bytes arrive and
// gives it all back at the end of its message.
class archive_budget
{
public:
    // One reader's part. reclaim, when set, ends that reader's message from
    // another thread (by closing its connection); it is called with the
    // budget's lock held and the bytes the reader holds.
    struct share {
        std::function<void(std::size_t)> reclaim;

    private:
        friend class archive_budget;
        std::size_t held = 0;
        bool reading = false; // inside a message not yet read whole
        bool reclaimed = false;
    };

    // wait: how long a reader may wait for bytes asked back from another.
    explicit archive_budget(std::size_t limit, std::chrono::milliseconds wait = std::chrono::milliseconds(0)) noexcept
        : limit_(limit), wait_(wait)
    {
    }
    archive_budget(const archive_budget &) = delete;
    archive_budget &operator=(const archive_budget &) = delete;

    void enrol(share &s);
    // Gives back what s holds and forgets it.
    void leave(share &s) noexcept;
    // n more bytes for s. When they do not fit, the reader holding the most
    // while still reading a message, if it holds more than s would, is
    // asked to let go and s waits for its bytes; otherwise, or when they do
    // not come back in time, false and nothing taken. A stalled message
    // costs so its own connection, not a small caller's.
    bool take(share &s, std::size_t n);
    // The message of s is read whole: what it holds is no longer asked back.
    void done(share &s) noexcept;
    // Everything s holds goes back.
    void release(share &s) noexcept;
    // From now on every take fails, waiting ones too.
    void close() noexcept;

    std::size_t held() const noexcept;
    std::size_t limit() const noexcept { return limit_; }

private:
    mutable std::mutex lock_;
    std::condition_variable returned_;
    std::vector<share *> shares_;
    std::size_t held_ = 0;
    bool closed_ = false;
    const std::size_t limit_;
    const std::chrono::milliseconds wait_;
};

// Bounds checked before anything is allocated; exceeding one fails the read.
struct archive_limits {
    std::size_t maxBytes = 16u << 20;   // one string or octet string
    std::size_t maxElements = 65536;    // one vector
    std::size_t maxRequest = 64u << 20; // bytes consumed since beginMessage()
    archive_budget *shared = nullptr;   // bytes held across readers, if any
    // How the budget ends this reader's message from another thread.
    std::function<void(std::size_t)> reclaim;
};

// Any value that does not decode: damaged header, malformed or out-of-range
// number, exceeded cap, broken Base64, or the stream ending inside a value.
class archive_error : public std::runtime_error
{
public:
    explicit archive_error(const std::string &what) : std::runtime_error(what) {}
};

class stream_archive_adapter
{
public:
    stream_archive_adapter(std::istream *in, std::ostream *out, archive_limits limits = {})
        : in_(in), out_(out), limits_(limits)
    {
        if (limits_.shared) {
            share_.reclaim = limits_.reclaim;
            limits_.shared->enrol(share_);
        }
        mark();
    }
    stream_archive_adapter(const stream_archive_adapter &) = delete;
    stream_archive_adapter &operator=(const stream_archive_adapter &) = delete;
    ~stream_archive_adapter()
    {
        if (limits_.shared)
            limits_.shared->leave(share_);
    }

    // Writers: one archive each, no flush (the caller flushes per message).
    void write(unsigned long value);
    void write(unsigned int value);
    void write(unsigned short value);
    void write(int value);
    void write(bool value);
    void write(const std::string &value);
    void write(const ClientData &value);
    void write(const Buffer &value);
    void write(const std::vector<std::string> &value);
    void write(const std::vector<Buffer> &value);
    void write(const std::vector<CardApplicationServiceName> &value);
    template <class E, class = std::enable_if_t<std::is_enum<E>::value>> void write(E value)
    {
        write(static_cast<int>(value));
    }
    void flush();

    // Readers: one archive each. On failure they throw archive_error and
    // leave the target unchanged (partly read octet strings are wiped).
    void read(unsigned long &value);
    void read(unsigned int &value);
    void read(unsigned short &value);
    void read(int &value);
    void read(bool &value);
    void read(std::string &value);
    void read(ClientData &value);
    void read(Buffer &value);
    void read(std::vector<std::string> &value);
    void read(std::vector<Buffer> &value);
    void read(std::vector<CardApplicationServiceName> &value);
    template <class E, class = std::enable_if_t<std::is_enum<E>::value>> void read(E &value)
    {
        int raw = 0;
        read(raw);
        value = static_cast<E>(raw);
    }

    // Starts a new message: the request cap counts from here, and what the
    // last one took of the shared budget is given back.
    void beginMessage() noexcept
    {
        endMessage();
        consumed_ = 0;
        mark();
    }
    // The values of the message are gone: its share of the shared budget
    // goes back.
    void endMessage() noexcept
    {
        if (limits_.shared)
            limits_.shared->release(share_);
        taken_ = 0;
        mark();
    }
    // The message has been read whole (its values now wait for their
    // call): its share is no longer asked back for others.
    void messageRead() noexcept
    {
        if (limits_.shared)
            limits_.shared->done(share_);
    }
    // The most that one message of this reader took of the shared budget.
    std::size_t largestShare() const noexcept { return largest_; }
    // Skips whitespace; true when the stream ended cleanly before a value.
    bool atEnd();

    std::istream *input() const noexcept { return in_; }
    std::ostream *output() const noexcept { return out_; }
    const archive_limits &limits() const noexcept { return limits_; }

private:
    // Token writing
    void header();
    void separator();
    void number(unsigned long long value);
    void signedNumber(long long value);
    void bytes(const Buffer &value);
    void end();

    // Token reading
    int get();
    int peek();
    void skipSpace();
    void readHeader();
    unsigned long long readUnsigned(unsigned long long max);
    long long readSigned(long long min, long long max);
    void readClassRecord();
    std::size_t readCount(std::size_t max);
    void readBytes(Buffer &value, bool classRecord);
    void readString(std::string &value);
    void finish();
    // Consumed bytes up to total: fails above the message cap, and takes
    // from the shared budget what is not yet covered.
    void account(std::size_t total);
    void mark() noexcept;

    std::istream *in_;
    std::ostream *out_;
    archive_limits limits_;
    std::size_t consumed_ = 0;
    archive_budget::share share_;
    std::size_t taken_ = 0;   // of the shared budget, for this message
    std::size_t largest_ = 0; // the largest taken_ so far
    std::size_t mark_ = 0;    // consumed_ above this needs account()
    bool afterBytes_ = false;
};

} // namespace adapter
} // namespace streamlib
} // namespace qv

#endif
