// The pipe's text archive: exact bytes, round trips, an independent reader
// (Boost's own text_iarchive) and the values that must not decode.
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <limits>
#include <sstream>
#include <thread>

#include <boost/archive/text_iarchive.hpp>
#include <boost/serialization/string.hpp>
#include <boost/serialization/vector.hpp>
#include <gtest/gtest.h>

#include "qv/marshal/Marshal.h"
#include "qv/streamlib/adapter/stream_archive_adapter.h"

using qv::Buffer;
using qv::streamlib::adapter::archive_error;
using qv::streamlib::adapter::archive_limits;
using qv::streamlib::adapter::stream_archive_adapter;

namespace
{

// The signature that opens an archive: the length 22, that many characters of text, and the
// library version 9. The expected texts in these tests are H followed by a space and the tokens of
// one value.
const std::string H = "22 serialization::archive 9";

// The adapter gets no input stream, so it can only write. One new archive per call means that the
// result carries its own signature and closing line feed, and results can be joined into a stream
// of several archives.
template <class T> std::string encode(const T &value)
{
    std::ostringstream out;
    stream_archive_adapter archive(nullptr, &out);
    archive.write(value);
    return out.str();
}

// Hands out its text one byte per refill, so every value is read across
// as many cuts as it has bytes.
class DribbleBuf : public std::streambuf
{
public:
    explicit DribbleBuf(std::string text) : text_(std::move(text)) {}

protected:
    int_type underflow() override
    {
        // A second call before the byte is consumed has to return the same byte without moving
        // pos_, or input would be lost.
        if (gptr() && gptr() < egptr())
            return traits_type::to_int_type(*gptr());
        if (pos_ >= text_.size())
            return traits_type::eof();
        one_ = text_[pos_++];
        // The get area is one byte long, so consuming it makes gptr() equal egptr() and the next
        // read comes back here. to_int_type keeps a byte 0xFF distinct from end of file.
        setg(&one_, &one_, &one_ + 1);
        return traits_type::to_int_type(one_);
    }

private:
    std::string text_;
    std::size_t pos_ = 0;
    char one_ = 0;
};

// Reads one value from the start of text and ignores what follows it, so a caller that cares about
// leftovers has to check them itself. With dribble set, the same text arrives one byte per refill.
// A refusal leaves as archive_error. The buffer is declared before the stream and the stream
// before the adapter, because each is used by the next.
template <class T> T decode(const std::string &text, bool dribble = false, archive_limits limits = {})
{
    std::istringstream whole(text);
    DribbleBuf pieces(text);
    std::istream cut(&pieces);
    std::istream &in = dribble ? cut : whole;
    stream_archive_adapter archive(&in, nullptr, limits);
    T value{};
    archive.read(value);
    return value;
}

// Repeatable bytes for a given size and seed: with seed 1 they begin 7, 138, 13. Since i * 131
// repeats modulo 256 after 256 steps, the i >> 8 term shifts each further block by one, so swapped
// or repeated blocks show up in a comparison.
Buffer pattern(std::size_t n, unsigned seed = 1)
{
    Buffer b(n);
    for (std::size_t i = 0; i < n; ++i)
        b.data()[i] = static_cast<unsigned char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    return b;
}

Buffer bytes(std::initializer_list<unsigned char> list)
{
    return Buffer(list.begin(), list.size());
}

} // namespace

