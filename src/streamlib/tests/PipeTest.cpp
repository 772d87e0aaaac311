// The local socket transport: endpoint, peers checked by the kernel,
// connect budget, read and write, close from another thread, liveness.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include "StreamTestSupport.h"
#include "qv/platform/LocalSocket.h"

using qv::streamlib::basic_pipe;
using qv::streamlib::pipe_error;
using qv::streamlib::detail::pipe_impl;
using qv::streamlib::detail::pipe_listener;
using qv::streamlib::detail::timeout;

namespace
{

using Clock = std::chrono::steady_clock;

// Reads the steady clock, so a change of the system time can't upset the bounds. The cast
// truncates: 199.9 ms counts as 199, so a lower bound equal to the nominal wait could fail by a
// hair.
long elapsedMs(Clock::time_point since)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

// Blocks in accept until a peer is taken. An error from accept passes through to the caller, which
// ClosingTheListenerEndsABlockedAccept relies on.
std::shared_ptr<pipe_impl<char>> acceptOne(pipe_listener &listener)
{
    auto impl = std::make_shared<pipe_impl<char>>();
    impl->accept(listener);
    return impl;
}

// Expects a pipe_error with this text and errno from f.
template <class F> void expectPipeError(F f, const std::string &text, int code)
{
    // Only pipe_error is caught; any other exception leaves this function. ADD_FAILURE records the
    // failure without throwing, so a missing error doesn't reach the handler.
    try {
        f();
        ADD_FAILURE() << "no pipe_error, expected " << text;
    } catch (const pipe_error &e) {
        // rfind with position 0 can match only at the start, so this is a prefix test. Whatever
        // follows the colon and space is left open.
        EXPECT_EQ(std::string(e.what()).rfind(text + ": ", 0), 0u) << e.what();
        EXPECT_EQ(e.code().value(), code) << e.what();
        EXPECT_EQ(e.code().category(), boost::system::system_category());
        EXPECT_NE(boost::get_error_info<boost::throw_function>(e), nullptr);
    }
}

class PipeTest : public streamtest::PipeFixture
{
};

} // namespace

TEST_F(PipeTest, NameAndPathFollowTheEffectiveUser)
{
    EXPECT_EQ(name, "iso24727pipe@" + std::to_string(geteuid()));
    EXPECT_EQ(path, runtime.path() + "/" + name);
}

