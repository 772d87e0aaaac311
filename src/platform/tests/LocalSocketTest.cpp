#include <cerrno>
#include <chrono>
#include <csignal>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "qv/platform/LocalSocket.h"

using namespace qv::platform;

namespace
{

struct Pair {
    Pair()
    {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fd), 0);
        EXPECT_EQ(createCancelEvent(cancel), 0);
    }
    ~Pair()
    {
        closeDescriptor(fd[0]);
        closeDescriptor(fd[1]);
        closeDescriptor(cancel);
    }
    // How the pipe layer cancels: the event, then the socket shut down.
    void cancelAll()
    {
        signalCancelEvent(cancel);
        shutdownSocket(fd[0]);
    }
    int fd[2] = {-1, -1};
    int cancel = -1;
};

void pause50ms()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

} // namespace

TEST(LocalSocketTest, ReceiveEndsAsTheStateOfSocketAndCancelSays)
{
    enum class Before { Nothing, BytesWaiting, PeerClosed, Cancelled, CancelledWithBytesWaiting };
    enum class During { Nothing, Cancel, CancelEventOnly, Bytes, PeerCloses };
    struct Case {
        const char *name;
        Before before;
        During during;
        int error;
        std::size_t got;
    } cases[] = {
        {"bytes already there", Before::BytesWaiting, During::Nothing, 0, 3},
        {"bytes come while it waits", Before::Nothing, During::Bytes, 0, 3},
        {"peer closed before", Before::PeerClosed, During::Nothing, 0, 0},
        {"peer closes while it waits", Before::Nothing, During::PeerCloses, 0, 0},
        {"cancelled before", Before::Cancelled, During::Nothing, ECANCELED, 0},
        {"cancelled before, bytes waiting", Before::CancelledWithBytesWaiting, During::Nothing, ECANCELED, 0},
        {"cancelled while it waits", Before::Nothing, During::Cancel, ECANCELED, 0},
        {"cancel event alone while it waits", Before::Nothing, During::CancelEventOnly, ECANCELED, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        std::size_t sent = 0;
        if (c.before == Before::BytesWaiting || c.before == Before::CancelledWithBytesWaiting) {
            ASSERT_EQ(sendBytes(p.fd[1], -1, "abc", 3, sent), 0);
        }
        if (c.before == Before::PeerClosed)
            shutdownSocket(p.fd[1]);
        if (c.before == Before::Cancelled || c.before == Before::CancelledWithBytesWaiting)
            p.cancelAll();
        std::thread other([&] {
            if (c.during == During::Nothing)
                return;
            pause50ms();
            if (c.during == During::Cancel)
                p.cancelAll();
            else if (c.during == During::CancelEventOnly)
                signalCancelEvent(p.cancel);
            else if (c.during == During::Bytes)
                sendBytes(p.fd[1], -1, "abc", 3, sent);
            else
                shutdownSocket(p.fd[1]);
        });
        char buffer[16];
        std::size_t got = 99;
        EXPECT_EQ(receiveBytes(p.fd[0], p.cancel, buffer, sizeof buffer, got), c.error);
        EXPECT_EQ(got, c.got);
        if (c.got == 3) {
            EXPECT_EQ(std::string(buffer, 3), "abc");
        }
        other.join();
    }
}

TEST(LocalSocketTest, SendEndsAsTheStateOfSocketAndCancelSays)
{
    // More than the socket holds, so that the send has to wait for room.
    const std::vector<char> block(8 << 20, 'x');
    enum class State { Open, PeerClosed, Cancelled, CancelledWhileWaiting, CancelEventWhileWaiting };
    struct Case {
        const char *name;
        State state;
        int error;
    } cases[] = {
        {"peer closed", State::PeerClosed, EPIPE},
        {"cancelled before", State::Cancelled, ECANCELED},
        {"cancelled while it waits for room", State::CancelledWhileWaiting, ECANCELED},
        {"cancel event alone while it waits", State::CancelEventWhileWaiting, ECANCELED},
    };
    // No SIGPIPE may come from a gone peer: the default action would end
    // the test program.
    ASSERT_NE(signal(SIGPIPE, SIG_DFL), SIG_ERR);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Pair p;
        if (c.state == State::PeerClosed) {
            closeDescriptor(p.fd[1]);
            p.fd[1] = -1;
        }
        if (c.state == State::Cancelled)
            p.cancelAll();
        std::thread other([&] {
            pause50ms();
            if (c.state == State::CancelledWhileWaiting)
                p.cancelAll();
            else if (c.state == State::CancelEventWhileWaiting)
                signalCancelEvent(p.cancel);
        });
        std::size_t sent = 0;
        EXPECT_EQ(sendBytes(p.fd[0], p.cancel, block.data(), block.size(), sent), c.error);
        EXPECT_LT(sent, block.size());
        other.join();
    }
}

TEST(LocalSocketTest, LargeTransfersArriveWhole)
{
    Pair p;
    std::vector<char> block(3 << 20);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 7);
    std::thread writer([&] {
        std::size_t sent = 0;
        EXPECT_EQ(sendBytes(p.fd[1], p.cancel, block.data(), block.size(), sent), 0);
        EXPECT_EQ(sent, block.size());
        shutdownSocket(p.fd[1]);
    });
    std::vector<char> received;
    char buffer[65536];
    for (;;) {
        std::size_t got = 0;
        ASSERT_EQ(receiveBytes(p.fd[0], p.cancel, buffer, sizeof buffer, got), 0);
        if (got == 0)
            break;
        received.insert(received.end(), buffer, buffer + got);
    }
    writer.join();
    EXPECT_TRUE(received == block);
}
