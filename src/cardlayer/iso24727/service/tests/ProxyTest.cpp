// The service proxy over real enciphered socket pairs: every row of the call
// table end to end against a recording fake, the ids without a call, entry
// points that throw, requests that do not decode, and parallel connections.
#include <chrono>
#include <memory>
#include <thread>

#include <unistd.h>

#include <gtest/gtest.h>

#include "ProxyTestSupport.h"
#include "StreamTestSupport.h"
#include "service/ServiceNotImplemented.h"

using namespace prx;
using qv::streamlib::basic_pipe;
using qv::streamlib::detail::pipe_impl;
using qv::streamlib::detail::pipe_listener;

namespace
{

using ClientDevice = qv::streamlib::filter::filtered_device<basic_pipe<char>, qv::iso24727::DHFilter<0, char>>;
using ClientStream = boost::iostreams::stream<ClientDevice>;

// Accepts connections and serves each with its own proxy on its own thread.
class Server
{
public:
    Server() : listener_(qv::streamlib::detail::pipePath(name))
    {
        acceptor_ = std::thread([this] {
            while (true) {
                auto impl = std::make_shared<pipe_impl<char>>();
                try {
                    impl->accept(listener_);
                } catch (...) {
                    return;
                }
                workers_.emplace_back([impl]() mutable {
                    try {
                        ISO24727Proxy::proxy_impl proxy(basic_pipe<char>(impl), fakes());
                        impl.reset();
                        qv::marshal::serve(proxy);
                    } catch (...) {
                    }
                    ++served();
                });
            }
        });
    }
    ~Server()
    {
        listener_.close();
        acceptor_.join();
        for (auto &w : workers_)
            w.join();
    }
    static std::atomic<int> &served()
    {
        static std::atomic<int> n{0};
        return n;
    }