TEST_F(PipeTest, SocketIsPrivateWhateverTheUmask)
{
    // With the mask at 0 nothing is filtered out, so the 0600 checked below must come from the
    // listener itself. The mask belongs to the whole process and is put back at once.
    mode_t old = umask(0);
    pipe_listener listener(path);
    umask(old);
    struct stat st {
    };
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(fcntl(listener.handle(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(PipeTest, NoPrivateDirectoryMeansNoSocket)
{
    // An empty path stands for no usable directory. Both ends must report EACCES, the client in
    // spite of the 1000 ms it could still spend.
    expectPipeError([] { pipe_listener listener(""); }, "failed to create to pipe", EACCES);
    boost::system::error_code error;
    EXPECT_EQ(qv::streamlib::detail::openPipe(error, "", timeout::fromNow(1000)), -1);
    EXPECT_EQ(error.value(), EACCES);
}

TEST_F(PipeTest, ListenerRemovesItsSocketAndReplacesAStaleOne)
{
    {
        // Leaving the scope runs the destructor, which has to unlink the socket file as well as
        // close the descriptor.
        pipe_listener listener(path);
    }
    struct stat st {
    };
    EXPECT_NE(lstat(path.c_str(), &st), 0);
    // A socket file nobody listens on any more.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    // bind created the file and close doesn't unlink it, so the path stays occupied with nobody
    // behind it. A plain bind to it would now fail with EADDRINUSE.
    close(fd);
    // Must stay alive through the next check, which needs a live listener on the same path.
    pipe_listener listener(path);
    // A live listener is not replaced.
    expectPipeError([this] { pipe_listener second(path); }, "failed to create to pipe", EADDRINUSE);
}

TEST_F(PipeTest, TimeoutRemaining)
{
    // more set to true says that the wait doesn't end with the milliseconds given; the caller has
    // to ask again after them.
    timeout forever = timeout::fromNow(timeout::infinite);
    EXPECT_TRUE(forever.remaining().more);
    EXPECT_EQ(forever.remaining().milliseconds, 0xFFFFFFFEu);

    timeout spent = timeout::fromNow(100);
    // Moving the start back by 100 ticks uses up the whole budget without sleeping.
    spent.start -= 100;
    EXPECT_FALSE(spent.remaining().more);
    EXPECT_EQ(spent.remaining().milliseconds, 0u);

    // The tick count wraps; the difference still counts right.
    timeout wrapped = timeout::fromNow(1000);
    // Ten of the 1000 ms are already gone, so at most 990 remain. The lower bound grants a slow
    // machine another 90 ms or so.
    wrapped.start = qv::platform::tickCount() - 10;
    EXPECT_GT(wrapped.remaining().milliseconds, 900u);
    EXPECT_LE(wrapped.remaining().milliseconds, 990u);

    // 2^40 ms doesn't fit into 32 bits, so the count is capped at 0xFFFFFFFE and more tells that
    // time is left beyond it.
    timeout big = timeout::fromNow(std::uint64_t(1) << 40);
    EXPECT_TRUE(big.remaining().more);
    EXPECT_EQ(big.remaining().milliseconds, 0xFFFFFFFEu);

    auto now = std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
    // A deadline in the past must give 0, not a negative difference turned into a huge unsigned
    // wait.
    EXPECT_EQ(timeout::until(now - std::chrono::seconds(1)).remaining().milliseconds, 0u);
    std::uint32_t ahead = timeout::until(now + std::chrono::seconds(2)).remaining().milliseconds;
    EXPECT_GT(ahead, 1900u);
    EXPECT_LE(ahead, 2001u);
}

TEST_F(PipeTest, MissingSocketIsRetriedForHalfTheBudget)
{
    // Each upper bound lies below the full budget: with 500 ms the error has to come after about
    // 250 ms, and 450 would already be too late. A zero budget fails without waiting.
    struct Case {
        std::uint64_t budget;
        long minMs;
        long maxMs;
    } cases[] = {{0, 0, 100}, {500, 240, 450}, {1000, 490, 900}};
    for (const Case &c : cases) {
        auto start = Clock::now();
        expectPipeError([&] { basic_pipe<char> pipe(name, std::chrono::milliseconds(c.budget)); },
                        "failed to connect to pipe", ENOENT);
        long ms = elapsedMs(start);
        EXPECT_GE(ms, c.minMs) << c.budget;
        EXPECT_LE(ms, c.maxMs) << c.budget;
    }
}

TEST_F(PipeTest, ClientWaitsForAServiceThatStartsLate)
{
    std::unique_ptr<pipe_listener> listener;
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        listener = std::make_unique<pipe_listener>(path);
    });
    // Retrying lasts for half of the 5000 ms, well past the 300 ms delay. The connection can
    // complete before anyone accepts, because the kernel queues it in the backlog.
    basic_pipe<char> client(name, std::chrono::milliseconds(5000));
    // The join also makes the listener pointer, written by the other thread, safe to read here.
    late.join();
    auto server = acceptOne(*listener);
    EXPECT_EQ(client.write("x", 1), 1);
    char c = 0;
    EXPECT_EQ(server->read(&c, 1), 1);
    EXPECT_EQ(c, 'x');
}

TEST_F(PipeTest, FullBacklogWaitsWithinTheBudget)
{
    pipe_listener listener(path, 0);
    std::vector<std::unique_ptr<basic_pipe<char>>> queued;
    boost::system::error_code error;
    // Fill the backlog: nobody accepts.
    for (int i = 0; i < 8 && !error; ++i) {
        int fd = qv::streamlib::detail::openPipe(error, path, timeout::fromNow(0));
        if (fd >= 0)
            qv::platform::closeDescriptor(fd);
    }
    ASSERT_EQ(error.value(), EAGAIN);
    auto start = Clock::now();
    expectPipeError([&] { basic_pipe<char> pipe(name, std::chrono::milliseconds(200)); }, "failed to connect to pipe",
                    EAGAIN);
    // A full backlog uses the entire 200 ms, unlike a missing socket, which gives up after half.
    EXPECT_GE(elapsedMs(start), 190);
    EXPECT_LE(elapsedMs(start), 600);
}

TEST_F(PipeTest, BytesCrossToAnotherProcessAndThePeerIsRecorded)
{
    pipe_listener listener(path);
    pid_t child = 0;
    std::shared_ptr<pipe_impl<char>> server;
    // The listener exists before the fork, so the child finds it straight away. The last function
    // runs in the parent before inChild waits for the exit; it must read while the child writes,
    // since 100000 bytes may not fit into the socket buffers.
    int status = streamtest::inChild(
        [this] {
            basic_pipe<char> client(name, std::chrono::milliseconds(2000));
            std::string data(100000, '\0');
            // The pattern repeats only every 256 bytes, because 7 is odd: index 37 gives 259,
            // stored as 3. Lost or swapped bytes therefore show up in the parent's comparison.
            for (std::size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<char>(i * 7);
            client.write(data.data(), static_cast<std::streamsize>(data.size()));
            char reply[3] = {};
            std::size_t have = 0;
            // A read may return fewer bytes than asked for, so the reply is collected piece by
            // piece. Exit code 2 means the stream ended early, 3 that the text was wrong.
            while (have < 3) {
                std::streamsize got = client.read(reply + have, static_cast<std::streamsize>(3 - have));
                if (got <= 0)
                    return 2;
                have += static_cast<std::size_t>(got);
            }
            return std::string(reply, 3) == "ack" ? 0 : 3;
        },
        &child,
        [&](pid_t pid) {
            server = acceptOne(listener);
            EXPECT_EQ(server->peerProcess(), static_cast<long>(pid));
            EXPECT_EQ(server->peerUser(), static_cast<unsigned long>(geteuid()));
            std::string got;
            char buffer[4096];
            while (got.size() < 100000) {
                std::int64_t n = server->read(buffer, sizeof buffer);
                ASSERT_GT(n, 0);
                got.append(buffer, static_cast<std::size_t>(n));
            }
            for (std::size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i], static_cast<char>(i * 7)) << i;
            server->write("ack", 3);
            // The end of the stream reads as 0 once the child is gone.
            EXPECT_EQ(server->read(buffer, sizeof buffer), 0);
        });
    EXPECT_EQ(status, 0);
    // The server end was declared outside the callback, so its descriptor is still open here.
    EXPECT_TRUE(fcntl(server->handle(), F_GETFD) & FD_CLOEXEC);
}

TEST_F(PipeTest, WriteToAGonePeerFailsWithoutSignal)
{
    pipe_listener listener(path);
    basic_pipe<char> client(name, std::chrono::milliseconds(1000));
    auto server = acceptOne(listener);
    server->close();
    // SIGPIPE would end the test program here.
    std::string block(1 << 16, 'x');
    expectPipeError(
        [&] {
            for (int i = 0; i < 64; ++i)
                client.write(block.data(), static_cast<std::streamsize>(block.size()));
        },
        "failed to write to pipe", EPIPE);
}

TEST_F(PipeTest, CloseTwiceIsHarmlessAndLaterCallsFail)
{
    pipe_listener listener(path);
    basic_pipe<char> client(name, std::chrono::milliseconds(1000));
    auto server = acceptOne(listener);
    // After close the same object reports EBADF, while the peer sees an orderly end of stream, a
    // read of 0. A call already blocked when close comes ends with ECANCELED instead, as tested
    // further down.
    client.close();
    client.close();
    char c;
    expectPipeError([&] { client.read(&c, 1); }, "failed to read from pipe", EBADF);
    expectPipeError([&] { client.write("x", 1); }, "failed to write to pipe", EBADF);
    EXPECT_EQ(server->read(&c, 1), 0);
}

TEST_F(PipeTest, DescriptorClosesWhenTheLastOwnerLetsGo)
{
    pipe_listener listener(path);
    int fd = -1;
    {
        basic_pipe<char> client(name, std::chrono::milliseconds(1000));
        // The number is kept because the object is gone by the time of the last check.
        fd = client.impl().handle();
        {
            basic_pipe<char> copy(client);
            // Closing the copy gives up only its own share of the common implementation; the
            // descriptor has to survive for client.
            copy.close();
        }
        EXPECT_NE(fcntl(fd, F_GETFD), -1) << "closed while an owner remains";
    }
    // F_GETFD merely probes the descriptor. The result is meaningful because nothing opens a new
    // one in between that could reuse the number.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
}

TEST_F(PipeTest, CloseFromAnotherThreadEndsABlockedCall)
{
    enum Op { Read, Write, Accept };
    struct Case {
        Op op;
        const char *text;
    } cases[] = {
        {Read, "failed to read from pipe"}, {Write, "failed to write to pipe"}, {Accept, "failed to connect to pipe"}};
    // Each call is sure to block: the server sends nothing for Read, takes nothing for Write so
    // the buffers fill up, and for Accept the only queued client has already been taken.
    for (const Case &c : cases) {
        pipe_listener listener(path);
        basic_pipe<char> client(name, std::chrono::milliseconds(1000));
        auto server = acceptOne(listener);
        auto waiting = std::make_shared<pipe_impl<char>>();
        streamtest::Latch started(1);
        std::thread owner([&] {
            expectPipeError(
                [&] {
                    std::string block(1 << 16, 'y');
                    char buffer[16];
                    // Signals just before the call, so the latch alone can't show that the thread
                    // is blocked. The sleep after the wait covers that gap; a close that came too
                    // early would give a different error.
                    started.arrive();
                    if (c.op == Read)
                        client.read(buffer, sizeof buffer);
                    else if (c.op == Write)
                        for (;;)
                            client.write(block.data(), static_cast<std::streamsize>(block.size()));
                    else
                        waiting->accept(listener);
                },
                c.text, ECANCELED);
        });
        started.wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let it block
        // For Accept it is the accepting end that is closed, not the listener; the next test
        // covers the listener.
        if (c.op == Accept)
            waiting->close();
        else
            client.close();
        // The thread uses this round's locals by reference, so it must end before they are
        // destroyed.
        owner.join();
    }
}

TEST_F(PipeTest, ClosingTheListenerEndsABlockedAccept)
{
    pipe_listener listener(path);
    std::thread owner([&] { expectPipeError([&] { acceptOne(listener); }, "failed to connect to pipe", ECANCELED); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    listener.close();
    owner.join();
}

TEST_F(PipeTest, LivenessTestsTheConnectionWithoutReading)
{
    // In the last row an unread byte is still waiting at the client, yet the connection counts as
    // dead: pending data doesn't outweigh a peer that is gone.
    struct Case {
        const char *what;
        bool sendFirst;
        bool peerCloses;
        bool expectAlive;
    } cases[] = {{"idle", false, false, true},
                 {"pending byte", true, false, true},
                 {"peer closed", false, true, false},
                 {"peer reset", true, true, false}};
    for (const Case &c : cases) {
        pipe_listener listener(path);
        basic_pipe<char> client(name, std::chrono::milliseconds(1000));
        auto server = acceptOne(listener);
        if (c.sendFirst) {
            server->write("z", 1);
            if (c.peerCloses) {
                // Unread bytes at the peer's close reset the connection.
                client.write("q", 1);
            }
        }
        // Drops the only owner of the server end, which closes its descriptor.
        if (c.peerCloses)
            server.reset();
        int fd = client.impl().handle();
        EXPECT_EQ(qv::streamlib::detail::isPipeAlive(fd), c.expectAlive) << c.what;
        // Reading the byte afterwards proves that the liveness test left it in the stream.
        if (c.sendFirst && !c.peerCloses) {
            char got = 0;
            EXPECT_EQ(client.read(&got, 1), 1);
            EXPECT_EQ(got, 'z');
        }
    }
    EXPECT_FALSE(qv::streamlib::detail::isPipeAlive(-1));
}

TEST_F(PipeTest, PeersOfAnotherUserAreRefusedOnBothEnds)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run a peer under another uid";
    const uid_t other = 65534;
    // A directory the other user can reach, so its client can connect.
    streamtest::RuntimeDir shared;
    // mkdtemp gives 0700. The other user needs to enter the directory here and, in the second
    // half, to create a socket in it.
    chmod(shared.path().c_str(), 0777);
    std::string sharedPath = shared.path() + "/" + name;
    {
        pipe_listener listener(sharedPath);
        // Connecting needs write permission on the socket file, which the listener made 0600.
        // Opening it up ensures that the refusal comes from the peer check and not from the file
        // mode.
        chmod(sharedPath.c_str(), 0666);
        int status = streamtest::inChild(
            [&] {
                if (setuid(other) != 0)
                    return 10;
                int fd = -1;
                // Connects at the platform level, because openPipe would itself refuse a listener
                // that runs under another user.
                if (qv::platform::connectLocalSocket(sharedPath, fd) != 0)
                    return 11;
                std::size_t sent = 0;
                qv::platform::sendBytes(fd, -1, "hello", 5, sent);
                char c;
                std::size_t got = 0;
                int error = qv::platform::receiveBytes(fd, -1, &c, 1, got);
                // Closed unanswered: end of stream or reset, never a byte.
                return (error == 0 && got == 0) || error == ECONNRESET ? 0 : 12;
            },
            nullptr,
            [&](pid_t) {
                // The stranger's connection is dropped and accepting goes on.
                std::thread own([&] {
                    // The delay lets the stranger connect first, so acceptOne has to get past it
                    // before it returns this connection.
                    std::this_thread::sleep_for(std::chrono::milliseconds(200));
                    boost::system::error_code error;
                    int fd = qv::streamlib::detail::openPipe(error, sharedPath, timeout::fromNow(1000));
                    std::size_t sent = 0;
                    qv::platform::sendBytes(fd, -1, "mine", 4, sent);
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    qv::platform::closeDescriptor(fd);
                });
                auto server = acceptOne(listener);
                char buffer[4] = {};
                EXPECT_EQ(server->read(buffer, 4), 4);
                EXPECT_EQ(std::string(buffer, 4), "mine");
                EXPECT_EQ(server->peerUser(), 0u);
                own.join();
            });
        EXPECT_EQ(status, 0);
    }
    // A listener of another user is refused by the client.
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // Forks directly because inChild would wait for an exit, and this child has to keep listening
    // while the parent connects.
    pid_t child = fork();
    if (child == 0) {
        close(ready[0]);
        if (setuid(other) != 0)
            _exit(10);
        int fd = -1;
        if (qv::platform::listenLocalSocket(sharedPath, 4, fd) != 0)
            _exit(11);
        if (write(ready[1], "r", 1) != 1)
            _exit(12);
        pause();
        _exit(0);
    }
    // With the parent's copy of the write end closed, a child that exits early makes the read
    // return 0 and fail instead of hanging.
    close(ready[1]);
    char r = 0;
    ASSERT_EQ(read(ready[0], &r, 1), 1);
    close(ready[0]);
    boost::system::error_code error;
    int fd = qv::streamlib::detail::openPipe(error, sharedPath, timeout::fromNow(1000));
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error.value(), EACCES);
    // The child sits in pause and wouldn't end by itself; waitpid then reaps it.
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}