TEST(ArchiveWriter, WorkedExamplesByteForByte)
{
    ClientData client{7, 9};
    EXPECT_EQ(encode(12u), H + " 12\n");
    // The two zeros are the class record that precedes a structure; plain numbers, enumerations
    // and strings go without one. The reader refuses other values there, as the cases "class
    // record 1 0" and "class version 1" show.
    EXPECT_EQ(encode(client), H + " 0 0 7 9\n");
    EXPECT_EQ(encode(std::string("P")), H + " 1 P\n");
    EXPECT_EQ(encode(true), H + " 1\n");
    EXPECT_EQ(encode(0), H + " 0\n");
    EXPECT_EQ(encode(5ul), H + " 5\n");
    // An empty string still has the one space after its length, so the text ends in a space and a
    // line feed.
    EXPECT_EQ(encode(std::string()), H + " 0 \n");
    EXPECT_EQ(encode(bytes({1, 2, 3})), H + " 0 0 3\n\nAQID\n");
    // With count 0 there is no Base64 at all, just the two line feeds.
    EXPECT_EQ(encode(Buffer()), H + " 0 0 0\n\n");
    EXPECT_EQ(encode(std::vector<std::string>{"A", "BC"}), H + " 0 0 2 0 1 A 2 BC\n");
    // After the vector's own record come the count 2 and the item version 0. The element type's
    // record, again 0 0, stands before the first element only, so the second one starts directly
    // with its count 2.
    EXPECT_EQ(encode(std::vector<Buffer>{bytes({1, 2, 3}), bytes({0, 1})}), H + " 0 0 2 0 0 0 3\n\nAQID\n2\n\nAAE=\n");
    EXPECT_EQ(encode(std::vector<Buffer>{Buffer(), bytes({0xFF})}), H + " 0 0 2 0 0 0 0\n\n1\n\n/w==\n");
    // Enumerators travel as their numbers, here 1 and 6. Renumbering them would change the bytes
    // on the pipe.
    EXPECT_EQ(encode(qv::marshal::ServiceNameList{Connection, Authorization}), H + " 0 0 2 0 1 6\n");
    EXPECT_EQ(encode(DIDScope(-3)), H + " -3\n");
    EXPECT_EQ(encode(NOTIFY_DSI_CHANGED), H + " 10\n");
    EXPECT_EQ(encode(static_cast<unsigned short>(65535)), H + " 65535\n");

    const std::string first = encode(12u);
    // The bytes of the first example written out without H. The other expectations share H with
    // each other, so a slip in H itself would show up here. The 31 bytes are 27 of signature and 4
    // of " 12" with its line feed.
    const unsigned char expected[] = {0x32, 0x32, 0x20, 0x73, 0x65, 0x72, 0x69, 0x61, 0x6C, 0x69, 0x7A,
                                      0x61, 0x74, 0x69, 0x6F, 0x6E, 0x3A, 0x3A, 0x61, 0x72, 0x63, 0x68,
                                      0x69, 0x76, 0x65, 0x20, 0x39, 0x20, 0x31, 0x32, 0x0A};
    ASSERT_EQ(first.size(), sizeof expected);
    EXPECT_EQ(std::memcmp(first.data(), expected, sizeof expected), 0);
}

// Sizes 1 to 200 cover the three remainders modulo 3 and from none to three line breaks; 200 bytes
// make 267 characters before padding.
TEST(ArchiveWriter, Base64LinesOf72WithPaddingAfterTheLastLine)
{
    for (std::size_t n = 1; n <= 200; ++n) {
        std::string text = encode(pattern(n));
        std::string prefix = H + " 0 0 " + std::to_string(n) + "\n\n";
        ASSERT_EQ(text.compare(0, prefix.size(), prefix), 0) << n;
        // What lies between the header and the closing line feed: characters, inner line breaks
        // and padding.
        std::string body = text.substr(prefix.size(), text.size() - prefix.size() - 1);
        ASSERT_EQ(text.back(), '\n');
        // Four thirds of n, rounded up, without padding: 1 byte gives 2 characters, 2 give 3 and 3
        // give 4. The padding then fills up to a multiple of four.
        std::size_t dataChars = (n * 4 + 2) / 3;
        std::size_t pad = (3 - n % 3) % 3;
        // Breaks stand between lines, not after a last line that is exactly full. 54 bytes give 72
        // characters and 71 / 72 = 0 breaks; 55 bytes give 74 characters and 73 / 72 = 1.
        std::size_t breaks = (dataChars - 1) / 72;
        ASSERT_EQ(body.size(), dataChars + pad + breaks) << n;
        // A full line takes 73 places with its line feed, so the breaks sit at offsets 72, 145 and
        // 218.
        for (std::size_t line = 1; line <= breaks; ++line)
            EXPECT_EQ(body[line * 73 - 1], '\n') << n;
        EXPECT_EQ(body.substr(body.size() - pad), std::string(pad, '=')) << n;
    }
    // The 9 skipped characters are " 0 0 54" and two line feeds, so the search starts at the first
    // Base64 character. The first line feed it finds must be the last character of the text.
    EXPECT_EQ(encode(pattern(54)).find('\n', H.size() + 9), encode(pattern(54)).size() - 1);
}

