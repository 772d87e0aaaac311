#ifndef QV_STREAMLIB_DHFILTER_H
#define QV_STREAMLIB_DHFILTER_H

#include <cstddef>
#include <exception>
#include <ios>
#include <memory>
#include <string>

#include "cryptoapi/Cipher.h"
#include "qv/Buffer.h"
#include "qv/streamlib/basic_pipe"

// The test build of this library can fix the private values of the key
// agreement, so that an outside tool can recompute the keys. Always 0 in
// the library that products link.
#ifndef QV_STREAMLIB_TEST_SEAM
#define QV_STREAMLIB_TEST_SEAM 0
#endif

namespace cryptoapi
{
class DHParameterSpec;
}

namespace qv
{
namespace iso24727
{

// A malformed or cut-short key message.
class DHFilterException : public std::exception
{
public:
    enum : int { EndOfData = 0, IndefiniteLength = 1, InvalidLength = 2, ShortData = 3 };

    explicit DHFilterException(int code);
    int code() const noexcept { return code_; }
    const char *what() const noexcept override { return text_.c_str(); }

private:
    int code_;
    std::string text_;
};

namespace detail
{

// The raw, unenciphered bytes the key agreement runs on.
class KeyChannel
{
public:
    virtual ~KeyChannel();
    // At most n bytes; 0 at the end of the stream.
    virtual std::size_t read(unsigned char *data, std::size_t n) = 0;
    virtual void write(const unsigned char *data, std::size_t n) = 0;
};

// Longest key message accepted; the fixed group's message is under 1 KiB.
constexpr std::size_t MAX_ELEMENT_LENGTH = 8192;

// One whole DER element (tag, length octets, contents).
qv::Buffer readElement(KeyChannel &channel);
// The contents length; every length octet read is appended to element.
long readLength(KeyChannel &channel, qv::Buffer &element);

// The one group both ends use: RFC 7919 ffdhe2048, q = (p - 1) / 2.
const cryptoapi::DHParameterSpec &fixedGroup();

// HKDF with HMAC-SHA256 (RFC 5869). An empty salt stands for 32 zeros.
qv::Buffer hkdfSha256(const qv::Buffer &secret, const qv::Buffer &salt, const std::string &info, std::size_t length);

struct StreamCiphers {
    std::shared_ptr<cryptoapi::Cipher> encipher;
    std::shared_ptr<cryptoapi::Cipher> decipher;
};

// Runs the key agreement as role 0 (starts) or 1 (answers) and returns the
// ciphers of both directions. Throws DHFilterException, pipe_error or the
// cryptography API's exceptions; key material is wiped on every path.
StreamCiphers agree(int role, KeyChannel &channel);

// Enciphers or deciphers in place.
void transform(cryptoapi::Cipher &cipher, unsigned char *data, std::size_t n);

// Whether this build carries the test seam below.
bool testSeamPresent();

#if QV_STREAMLIB_TEST_SEAM
// Fixes the private value of one role for the following agreements; an
// empty buffer returns that role to the system's generator.
void setPrivateValue(int role, const qv::Buffer &x);
#endif

// How many answering agreements of the process may compute at once (the
// processors), and the most that did since the last ask.
std::size_t answeringLimit();
std::size_t answeringPeak();

template <class Ch> class PipeChannel final : public KeyChannel
{
public:
    explicit PipeChannel(streamlib::basic_pipe<Ch> &pipe) : pipe_(pipe) {}
    std::size_t read(unsigned char *data, std::size_t n) override
    {
        return static_cast<std::size_t>(pipe_.read(reinterpret_cast<Ch *>(data), static_cast<std::streamsize>(n)));
    }
    void write(const unsigned char *data, std::size_t n) override
    {
        pipe_.write(reinterpret_cast<const Ch *>(data), static_cast<std::streamsize>(n));
    }

private:
    streamlib::basic_pipe<Ch> &pipe_;
};

} // namespace detail

// The byte filter between a pipe and the stream of one connection. The
// constructor runs the key agreement; afterwards every byte written is
// enciphered and every byte read deciphered with AES-256 in OFB mode, one
// key and IV per direction. Copies share the ciphers and so their
// positions in the key streams.
template <int Role, class Ch> class DHFilter
{
    static_assert(Role == 0 || Role == 1, "role 0 starts the agreement, role 1 answers");
    static_assert(sizeof(Ch) == 1, "the filter works on bytes");

public:
    typedef Ch char_type;

    explicit DHFilter(streamlib::basic_pipe<Ch> &pipe) : role(Role)
    {
        detail::PipeChannel<Ch> channel(pipe);
        detail::StreamCiphers ciphers = detail::agree(Role, channel);
        encipher_ = std::move(ciphers.encipher);
        decipher_ = std::move(ciphers.decipher);
    }

    static qv::Buffer readElement(streamlib::basic_pipe<Ch> &pipe)
    {
        detail::PipeChannel<Ch> channel(pipe);
        return detail::readElement(channel);
    }

    static long readLength(streamlib::basic_pipe<Ch> &pipe, qv::Buffer &element)
    {
        detail::PipeChannel<Ch> channel(pipe);
        return detail::readLength(channel, element);
    }

    // One pipe read into s, deciphered in place; 0 at the end of the stream.
    std::streamsize read(streamlib::basic_pipe<Ch> &pipe, Ch *s, std::streamsize n)
    {
        std::streamsize got = pipe.read(s, n);
        if (got > 0)
            detail::transform(*decipher_, reinterpret_cast<unsigned char *>(s), static_cast<std::size_t>(got));
        return got;
    }

    // Enciphers a copy of the pending bytes (the stream's buffer is const)
    // and writes it whole.
    std::streamsize write(streamlib::basic_pipe<Ch> &pipe, const Ch *s, std::streamsize n)
    {
        if (n <= 0)
            return 0;
        qv::Buffer out(s, static_cast<std::size_t>(n));
        detail::transform(*encipher_, out.data(), out.size());
        pipe.write(reinterpret_cast<const Ch *>(out.data()), n);
        return n;
    }

    int role;

private:
    std::shared_ptr<cryptoapi::Cipher> encipher_;
    std::shared_ptr<cryptoapi::Cipher> decipher_;
};

} // namespace iso24727
} // namespace qv

#endif
