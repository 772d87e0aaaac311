// The pipe server's request loop over real sockets: a server of its own per
// input, with a small shared bound on buffered request bytes and a short
// per-wait request deadline, and up to three clients in this process that
// connect, key, send plaintext requests in input-chosen pieces, stall, read
// replies, half-close and close, interleaved as the input says. The
// recording fake stands behind the dispatch.
//
// Byte 0 chooses the bound (2 KiB << (b % 6)) and the connection cap
// (1 + b / 6 % 3). Then operations, each one byte: the low three bits the
// kind, the next the connection slot (% 3):
//   0 connect and key;  1 send the next N bytes (N = next byte + 1);
//   2 send (next byte + 1) * 256 copies of the byte after it;
//   3 stall past the request deadline;  4 read what has arrived;
//   5 close;  6 connect without keying and send the next N bytes raw;
//   7 half-close (no more requests).
// Checked: the bound is never passed; once every client has closed, no
// connection is open, busy or holds a byte of the bound; every call saw the
// kernel's peer pid; stop leaves no thread and no descriptor behind.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <functional>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <boost/iostreams/stream.hpp>

#include "../ProxyTestSupport.h"
#include "qv/platform/LocalSocket.h"
#include "qvtest/ProcessorWaits.h"
#include "service/PipeServer.h"