namespace
{

// A Boost-side holder for an octet string: count, then the Base64 block.
struct BoostBytes {
    std::vector<unsigned char> data;
    // Boost calls this with the class version, which is not needed here. The steps follow the
    // order on the wire: the count has to be read first, because it sizes the block.
    template <class A> void serialize(A &ar, unsigned)
    {
        std::size_t n = 0;
        ar &n;
        data.resize(n);
        // The writer emits no Base64 for an empty octet string, so there is no block for
        // load_binary to read.
        if (n)
            ar.load_binary(data.data(), n);
    }
};

// Boost's constructor reads and checks the signature before the value is touched, so a header that
// Boost does not accept throws here and fails the test.
template <class T> T boostRead(const std::string &text)
{
    std::istringstream in(text);
    boost::archive::text_iarchive archive(in);
    T value{};
    archive >> value;
    return value;
}

} // namespace

TEST(ArchiveWriter, BoostsOwnReaderReadsTheSameValues)
{
    EXPECT_EQ(boostRead<unsigned int>(encode(12u)), 12u);
    EXPECT_EQ(boostRead<unsigned long>(encode(ULONG_MAX)), ULONG_MAX);
    EXPECT_EQ(boostRead<int>(encode(INT_MIN)), INT_MIN);
    EXPECT_EQ(boostRead<unsigned short>(encode(static_cast<unsigned short>(65535))), 65535);
    EXPECT_EQ(boostRead<bool>(encode(true)), true);
    // The explicit length 7 keeps the zero byte and the d after it; without it the string would
    // end at the zero.
    std::string odd("a b\nc\0d", 7);
    EXPECT_EQ(boostRead<std::string>(encode(odd)), odd);
    EXPECT_EQ(boostRead<std::string>(encode(std::string())), "");
    std::vector<std::string> list{"A", "", "B C\n", std::string(300, '\0')};
    EXPECT_EQ(boostRead<std::vector<std::string>>(encode(list)), list);
    // The sizes lie around the places where the layout changes: the three-byte group, and the 54
    // bytes that fill one line of 72 characters, once and twice.
    for (std::size_t n : {0u, 1u, 2u, 3u, 53u, 54u, 55u, 56u, 108u, 109u, 200u, 4096u}) {
        Buffer b = pattern(n);
        auto got = boostRead<BoostBytes>(encode(b)).data;
        EXPECT_EQ(Buffer(got.data(), got.size()), b) << n;
    }
    // The empty element between full ones checks that Boost finds the next count where no Base64
    // came before it.
    std::vector<Buffer> several{pattern(3), Buffer(), pattern(100), pattern(2)};
    auto got = boostRead<std::vector<BoostBytes>>(encode(several));
    ASSERT_EQ(got.size(), several.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_EQ(Buffer(got[i].data.data(), got[i].data.size()), several[i]) << i;
}

namespace
{

// Writes the value, reads it back and compares with ==. The pass in one-byte pieces is optional
// and left off for the large values. EXPECT_TRUE keeps a mismatch from printing a megabyte of
// data.
template <class T> void roundTrip(const T &value, bool dribble = false)
{
    std::string text = encode(value);
    EXPECT_TRUE(decode<T>(text) == value);
    if (dribble) {
        EXPECT_TRUE(decode<T>(text, true) == value);
    }
}

} // namespace

TEST(ArchiveReader, RoundTrips)
{
    std::string big(1 << 20, 'x');
    // 997 leaves remainder 1 modulo 3, so successive steps put a space, a line feed and a zero
    // byte in turn. A reader that took whitespace in the contents for a separator would fail on
    // these.
    for (std::size_t i = 0; i < big.size(); i += 997)
        big[i] = i % 3 == 0 ? ' ' : i % 3 == 1 ? '\n' : '\0';
    roundTrip(std::string(), true);
    roundTrip(std::string(" \n\0 ", 4), true);
    roundTrip(big);
    // The size also serves as the seed, so neighbouring sizes differ in their contents too.
    for (std::size_t n = 0; n <= 200; ++n)
        roundTrip(pattern(n, static_cast<unsigned>(n)), true);
    roundTrip(pattern(1 << 20));
    roundTrip(std::numeric_limits<unsigned long>::max(), true);
    roundTrip(0ul, true);
    roundTrip(std::numeric_limits<unsigned int>::max(), true);
    roundTrip(static_cast<unsigned short>(65535), true);
    roundTrip(INT_MIN, true);
    roundTrip(INT_MAX, true);
    roundTrip(false, true);
    roundTrip(true, true);
    roundTrip(TargetType(INT_MIN), true);
    roundTrip(PinCachePolicy(5), true);
    roundTrip(std::vector<std::string>(), true);
    roundTrip(std::vector<Buffer>(), true);
    roundTrip(qv::marshal::ServiceNameList(), true);
    std::vector<std::string> strings;
    std::vector<Buffer> buffers;
    qv::marshal::ServiceNameList names;
    // The moduli mix the shapes: strings of 0 to 6 characters, octet strings of 0 to 79 bytes,
    // which includes both sides of the 54-byte line, and service names from -1 to 6.
    for (int i = 0; i < 5000; ++i) {
        strings.push_back(std::string(static_cast<std::size_t>(i % 7), static_cast<char>(i)));
        buffers.push_back(pattern(static_cast<std::size_t>(i % 80), static_cast<unsigned>(i)));
        names.push_back(static_cast<CardApplicationServiceName>(i % 8 - 1));
    }
    roundTrip(strings);
    roundTrip(buffers);
    roundTrip(names);
    // The first 90 buffers already contain each length from 0 to 79, which is enough for the
    // slower pass.
    roundTrip(std::vector<Buffer>(buffers.begin(), buffers.begin() + 90), true);
    // The fields are compared one by one, and the two extremes differ, so swapped fields would be
    // noticed.
    ClientData client{UINT32_MAX, 0};
    std::string text = encode(client);
    ClientData back = decode<ClientData>(text, true);
    EXPECT_EQ(back.processId, UINT32_MAX);
    EXPECT_EQ(back.threadId, 0u);
}

TEST(ArchiveReader, WhitespaceBetweenTokensAndArchives)
{
    // Runs of spaces, tabs and line feeds are accepted between tokens, and also ahead of the
    // signature.
    EXPECT_EQ(decode<unsigned int>("\n\n 22\tserialization::archive \n 9\n\n 12\n"), 12u);
    // For a string just one separator follows the length; the next 3 bytes are contents, line feed
    // included. No closing line feed is needed, since the length says where the string ends.
    EXPECT_EQ(decode<std::string>("22 serialization::archive 9\n3 a\nb"), "a\nb");
    EXPECT_EQ(decode<Buffer>("22 serialization::archive 9 0 0 3 AQ\nI D\n"), bytes({1, 2, 3}));
    // The older library version 8 is accepted, and a space can end the Base64 in place of the line
    // feed.
    EXPECT_EQ(decode<Buffer>("22 serialization::archive 8 0 0 1\n\n/w== "), bytes({0xFF}));

    // several archives back to back on one stream, in one-byte pieces
    std::string text = encode(12u) + "\n \n" + encode(ClientData{7, 9}) + encode(std::string("P")) + encode(true);
    DribbleBuf pieces(text);
    std::istream in(&pieces);
    // One adapter reads the four archives in order, so it has to check a new signature for each
    // read and must not swallow the start of the next archive.
    stream_archive_adapter archive(&in, nullptr);
    unsigned int id = 0;
    ClientData client{};
    std::string path;
    bool exclusive = false;
    archive.read(id);
    archive.read(client);
    archive.read(path);
    archive.read(exclusive);
    EXPECT_EQ(id, 12u);
    EXPECT_EQ(client.threadId, 9u);
    EXPECT_EQ(path, "P");
    EXPECT_TRUE(exclusive);
    // The closing line feed of the last archive must not count as further input.
    EXPECT_TRUE(archive.atEnd());
}

namespace
{

// Runs one read; "ok" or "error".
template <class T> std::string outcome(const std::string &text, archive_limits limits = {})
{
    try {
        // Only archive_error counts as a refusal. Another exception leaves this function and fails
        // the calling test, so a crash-like error cannot pass for a proper one.
        decode<T>(text, false, limits);
        return "ok";
    } catch (const archive_error &) {
        return "error";
    }
}

} // namespace

TEST(ArchiveReader, RefusesWhatDoesNotDecode)
{
    // These caps go only to the cases that name them: 10 bytes for a value, 3 elements, 100 bytes
    // for a request. The two checks at the end of the test show that values exactly at a cap still
    // decode.
    archive_limits small;
    small.maxBytes = 10;
    small.maxElements = 3;
    small.maxRequest = 100;
    archive_limits tiny;
    // The text of the case that uses this is 40 bytes, 27 of them signature. The nine-byte string
    // alone would fit in 30, so the total has to cover more than the contents.
    tiny.maxRequest = 30;
    struct Case {
        const char *name;
        // Filled while the array is built, so the reads are over before the loop reports. Most
        // numeric cases sit one past a limit, such as 65536 for 16 bits. In AAF= the F is 000101:
        // two bytes use 16 of the 18 bits, and the two left over are 01 instead of zero, unlike
        // AAE=, which is valid.
        std::string result;
    } cases[] = {
        {"minus before unsigned", outcome<unsigned int>(H + " -1\n")},
        {"unsigned int above 32 bits", outcome<unsigned int>(H + " 4294967296\n")},
        {"unsigned short above 16 bits", outcome<unsigned short>(H + " 65536\n")},
        {"unsigned long above 64 bits", outcome<unsigned long>(H + " 18446744073709551616\n")},
        {"too many digits", outcome<unsigned long>(H + " 000000000000000000000001\n")},
        {"int above", outcome<int>(H + " 2147483648\n")},
        {"int below", outcome<int>(H + " -2147483649\n")},
        {"enum above int", outcome<DIDScope>(H + " 2147483648\n")},
        {"lone minus", outcome<int>(H + " -\n")},
        {"plus sign", outcome<int>(H + " +1\n")},
        {"bool 2", outcome<bool>(H + " 2\n")},
        {"not a number", outcome<unsigned int>(H + " x\n")},
        {"signature length", outcome<unsigned int>("21 serialization::archive 9 1\n")},
        {"signature text", outcome<unsigned int>("22 serialization::archivE 9 1\n")},
        {"library version 10", outcome<unsigned int>("22 serialization::archive 10 1\n")},
        {"library version 18", outcome<unsigned int>("22 serialization::archive 18 1\n")},
        {"empty", outcome<unsigned int>("")},
        {"class record 1 0", outcome<ClientData>(H + " 1 0 7 9\n")},
        {"class version 1", outcome<Buffer>(H + " 0 1 0\n\n")},
        {"pid above 32 bits", outcome<ClientData>(H + " 0 0 4294967296 9\n")},
        {"string longer than the stream", outcome<std::string>(H + " 5 abc")},
        {"string above the cap", outcome<std::string>(H + " 11 abcdefghijk\n", small)},
        {"string beyond the request", outcome<std::string>(H + " 9999999999 ab\n")},
        {"buffer above the cap", outcome<Buffer>(H + " 0 0 11\n\nAAAAAAAAAAAAAAA=\n", small)},
        {"Base64 shorter than the count", outcome<Buffer>(H + " 0 0 4\n\nAQID\n")},
        {"Base64 longer than the count", outcome<Buffer>(H + " 0 0 3\n\nAQIDBA==\n")},
        {"padding missing", outcome<Buffer>(H + " 0 0 2\n\nAAE\n")},
        {"padding wrong", outcome<Buffer>(H + " 0 0 1\n\n/w=A\n")},
        {"tail bits set", outcome<Buffer>(H + " 0 0 2\n\nAAF=\n")},
        {"not Base64", outcome<Buffer>(H + " 0 0 3\n\nAQ*D\n")},
        {"Base64 cut before its end", outcome<Buffer>(H + " 0 0 3\n\nAQID")},
        {"vector above the cap", outcome<std::vector<std::string>>(H + " 0 0 4 0 1 a 1 b 1 c 1 d\n", small)},
        {"vector count huge", outcome<std::vector<Buffer>>(H + " 0 0 4294967296 0\n")},
        {"item version 1", outcome<std::vector<std::string>>(H + " 0 0 1 1 1 a\n")},
        {"vector cut short", outcome<std::vector<std::string>>(H + " 0 0 2 0 1 a\n")},
        {"request above its total", outcome<std::string>(H + " 9 abcdefghi\n", tiny)},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.result, "error") << c.name;
    EXPECT_EQ(outcome<std::string>(H + " 10 abcdefghij\n", small), "ok");
    EXPECT_EQ(outcome<std::vector<std::string>>(H + " 0 0 3 0 1 a 1 b 1 c\n", small), "ok");
}

TEST(ArchiveReader, EveryTruncationFails)
{
    std::string texts[] = {encode(ClientData{7, 9}), encode(pattern(100)),
                           encode(std::vector<Buffer>{pattern(3), pattern(2)}),
                           encode(std::vector<std::string>{"A", "BC"})};
    for (const std::string &text : texts) {
        // the final line feed separates archives; everything before it is needed
        std::size_t needed = text.size() - 1;
        // Where the text ends in padding, the cut just before the final line feed is tried as
        // well, unless the text contains "AQ".
        if (text.find("AQ") == std::string::npos && text.back() == '\n' && text[text.size() - 2] == '=')
            needed = text.size();
        // cut is the number of bytes kept, so the first round reads an empty stream.
        for (std::size_t cut = 0; cut < needed; ++cut) {
            std::string part = text.substr(0, cut);
            bool failed = false;
            try {
                if (text == texts[0])
                    decode<ClientData>(part);
                else if (text == texts[1])
                    decode<Buffer>(part);
                else if (text == texts[2])
                    decode<std::vector<Buffer>>(part);
                else
                    decode<std::vector<std::string>>(part);
            } catch (const archive_error &) {
                failed = true;
            }
            // a number cut after its last digit still reads; only the
            // last token can end like that
            if (!failed) {
                // A cut that still decodes is tolerated in the last two positions only; an earlier
                // one means that the reader accepted a value with a part missing.
                EXPECT_GE(cut, text.size() - 2) << cut << " of " << text.size();
            }
        }
    }
}

namespace
{
std::atomic<int> g_dirty{0};
// Serves as the release hook: gets a block with its size and counts the block once, at its first
// byte that is not zero. It has to run while the block can still be read.
void checkWiped(const void *block, std::size_t n)
{
    const unsigned char *p = static_cast<const unsigned char *>(block);
    for (std::size_t i = 0; i < n; ++i)
        if (p[i]) {
            ++g_dirty;
            return;
        }
}
} // namespace

TEST(ArchiveReader, FailedOctetStringsAreReleasedWiped)
{
    qv::detail::releaseHook().store(&checkWiped);
    std::string good = encode(pattern(100000));
    EXPECT_EQ(outcome<Buffer>(good.substr(0, good.size() - 300)), "error");
    // The last character before the line feed becomes an asterisk, so the read fails only after
    // nearly the whole octet string has been decoded. The line before fails by running out of
    // input instead.
    EXPECT_EQ(outcome<Buffer>(good.substr(0, good.size() - 2) + "*\n"), "error");
    // Taken out again so that later tests in this process do not report to checkWiped.
    qv::detail::releaseHook().store(nullptr);
    EXPECT_EQ(g_dirty.load(), 0);
}

namespace
{

using qv::streamlib::adapter::archive_budget;
using Ms = std::chrono::milliseconds;

// Hands out its text, then records what the budget holds at the moment a
// reader has to wait for more, and ends.
class StallBuf : public std::streambuf
{
public:
    StallBuf(std::string text, const archive_budget &budget) : text_(std::move(text)), budget_(budget)
    {
        // The get area covers the whole of text_, the member and not the moved-from parameter.
        // underflow is therefore first called when a reader has used up the text.
        setg(&text_[0], &text_[0], &text_[0] + text_.size());
    }
    // Stays 0 if no reader ever ran dry, which the test tells apart by asking for more than 0.
    std::size_t heldAtStall = 0;

protected:
    int_type underflow() override
    {
        heldAtStall = budget_.held();
        return traits_type::eof();
    }

private:
    std::string text_;
    const archive_budget &budget_;
};

} // namespace

// A message that stops arriving holds only the bytes that came, however
// large the value it announced.
TEST(ArchiveBudget, AReaderHoldsOnlyTheBytesThatHaveArrived)
{
    for (bool octets : {false, true}) {
        SCOPED_TRACE(octets ? "octet string" : "string");
        // The bound of 1 MiB is well above the 300000 bytes announced, so the failure comes from
        // the stream ending and not from the budget.
        archive_budget budget(std::size_t(1) << 20);
        archive_limits limits;
        limits.shared = &budget;
        const std::string whole = octets ? encode(pattern(300000)) : encode(std::string(300000, 'x'));
        // 120 bytes hold the complete header and the start of the contents: 35 bytes of header
        // leave 85 of the string, 40 leave 80 of the Base64 text.
        const std::string arrived = whole.substr(0, 120);
        StallBuf buffer(arrived, budget);
        std::istream in(&buffer);
        stream_archive_adapter archive(&in, nullptr, limits);
        std::string text;
        Buffer value;
        EXPECT_THROW(octets ? archive.read(value) : archive.read(text), archive_error);
        EXPECT_GT(buffer.heldAtStall, 0u);
        // Had the reader charged the announced size at once, this would be 300000 and not at most
        // 120.
        EXPECT_LE(buffer.heldAtStall, arrived.size());
        // A failed read may leave bytes charged; ending the message has to give them back to the
        // shared budget.
        archive.endMessage();
        EXPECT_EQ(budget.held(), 0u);
    }
}

// At the bound, the reader holding the most inside a message that still
// arrives gives way to a smaller one, which waits for its bytes.
TEST(ArchiveBudget, TheLargestReaderStillReadingGivesWayToASmallerOne)
{
    archive_budget budget(1000, Ms(5000));
    archive_budget::share big, small, finished;
    std::size_t asked = 0;
    std::thread releaser;
    // take calls this with what the share holds, 600 here. The release comes from a second thread
    // while take is still waiting on the first one.
    big.reclaim = [&](std::size_t held) {
        asked = held;
        // as a connection closed under its reader: that reader gives back
        releaser = std::thread([&] { budget.release(big); });
    };
    small.reclaim = [](std::size_t) { ADD_FAILURE() << "the smaller reader was asked"; };
    finished.reclaim = [](std::size_t) { ADD_FAILURE() << "a message read whole was asked back"; };
    for (auto *s : {&big, &small, &finished})
        budget.enrol(*s);
    // done marks this message as read whole: its 300 bytes stay charged, but it is no longer a
    // candidate for giving way.
    ASSERT_TRUE(budget.take(finished, 300));
    budget.done(finished);
    ASSERT_TRUE(budget.take(big, 600));
    // 300 + 600 + 200 is 1100, above the bound of 1000. The big share holds more than the 200
    // asked for, so it is asked back, and 300 + 200 = 500 remain.
    EXPECT_TRUE(budget.take(small, 200));
    releaser.join();
    EXPECT_EQ(asked, 600u);
    EXPECT_EQ(budget.held(), 500u);
    // Asked back once, the big one takes nothing more.
    EXPECT_FALSE(budget.take(big, 1));
    // Leaving returns what a share still holds, which brings the 500 down to 0.
    for (auto *s : {&big, &small, &finished})
        budget.leave(*s);
    EXPECT_EQ(budget.held(), 0u);
}

// Where no larger reader is still reading, the one that asks gives way, at
// once and without asking anyone; bytes asked back that do not come within
// the wait fail it too, and so does a closed budget, also while it waits.
TEST(ArchiveBudget, OtherwiseTheReaderThatAsksGivesWay)
{
    struct Case {
        const char *name;
        std::size_t other;  // what the other reader holds
        bool otherReading;  // still inside its message
        bool otherReturns;  // gives its bytes back when asked
        std::size_t before; // what the asking reader holds already
        std::size_t ask;
        // Looked at only where otherReturns is false.
        bool closeWhileWaiting;
        bool asksOther;
        // Bounds on the time take may spend. With a wait of 300 ms, bytes that are never returned
        // must cost at least 250 ms.
        long leastMs, mostMs;
    } cases[] = {
        {"the asker would hold the most", 400, true, true, 300, 400, false, false, 0, 1000},
        {"the other has read its message whole", 800, false, true, 0, 300, false, false, 0, 1000},
        {"more than the whole bound", 0, true, true, 0, 1001, false, false, 0, 1000},
        {"asked back but never returned", 800, true, false, 0, 300, false, true, 250, 3000},
        {"closed while waiting", 800, true, false, 0, 300, true, true, 0, 2000},
    };
    // In the first case 400 + 300 + 400 passes 1000, and the asker would hold 700 against the
    // other's 400, so it gives way itself. In the fourth, 800 + 300 passes it too, but the other
    // holds more and is asked.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        archive_budget budget(1000, Ms(300));
        archive_budget::share other, asker;
        bool asked = false;
        std::thread releaser;
        other.reclaim = [&](std::size_t) {
            asked = true;
            if (c.otherReturns)
                releaser = std::thread([&] { budget.release(other); });
            else if (c.closeWhileWaiting)
                releaser = std::thread([&] { budget.close(); });
        };
        budget.enrol(other);
        budget.enrol(asker);
        if (c.other) {
            ASSERT_TRUE(budget.take(other, c.other));
        }
        if (!c.otherReading)
            budget.done(other);
        if (c.before) {
            ASSERT_TRUE(budget.take(asker, c.before));
        }
        const auto began = std::chrono::steady_clock::now();
        EXPECT_FALSE(budget.take(asker, c.ask));
        const long spent =
            static_cast<long>(std::chrono::duration_cast<Ms>(std::chrono::steady_clock::now() - began).count());
        // A thread exists only if reclaim started one. It must end before the results are checked
        // and before the budget it refers to goes away.
        if (releaser.joinable())
            releaser.join();
        EXPECT_EQ(asked, c.asksOther);
        EXPECT_GE(spent, c.leastMs);
        EXPECT_LT(spent, c.mostMs);
        // A refused take charges nothing and keeps what the asker had: 400 + 300 = 700 in the
        // first case.
        EXPECT_EQ(budget.held(), c.other + c.before);
        budget.leave(other);
        budget.leave(asker);
    }
}
