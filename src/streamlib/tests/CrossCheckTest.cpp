// An outside check of the key agreement and the stream: with both private
// values fixed through the test seam, the bytes captured by a relay between
// client and service are deciphered by Python's cryptography and openssl.
#include <fstream>
#include <thread>

#include <boost/iostreams/stream.hpp>
#include <gtest/gtest.h>

#include "StreamTestSupport.h"
#include "qv/streamlib/filtered_device.h"

using qv::iso24727::DHFilter;
using qv::streamlib::basic_pipe;
using qv::streamlib::detail::pipe_impl;
using qv::streamlib::detail::pipe_listener;
namespace detail = qv::iso24727::detail;

namespace
{

// The pipe with the key agreement and cipher on top. Role 0 is used on the end that connects, role
// 1 on the end that accepts; the two ends of a connection need different roles.
template <int Role> using Device = qv::streamlib::filter::filtered_device<basic_pipe<char>, DHFilter<Role, char>>;
template <int Role> using Stream = boost::iostreams::stream<Device<Role>>;

// Copies one direction and keeps what passed.
void pump(basic_pipe<char> from, basic_pipe<char> to, std::string &seen)
{
    char buffer[1000]; // smaller than the stream's, so messages cross in pieces
    try {
        for (;;) {
            std::streamsize n = from.read(buffer, sizeof buffer);
            if (n <= 0)
                break;
            // Kept before it is passed on, so bytes are recorded even if the write then throws.
            seen.append(buffer, static_cast<std::size_t>(n));
            to.write(buffer, n);
        }
    } catch (const qv::streamlib::pipe_error &) {
    }
    // Reached after a normal end and after a pipe error alike. Closing the far side passes the end
    // of stream on; without it the next reader would go on waiting and the joins would hang.
    to.close();
}

void writeFile(const std::string &path, const std::string &bytes)
{
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // another process reads it.
    std::ofstream(path, std::ios::binary) << bytes;
}

// Repeatable contents; different seeds keep the two directions distinct, so mixed-up captures
// would not match.
std::string pattern(std::size_t n, unsigned seed)
{
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        s[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 8)) & 0xff);
    return s;
}

} // namespace

// Must be linked with the build that has the seam. DHFilterTest.cpp expects the opposite answer,
// so the two cannot share one program.
TEST(TestSeam, PresentOnlyInThisBuild)
{
    EXPECT_TRUE(detail::testSeamPresent());
}

TEST(CrossCheck, OutsideToolsDecipherBothDirections)
{
    streamtest::RuntimeDir runtime;
    // Hex digits, two per byte, so their number must be even: 440 digits make 220 bytes here and
    // 442 make 221 below. The same text goes to the script later.
    const std::string x0 = "5e1f00d2c3b4a5968778695a4b3c2d1e0f" + std::string(400, '7') + "abcdef";
    const std::string x1 = "3a9b8c7d6e5f40312213041526374859" + std::string(400, 'c') + "0123456789";
    auto toBuffer = [](const std::string &hex) {
        qv::Buffer b(hex.size() / 2);
        for (std::size_t i = 0; i < b.size(); ++i)
            b.data()[i] = static_cast<unsigned char>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
        return b;
    };
    // Set before either device is built, because the agreement runs while a device is being
    // opened.
    detail::setPrivateValue(0, toBuffer(x0));
    detail::setPrivateValue(1, toBuffer(x1));

    const std::string service = qv::streamlib::pipeName();
    const std::string relayName = "relay";
    // Both listeners exist before a thread starts, so neither the client nor the relay can connect
    // too early.
    pipe_listener listener(qv::streamlib::detail::pipePath(service));
    pipe_listener relayListener(qv::streamlib::detail::pipePath(relayName));

    std::string c2s, s2c;
    std::thread relay([&] {
        auto in = std::make_shared<pipe_impl<char>>();
        in->accept(relayListener);
        basic_pipe<char> fromClient(in);
        // The relay connects to the service once the client has arrived, then copies the two
        // directions at the same time, one on an extra thread. Each thread appends to its own
        // string.
        basic_pipe<char> toService(service, std::chrono::milliseconds(2000));
        std::thread back([&] { pump(toService, fromClient, s2c); });
        pump(fromClient, toService, c2s);
        back.join();
    });

    const std::string toServer = pattern(20000, 1) + "end of request";
    const std::string toClient = pattern(7777, 2);
    std::string serverGot;
    std::thread server([&] {
        auto impl = std::make_shared<pipe_impl<char>>();
        impl->accept(listener);
        Stream<1> stream{Device<1>(basic_pipe<char>(impl))};
        serverGot.resize(toServer.size());
        stream.read(&serverGot[0], static_cast<std::streamsize>(serverGot.size()));
        // Answered in uneven pieces.
        for (std::size_t at = 0; at < toClient.size(); at += 1000) {
            // Seven pieces of 1000 bytes and a last one of 777, each flushed.
            stream.write(toClient.data() + at,
                         static_cast<std::streamsize>(std::min<std::size_t>(1000, toClient.size() - at)));
            stream.flush();
        }
        char c;
        stream.read(&c, 1); // until the client ends
    });

    {
        // The client lives in this block. Leaving it ends the connection, which ends the forward
        // copy, the server's last read and then the way back, so the joins must come after the
        // block.
        Stream<0> client(Device<0>(basic_pipe<char>(relayName, std::chrono::milliseconds(2000))));
        // A first message of 5 bytes, then the other 20009, so that a very short message is
        // deciphered too.
        client.write(toServer.data(), 5);
        client.flush();
        client.write(toServer.data() + 5, static_cast<std::streamsize>(toServer.size() - 5));
        client.flush();
        std::string got(toClient.size(), '\0');
        client.read(&got[0], static_cast<std::streamsize>(got.size()));
        EXPECT_TRUE(got == toClient);
    }
    server.join();
    relay.join();
    // Taken out only after both threads have ended, so that no running agreement loses its value.
    detail::setPrivateValue(0, qv::Buffer());
    detail::setPrivateValue(1, qv::Buffer());
    EXPECT_TRUE(serverGot == toServer);

    streamtest::RuntimeDir work;
    const std::string &d = work.path();
    writeFile(d + "/x0.hex", x0);
    writeFile(d + "/x1.hex", x1);
    writeFile(d + "/c2s.bin", c2s);
    writeFile(d + "/s2c.bin", s2c);
    writeFile(d + "/c2s.plain", toServer);
    writeFile(d + "/s2c.plain", toClient);
    // The script finds the private values, the captured bytes and the expected plain texts in one
    // directory. Its two outputs go to separate files, so a warning cannot spoil the exact
    // comparison with "OK" below.
    std::string command =
        "python3 " STREAMLIB_TEST_SOURCE "/crosscheck.py '" + d + "' > '" + d + "/result' 2>'" + d + "/errors'";
    int status = std::system(command.c_str());
    std::ifstream in(d + "/result");
    std::string result((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ifstream errors(d + "/errors");
    EXPECT_EQ(status, 0) << result << errors.rdbuf();
    EXPECT_EQ(result, "OK\n");
}
