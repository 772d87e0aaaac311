#ifndef QV_MARSHAL_MARSHAL_H
#define QV_MARSHAL_MARSHAL_H

// Parameter wrappers, the generic call procedure and the reply writer of the
// service pipe. One instance per parameter list of the call table.

#include <cstdint>
#include <exception>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "iso24727/Iso24727Types.h"
#include "qv/Buffer.h"
#include "qv/streamlib/adapter/stream_archive_adapter.h"

namespace qv
{
namespace marshal
{

// Read access to one decoded in-parameter.
template <class T> class in
{
public:
    explicit in(T value) : value_(value) {}
    T get() const { return value_; }
    operator T() const { return value_; }

private:
    T value_;
};

template <class T> class in<const T &>
{
public:
    explicit in(const T &value) : value_(&value) {}
    const T &get() const { return *value_; }
    operator const T &() const { return *value_; }

private:
    const T *value_;
};

// Refers to the call procedure's own variable; the reply carries its value.
template <class T> class out;
template <class T> class out<T &>
{
public:
    explicit out(T &value) : value_(&value) {}
    T &get() const { return *value_; }
    operator T &() const { return *value_; }
    out &operator=(const T &value)
    {
        *value_ = value;
        return *this;
    }

private:
    T *value_;
};

using StringList = std::vector<std::string>;
using BufferList = std::vector<Buffer>;
using ServiceNameList = std::vector<CardApplicationServiceName>;

// How an in-parameter reaches the entry point: scalars by value, the rest
// as a const reference.
template <class T>
using in_param = std::conditional_t<std::is_arithmetic<T>::value || std::is_enum<T>::value, in<T>, in<const T &>>;

template <class... T> struct InList {
};
template <class... T> struct OutList {
};

template <class Ins, class Outs> struct entry_type;
template <class... I, class... O> struct entry_type<InList<I...>, OutList<O...>> {
    using type = iso24727ReturnCode (*)(in<const ClientData &>, in_param<I>..., out<O &>...);
};
template <class Ins, class Outs> using entry_t = typename entry_type<Ins, Outs>::type;

// Code sent with flag 1; the client ignores it.
constexpr iso24727ReturnCode kThrownCode = API_INTERNAL_ERROR;

// The reply's flag: 0 the entry's code; 1 the entry left by an exception
// (the code is ignored); 2 the entry's code 7 (insufficient resources), which
// is the card's memory: the card has no room for what was to be stored. A
// client that knows only 0 and 1 takes 2 as 0.
constexpr int kReplyPlain = 0;
constexpr int kReplyThrown = 1;
constexpr int kReplyCardMemory = 2;

// Set by an entry point, on the thread that serves its call, when its code
// 7 is the card's memory; the call's reply then carries flag 2. Cleared
// before each call.
inline bool &entryCardMemory() noexcept
{
    static thread_local bool set = false;
    return set;
}

template <class... O>
void writeReply(int flag, streamlib::adapter::stream_archive_adapter &archive, iso24727ReturnCode code,
                const std::tuple<O...> &outs)
{
    archive.write(flag);
    archive.write(static_cast<int>(code));
    std::apply([&](const auto &...value) { (archive.write(value), ...); }, outs);
    archive.flush();
}

template <class Ins, class Outs> struct callee;
template <class... I, class... O> struct callee<InList<I...>, OutList<O...>> {
    using entry = entry_t<InList<I...>, OutList<O...>>;

    // Runs one call whose id has been read: decodes the whole request, calls
    // the entry once, writes the reply. A decode or write failure throws
    // (nothing of the reply is written before the entry has run); the entry's
    // own exceptions become flag 1. peerProcess replaces the message's pid.
    static void run(streamlib::adapter::stream_archive_adapter &archive, entry fn, uint32_t peerProcess)
    {
        ClientData client{0, 0};
        std::tuple<I...> ins{};
        std::tuple<O...> outs{};
        try {
            archive.read(client);
            std::apply([&](auto &...value) { (archive.read(value), ...); }, ins);
        } catch (const streamlib::adapter::archive_error &) {
            throw streamlib::adapter::archive_error("read failed on parameter");
        }
        client.processId = peerProcess;
        archive.messageRead();

        int flag = kReplyPlain;
        iso24727ReturnCode code = API_OK;
        entryCardMemory() = false;
        try {
            code = invoke(fn, client, ins, outs, std::index_sequence_for<I...>{}, std::index_sequence_for<O...>{});
        } catch (...) {
            flag = kReplyThrown;
            code = kThrownCode;
        }
        if (flag == kReplyPlain && code == API_INSUFFICIENT_RESOURCES && entryCardMemory())
            flag = kReplyCardMemory;
        entryCardMemory() = false;
        writeReply(flag, archive, code, outs);
    }

private:
    template <std::size_t... A, std::size_t... B>
    static iso24727ReturnCode invoke(entry fn, const ClientData &client, const std::tuple<I...> &ins,
                                     std::tuple<O...> &outs, std::index_sequence<A...>, std::index_sequence<B...>)
    {
        return fn(in<const ClientData &>(client), in_param<I>(std::get<A>(ins))..., out<O &>(std::get<B>(outs))...);
    }
};

} // namespace marshal
} // namespace qv

#endif
