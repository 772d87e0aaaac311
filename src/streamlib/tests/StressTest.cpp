// Many agreements against one listener at once, and connections closed from
// another thread while their owners are blocked; meant for ThreadSanitizer.
#include <atomic>
#include <thread>

#include <boost/iostreams/stream.hpp>
#include <gtest/gtest.h>

#include "StreamTestSupport.h"
#include "qv/streamlib/filtered_device.h"

using qv::iso24727::DHFilter;
using qv::streamlib::basic_pipe;
using qv::streamlib::pipe_error;
using qv::streamlib::detail::pipe_impl;
using qv::streamlib::detail::pipe_listener;

namespace
{

template <int Role> using Device = qv::streamlib::filter::filtered_device<basic_pipe<char>, DHFilter<Role, char>>;
template <int Role> using Stream = boost::iostreams::stream<Device<Role>>;

class StressTest : public streamtest::PipeFixture
{
};

} // namespace

TEST_F(StressTest, SixteenAgreementsAtOnce)
{
    const int clients = 16;
    pipe_listener listener(path);
    std::vector<std::thread> workers;
    std::thread acceptor([&] {
        for (;;) {
            auto impl = std::make_shared<pipe_impl<char>>();
            try {
                impl->accept(listener);
            } catch (const pipe_error &) {
                return;
            }
            workers.emplace_back([impl] {
                try {
                    Stream<1> stream{Device<1>(basic_pipe<char>(impl))};
                    std::string line;
                    while (std::getline(stream, line))
                        stream << line << " back" << std::endl;
                } catch (const std::exception &) {
                }
            });
        }
    });

    streamtest::Latch go(1);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i)
        threads.emplace_back([&, i] {
            go.wait();
            Stream<0> stream{Device<0>(basic_pipe<char>(name, std::chrono::milliseconds(10000)))};
            std::string line;
            for (int k = 0; k < 5; ++k) {
                stream << "client " << i << " message " << k << std::endl;
                if (std::getline(stream, line) &&
                    line == "client " + std::to_string(i) + " message " + std::to_string(k) + " back")
                    ++good;
            }
        });
    go.arrive();
    for (auto &t : threads)
        t.join();
    listener.close();
    acceptor.join();
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(good.load(), clients * 5);
}

TEST_F(StressTest, CloseWhileOwnersAreBlocked)
{
    enum Op { Read, Write, Accept };
    pipe_listener listener(path);
    for (int round = 0; round < 150; ++round) {
        Op op = static_cast<Op>(round % 3);
        basic_pipe<char> client(name, std::chrono::milliseconds(2000));
        auto server = std::make_shared<pipe_impl<char>>();
        server->accept(listener);
        auto waiting = std::make_shared<pipe_impl<char>>();
        streamtest::Latch aboutToBlock(1);
        int code = 0;
        std::thread owner([&] {
            std::string block(1 << 16, 'w');
            char buffer[64];
            try {
                if (op == Read) {
                    aboutToBlock.arrive();
                    client.read(buffer, sizeof buffer);
                } else if (op == Write) {
                    aboutToBlock.arrive();
                    for (;;)
                        client.write(block.data(), static_cast<std::streamsize>(block.size()));
                } else {
                    aboutToBlock.arrive();
                    waiting->accept(listener);
                }
            } catch (const pipe_error &e) {
                code = e.code().value();
            }
        });
        aboutToBlock.wait();
        if (op == Accept)
            waiting->close();
        else
            client.close();
        owner.join();
        // Closed before or while it blocked: the call fails either way.
        EXPECT_TRUE(code == ECANCELED || code == EBADF) << "round " << round << " code " << code;
    }
}
