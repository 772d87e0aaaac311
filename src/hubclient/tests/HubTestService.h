#ifndef HUBCLIENT_TESTS_HUBTESTSERVICE_H
#define HUBCLIENT_TESTS_HUBTESTSERVICE_H

// The service side of the client tests, made of the transport's server
// pieces and the recording entry set of the call-table tests: the entry set
// (with a code override and an optional registration check), and a service
// in the test's own process that can misbehave on chosen connections.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <boost/iostreams/stream.hpp>

#include "ProxyTestSupport.h"
#include "qv/streamlib/filtered_device.h"

namespace hubtest
{

using namespace qv::marshal;

struct Behaviour {
    static constexpr int kNoOverride = -2147483647 - 1;
    std::atomic<int> codeOverride{kNoOverride};
    // When set, a client process that has not called Initialize gets 3,
    // as from a service that knows no client.
    std::atomic<bool> requireRegistration{false};
    std::mutex mutex;
    std::set<uint32_t> registered;
};

inline Behaviour &behaviour()
{
    static Behaviour b;
    return b;
}

template <unsigned Id, class Ins, class Outs> struct Entry;
template <unsigned Id, class... I, class... O> struct Entry<Id, InList<I...>, OutList<O...>> {
    static iso24727ReturnCode call(in<const ClientData &> client, in_param<I>... ins, out<O &>... outs)
    {
        Behaviour &b = behaviour();
        const uint32_t pid = client.get().processId;
        if (b.requireRegistration.load()) {
            std::lock_guard<std::mutex> lock(b.mutex);
            if (Id == 1) {
                b.registered.insert(pid);
                return API_OK;
            }
            if (!b.registered.count(pid))
                return API_NOT_INITIALIZED;
            if (Id == 2)
                b.registered.erase(pid);
        }
        iso24727ReturnCode code =
            prx::Fake<Id, InList<I...>, OutList<O...>>::call(client, ins..., out<O &>(outs.get())...);
        int forced = b.codeOverride.load();
        return forced != Behaviour::kNoOverride ? static_cast<iso24727ReturnCode>(forced) : code;
    }
};

inline EntryPoints entries()
{
    EntryPoints e;
#define HUBTEST_ENTRY(id, name, ins, outs) e.name = &Entry<id, call_row<id>::in_list, call_row<id>::out_list>::call;
#define HUBTEST_SKIP(id, name, ins, outs)
    QV_MARSHAL_CALLS(HUBTEST_ENTRY, HUBTEST_SKIP)
#undef HUBTEST_ENTRY
#undef HUBTEST_SKIP
    return e;
}

using qv::streamlib::basic_pipe;
using qv::streamlib::detail::pipe_impl;
using qv::streamlib::detail::pipe_listener;
using ServerDevice = qv::streamlib::filter::filtered_device<basic_pipe<char>, qv::iso24727::DHFilter<1, char>>;
using ServerStream = boost::iostreams::stream<ServerDevice>;

// How the service treats a connection.
enum class Mode {
    Good,
    EarlyReply, // answers the first request, then sends a reply nobody asked for
    TwoReplies, // answers a one-handle request twice, in one write
    OtherList,  // answers a one-handle request with DIDGet's out-values
    HalfReply,  // stops in the middle of a reply and closes
    Silent,     // reads the request and never answers
    Unkeyed,    // closes the connection before its key agreement, as one making room
    // The later steps at which a service may close a connection it has not
    // counted as keyed yet (one at its cap of connections making room):
    KeyMessageRead, // reads the client's key message, then closes
    HalfKeyMessage, // answers with the start of its key message, then closes
    KeyedUnread,    // ends its key agreement, then closes without reading the request
};

// The served connection: its stream, archive and the dispatch of the call
// table, with the raw archive for the misbehaviours.
struct Connection {
    explicit Connection(const basic_pipe<char> &pipe)
        : stream(ServerDevice(pipe)), archive(&stream, &stream), base(entries())
    {
        base.bind(&stream, &stream, &nullOutputStream(), static_cast<uint32_t>(pipe.impl().peerProcess()));
    }
    // Reads one request of a call with one unsigned long in-value.
    void readHandleRequest()
    {
        unsigned id = 0;
        ClientData client{};
        unsigned long handle = 0;
        archive.read(id);
        archive.read(client);
        archive.read(handle);
    }
    void writeListReply()
    {
        archive.write(0);
        archive.write(2);
        archive.write(StringList{"one", "two"});
    }