    streamtest::RuntimeDir runtime;
    std::string name = qv::streamlib::pipeName();

private:
    pipe_listener listener_;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

std::unique_ptr<ClientStream> connect(const Server &server)
{
    return std::make_unique<ClientStream>(ClientDevice(basic_pipe<char>(server.name, std::chrono::milliseconds(5000))));
}

void send(ClientStream &client, const std::string &bytes)
{
    client.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    client.flush();
}

std::string receive(ClientStream &client, std::size_t n)
{
    std::string got(n, '\0');
    client.read(&got[0], static_cast<std::streamsize>(n));
    got.resize(static_cast<std::size_t>(client.gcount()));
    return got;
}

// True when the server ended the connection without sending another byte.
bool endsWithoutReply(ClientStream &client)
{
    return client.get() == std::char_traits<char>::eof();
}

ClientData me(uint32_t thread)
{
    // the pid in the message is a lie the service must not believe
    return ClientData{static_cast<uint32_t>(getpid()) + 1000, thread};
}

std::string seenAs(uint32_t thread)
{
    return encode(ClientData{static_cast<uint32_t>(getpid()), thread});
}

// One whole call of row Id: request, then the reply byte for byte, then what
// the fake saw.
template <unsigned Id> void checkRow(ClientStream &client, bool thrown, int flag = 0)
{
    using Row = call_row<Id>;
    takeRecords();
    send(client, requestOf<Id>(me(Id), Id));
    std::string expected = replyOf<Id>(thrown, flag);
    EXPECT_EQ(receive(client, expected.size()), expected) << "id " << Id;
    auto seen = takeRecords();
    if (Row::served) {
        ASSERT_EQ(seen.size(), 1u) << "id " << Id;
        EXPECT_EQ(seen[0].id, Id);
        EXPECT_EQ(seen[0].values, seenAs(Id) + request_values<typename Row::in_list>::make(Id)) << "id " << Id;
    } else {
        EXPECT_TRUE(seen.empty()) << "id " << Id;
    }
}

template <std::size_t... I> void checkAllRows(ClientStream &client, std::index_sequence<I...>)
{
    (checkRow<static_cast<unsigned>(I + 1)>(client, false), ...);
}

template <std::size_t... I> int countNotServed(std::index_sequence<I...>)
{
    return ((call_row<I + 1>::served ? 0 : 1) + ...);
}

// The role part over a bare ProxyBase, for streams without the cipher.
class BaseRole : public qv::marshal::ProxyRole
{
public:
    explicit BaseRole(qv::marshal::ProxyBase &base) : base_(base) {}
    bool dispatch() override { return base_.dispatch(); }

private:
    qv::marshal::ProxyBase &base_;
};

} // namespace

// First in this program: no proxy exists yet, so sixteen first proxies meet
// while the table is being filled.
TEST(Proxy, SixteenConnectionsAtOnceFromAnEmptyTable)
{
    Server server;
    streamtest::Latch start(16);
    std::atomic<int> good{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 16; ++t)
        clients.emplace_back([&] {
            auto client = connect(server);
            start.arrive();
            start.wait();
            bool ok = true;
            for (int round = 0; round < 5; ++round) {
                send(*client, requestOf<12>(me(12), 12));
                std::string expected = replyOf<12>(false);
                ok = ok && receive(*client, expected.size()) == expected;
                send(*client, requestOf<37>(me(37), 37));
                expected = replyOf<37>(false);
                ok = ok && receive(*client, expected.size()) == expected;
            }
            if (ok)
                ++good;
        });
    for (auto &c : clients)
        c.join();
    EXPECT_EQ(good.load(), 16);
    takeRecords();
}

TEST(Proxy, EveryRowEndToEnd)
{
    Server server;
    auto client = connect(server);
    checkAllRows(*client, std::make_index_sequence<kCallCount>{});
    static_assert(call_row<12>::served && !call_row<37>::served, "rows");
    EXPECT_STREQ(call_row<12>::callName, "P_CardApplicationConnect");
    EXPECT_STREQ(call_row<52>::callName, "P_CardApplicationConnectEx");
    EXPECT_EQ(countNotServed(std::make_index_sequence<kCallCount>{}), 14);
}

TEST(Proxy, EntryThatThrowsGivesFlagOneAndTheConnectionGoesOn)
{
    Server server;
    auto client = connect(server);
    throwOn() = 43;
    checkRow<43>(*client, true);
    throwOn() = 12;
    checkRow<12>(*client, true);
    throwOn() = 0;
    checkRow<43>(*client, false);
    checkRow<15>(*client, false);
}

// An entry's code 7 that the entry says is the card's memory goes with
// flag 2; the same note with another code, or a 7 without it, with flag 0,
// and the note lasts for its call alone.
TEST(Proxy, TheCardsMemoryGoesWithFlagTwo)
{
    Server server;
    auto client = connect(server);
    static_assert(7 % 27 == API_INSUFFICIENT_RESOURCES && 34 % 27 == API_INSUFFICIENT_RESOURCES, "rows");
    cardMemoryOn() = 34;
    checkRow<34>(*client, false, kReplyCardMemory);
    checkRow<7>(*client, false);
    cardMemoryOn() = 44;
    checkRow<44>(*client, false);
    checkRow<7>(*client, false);
    cardMemoryOn() = 0;
}

TEST(Proxy, IdsWithoutACallEndTheConnectionWithoutAReply)
{
    Server server;
    auto bystander = connect(server);
    send(*bystander, encode(12u)); // half a request, held open meanwhile
    for (unsigned id : {0u, 53u, 4294967295u}) {
        auto client = connect(server);
        send(*client, encode(id) + encode(me(1)));
        EXPECT_TRUE(endsWithoutReply(*client)) << id;
    }
    takeRecords();
    send(*bystander, encode(me(12)) + request_values<call_row<12>::in_list>::make(12));
    std::string expected = replyOf<12>(false);
    EXPECT_EQ(receive(*bystander, expected.size()), expected);
    EXPECT_EQ(takeRecords().size(), 1u);
}

TEST(Proxy, RequestsThatDoNotDecodeCallNothingAndEndTheConnection)
{
    Server server;
    const std::string H = "22 serialization::archive 9";
    const std::string id12 = encode(12u) + encode(me(1)) + encode(std::string("P"));
    struct Case {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"bool 2", id12 + H + " 2\n"},
        {"damaged header", id12 + "22 serialization::archivX 9 1\n"},
        {"library version 10", id12 + "22 serialization::archive 10 1\n"},
        {"string above the cap", encode(12u) + encode(me(1)) + H + " 16777217 x\n"},
        {"vector above the cap", encode(3u) + encode(me(1)) + H + " 0 0 65537 0\n"},
        {"damaged ClientData", encode(12u) + H + " 0 0 -7 9\n"},
        {"handle beyond 64 bits", encode(33u) + encode(me(1)) + H + " 18446744073709551616\n"},
        {"Base64 beyond its count", encode(8u) + encode(me(1)) + encode(5ul) + H + " 0 0 1\n\nAAAA\n"},
        {"damaged id", H + " x\n"},
    };
    for (const Case &c : cases) {
        takeRecords();
        auto client = connect(server);
        send(*client, c.bytes);
        EXPECT_TRUE(endsWithoutReply(*client)) << c.name;
        EXPECT_TRUE(takeRecords().empty()) << c.name;
    }
}