namespace
{

using iso24727::service::PipeServer;
using iso24727::service::ServerSettings;
using Pipe = qv::streamlib::basic_pipe<char>;
using Device = qv::streamlib::filter::filtered_device<Pipe, qv::iso24727::DHFilter<0, char>>;
using Stream = boost::iostreams::stream<Device>;
using Clock = std::chrono::steady_clock;

const int SLOTS = 3;
const unsigned REQUEST_MS = 20;
// Long enough for a loaded machine's key agreement, short enough that a
// connection that never keys ends within a long input.
const unsigned KEY_AGREEMENT_MS = 1000;
// No wait of a client may hold an input longer than this.
const int CLIENT_WAIT_MS = 500;
// Key agreements and stalls are the costly steps: a few per input.
const int MAX_CONNECTS = 6;
const int MAX_STALLS = 3;
const int SETTLE_MS = 5000;

[[noreturn]] void fail(const char *what)
{
    std::fprintf(stderr, "pipe server fuzz: %s\n", what);
    std::abort();
}

std::size_t entriesOf(const char *dir)
{
    std::size_t n = 0;
    if (DIR *d = opendir(dir)) {
        while (readdir(d))
            ++n;
        closedir(d);
    }
    return n;
}

// The fuzz runs beside the tests at the lowest priority: the time its
// threads wait for a processor does not count against the bound.
bool eventually(const std::function<bool()> &check)
{
    const auto began = Clock::now();
    const auto waitedBefore = qvtest::processorWaits();
    while (!check()) {
        const auto waited = std::max(qvtest::processorWaits() - waitedBefore, std::chrono::nanoseconds(0));
        if (Clock::now() - began - waited > std::chrono::milliseconds(SETTLE_MS))
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// The socket's folder, one for the process: the listener of each input
// removes its socket file, and the folder goes with the run's TMPDIR.
const std::string &socketPath()
{
    static const std::string path = [] {
        const char *base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/qv-hub-fuzz-XXXXXX";
        if (!mkdtemp(&pattern[0]))
            fail("no folder for the socket");
        return pattern + "/s";
    }();
    return path;
}

// Reads the input front to back; past its end every byte is 0.
class Input
{
public:
    Input(const uint8_t *data, std::size_t size) : data_(data), size_(size) {}
    bool more() const { return pos_ < size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::string bytes(std::size_t n)
    {
        n = std::min(n, size_ - pos_);
        std::string s(reinterpret_cast<const char *>(data_ + pos_), n);
        pos_ += n;
        return s;
    }

private:
    const uint8_t *data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// One client connection: keyed (a stream over the agreed ciphers) or raw.
struct Client {
    std::unique_ptr<Stream> keyed;
    int raw = -1;

    int handle() const { return keyed ? (*keyed)->pipe().impl().handle() : raw; }
    void close()
    {
        keyed.reset();
        qv::platform::closeDescriptor(raw);
        raw = -1;
    }
};

void connectKeyed(Client &client)
{
    client.close();
    try {
        auto impl = std::make_shared<qv::streamlib::detail::pipe_impl<char>>();
        impl->connect(socketPath(), qv::streamlib::detail::timeout::fromNow(CLIENT_WAIT_MS));
        impl->limitEachWait(CLIENT_WAIT_MS);
        client.keyed = std::make_unique<Stream>(Device(Pipe(impl)));
    } catch (const std::exception &) {
        // refused at the cap, or the server closed it for another
    }
}

void connectRaw(Client &client, const std::string &bytes)
{
    client.close();
    if (qv::platform::connectLocalSocket(socketPath(), client.raw) != 0) {
        client.raw = -1;
        return;
    }
    std::size_t sent = 0;
    qv::platform::sendBytes(client.raw, -1, bytes.data(), bytes.size(), sent, CLIENT_WAIT_MS);
}

void send(Client &client, const std::string &bytes)
{
    if (client.keyed) {
        client.keyed->write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        client.keyed->flush();
        if (!client.keyed->good())
            client.close();
    } else if (client.raw >= 0) {
        std::size_t sent = 0;
        qv::platform::sendBytes(client.raw, -1, bytes.data(), bytes.size(), sent, CLIENT_WAIT_MS);
    }
}

// Takes what has arrived, without waiting; the keyed stream's reads go past
// its buffer so that a drained reply leaves nothing behind in it.
void drain(Client &client)
{
    const int fd = client.handle();
    if (fd < 0)
        return;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1)
        return;
    char buffer[4096];
    try {
        if (client.keyed) {
            if ((*client.keyed)->read(buffer, sizeof buffer) < 0)
                client.close();
        } else if (::read(fd, buffer, sizeof buffer) <= 0) {
            client.close();
        }
    } catch (const std::exception &) {
        client.close();
    }
}

void run(Input &input, PipeServer &server, const ServerSettings &settings)
{
    Client clients[SLOTS];
    int connects = 0;
    int stalls = 0;
    while (input.more()) {
        const uint8_t op = input.byte();
        Client &client = clients[(op >> 3) % SLOTS];
        switch (op & 7) {
        case 0:
            if (connects++ < MAX_CONNECTS)
                connectKeyed(client);
            break;
        case 1:
            send(client, input.bytes(std::size_t(input.byte()) + 1));
            break;
        case 2: {
            const std::size_t n = (std::size_t(input.byte()) + 1) * 256;
            send(client, std::string(n, static_cast<char>(input.byte())));
            break;
        }
        case 3:
            if (stalls++ < MAX_STALLS)
                std::this_thread::sleep_for(std::chrono::milliseconds(REQUEST_MS + 10));
            break;
        case 4:
            drain(client);
            break;
        case 5:
            client.close();
            break;
        case 6: {
            const std::string bytes = input.bytes(std::size_t(input.byte()) + 1);
            if (connects++ < MAX_CONNECTS)
                connectRaw(client, bytes);
            break;
        }
        default:
            if (client.handle() >= 0)
                ::shutdown(client.handle(), SHUT_WR);
            break;
        }
        if (server.bufferedBytes() > settings.maxBufferedBytes)
            fail("the requests being read hold more than the bound");
    }
    for (auto &c : clients)
        c.close();
    if (!eventually([&] { return server.openCount() == 0 && server.busyCount() == 0; }))
        fail("a connection stays open after its client closed");
    if (server.bufferedBytes() != 0)
        fail("closed connections still hold bytes of the bound");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // ThreadSanitizer starts a thread of its own with the process's first
    // other thread: one started and joined before counting counts it in.
    static const bool warmed = [] {
        std::thread([] {}).join();
        return true;
    }();
    (void)warmed;
    const std::size_t threads = entriesOf("/proc/self/task");
    const std::size_t descriptors = entriesOf("/proc/self/fd");
    Input input(data, size);
    const uint8_t shape = input.byte();
    ServerSettings settings;
    settings.keyAgreementMs = KEY_AGREEMENT_MS;
    settings.requestMs = REQUEST_MS;
    settings.maxBufferedBytes = std::size_t(2048) << (shape % 6);
    settings.maxConnections = 1 + shape / 6 % 3;
    {
        auto server = std::make_unique<PipeServer>(std::make_unique<qv::streamlib::detail::pipe_listener>(socketPath()),
                                                   prx::fakes(), nullptr, settings);
        std::thread accept([&] { server->acceptLoop(); });
        run(input, *server, settings);
        server->stop();
        accept.join();
        if (server->bufferedBytes() != 0)
            fail("bytes of the bound held after stop");
    }
    // A joined thread may still be listed for a moment.
    if (!eventually([&] { return entriesOf("/proc/self/task") <= threads; }))
        fail("a thread of the server outlives it");
    if (entriesOf("/proc/self/fd") > descriptors)
        fail("a descriptor of the server outlives it");
    const std::string peer = "22 serialization::archive 9 0 0 " + std::to_string(getpid()) + " ";
    for (const auto &record : prx::takeRecords())
        if (record.values.compare(0, peer.size(), peer) != 0)
            fail("a call saw another process id than the connection's peer");
    return 0;
}
