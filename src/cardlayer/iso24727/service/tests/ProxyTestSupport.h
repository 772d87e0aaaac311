/*
 * Derives call arguments, recorded values and expected bytes from one rule, sample<T>::make with a
 * seed that rises by one per parameter, so tests need no table of expected bytes. fakes() points
 * the entry table at Fake functions; each call encodes what it received into a shared Record list,
 * then fills its out-values. requestOf and replyOf build the matching bytes without any call. The
 * record list, its mutex and the two switches are process-wide, so the switches keep their value
 * from one test to the next until stored again.
 */
#ifndef ISO24727_SERVICE_TESTS_PROXYTESTSUPPORT_H
#define ISO24727_SERVICE_TESTS_PROXYTESTSUPPORT_H

// A recording fake of every served entry point, sample values per type and
// the expected bytes of a request's values, for the proxy tests and the
// request fuzzer.

#include <atomic>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "qv/marshal/CallTable.h"
#include "service/ISO24727Proxy.h"

namespace prx
{

using namespace qv::marshal;
using qv::Buffer;
using qv::streamlib::adapter::stream_archive_adapter;

template <class T> std::string encode(const T &value)
{
    std::ostringstream out;
    stream_archive_adapter archive(nullptr, &out);
    archive.write(value);
    return out.str();
}

// The bytes depend on both position and seed: seed 1 starts 7, 36, 65. As 29 is odd, no value
// repeats within 256 bytes, so a shifted or cut buffer shows up.
inline Buffer pattern(std::size_t n, unsigned seed)
{
    Buffer b(n);
    for (std::size_t i = 0; i < n; ++i)
        b.data()[i] = static_cast<unsigned char>((i * 29 + seed * 7) & 0xFF);
    return b;
}

// Sample values: limits, blanks, line feeds and zero bytes.
template <class T> struct sample;
// One more than 32 bits can hold, so a value cut to 32 bits would come back as just s.
template <> struct sample<unsigned long> {
    static unsigned long make(unsigned s) { return 0x100000000ul + s; }
};
template <> struct sample<unsigned int> {
    static unsigned int make(unsigned s) { return 4294967295u - s; }
};
template <> struct sample<unsigned short> {
    static unsigned short make(unsigned s) { return static_cast<unsigned short>(65535 - s); }
};
// The seed may be at most 648, which gives -2147483648, the lowest int.
template <> struct sample<int> {
    static int make(unsigned s) { return -static_cast<int>(s) - 2147483000; }
};
template <> struct sample<bool> {
    static bool make(unsigned s) { return s % 2 == 1; }
};
// The explicit length 3 keeps the zero byte and the x after it; without it the literal would end
// at the zero.
template <> struct sample<std::string> {
    static std::string make(unsigned s) { return std::string("p ") + std::to_string(s) + std::string("\n\0x", 3); }
};
// The length follows the seed: 0 gives an empty buffer, 10 gives 370 % 200 = 170 bytes.
template <> struct sample<Buffer> {
    static Buffer make(unsigned s) { return pattern((s * 37) % 200, s); }
};
template <> struct sample<StringList> {
    static StringList make(unsigned s) { return StringList{"", sample<std::string>::make(s), "A B"}; }
};
template <> struct sample<BufferList> {
    static BufferList make(unsigned s) { return BufferList{pattern(3, s), Buffer(), pattern(80, s + 1)}; }
};
template <> struct sample<ServiceNameList> {
    static ServiceNameList make(unsigned s)
    {
        return ServiceNameList{Connection, static_cast<CardApplicationServiceName>(-1 - static_cast<int>(s))};
    }
};
template <class E> struct sample {
    static E make(unsigned s) { return static_cast<E>(1000 + static_cast<int>(s)); }
};

// What the fake saw: the id and the encoding of every value it received.
struct Record {
    unsigned id;
    // ClientData first, then the in-values in order; encode(id) put before it gives the bytes of
    // requestOf.
    std::string values;
};

inline std::mutex &recordMutex()
{
    static std::mutex m;
    return m;
}
inline std::vector<Record> &records()
{
    static std::vector<Record> r;
    return r;
}
inline std::atomic<unsigned> &throwOn()
{
    static std::atomic<unsigned> id{0};
    return id;
}
// The row whose entry says its code is the card's memory.
inline std::atomic<unsigned> &cardMemoryOn()
{
    static std::atomic<unsigned> id{0};
    return id;
}
inline std::vector<Record> takeRecords()
{
    std::lock_guard<std::mutex> lock(recordMutex());
    std::vector<Record> out;
    // Swapping under the lock hands over the records and leaves the list empty, so the next take
    // holds only later calls.
    out.swap(records());
    return out;
}

template <class V> std::string encodeIn(const V &value)
{
    return encode(value.get());
}

template <unsigned Id, class Ins, class Outs> struct Fake;
template <unsigned Id, class... I, class... O> struct Fake<Id, InList<I...>, OutList<O...>> {
    // The order matters: the call is recorded and its out-values are set before it may throw,
    // because replyOf expects the sample out-values in the reply of a thrown call too.
    static iso24727ReturnCode call(in<const ClientData &> client, in_param<I>... ins, out<O &>... outs)
    {
        std::string seen = encode(client.get());
        ((seen += encodeIn(ins)), ...);
        {
            std::lock_guard<std::mutex> lock(recordMutex());
            records().push_back({Id, seen});
        }
        // The comma fold runs left to right, so row 12 gives its out-values the seeds 120, 121 and
        // so on; reply_values must count the same way.
        unsigned k = 0;
        ((outs.get() = sample<O>::make(Id * 10 + k++)), ...);
        if (throwOn().load() == Id)
            throw std::runtime_error("entry failed");
        if (cardMemoryOn().load() == Id)
            entryCardMemory() = true;
        // replyOf repeats this formula (row 30 answers 3), so both have to change together.
        return static_cast<iso24727ReturnCode>(Id % 27);
    }
};

inline EntryPoints fakes()
{
    EntryPoints e;
#define PRX_FAKE(id, name, ins, outs) e.name = &Fake<id, call_row<id>::in_list, call_row<id>::out_list>::call;
#define PRX_SKIP(id, name, ins, outs)
    QV_MARSHAL_CALLS(PRX_FAKE, PRX_SKIP)
#undef PRX_FAKE
#undef PRX_SKIP
    return e;
}

// The in-values of row Id: their request bytes (after id and ClientData).
template <class Ins> struct request_values;
template <class... I> struct request_values<InList<I...>> {
    static std::string make(unsigned seed)
    {
        std::string text;
        unsigned k = 0;
        ((text += encode(sample<I>::make(seed + k++))), ...);
        return text;
    }
};

template <unsigned Id> std::string requestOf(ClientData client, unsigned seed)
{
    return encode(Id) + encode(client) + request_values<typename call_row<Id>::in_list>::make(seed);
}

// The reply bytes of row Id: flag, code, and the out-values as the fake
// sets them (served) or at their initial values (not served).
template <class Outs> struct reply_values;
template <class... O> struct reply_values<OutList<O...>> {
    static std::string make(unsigned id, bool served)
    {
        std::string text;
        unsigned k = 0;
        if (served)
            ((text += encode(sample<O>::make(id * 10 + k++))), ...);
        else
            ((text += encode(O{})), ...);
        return text;
    }
};

// A thrown call puts 1 and kThrownCode in place of the flag argument and the row's own code, even
// for a row that is not served.
template <unsigned Id> std::string replyOf(bool thrown, int flag = 0)
{
    using Row = call_row<Id>;
    int code = Row::served ? static_cast<int>(Id % 27) : API_NOT_IMPLEMENTED;
    if (thrown)
        code = kThrownCode;
    return encode(thrown ? 1 : flag) + encode(code) + reply_values<typename Row::out_list>::make(Id, Row::served);
}

} // namespace prx

#endif
