/*
 * Turns values into text archives on an output stream and back, and bounds the bytes that incoming
 * messages may hold. Each write overload emits the header, its tokens and a line feed; the read
 * overload of the same type expects those tokens in that order, so the two change together. Input
 * comes straight from the stream buffer and is counted in consumed_; once the count passes mark_,
 * account() checks the message cap and takes a share from the archive_budget, if one is set. The
 * budget is the state that readers on different threads have in common, guarded by its own lock.
 * Reads build a local result and hand it over last, but nothing rewinds the stream after a
 * failure.
 */
#include "qv/streamlib/adapter/stream_archive_adapter.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <limits>
#include <string.h>

namespace qv
{
namespace streamlib
{
namespace adapter
{

namespace
{

// kHeader spells out this text, its length 22 and the version below once more, so a change to one
// needs the same change in the other.
const char kSignature[] = "serialization::archive";
const std::size_t kSignatureLength = sizeof(kSignature) - 1;
// The highest version readHeader() accepts; lower ones pass too.
const unsigned kLibraryVersion = 9;
// What every archive starts with: the signature's length, the signature and
// the library version, written in one piece.
const char kHeader[] = "22 serialization::archive 9";
const std::size_t kBase64Line = 72;
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// A fixed set, independent of any locale. The end-of-file value is not in it, so loops that skip
// whitespace stop at the end of the stream.
bool isSpace(int c)
{
    return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Gives -1 for anything outside the alphabet, '=' included, so padding among the data characters
// is refused.
int base64Value(int c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}

[[noreturn]] void fail(const char *what)
{
    throw archive_error(what);
}

// Wipes a string's bytes when a read of it does not complete.
struct StringWipe {
    // Declare the guard after the string it refers to: locals are destroyed in reverse order, so
    // the wipe runs while the string still exists.
    std::string &text;
    bool armed = true;
    ~StringWipe()
    {
        if (armed && !text.empty())
            explicit_bzero(&text[0], text.size());
    }
};

} // namespace

// ---- writing ------------------------------------------------------------

void stream_archive_adapter::header()
{
    out_->write(kHeader, sizeof kHeader - 1);
    // An archive that ended in an octet string leaves this set; without the reset the state would
    // leak into the next archive's first separator.
    afterBytes_ = false;
}

void stream_archive_adapter::separator()
{
    out_->put(afterBytes_ ? '\n' : ' ');
    afterBytes_ = false;
}

// A number goes out with its separator in one write, in the digits the
// classic locale gives, without the stream's formatting machinery.
void stream_archive_adapter::number(unsigned long long value)
{
    // Large enough for the separator and the 20 characters of the longest 64-bit number, so the
    // result of to_chars needs no check.
    char text[32];
    text[0] = afterBytes_ ? '\n' : ' ';
    afterBytes_ = false;
    const char *last = std::to_chars(text + 1, text + sizeof text, value).ptr;
    out_->write(text, last - text);
}

void stream_archive_adapter::signedNumber(long long value)
{
    char text[32];
    text[0] = afterBytes_ ? '\n' : ' ';
    afterBytes_ = false;
    const char *last = std::to_chars(text + 1, text + sizeof text, value).ptr;
    out_->write(text, last - text);
}

void stream_archive_adapter::end()
{
    // A failed ostream ignores further output and stays failed, so one test after the last token
    // covers the whole archive.
    out_->put('\n');
    if (!*out_)
        fail("write failed");
}

void stream_archive_adapter::write(unsigned long value)
{
    header();
    number(value);
    end();
}

void stream_archive_adapter::write(unsigned int value)
{
    header();
    number(value);
    end();
}

void stream_archive_adapter::write(unsigned short value)
{
    header();
    number(value);
    end();
}

void stream_archive_adapter::write(int value)
{
    header();
    signedNumber(value);
    end();
}

void stream_archive_adapter::write(bool value)
{
    header();
    number(value ? 1 : 0);
    end();
}

void stream_archive_adapter::write(const std::string &value)
{
    header();
    // The size comes first because the text goes out raw and may itself hold spaces or line feeds.
    // Exactly one space separates the two, and readString() skips exactly one character.
    number(value.size());
    out_->put(' ');
    out_->write(value.data(), static_cast<std::streamsize>(value.size()));
    end();
}

void stream_archive_adapter::write(const ClientData &value)
{
    header();
    // The two zeros are the class record that readClassRecord() expects.
    number(0);
    number(0);
    number(value.processId);
    number(value.threadId);
    end();
}

// Count, a line feed, and for a non-empty value a second line feed and the
// Base64 text broken after every 72 characters, then its padding. The next
// token of the archive then follows a line feed.
void stream_archive_adapter::bytes(const Buffer &value)
{
    // For the single byte 0x41 this method writes a space, 1, two line feeds and QQ==. An empty
    // value ends after its count and one line feed.
    number(value.size());
    out_->put('\n');
    if (!value.empty()) {
        out_->put('\n');
        const unsigned char *p = value.data();
        const std::size_t n = value.size();
        // Characters before padding, that is n * 8 / 6 rounded up: 1 byte gives 2, 2 give 3, 3
        // give 4. readBytes() uses the same formula.
        const std::size_t dataChars = (n * 4 + 2) / 3;
        char chunk[4 * 256];
        std::size_t fill = 0;
        std::size_t emitted = 0;
        auto emit = [&](unsigned index) {
            chunk[fill++] = kAlphabet[index & 0x3F];
            // No break follows the last data character: 54 bytes make exactly 72 characters and no
            // break, while 55 make 74 with a break after the 72nd.
            if (++emitted % kBase64Line == 0 && emitted < dataChars)
                chunk[fill++] = '\n';
            // One call can add two characters, a digit and a line feed, so the chunk is written
            // out as soon as fewer than two places are left.
            if (fill + 2 > sizeof chunk) {
                out_->write(chunk, static_cast<std::streamsize>(fill));
                fill = 0;
            }
        };
        std::size_t i = 0;
        for (; i + 3 <= n; i += 3) {
            // Three bytes become four digits of 6 bits each. The higher bits left by the shifts
            // are masked off in emit.
            unsigned long group = (static_cast<unsigned long>(p[i]) << 16) | (p[i + 1] << 8) | p[i + 2];
            emit(static_cast<unsigned>(group >> 18));
            emit(static_cast<unsigned>(group >> 12));
            emit(static_cast<unsigned>(group >> 6));
            emit(static_cast<unsigned>(group));
        }
        // The last digit of a short group is filled up with zero bits, which readBytes() insists
        // on.
        if (n - i == 1) {
            emit(p[i] >> 2);
            emit(static_cast<unsigned>(p[i] << 4));
        } else if (n - i == 2) {
            emit(p[i] >> 2);
            emit(static_cast<unsigned>((p[i] << 4) | (p[i + 1] >> 4)));
            emit(static_cast<unsigned>(p[i + 1] << 2));
        }
        out_->write(chunk, static_cast<std::streamsize>(fill));
        // The chunk held the encoded contents. explicit_bzero is used because a plain memset
        // before the end of scope may be optimised away.
        explicit_bzero(chunk, sizeof chunk);
        for (std::size_t pad = (3 - n % 3) % 3; pad > 0; --pad)
            out_->put('=');
    }
    // Makes number() start the next token with a line feed instead of a space.
    afterBytes_ = true;
}

void stream_archive_adapter::write(const Buffer &value)
{
    header();
    number(0);
    number(0);
    bytes(value);
    end();
}

void stream_archive_adapter::write(const std::vector<std::string> &value)
{
    header();
    number(0);
    number(0);
    // The count is followed by a zero item version, then the items. The list "ab", "" gives the
    // tokens 0 0 2 0, then 2 and ab, then 0 and an empty text.
    number(value.size());
    number(0);
    for (const auto &item : value) {
        number(item.size());
        out_->put(' ');
        out_->write(item.data(), static_cast<std::streamsize>(item.size()));
    }
    end();
}

void stream_archive_adapter::write(const std::vector<Buffer> &value)
{
    header();
    number(0);
    number(0);
    number(value.size());
    number(0);
    bool first = true;
    for (const auto &item : value) {
        // The class record stands before the first item only, and not at all in an empty list; the
        // reader passes i == 0 to readBytes() for the same reason.
        if (first) {
            number(0);
            number(0);
            first = false;
        }
        bytes(item);
    }
    end();
}

void stream_archive_adapter::write(const std::vector<CardApplicationServiceName> &value)
{
    header();
    number(0);
    number(0);
    number(value.size());
    number(0);
    for (auto item : value)
        signedNumber(static_cast<int>(item));
    end();
}

void stream_archive_adapter::flush()
{
    // Bytes still buffered may fail only when they are pushed out, so the state is tested again
    // here.
    out_->flush();
    if (!*out_)
        fail("write failed");
}

// ---- reading ------------------------------------------------------------

void archive_budget::enrol(share &s)
{
    std::lock_guard<std::mutex> lock(lock_);
    shares_.push_back(&s);
}

void archive_budget::leave(share &s) noexcept
{
    // release() locks the same non-recursive mutex, so it has to finish before the lock is taken
    // here. In between, the share holds nothing and is not reading, so take() does not pick it.
    release(s);
    std::lock_guard<std::mutex> lock(lock_);
    shares_.erase(std::remove(shares_.begin(), shares_.end(), &s), shares_.end());
}

// Example with a limit of 100: A holds 60 and is reading, B holds 30, and s holds nothing and
// wants 20. 90 is above 100 - 20, and the 10 free bytes do not cover 20, so A is asked back. The
// next round counts 10 + 60 as enough and waits; after A's release 30 are held, and s takes its
// 20.
bool archive_budget::take(share &s, std::size_t n)
{
    std::unique_lock<std::mutex> lock(lock_);
    s.reading = true;
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    for (;;) {
        // Testing n against the limit first keeps limit_ - n below from wrapping. A reader once
        // marked reclaimed gets no more bytes, as the mark is not cleared.
        if (closed_ || s.reclaimed || n > limit_)
            return false;
        if (held_ <= limit_ - n) {
            held_ += n;
            s.held += n;
            return true;
        }
        // Bytes already asked back are on their way; ask the next largest
        // only when they do not cover what is missing.
        std::size_t coming = 0;
        share *largest = nullptr;
        for (share *other : shares_) {
            if (other == &s)
                continue;
            if (other->reclaimed)
                coming += other->held;
            else if (other->reading && other->reclaim && other->held > s.held + n &&
                     (!largest || other->held > largest->held))
                largest = other;
        }
        if (limit_ - held_ + coming < n) {
            if (!largest)
                return false;
            // Marked before the callback so that the next round counts its bytes as coming and
            // does not ask it twice. The callback runs under lock_ and must not call the budget on
            // this thread, which would deadlock.
            largest->reclaimed = true;
            largest->reclaim(largest->held);
            continue;
        }
        // Waiting gives up the lock so that others can release. After a wake-up everything is
        // judged afresh, since another waiter may have taken the bytes.
        if (returned_.wait_until(lock, deadline) == std::cv_status::timeout) {
            // The bytes may have come back just as the time ran out, so the conditions are tested
            // once more before giving up.
            if (!closed_ && !s.reclaimed && held_ <= limit_ - n) {
                held_ += n;
                s.held += n;
                return true;
            }
            return false;
        }
    }
}

void archive_budget::done(share &s) noexcept
{
    std::lock_guard<std::mutex> lock(lock_);
    s.reading = false;
}

void archive_budget::release(share &s) noexcept
{
    {
        std::lock_guard<std::mutex> lock(lock_);
        s.reading = false;
        // Nothing was held, so no waiter could gain from being woken.
        if (s.held == 0)
            return;
        held_ -= s.held;
        s.held = 0;
    }
    // All waiters are woken because they want different amounts, and the bytes may suit one but
    // not another.
    returned_.notify_all();
}

void archive_budget::close() noexcept
{
    {
        std::lock_guard<std::mutex> lock(lock_);
        closed_ = true;
    }
    returned_.notify_all();
}

std::size_t archive_budget::held() const noexcept
{
    std::lock_guard<std::mutex> lock(lock_);
    return held_;
}

void stream_archive_adapter::mark() noexcept
{
    // The count up to which get() needs no further check: the bytes already covered by the budget,
    // or the whole message cap when there is no budget.
    mark_ = limits_.shared ? std::min(limits_.maxRequest, taken_) : limits_.maxRequest;
}

void stream_archive_adapter::account(std::size_t total)
{
    if (total > limits_.maxRequest)
        fail("message above its cap");
    if (limits_.shared && taken_ < total) {
        // What the stream has already buffered has arrived too: covering it
        // now costs one take per buffer load rather than one per byte.
        const std::streamsize ready = in_->rdbuf()->in_avail();
        // With one byte consumed and 4095 more buffered, 4096 are taken at once, and the next 4095
        // bytes pass get() without touching the budget's lock.
        const std::size_t arrived = consumed_ + (ready > 0 ? static_cast<std::size_t>(ready) : 0);
        // Buffered bytes beyond the message cap are not covered; the cap test above fails once
        // they are consumed.
        const std::size_t cover = std::max(total, std::min(arrived, limits_.maxRequest));
        if (!limits_.shared->take(share_, cover - taken_))
            fail("bytes buffered by all connections above their bound");
        taken_ = cover;
        largest_ = std::max(largest_, taken_);
    }
    mark();
}

int stream_archive_adapter::get()
{
    // Reading from the buffer directly leaves the stream's state flags alone, so the end shows
    // only in the returned value.
    int c = in_->rdbuf()->sbumpc();
    if (c == std::char_traits<char>::eof())
        fail("stream ended inside a value");
    if (++consumed_ > mark_)
        account(consumed_);
    return c;
}

int stream_archive_adapter::peek()
{
    return in_->rdbuf()->sgetc();
}

void stream_archive_adapter::skipSpace()
{
    while (isSpace(peek()))
        get();
}

bool stream_archive_adapter::atEnd()
{
    // A stream already marked failed counts as ended too. The whitespace skipped below is the line
    // feed that closes the previous archive, and it counts towards the message.
    if (!in_->good())
        return true;
    while (true) {
        int c = peek();
        if (c == std::char_traits<char>::eof())
            return true;
        if (!isSpace(c))
            return false;
        get();
    }
}

// Accepts values from 0 to max and leaves the character after the last digit unread.
unsigned long long stream_archive_adapter::readUnsigned(unsigned long long max)
{
    skipSpace();
    int c = peek();
    if (c < '0' || c > '9')
        fail("number expected");
    unsigned long long value = 0;
    int digits = 0;
    while (c >= '0' && c <= '9') {
        get();
        // Leading zeros count as digits, so an endless run of them is refused after 20 characters.
        if (++digits > std::numeric_limits<unsigned long long>::digits10 + 1)
            fail("number too long");
        unsigned d = static_cast<unsigned>(c - '0');
        // Tests value * 10 + d > max without overflow. With max 22 and input 23, value is 2 and
        // (22 - 3) / 10 is 1, so it fails; for 22 the bound is 2 and it passes. The first half
        // keeps max - d from wrapping.
        if (d > max || value > (max - d) / 10)
            fail("number out of range");
        value = value * 10 + d;
        c = peek();
    }
    return value;
}

long long stream_archive_adapter::readSigned(long long min, long long max)
{
    skipSpace();
    bool negative = peek() == '-';
    if (negative)
        get();
    int c = peek();
    // Checked here because readUnsigned() would skip whitespace and so accept a minus sign
    // standing apart from its digits.
    if (c < '0' || c > '9')
        fail("number expected");
    // The magnitude of min is one more than max can express: for int, -(min + 1) is 2147483647 and
    // adding 1 as unsigned gives 2147483648. The return below subtracts 1 before negating for the
    // same reason.
    unsigned long long limit =
        negative ? static_cast<unsigned long long>(-(min + 1)) + 1 : static_cast<unsigned long long>(max);
    unsigned long long magnitude = readUnsigned(limit);
    if (negative)
        return magnitude == 0 ? 0 : -static_cast<long long>(magnitude - 1) - 1;
    return static_cast<long long>(magnitude);
}

void stream_archive_adapter::readHeader()
{
    if (readUnsigned(kSignatureLength) != kSignatureLength)
        fail("archive signature");
    get(); // the one separating character
    char signature[kSignatureLength];
    const std::streamsize want = static_cast<std::streamsize>(kSignatureLength);
    if (in_->rdbuf()->sgetn(signature, want) != want)
        fail("stream ended inside a value");
    // sgetn() bypasses get(), so these bytes are counted by hand.
    consumed_ += kSignatureLength;
    if (consumed_ > mark_)
        account(consumed_);
    if (std::memcmp(signature, kSignature, kSignatureLength) != 0)
        fail("archive signature");
    if (readUnsigned(std::numeric_limits<unsigned>::max()) > kLibraryVersion)
        fail("archive library version");
}

void stream_archive_adapter::readClassRecord()
{
    // tracking level and class version: only 0 0 is ever written
    if (readUnsigned(1) != 0 || readUnsigned(1) != 0)
        fail("class record");
}

std::size_t stream_archive_adapter::readCount(std::size_t max)
{
    // Read with the widest range so that a count above max fails with its own message.
    unsigned long long count = readUnsigned(std::numeric_limits<unsigned long long>::max());
    if (count > max)
        fail("count above its cap");
    return static_cast<std::size_t>(count);
}

void stream_archive_adapter::readString(std::string &value)
{
    std::size_t size = readCount(limits_.maxBytes);
    get(); // the one separating character
    // Refuses early a text that cannot fit in what is left of the message. The min keeps the
    // subtraction from wrapping.
    if (size > limits_.maxRequest - std::min(consumed_, limits_.maxRequest))
        fail("message above its cap");
    std::string text;
    StringWipe wipe{text};
    // grows with the bytes that really arrive, so a large announced size
    // costs nothing until its bytes come
    while (text.size() < size) {
        if (peek() == std::char_traits<char>::eof())
            fail("stream ended inside a value");
        // The peek above has filled the buffer if it was empty, so this asks for bytes already
        // there and does not wait for the full size.
        const std::streamsize ready = in_->rdbuf()->in_avail();
        std::size_t want = std::min(size - text.size(), ready > 0 ? static_cast<std::size_t>(ready) : 1);
        std::size_t at = text.size();
        // covered before the storage for it is made
        account(consumed_ + want);
        text.resize(at + want);
        std::streamsize got = in_->rdbuf()->sgetn(&text[at], static_cast<std::streamsize>(want));
        consumed_ += static_cast<std::size_t>(got);
        if (static_cast<std::size_t>(got) != want)
            fail("stream ended inside a value");
    }
    value.swap(text);
    // After the swap, text holds the target's former value, which is wiped as well unless it is
    // empty.
    wipe.armed = !text.empty();
}

void stream_archive_adapter::readBytes(Buffer &value, bool classRecord)
{
    if (classRecord)
        readClassRecord();
    std::size_t size = readCount(limits_.maxBytes);
    // A lower bound on the characters to come; dividing first keeps the product small.
    if ((size / 3) * 4 > limits_.maxRequest - std::min(consumed_, limits_.maxRequest))
        fail("message above its cap");
    Buffer result;
    if (size) {
        // storage doubles as bytes arrive (linear overall), capped at the count
        result.resize(std::min<std::size_t>(size, 4096));
        std::size_t total = 0;
        unsigned long bits = 0;
        int nbits = 0;
        skipSpace();
        // Two characters for one byte: QQ is 16 and 16, or 12 bits, of which the upper 8 give 0x41
        // and the lower 4 stay in bits.
        std::size_t dataChars = (size * 4 + 2) / 3;
        for (std::size_t i = 0; i < dataChars; ++i) {
            int c = get();
            while (isSpace(c))
                c = get();
            int v = base64Value(c);
            if (v < 0)
                fail("Base64 character");
            bits = (bits << 6) | static_cast<unsigned>(v);
            nbits += 6;
            if (nbits >= 8) {
                nbits -= 8;
                if (total == result.size())
                    result.resize(std::min(size, result.size() * 2));
                result.data()[total++] = static_cast<unsigned char>((bits >> nbits) & 0xFF);
                bits &= (1ul << nbits) - 1;
            }
        }
        // The unused low bits must be zero, so QR== is refused for one byte: R is 17 and leaves a
        // 1 behind.
        if (bits != 0)
            fail("Base64 tail bits");
        // Whitespace is skipped between data characters but not before or within the padding.
        for (std::size_t pad = (3 - size % 3) % 3; pad > 0; --pad)
            if (get() != '=')
                fail("Base64 padding");
        // the Base64 text ends at the next whitespace character
        if (!isSpace(get()))
            fail("Base64 longer than its count");
    }
    value.swap(result);
}

void stream_archive_adapter::read(unsigned long &value)
{
    readHeader();
    value = static_cast<unsigned long>(readUnsigned(std::numeric_limits<unsigned long>::max()));
}

void stream_archive_adapter::read(unsigned int &value)
{
    readHeader();
    value = static_cast<unsigned int>(readUnsigned(std::numeric_limits<unsigned int>::max()));
}

void stream_archive_adapter::read(unsigned short &value)
{
    readHeader();
    value = static_cast<unsigned short>(readUnsigned(std::numeric_limits<unsigned short>::max()));
}

void stream_archive_adapter::read(int &value)
{
    readHeader();
    value = static_cast<int>(readSigned(std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

void stream_archive_adapter::read(bool &value)
{
    readHeader();
    // Any number other than 0 or 1 fails in readUnsigned().
    value = readUnsigned(1) == 1;
}

void stream_archive_adapter::read(std::string &value)
{
    readHeader();
    readString(value);
}

void stream_archive_adapter::read(ClientData &value)
{
    readHeader();
    readClassRecord();
    ClientData result;
    result.processId = static_cast<uint32_t>(readUnsigned(std::numeric_limits<uint32_t>::max()));
    result.threadId = static_cast<uint32_t>(readUnsigned(std::numeric_limits<uint32_t>::max()));
    value = result;
}

void stream_archive_adapter::read(Buffer &value)
{
    readHeader();
    readBytes(value, true);
}

void stream_archive_adapter::read(std::vector<std::string> &value)
{
    readHeader();
    readClassRecord();
    std::size_t count = readCount(limits_.maxElements);
    if (readUnsigned(0) != 0)
        fail("item version");
    std::vector<std::string> result;
    // The count is only announced, so the space reserved up front is limited; beyond 1024 the
    // vector grows as items arrive.
    result.reserve(std::min<std::size_t>(count, 1024));
    for (std::size_t i = 0; i < count; ++i) {
        result.emplace_back();
        readString(result.back());
    }
    value.swap(result);
}

void stream_archive_adapter::read(std::vector<Buffer> &value)
{
    readHeader();
    readClassRecord();
    std::size_t count = readCount(limits_.maxElements);
    if (readUnsigned(0) != 0)
        fail("item version");
    std::vector<Buffer> result;
    result.reserve(std::min<std::size_t>(count, 1024));
    for (std::size_t i = 0; i < count; ++i) {
        result.emplace_back();
        // Items after the first carry no class record, just as they were written.
        readBytes(result.back(), i == 0);
    }
    value.swap(result);
}

void stream_archive_adapter::read(std::vector<CardApplicationServiceName> &value)
{
    readHeader();
    readClassRecord();
    std::size_t count = readCount(limits_.maxElements);
    if (readUnsigned(0) != 0)
        fail("item version");
    std::vector<CardApplicationServiceName> result;
    result.reserve(std::min<std::size_t>(count, 1024));
    // The range is that of int, the type the writer casts each item to.
    for (std::size_t i = 0; i < count; ++i)
        result.push_back(static_cast<CardApplicationServiceName>(
            readSigned(std::numeric_limits<int>::min(), std::numeric_limits<int>::max())));
    value.swap(result);
}

} // namespace adapter
} // namespace streamlib
} // namespace qv