TEST(Proxy, ClientClosingInMidRequestReleasesTheConnection)
{
    Server server;
    int before = Server::served().load();
    std::string request = requestOf<42>(me(42), 42);
    for (std::size_t cut : {std::size_t(1), request.size() / 2, request.size() - 2}) {
        auto client = connect(server);
        send(*client, request.substr(0, cut));
        client.reset();
    }
    for (int i = 0; i < 500 && Server::served().load() < before + 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(Server::served().load(), before + 3);
    EXPECT_TRUE(takeRecords().empty());
}

TEST(Proxy, TwoRequestsBackToBackAndForeignShapes)
{
    Server server;
    auto client = connect(server);
    takeRecords();
    // two requests before the first reply is read
    send(*client, requestOf<33>(me(33), 33) + requestOf<19>(me(19), 19));
    std::string expected = replyOf<33>(false) + replyOf<19>(false);
    EXPECT_EQ(receive(*client, expected.size()), expected);
    EXPECT_EQ(takeRecords().size(), 1u);

    // an out-parameter sent as if it were an in-parameter: the call is
    // served, and the stray value is taken for the next id, whose request
    // then never completes
    send(*client, requestOf<12>(me(12), 12) + encode(5ul));
    expected = replyOf<12>(false);
    EXPECT_EQ(receive(*client, expected.size()), expected);
    auto seen = takeRecords();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, 12u);

    // values of another row's types: GetRandom's length sent as an octet
    // string; its count field reads as the length, then the rest fails
    auto other = connect(server);
    send(*other, encode(36u) + encode(me(36)) + encode(7ul) + encode(pattern(3, 1)));
    EXPECT_EQ(receive(*other, replyOf<36>(false).size()), replyOf<36>(false));
    auto got = takeRecords();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].values, seenAs(36) + encode(7ul) + encode(static_cast<unsigned short>(0)));
    EXPECT_TRUE(endsWithoutReply(*other));
}

// Every cut of a few valid requests, without the cipher: nothing reaches an
// entry point and nothing is written.
TEST(Proxy, TruncationAtEveryByteCallsNothing)
{
    const std::string requests[] = {requestOf<12>(me(1), 12), requestOf<42>(me(1), 42), requestOf<43>(me(1), 43),
                                    requestOf<1>(me(1), 1)};
    for (const std::string &request : requests) {
        for (std::size_t cut = 0; cut + 1 < request.size(); ++cut) {
            takeRecords();
            std::istringstream in(request.substr(0, cut));
            std::ostringstream out;
            qv::marshal::ProxyBase base(fakes());
            base.bind(&out, &in, &qv::marshal::nullOutputStream(), 1);
            BaseRole role(base);
            qv::marshal::serve(role);
            EXPECT_TRUE(out.str().empty()) << cut;
            EXPECT_TRUE(takeRecords().empty()) << cut;
        }
    }
}

TEST(ServiceNotImplemented, AnswersNineteen)
{
    EXPECT_EQ(iso24727::service::serviceNotImplemented(), API_NOT_IMPLEMENTED);
}
