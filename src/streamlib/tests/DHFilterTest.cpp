// The key agreement and the enciphered stream: DER reading, the KDF, the
// group and key checks, hostile peers over real sockets, wiping.
#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <sys/socket.h>

#include <boost/iostreams/stream.hpp>
#include <gtest/gtest.h>

#include "StreamTestSupport.h"
#include "cryptoapi/AlgorithmParameterGenerator.h"
#include "cryptoapi/AlgorithmParameters.h"
#include "cryptoapi/Exceptions.h"
#include "cryptoapi/KeyFactory.h"
#include "cryptoapi/KeyPair.h"
#include "cryptoapi/KeyPairGenerator.h"
#include "cryptoapi/KeySpecs.h"
#include "cryptoapi/Keys.h"
#include "cryptoapi/ParameterSpecs.h"
#include "qv/streamlib/filtered_device.h"

using qv::iso24727::DHFilter;
using qv::iso24727::DHFilterException;
using qv::streamlib::basic_pipe;
using qv::streamlib::detail::pipe_impl;
using qv::streamlib::detail::pipe_listener;
namespace detail = qv::iso24727::detail;

namespace
{

using Bytes = std::vector<unsigned char>;
// Role 1 is the side that accepts and answers, role 0 the side that connects. Building a Stream
// from a Device already runs the key agreement, so the constructor blocks until the peer takes
// part, and it throws if the agreement fails.
template <int Role> using Device = qv::streamlib::filter::filtered_device<basic_pipe<char>, DHFilter<Role, char>>;
template <int Role> using Stream = boost::iostreams::stream<Device<Role>>;

// Reads two digits per byte. A lone "-" means empty, because a blank field could not be read as a
// word from the vector file.
qv::Buffer hexBuffer(const std::string &hex)
{
    qv::Buffer out(hex == "-" ? 0 : hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out.data()[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

Bytes bytesOf(const qv::Buffer &b)
{
    return Bytes(b.begin(), b.end());
}

// Outcome of one agreement as a short text: "ok" or the error's kind and text.
template <class F> std::string outcome(F f)
{
    // The first word gives the kind of error, which matches() relies on. The handler for
    // std::exception has to stay last, as it would otherwise take errors that belong to a more
    // particular one.
    try {
        f();
        return "ok";
    } catch (const DHFilterException &e) {
        return "filter " + std::to_string(e.code()) + ": " + e.what();
    } catch (const cryptoapi::SecurityException &e) {
        return std::string("crypto: ") + e.what();
    } catch (const qv::streamlib::pipe_error &e) {
        return std::string("pipe: ") + e.what();
    } catch (const std::exception &e) {
        return std::string("other: ") + e.what();
    }
}

// Encodes a public value y with the given group as the message that a peer would send. y is not
// checked here, which is what lets the tests build messages with the values 1 and p - 1.
Bytes keyMessage(const qv::Buffer &y, const cryptoapi::DHParameterSpec &group)
{
    std::unique_ptr<cryptoapi::KeyFactory> factory(cryptoapi::KeyFactory::getInstance("DH"));
    cryptoapi::DHPublicKeySpec spec(y, group.getP(), group.getG(), group.getQ());
    std::unique_ptr<cryptoapi::PublicKey> key(factory->generatePublic(&spec));
    return bytesOf(key->getEncoded());
}

// Makes a valid key in freshly generated 2048-bit parameters. The size is that of the fixed group,
// so a refusal has to come from comparing the groups and not from the length of the numbers.
Bytes smallGroupMessage()
{
    std::unique_ptr<cryptoapi::AlgorithmParameterGenerator> generator(
        cryptoapi::AlgorithmParameterGenerator::getInstance("DH"));
    generator->init(2048);
    std::unique_ptr<cryptoapi::AlgorithmParameters> params(generator->generateParameters());
    std::unique_ptr<cryptoapi::AlgorithmParameterSpec> spec(params->getParameterSpec());
    std::unique_ptr<cryptoapi::KeyPairGenerator> pairs(cryptoapi::KeyPairGenerator::getInstance("DH"));
    pairs->initialize(spec.get());
    std::unique_ptr<cryptoapi::KeyPair> pair(pairs->generateKeyPair());
    return bytesOf(pair->getPublic()->getEncoded());
}

// p - 1 squared is 1 modulo p, so a secret computed from this value could only be 1 or p - 1. That
// is why the agreement has to refuse it. The odd p means that the subtraction needs no borrow from
// the next byte.
qv::Buffer pMinusOne()
{
    qv::Buffer p = detail::fixedGroup().getP();
    p.data()[p.size() - 1] -= 1; // p is odd
    return p;
}

// Errors of the cryptography API carry their place before the text.
bool matches(const std::string &outcome, const std::string &expected)
{
    if (outcome.rfind(expected, 0) == 0)
        return true;
    // Splits the expected text after its first space. "crypto: DHPublicKey value out of range"
    // then also matches an outcome that starts with "crypto: " and ends in the rest, with the
    // place of the error in between.
    std::string kind = expected.substr(0, expected.find(' ') + 1);
    std::string text = expected.substr(kind.size());
    return outcome.rfind(kind, 0) == 0 && outcome.size() >= text.size() &&
           outcome.compare(outcome.size() - text.size(), text.size(), text) == 0;
}

class FilterTest : public streamtest::PipeFixture
{
};

} // namespace

// Code 7 stands for codes without a text of their own; they get the same text as 3.
TEST(DHFilterException, TextsFollowTheCode)
{
    struct Case {
        int code;
        const char *text;
    } cases[] = {{0, "EOF found reading data"},
                 {1, "Infinite length encoding not supported"},
                 {2, "Invalid length read"},
                 {3, "Read data too small"},
                 {7, "Read data too small"}};
    for (const Case &c : cases) {
        DHFilterException e(c.code);
        EXPECT_EQ(e.code(), c.code);
        EXPECT_STREQ(e.what(), c.text);
        // Compares the two pointers and not the characters, so what() has to return the same
        // storage on each call.
        EXPECT_EQ(e.what(), e.what()) << "the text is built once";
    }
}

TEST(ReadElement, DefiniteLengthsAndTheirErrors)
{
    // 200 is 0xc8, which needs one length octet after 0x81; 300 is 0x012c, which needs two after
    // 0x82. With tag and length the elements are 203 and 304 bytes long.
    Bytes content200(200, 0x5a);
    Bytes content300(300, 0xa5);
    Bytes long81 = {0x30, 0x81, 0xc8};
    long81.insert(long81.end(), content200.begin(), content200.end());
    Bytes long82 = {0x04, 0x82, 0x01, 0x2c};
    long82.insert(long82.end(), content300.begin(), content300.end());
    struct Case {
        const char *what;
        Bytes input;
        std::vector<std::size_t> pieces;
        // Code 0 is an end within the tag or length, 1 an indefinite length, 2 a length that is
        // too long or too large, 3 an end within the contents. 0x2001, or 8193 bytes, is already
        // refused.
        int code; // -1: read whole
        std::size_t size;
    } cases[] = {
        {"short form", {0x04, 0x02, 0xaa, 0xbb, 0xff}, {}, -1, 4},
        {"empty contents", {0x05, 0x00}, {}, -1, 2},
        {"0x81 long form", long81, {}, -1, long81.size()},
        {"0x82 long form", long82, {}, -1, long82.size()},
        {"contents in pieces", long82, {1, 7, 2, 100}, -1, long82.size()},
        {"indefinite", {0x30, 0x80, 0x00, 0x00}, {}, 1, 0},
        {"five length octets", {0x30, 0x85, 0, 0, 0, 0, 1}, {}, 2, 0},
        {"top bit set (2 GiB)", {0x30, 0x84, 0x80, 0, 0, 0}, {}, 2, 0},
        {"above the cap", {0x30, 0x82, 0x20, 0x01}, {}, 2, 0},
        {"just under 2 GiB", {0x30, 0x84, 0x7f, 0xff, 0xff, 0xff}, {}, 2, 0},
        {"nothing", {}, {}, 0, 0},
        {"end in the length", {0x30}, {}, 0, 0},
        {"end in long length", {0x30, 0x82, 0x01}, {}, 0, 0},
        {"end in the contents", {0x30, 0x05, 1, 2, 3}, {1}, 3, 0},
    };
    for (const Case &c : cases) {
        streamtest::MemoryChannel channel(c.input, c.pieces);
        if (c.code < 0) {
            // The result keeps tag and length in front of the contents. In the short form that is
            // 2 + 2 = 4 bytes, and the 0xff that follows is not part of it.
            qv::Buffer element = detail::readElement(channel);
            EXPECT_EQ(element.size(), c.size) << c.what;
            EXPECT_TRUE(std::equal(element.begin(), element.end(), c.input.begin())) << c.what;
        } else {
            try {
                detail::readElement(channel);
                ADD_FAILURE() << c.what << ": no error";
            } catch (const DHFilterException &e) {
                EXPECT_EQ(e.code(), c.code) << c.what;
            }
        }
    }
}

TEST(ReadLength, AppendsEveryLengthOctet)
{
    streamtest::MemoryChannel channel({0x82, 0x01, 0x00});
    qv::Buffer element;
    // 0x82 announces two octets, 0x01 and 0x00, so the length is 256. The octets are also appended
    // to the element, which is how the whole encoding stays together for the key decoder.
    EXPECT_EQ(detail::readLength(channel, element), 256);
    EXPECT_EQ(bytesOf(element), (Bytes{0x82, 0x01, 0x00}));
    streamtest::MemoryChannel indefinite({0x80});
    // The indefinite form is reported as -1 and not thrown; through readElement the same octet
    // ends in code 1.
    EXPECT_EQ(detail::readLength(indefinite, element), -1);
}

TEST(Hkdf, Rfc5869Vectors)
{
    std::ifstream in(STREAMLIB_TEST_DATA "/hkdf-sha256.txt");
    ASSERT_TRUE(in) << "missing vectors";
    std::string ikm, salt, info, okm;
    std::size_t length = 0;
    int count = 0;
    while (in >> ikm >> salt >> info >> length >> okm) {
        qv::Buffer infoBytes = hexBuffer(info);
        // The info bytes are passed as an iterator range, so zero bytes in them do not end the
        // string.
        qv::Buffer out = detail::hkdfSha256(hexBuffer(ikm), hexBuffer(salt),
                                            std::string(infoBytes.begin(), infoBytes.end()), length);
        EXPECT_EQ(out.toHex(), hexBuffer(okm).toHex()) << "case " << count;
        ++count;
    }
    // Without this count, a file that is cut short or fails to parse would end the loop early and
    // still pass.
    EXPECT_EQ(count, 3);
}

// 256 bytes are 2048 bits. q is (p - 1) / 2, so the leading FFFF of p turns into 7FFF.
TEST(FixedGroup, IsFfdhe2048)
{
    const cryptoapi::DHParameterSpec &group = detail::fixedGroup();
    EXPECT_EQ(group.getP().size(), 256u);
    EXPECT_EQ(group.getP().toHex().substr(0, 24), "FFFFFFFFFFFFFFFFADF85458");
    EXPECT_EQ(group.getG().toHex(), "02");
    EXPECT_EQ(group.getQ().toHex().substr(0, 16), "7FFFFFFFFFFFFFFF");
}

TEST(TestSeam, AbsentFromTheProductLibrary)
{
    EXPECT_FALSE(detail::testSeamPresent());
}

TEST_F(FilterTest, StreamsCarryBytesBothWaysWhateverTheBoundaries)
{
    pipe_listener listener(path);
    std::unique_ptr<Stream<1>> server;
    // Each side's constructor waits for the other's key message, so the two have to run on
    // different threads.
    std::thread serving([&] {
        auto impl = std::make_shared<pipe_impl<char>>();
        impl->accept(listener);
        server = std::make_unique<Stream<1>>(Device<1>(basic_pipe<char>(impl)));
    });
    Stream<0> client(Device<0>(basic_pipe<char>(name, std::chrono::milliseconds(2000))));
    // After the join, server is set and can be used from this thread.
    serving.join();
    ASSERT_TRUE(client.good());

    // Both directions at once, many messages of uneven sizes.
    const int rounds = 200;
    // Both sides can compute what the other one sends. The sizes run from 1 byte upwards and stay
    // at or below 5000: round 0 gives 1 byte from side 0 and 12 from side 1.
    auto message = [](int side, int i) {
        std::string m(static_cast<std::size_t>((i * 37 + side * 11) % 5000 + 1), '\0');
        for (std::size_t k = 0; k < m.size(); ++k)
            m[k] = static_cast<char>((k * 31 + static_cast<std::size_t>(i) + static_cast<std::size_t>(side)) & 0xff);
        return m;
    };
    // Writes on an extra thread while this one reads. If both sides wrote everything first, they
    // could fill the socket buffers and wait for each other.
    auto run = [&](std::iostream &out, std::iostream &in, int side, std::string &error) {
        std::thread writer([&] {
            for (int i = 0; i < rounds; ++i) {
                std::string m = message(side, i);
                out.write(m.data(), static_cast<std::streamsize>(m.size()));
                // Flushing after each third message makes the borders on the wire differ from
                // those of the messages.
                if (i % 3 == 0)
                    out.flush();
            }
            out.flush();
        });
        for (int i = 0; i < rounds && error.empty(); ++i) {
            std::string expected = message(1 - side, i);
            std::string got(expected.size(), '\0');
            in.read(&got[0], static_cast<std::streamsize>(got.size()));
            // The first mismatch ends the reading, since the later messages would be out of step
            // anyway.
            if (!in || got != expected)
                error = "side " + std::to_string(side) + " message " + std::to_string(i);
        }
        writer.join();
    };
    std::string clientError, serverError;
    std::thread serverSide([&] { run(*server, *server, 1, serverError); });
    run(client, client, 0, clientError);
    serverSide.join();
    EXPECT_EQ(clientError, "");
    EXPECT_EQ(serverError, "");

    // The end of the stream reads as end of file.
    server->close();
    server.reset();
    char c;
    client.read(&c, 1);
    EXPECT_TRUE(client.eof());
}

TEST_F(FilterTest, SocketErrorLeavesTheStreamBad)
{
    pipe_listener listener(path);
    std::unique_ptr<Stream<1>> server;
    std::thread serving([&] {
        auto impl = std::make_shared<pipe_impl<char>>();
        impl->accept(listener);
        server = std::make_unique<Stream<1>>(Device<1>(basic_pipe<char>(impl)));
    });
    // This handle stays outside the device and shares its connection, so closing it below breaks
    // the connection under the finished stream.
    basic_pipe<char> pipe(name, std::chrono::milliseconds(2000));
    Stream<0> client(Device<0>{pipe});
    serving.join();
    pipe.close();
    char c;
    client.read(&c, 1);
    // A local failure has to show as bad, unlike the orderly end in the test before, which reads
    // as end of file.
    EXPECT_TRUE(client.bad());
}

TEST_F(FilterTest, HostilePeersGetClearErrorsAndOthersKeepWorking)
{
    const qv::Buffer one("\x01", 1);
    Bytes good = keyMessage(qv::Buffer("\x05", 1), detail::fixedGroup());
    // 40 bytes hold the outer header and a part of the contents, so the service is left waiting
    // for the rest until the sending side is shut down.
    Bytes cut(good.begin(), good.begin() + 40);
    struct Case {
        const char *what;
        Bytes send;
        // In the "not DER at all" case, G passes for a tag and E, 0x45, for a length of 69. Only 5
        // bytes follow, hence code 3.
        std::string expected;
    } cases[] = {
        {"closes mid-message", cut, "filter 3: Read data too small"},
        {"indefinite length", {0x30, 0x80}, "filter 1: Infinite length encoding not supported"},
        {"five length octets", {0x30, 0x85, 1, 2, 3, 4, 5}, "filter 2: Invalid length read"},
        {"2 GiB announced", {0x30, 0x84, 0x80, 0, 0, 0}, "filter 2: Invalid length read"},
        {"2 GiB - 1 announced", {0x30, 0x84, 0x7f, 0xff, 0xff, 0xff}, "filter 2: Invalid length read"},
        {"the small group", smallGroupMessage(), "crypto: peer key is not of the agreed group"},
        {"public value 1", keyMessage(one, detail::fixedGroup()), "crypto: DHPublicKey value out of range"},
        {"public value p - 1", keyMessage(pMinusOne(), detail::fixedGroup()), "crypto: DHPublicKey value out of range"},
        {"not DER at all", {'G', 'E', 'T', ' ', '/', '\r', '\n'}, "filter 3: Read data too small"},
        {"DER but no key", {0x04, 0x03, 'a', 'b', 'c'}, "crypto: could not decode subject public key data"},
        {"tag only", {0x30}, "filter 0: EOF found reading data"},
    };

    pipe_listener listener(path);
    // Guards outcomes, which the workers fill in parallel. The list of workers is touched by the
    // acceptor alone until that thread is joined.
    std::mutex mutex;
    std::vector<std::string> outcomes;
    std::vector<std::thread> workers;
    std::thread acceptor([&] {
        for (;;) {
            auto impl = std::make_shared<pipe_impl<char>>();
            try {
                impl->accept(listener);
            } catch (const qv::streamlib::pipe_error &) {
                return;
            }
            // impl is captured by value so that the connection outlives this round of the loop.
            // The rest is held by reference and has to live until the workers are joined.
            workers.emplace_back([&, impl] {
                basic_pipe<char> pipe(impl);
                std::unique_ptr<Stream<1>> stream;
                // If the agreement throws, stream stays null. The error text is the result, and
                // returning lets go of the connection.
                std::string result = outcome([&] { stream = std::make_unique<Stream<1>>(Device<1>(pipe)); });
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    outcomes.push_back(result);
                }
                if (!stream)
                    return; // the connection is dropped
                std::string line;
                while (std::getline(*stream, line))
                    *stream << "echo " << line << std::endl;
            });
        }
    });

    // One good client before and during the hostile ones.
    Stream<0> first(Device<0>(basic_pipe<char>(name, std::chrono::milliseconds(2000))));
    for (const Case &c : cases) {
        boost::system::error_code error;
        // A plain descriptor without the filter, so the bytes reach the service exactly as listed.
        int fd = qv::streamlib::detail::openPipe(error, path, qv::streamlib::detail::timeout::fromNow(2000));
        ASSERT_GE(fd, 0);
        std::size_t sent = 0;
        qv::platform::sendBytes(fd, -1, c.send.data(), c.send.size(), sent);
        // The service sends nothing back; it drops the connection (the
        // cut-short peers are ended by our own shutdown).
        if (std::string(c.expected).find("filter 3") == 0 || std::string(c.expected).find("filter 0") == 0)
            ::shutdown(fd, SHUT_WR);
        char reply[512];
        std::size_t got = 0;
        // Waits until the service ends the connection. A reset is possible when it closes with
        // input still unread; otherwise the read ends with 0 bytes. A reply in either case would
        // be a failure.
        int rc = qv::platform::receiveBytes(fd, -1, reply, sizeof reply, got);
        EXPECT_TRUE(rc == ECONNRESET || (rc == 0 && got == 0)) << c.what << " rc " << rc << " got " << got;
        qv::platform::closeDescriptor(fd);
        // The client that connected first has to be answered after each hostile peer, which shows
        // that its connection was not disturbed.
        first << c.what << std::endl;
        std::string line;
        ASSERT_TRUE(std::getline(first, line)) << c.what;
        EXPECT_EQ(line, std::string("echo ") + c.what);
    }
    Stream<0> last(Device<0>(basic_pipe<char>(name, std::chrono::milliseconds(2000))));
    last << "still there" << std::endl;
    std::string line;
    ASSERT_TRUE(std::getline(last, line));
    EXPECT_EQ(line, "echo still there");
    // The end of both clients ends the echo loops of their workers; otherwise joining them would
    // hang.
    first.close();
    last.close();

    // Closing the listener makes accept throw, which is how the acceptor leaves its loop. It has
    // to be joined before the workers, because it appends to their list.
    listener.close();
    acceptor.join();
    for (auto &w : workers)
        w.join();
    // Eleven hostile peers and two good clients make 13 outcomes.
    ASSERT_EQ(outcomes.size(), std::size(cases) + 2);
    std::size_t ok = 0;
    std::vector<std::string> errors;
    for (const std::string &o : outcomes)
        (o == "ok" ? (void)++ok : errors.push_back(o));
    EXPECT_EQ(ok, 2u);
    // Connections are served in parallel; match errors by case.
    for (const Case &c : cases) {
        auto hit =
            std::find_if(errors.begin(), errors.end(), [&](const std::string &e) { return matches(e, c.expected); });
        EXPECT_NE(hit, errors.end()) << c.what << " expected " << c.expected;
        // A match is used up, so the three cases that expect "filter 2" need three such outcomes.
        // What is left at the end was expected by no case.
        if (hit != errors.end())
            errors.erase(hit);
    }
    for (const std::string &e : errors)
        ADD_FAILURE() << "unexpected outcome " << e;
}

namespace
{

std::atomic<long> dirtyReleases{0};
// Shows that the hook ran at all; without it, a count of 0 dirty blocks would prove nothing.
std::atomic<long> releases{0};

void checkWiped(const void *block, std::size_t n)
{
    ++releases;
    const auto *bytes = static_cast<const unsigned char *>(block);
    if (std::any_of(bytes, bytes + n, [](unsigned char b) { return b != 0; }))
        ++dirtyReleases;
}

} // namespace

TEST(FailedAgreements, WipeTheirKeyMaterial)
{
    Bytes good = keyMessage(qv::Buffer("\x05", 1), detail::fixedGroup());
    Bytes wrongGroup = smallGroupMessage();
    Bytes valueOne = keyMessage(qv::Buffer("\x01", 1), detail::fixedGroup());
    struct Case {
        int role;
        Bytes input;
    } cases[] = {{1, {}}, {1, {0x30, 0x80}}, {1, wrongGroup}, {1, valueOne}, {1, Bytes(good.begin(), good.end() - 3)},
                 {0, {}}, {0, wrongGroup},   {0, valueOne},   {1, good},     {0, good}};
    // Installed after the messages are built, so the blocks checked belong to the agreements
    // themselves.
    qv::detail::releaseHook().store(&checkWiped);
    for (const Case &c : cases) {
        streamtest::MemoryChannel channel(c.input);
        std::string result = outcome([&] { detail::agree(c.role, channel); });
        // The last two cases are agreements that succeed, one per role, and their blocks are
        // checked as well. The input that lacks its final 3 bytes counts as a failure.
        if (c.input == good)
            EXPECT_EQ(result, "ok");
        else
            EXPECT_NE(result, "ok");
    }
    qv::detail::releaseHook().store(nullptr);
    EXPECT_GT(releases.load(), 0);
    EXPECT_EQ(dirtyReleases.load(), 0);
}

// Many answering agreements at once (a service keying a burst of new
// clients) compute at most as many at a time as there are processors, the
// others waiting their turn; every one ends as it would alone.
TEST(AnsweringAgreements, ComputeAtMostAsManyAtOnceAsThereAreProcessors)
{
    const Bytes good = keyMessage(qv::Buffer("\x05", 1), detail::fixedGroup());
    const std::size_t limit = detail::answeringLimit();
    ASSERT_GE(limit, 1u);
    // More than four times the limit, so with all of them started together some have to wait.
    const std::size_t count = 4 * limit + 4;
    detail::answeringPeak();
    // ready and go form a starting gate. Without it, the early threads could finish before the
    // later ones exist, and the limit would not be tested.
    std::atomic<std::size_t> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::string> results(count);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            streamtest::MemoryChannel channel(good);
            ++ready;
            while (!go)
                std::this_thread::yield();
            // Role 1 is the answering side. Each thread writes to its own element of a vector that
            // has its full size beforehand, so no lock is needed.
            results[i] = outcome([&] { detail::agree(1, channel); });
        });
    while (ready < count)
        std::this_thread::yield();
    go = true;
    for (auto &t : threads)
        t.join();
    for (const std::string &result : results)
        EXPECT_EQ(result, "ok");
    const std::size_t peak = detail::answeringPeak();
    // At least 1 shows that the agreements were counted; 0 would satisfy the upper bound without
    // testing it.
    EXPECT_GE(peak, 1u);
    EXPECT_LE(peak, limit) << count << " agreements at once";
}

TEST(FuzzCorpus, WellFormedSeedReachesTheWholeAgreement)
{
    // The seeds are made outside this code; this one must get past every check.
    std::ifstream in(STREAMLIB_TEST_DATA "/../fuzz/corpus/role1-whole", std::ios::binary);
    Bytes seed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(seed.size(), 2u);
    // The first two bytes of the seed are not part of the peer's message and are left out here.
    streamtest::MemoryChannel channel(Bytes(seed.begin() + 2, seed.end()));
    EXPECT_EQ(outcome([&] { detail::agree(1, channel); }), "ok");
    // The answering side has to have sent something of its own, so the agreement did more than
    // read and accept the input.
    EXPECT_FALSE(channel.written.empty());
}