    ServerStream stream;
    qv::streamlib::adapter::stream_archive_adapter archive;
    ProxyBase base;
};

// A service in the test's process. Connections with a number (from 1) in
// the misbehaving range get the mode; the others are served well.
class Service
{
public:
    explicit Service(Mode mode = Mode::Good, int misbehaving = 1)
        : mode_(mode), misbehaving_(misbehaving), listener_(qv::streamlib::detail::pipePath(qv::streamlib::pipeName()))
    {
        acceptor_ = std::thread([this] { acceptLoop(); });
    }
    ~Service() { stop(); }
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    // Closes the listener and every live connection; their clients see the end.
    void stop()
    {
        if (stopped_.exchange(true))
            return;
        listener_.close();
        acceptor_.join();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (auto &weak : live_)
                if (auto impl = weak.lock())
                    impl->close();
        }
        for (auto &w : workers_)
            w.join();
    }

    int connections() const { return accepted_.load(); }
    int ended() const { return ended_.load(); }
    std::vector<long> peers() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return peers_;
    }
    // Waits until n connections have ended (at most 5 s); true when they have.
    bool waitEnded(int n)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return ended_.load() >= n; });
    }
    // Lets a misbehaviour that comes unasked go ahead.
    void proceed()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        proceed_ = true;
        cv_.notify_all();
    }
    // Waits until a misbehaviour that comes unasked has been sent.
    bool waitSent()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return sent_; });
    }

private:
    void acceptLoop()
    {
        for (int number = 1;; ++number) {
            auto impl = std::make_shared<pipe_impl<char>>();
            try {
                impl->accept(listener_);
            } catch (...) {
                return;
            }
            ++accepted_;
            std::lock_guard<std::mutex> lock(mutex_);
            live_.push_back(impl);
            peers_.push_back(impl->peerProcess());
            Mode mode = number <= misbehaving_ ? mode_ : Mode::Good;
            workers_.emplace_back([this, impl, mode]() mutable { serve(impl, mode); });
        }
    }

    void serve(std::shared_ptr<pipe_impl<char>> impl, Mode mode)
    {
        try {
            if (mode == Mode::Unkeyed) {
                impl->close();
                throw std::runtime_error("closed before the key agreement");
            }
            if (mode == Mode::KeyMessageRead || mode == Mode::HalfKeyMessage) {
                basic_pipe<char> pipe(impl);
                qv::iso24727::DHFilter<1, char>::readElement(pipe);
                if (mode == Mode::HalfKeyMessage) {
                    // A DER header of 294 bytes of contents, and 6 of them.
                    const unsigned char start[] = {0x30, 0x82, 0x01, 0x26, 0x30, 0x82};
                    pipe.write(reinterpret_cast<const char *>(start), sizeof start);
                }
                impl->close();
                throw std::runtime_error("closed during the key agreement");
            }
            Connection c{basic_pipe<char>(impl)};
            impl.reset();
            switch (mode) {
            case Mode::Good:
                while (c.base.dispatch()) {
                }
                break;
            case Mode::EarlyReply:
                c.base.dispatch();
                waitProceed();
                c.writeListReply();
                c.archive.flush();
                markSent();
                while (c.base.dispatch()) {
                }
                break;
            case Mode::TwoReplies:
                c.readHandleRequest();
                c.writeListReply();
                c.writeListReply();
                c.archive.flush();
                while (c.base.dispatch()) {
                }
                break;
            case Mode::OtherList:
                c.readHandleRequest();
                c.archive.write(0);
                c.archive.write(0);
                c.archive.write(std::string("protocol"));
                c.archive.write(std::string("qualifier"));
                c.archive.write(BufferList{qv::Buffer(3)});
                c.archive.write(qv::Buffer(2));
                c.archive.flush();
                while (c.base.dispatch()) {
                }
                break;
            case Mode::HalfReply: {
                c.readHandleRequest();
                c.archive.write(0);
                c.archive.write(0);
                std::string list = prx::encode(StringList{"first", "second"});
                c.stream.write(list.data(), static_cast<std::streamsize>(list.size() / 2));
                c.stream.flush();
                break;
            }
            case Mode::Silent:
                c.readHandleRequest();
                while (c.base.dispatch()) {
                }
                break;
            case Mode::KeyedUnread:
                c.stream->pipe().impl().close();
                break;
            case Mode::Unkeyed:
            case Mode::KeyMessageRead:
            case Mode::HalfKeyMessage:
                break;
            }
        } catch (...) {
        }
        std::lock_guard<std::mutex> lock(mutex_);
        ++ended_;
        cv_.notify_all();
    }

    void waitProceed()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        cv_.wait_for(lock, std::chrono::seconds(5), [&] { return proceed_; });
    }

    void markSent()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        sent_ = true;
        cv_.notify_all();
    }

    Mode mode_;
    int misbehaving_;
    pipe_listener listener_;
    std::thread acceptor_;
    std::atomic<bool> stopped_{false};
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<std::thread> workers_;
    std::vector<std::weak_ptr<pipe_impl<char>>> live_;
    std::vector<long> peers_;
    std::atomic<int> accepted_{0};
    std::atomic<int> ended_{0};
    bool sent_ = false;
    bool proceed_ = false;
};

} // namespace hubtest

#endif
