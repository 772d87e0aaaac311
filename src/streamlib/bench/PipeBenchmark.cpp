// Connection set-up and bulk transfer through the enciphered stream, each
// against the bare socket.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/iostreams/stream.hpp>

#include "qv/streamlib/DHFilter.h"
#include "qv/streamlib/basic_pipe"
#include "qv/streamlib/filtered_device.h"

using qv::iso24727::DHFilter;
using qv::streamlib::basic_pipe;
using qv::streamlib::detail::pipe_impl;
using qv::streamlib::detail::pipe_listener;

namespace
{

template <int Role> using Device = qv::streamlib::filter::filtered_device<basic_pipe<char>, DHFilter<Role, char>>;
template <int Role> using Stream = boost::iostreams::stream<Device<Role>>;

const std::size_t MIB = 1 << 20;

// A runtime directory and a listener whose connections a thread serves.
class Service
{
public:
    explicit Service(bool secure) : secure_(secure)
    {
        char pattern[] = "/tmp/qv-bench-XXXXXX";
        dir_ = mkdtemp(pattern);
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        listener_ = std::make_unique<pipe_listener>(qv::streamlib::detail::pipePath(qv::streamlib::pipeName()));
        thread_ = std::thread([this] { run(); });
    }
    ~Service()
    {
        listener_->close();
        thread_.join();
        listener_.reset();
        rmdir(dir_.c_str());
    }

private:
    void run()
    {
        for (;;) {
            auto impl = std::make_shared<pipe_impl<char>>();
            try {
                impl->accept(*listener_);
            } catch (const std::exception &) {
                return;
            }
            // One connection at a time: the benchmark's client is serial.
            try {
                if (secure_) {
                    Stream<1> stream{Device<1>(basic_pipe<char>(impl))};
                    serve(stream);
                } else {
                    basic_pipe<char> pipe(impl);
                    serveBare(pipe);
                }
            } catch (const std::exception &) {
            }
        }
    }
    // Reads a one-byte command: 'a' answers 'a'; 'm' reads 1 MiB then answers.
    void serve(std::iostream &stream)
    {
        std::vector<char> block(MIB);
        char c;
        while (stream.get(c)) {
            if (c == 'm')
                stream.read(block.data(), static_cast<std::streamsize>(block.size()));
            stream.put(c);
            stream.flush();
        }
    }
    void serveBare(basic_pipe<char> &pipe)
    {
        std::vector<char> block(64 * 1024);
        char c;
        while (pipe.read(&c, 1) == 1) {
            if (c == 'm')
                for (std::size_t have = 0; have < MIB;) {
                    std::streamsize n =
                        pipe.read(block.data(), static_cast<std::streamsize>(std::min(block.size(), MIB - have)));
                    if (n <= 0)
                        return;
                    have += static_cast<std::size_t>(n);
                }
            pipe.write(&c, 1);
        }
    }

    bool secure_;
    std::string dir_;
    std::unique_ptr<pipe_listener> listener_;
    std::thread thread_;
};

void BM_SetupBare(benchmark::State &state)
{
    Service service(false);
    for (auto _ : state) {
        basic_pipe<char> pipe(qv::streamlib::pipeName(), std::chrono::milliseconds(2000));
        char c = 'a';
        pipe.write(&c, 1);
        pipe.read(&c, 1);
        pipe.close();
    }
}
BENCHMARK(BM_SetupBare)->Unit(benchmark::kMicrosecond);

// Connect, both credential checks, key agreement, first enciphered byte.
void BM_SetupEnciphered(benchmark::State &state)
{
    Service service(true);
    for (auto _ : state) {
        Stream<0> stream{Device<0>(basic_pipe<char>(qv::streamlib::pipeName(), std::chrono::milliseconds(2000)))};
        stream.put('a');
        stream.flush();
        char c;
        stream.get(c);
    }
}
BENCHMARK(BM_SetupEnciphered)->Unit(benchmark::kMicrosecond);

// One side's share of the agreement (key pair, check and agreement of the
// peer's key, KDF), without a socket.
class Replay final : public qv::iso24727::detail::KeyChannel
{
public:
    explicit Replay(const std::vector<unsigned char> &bytes) : bytes_(bytes) {}
    std::size_t read(unsigned char *data, std::size_t n) override
    {
        std::size_t take = std::min(n, bytes_.size() - pos_);
        std::copy(bytes_.begin() + static_cast<long>(pos_), bytes_.begin() + static_cast<long>(pos_ + take), data);
        pos_ += take;
        return take;
    }
    void write(const unsigned char *data, std::size_t n) override { written.insert(written.end(), data, data + n); }
    std::vector<unsigned char> written;

private:
    const std::vector<unsigned char> &bytes_;
    std::size_t pos_ = 0;
};

void BM_AgreementOneSide(benchmark::State &state)
{
    // A client message to answer, made by a role 0 run whose answer is ignored.
    std::vector<unsigned char> none;
    Replay starter(none);
    try {
        qv::iso24727::detail::agree(0, starter);
    } catch (const std::exception &) {
    }
    std::vector<unsigned char> message = starter.written;
    for (auto _ : state) {
        Replay channel(message);
        benchmark::DoNotOptimize(qv::iso24727::detail::agree(1, channel));
    }
}
BENCHMARK(BM_AgreementOneSide)->Unit(benchmark::kMicrosecond);

void BM_MiBBare(benchmark::State &state)
{
    Service service(false);
    basic_pipe<char> pipe(qv::streamlib::pipeName(), std::chrono::milliseconds(2000));
    std::vector<char> block(MIB, 'x');
    for (auto _ : state) {
        char c = 'm';
        pipe.write(&c, 1);
        pipe.write(block.data(), static_cast<std::streamsize>(block.size()));
        pipe.read(&c, 1);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MIB));
    pipe.close();
}
BENCHMARK(BM_MiBBare)->Unit(benchmark::kMillisecond);

void BM_MiBEnciphered(benchmark::State &state)
{
    Service service(true);
    Stream<0> stream{Device<0>(basic_pipe<char>(qv::streamlib::pipeName(), std::chrono::milliseconds(2000)))};
    std::vector<char> block(MIB, 'x');
    for (auto _ : state) {
        stream.put('m');
        stream.write(block.data(), static_cast<std::streamsize>(block.size()));
        stream.flush();
        char c;
        stream.get(c);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MIB));
}
BENCHMARK(BM_MiBEnciphered)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
