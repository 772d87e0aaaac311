// The client stub against a service in the test's process: every remote
// call end to end, the codes that come back, the per-thread connections and
// their key agreements, the wait time, misbehaving services and fork.
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>
#include <tuple>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "HubTestService.h"
#include "StreamTestSupport.h"
#include "concurrent/Thread.h"
#include "hubclient/ClientStub.h"
#include "qvtest/Fork.h"
#include "qvtest/TestEnvironment.h"

using qv::iso24727::client::ClientStub;
using namespace hubtest;

namespace
{

const qvtest::Environment &env = qvtest::environment();

uint32_t threadId()
{
    return static_cast<uint32_t>(syscall(SYS_gettid));
}

// Runs f on a thread of its own, so that it gets a fresh stub and
// connection; the thread ends (and its connection with it) before this
// returns.
template <class F> void onNewThread(F f)
{
    std::thread t(f);
    t.join();
}

class RemoteCalls : public ::testing::Test
{
protected:
    void SetUp() override
    {
        behaviour().codeOverride = Behaviour::kNoOverride;
        behaviour().requireRegistration = false;
        prx::throwOn() = 0;
        prx::takeRecords();
    }
    streamtest::RuntimeDir runtime;
};

template <class Ins> struct ins_tuple;
template <class... I> struct ins_tuple<InList<I...>> {
    using type = std::tuple<I...>;
    static type make(unsigned seed) { return make(seed, std::index_sequence_for<I...>{}); }
    template <std::size_t... K> static type make(unsigned seed, std::index_sequence<K...>)
    {
        return type{prx::sample<I>::make(seed + static_cast<unsigned>(K))...};
    }
};
template <class Outs> struct outs_tuple;
template <class... O> struct outs_tuple<OutList<O...>> {
    using type = std::tuple<O...>;
    static type expected(unsigned id, bool served)
    {
        return served ? made(id, std::index_sequence_for<O...>{}) : type{};
    }
    template <std::size_t... K> static type made(unsigned id, std::index_sequence<K...>)
    {
        return type{prx::sample<O>::make(id * 10 + static_cast<unsigned>(K))...};
    }
};

bool same(const qv::Buffer &a, const qv::Buffer &b)
{
    return a.size() == b.size() && std::equal(a.data(), a.data() + a.size(), b.data());
}
template <class T> bool same(const T &a, const T &b)
{
    return a == b;
}
bool same(const BufferList &a, const BufferList &b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same(a[i], b[i]))
            return false;
    return true;
}
template <class... T, std::size_t... K>
bool sameTuple(const std::tuple<T...> &a, const std::tuple<T...> &b, std::index_sequence<K...>)
{
    return (same(std::get<K>(a), std::get<K>(b)) && ...);
}

// One row: the request carries the id, this thread's ClientData and every
// in-value; the code and every out-value come back to their holders.
template <unsigned Id, class Call> void checkRow(Call call, bool thrown = false)
{
    SCOPED_TRACE(call_row<Id>::callName);
    using Row = call_row<Id>;
    using Ins = ins_tuple<typename Row::in_list>;
    using Outs = outs_tuple<typename Row::out_list>;
    const unsigned seed = Id;
    typename Ins::type ins = Ins::make(seed);
    typename Outs::type outs{};
    prx::takeRecords();
    iso24727ReturnCode code = call(ClientStub::current(), ins, outs);

    int expectedCode = Row::served ? static_cast<int>(Id % 27) : API_NOT_IMPLEMENTED;
    EXPECT_EQ(static_cast<int>(code), thrown ? API_COMMUNICATION_FAILURE : expectedCode);
    EXPECT_TRUE(sameTuple(outs, Outs::expected(Id, Row::served),
                          std::make_index_sequence<std::tuple_size<typename Outs::type>::value>{}) ||
                std::tuple_size<typename Outs::type>::value == 0);
    if (Row::served) {
        std::vector<prx::Record> seen = prx::takeRecords();
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].id, Id);
        ClientData client{static_cast<uint32_t>(getpid()), threadId()};
        EXPECT_EQ(seen[0].values, prx::encode(client) + prx::request_values<typename Row::in_list>::make(seed));
    }
}

void everyRow()
{
    checkRow<2>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) { return s.Terminate(); });
    checkRow<3>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.CardApplicationPath(std::get<0>(i), std::get<0>(o));
    });
    checkRow<4>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.CardApplicationNotifyRegister(std::get<0>(i), std::get<0>(o));
    });
    checkRow<5>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.CardApplicationNotifyUnregister(std::get<0>(i));
    });
    checkRow<6>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.CardApplicationNotify(std::get<0>(i), std::get<1>(i), std::get<0>(o), std::get<1>(o));
    });
    checkRow<7>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.CardApplicationInit(std::get<0>(i), std::get<1>(i), std::get<2>(i), std::get<3>(i));
    });
    checkRow<8>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.CardApplicationClear(std::get<0>(i), std::get<1>(i));
    });
    checkRow<9>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.LoadApplet(std::get<0>(i), std::get<1>(i), std::get<2>(i), std::get<3>(i), std::get<4>(i),
                            std::get<5>(i));
    });
    checkRow<10>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.DeleteApplet(std::get<0>(i), std::get<1>(i), std::get<2>(i), std::get<3>(i));
    });
    checkRow<11>(
        [](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) { return s.DeleteMF(std::get<0>(i)); });
    checkRow<12>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.CardApplicationConnect(std::get<0>(i), std::get<1>(i), std::get<0>(o));
    });
    checkRow<13>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.CardApplicationDisconnect(std::get<0>(i));
    });
    checkRow<14>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.CardApplicationStartSession(std::get<0>(i), std::get<1>(i), std::get<2>(i), std::get<3>(i),
                                             std::get<4>(i));
    });
    checkRow<15>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.CardApplicationEndSession(std::get<0>(i));
    });
    checkRow<16>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.CardApplicationList(std::get<0>(i), std::get<0>(o));
    });
    checkRow<17>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.CardApplicationCreate(std::get<0>(i), std::get<1>(i), std::get<2>(i));
    });
    checkRow<18>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.CardApplicationDelete(std::get<0>(i), std::get<1>(i));
    });
    checkRow<19>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.CardApplicationServiceList(std::get<0>(i), std::get<0>(o));
    });
    checkRow<20>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.CardApplicationServiceCreate(std::get<0>(i), std::get<1>(i));
    });
    checkRow<21>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.CardApplicationServiceLoad(std::get<0>(i), std::get<1>(i), std::get<2>(i));
    });
    checkRow<22>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.CardApplicationServiceDelete(std::get<0>(i), std::get<1>(i));
    });
    checkRow<23>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.CardApplicationServiceDescribe(std::get<0>(i), std::get<1>(i), std::get<0>(o));
    });
    checkRow<24>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.ExecuteAction(std::get<0>(i), std::get<1>(i), std::get<2>(i), std::get<3>(i), std::get<0>(o));
    });
    checkRow<25>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.DataSetList(std::get<0>(i), std::get<0>(o));
    });
    checkRow<26>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.DataSetCreate(std::get<0>(i), std::get<1>(i), std::get<2>(i));
    });
    checkRow<27>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.DataSetSelect(std::get<0>(i), std::get<1>(i));
    });
    checkRow<28>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.DataSetDelete(std::get<0>(i), std::get<1>(i));
    });
    checkRow<29>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.DSIList(std::get<0>(i), std::get<0>(o));
    });
    checkRow<30>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.DSICreate(std::get<0>(i), std::get<1>(i), std::get<2>(i));
    });
    checkRow<31>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.DSIDelete(std::get<0>(i), std::get<1>(i));
    });
    checkRow<32>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.DSIWrite(std::get<0>(i), std::get<1>(i), std::get<2>(i));
    });
    checkRow<33>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.DSIRead(std::get<0>(i), std::get<1>(i), std::get<0>(o));
    });
    checkRow<34>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.Encipher(std::get<0>(i), std::get<1>(i), std::get<2>(i), std::get<3>(i), std::get<0>(o));
    });
    checkRow<35>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.Decipher(std::get<0>(i), std::get<1>(i), std::get<2>(i), std::get<3>(i), std::get<0>(o));
    });
    checkRow<36>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.GetRandom(std::get<0>(i), std::get<1>(i), std::get<0>(o));
    });
    checkRow<37>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.Hash(std::get<0>(i), std::get<1>(i), std::get<2>(i), std::get<3>(i), std::get<0>(o));
    });
    checkRow<38>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.Sign(std::get<0>(i), std::get<1>(i), std::get<2>(i), std::get<3>(i), std::get<4>(i), std::get<0>(o));
    });
    checkRow<39>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.VerifySignature(std::get<0>(i), std::get<1>(i), std::get<2>(i), std::get<3>(i), std::get<4>(i),
                                 std::get<5>(i));
    });
    checkRow<40>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.VerifyCertificate(std::get<0>(i), std::get<1>(i), std::get<2>(i), std::get<3>(i), std::get<4>(i));
    });
    checkRow<41>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.DIDList(std::get<0>(i), std::get<1>(i), std::get<0>(o));
    });
    checkRow<42>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.DIDCreate(std::get<0>(i), std::get<1>(i), std::get<2>(i), std::get<3>(i), std::get<4>(i),
                           std::get<5>(i), std::get<6>(i));
    });
    checkRow<43>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.DIDGet(std::get<0>(i), std::get<1>(i), std::get<2>(i), std::get<0>(o), std::get<1>(o), std::get<2>(o),
                        std::get<3>(o));
    });
    checkRow<44>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.DIDUpdate(std::get<0>(i), std::get<1>(i), std::get<2>(i), std::get<3>(i));
    });
    checkRow<45>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.DIDDelete(std::get<0>(i), std::get<1>(i));
    });
    checkRow<46>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.DIDAuthenticate(std::get<0>(i), std::get<1>(i), std::get<2>(i), std::get<3>(i), std::get<0>(o));
    });
    checkRow<47>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.DIDDeAuthenticate(std::get<0>(i), std::get<1>(i), std::get<2>(i));
    });
    checkRow<48>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.ACLList(std::get<0>(i), std::get<1>(i), std::get<2>(i), std::get<0>(o));
    });
    checkRow<49>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.ACLAccessRuleModify(std::get<0>(i), std::get<1>(i), std::get<2>(i), std::get<3>(i), std::get<4>(i),
                                     std::get<5>(i));
    });
    checkRow<50>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.CardApplicationAlgorithms(std::get<0>(i), std::get<0>(o));
    });
    checkRow<52>([](ClientStub &s, [[maybe_unused]] auto &i, [[maybe_unused]] auto &o) {
        return s.CardApplicationConnectEx(std::get<0>(i), std::get<1>(i), std::get<2>(i), std::get<0>(o));
    });
}

} // namespace

TEST_F(RemoteCalls, EveryCallCarriesItsValuesAndBringsBackItsOutValues)
{
    Service service;
    onNewThread(everyRow);
    // One thread, one connection, one key agreement for all 50 calls.
    EXPECT_EQ(service.connections(), 1);
}

TEST_F(RemoteCalls, Flag1FailsTheCallAfterEveryOutValueIsReadAndKeepsTheConnection)
{
    Service service;
    onNewThread([&] {
        prx::throwOn() = 43;
        checkRow<43>(
            [](ClientStub &s, auto &i, auto &o) {
                return s.DIDGet(std::get<0>(i), std::get<1>(i), std::get<2>(i), std::get<0>(o), std::get<1>(o),
                                std::get<2>(o), std::get<3>(o));
            },
            true);
        prx::throwOn() = 0;
        StringList names;
        EXPECT_EQ(ClientStub::current().DSIList(5, names), static_cast<iso24727ReturnCode>(29 % 27));
        EXPECT_EQ(names, prx::sample<StringList>::make(290));
    });
    EXPECT_EQ(service.connections(), 1);
}

TEST_F(RemoteCalls, CodesComeBackUnchanged)
{
    Service service;
    onNewThread([&] {
        for (int code : {0, 2, 26, 27, 1000, -1}) {
            behaviour().codeOverride = code;
            StringList names;
            EXPECT_EQ(static_cast<int>(ClientStub::current().DSIList(1, names)), code);
        }
    });
}

TEST_F(RemoteCalls, PathObjectCapabilitiesLeavesThePointerAloneOnAnyOtherCode)
{
    Service service;
    onNewThread([&] {
        PathCapabilities *record = reinterpret_cast<PathCapabilities *>(this);
        EXPECT_EQ(ClientStub::current().PathObjectCapabilities("path", &record),
                  static_cast<iso24727ReturnCode>(51 % 27));
        EXPECT_EQ(record, reinterpret_cast<PathCapabilities *>(this));
        behaviour().codeOverride = 0;
        EXPECT_EQ(ClientStub::current().PathObjectCapabilities("path", &record), API_OK);
        qv::Buffer sent = prx::sample<qv::Buffer>::make(510);
        ASSERT_NE(record, nullptr);
        EXPECT_EQ(0, std::memcmp(record, sent.data(), sent.size()));
        std::free(record);
    });
}

TEST_F(RemoteCalls, EachThreadHasItsOwnStubConnectionAndAgreement)
{
    Service service;
    ClientStub *first = nullptr;
    ClientStub *second = nullptr;
    uint32_t ids[2] = {0, 0};
    std::thread a([&] {
        first = &ClientStub::current();
        EXPECT_EQ(first, &ClientStub::current());
        StringList names;
        first->DSIList(1, names);
        first->DSIList(2, names);
        ids[0] = threadId();
    });
    a.join();
    std::thread b([&] {
        second = &ClientStub::current();
        StringList names;
        second->DSIList(3, names);
        ids[1] = threadId();
    });
    b.join();
    EXPECT_EQ(service.connections(), 2);
    std::vector<prx::Record> seen = prx::takeRecords();
    ASSERT_EQ(seen.size(), 3u);
    ClientData client{};
    EXPECT_EQ(seen[0].values.substr(0, prx::encode(ClientData{static_cast<uint32_t>(getpid()), ids[0]}).size()),
              prx::encode(ClientData{static_cast<uint32_t>(getpid()), ids[0]}));
    EXPECT_EQ(seen[2].values.substr(0, prx::encode(ClientData{static_cast<uint32_t>(getpid()), ids[1]}).size()),
              prx::encode(ClientData{static_cast<uint32_t>(getpid()), ids[1]}));
    (void)client;
    for (long peer : service.peers())
        EXPECT_EQ(peer, static_cast<long>(getpid()));
    // Both threads have ended: the service saw both connections end.
    EXPECT_TRUE(service.waitEnded(2));
}

TEST_F(RemoteCalls, TwoLiveThreadsHoldTwoConnections)
{
    Service service;
    streamtest::Latch called(2), done(1);
    auto body = [&] {
        StringList names;
        EXPECT_EQ(ClientStub::current().DSIList(1, names), static_cast<iso24727ReturnCode>(2));
        called.arrive();
        done.wait();
    };
    std::thread a(body), b(body);
    called.wait();
    EXPECT_EQ(service.connections(), 2);
    EXPECT_EQ(service.ended(), 0);
    done.arrive();
    a.join();
    b.join();
    EXPECT_TRUE(service.waitEnded(2));
}

namespace
{
class SyncCaller : public qv::Runnable
{
public:
    void run() override
    {
        StringList names;
        code = ClientStub::current().DSIList(1, names);
    }
    iso24727ReturnCode code = API_INTERNAL_ERROR;
};
} // namespace

TEST_F(RemoteCalls, TheEndOfASyncThreadClosesItsConnection)
{
    Service service;
    SyncCaller caller;
    qv::Thread thread(&caller, "caller");
    thread.start();
    thread.join(0);
    EXPECT_EQ(caller.code, static_cast<iso24727ReturnCode>(2));
    EXPECT_TRUE(service.waitEnded(1));
}

TEST_F(RemoteCalls, ReleaseCurrentClosesTheConnectionAndTheNextCallOpensANewOne)
{
    Service service;
    onNewThread([&] {
        StringList names;
        ClientStub::current().DSIList(1, names);
        ClientStub::releaseCurrent();
        EXPECT_TRUE(service.waitEnded(1));
        ClientStub::releaseCurrent(); // none left: nothing happens
        EXPECT_EQ(ClientStub::current().DSIList(1, names), static_cast<iso24727ReturnCode>(2));
    });
    EXPECT_EQ(service.connections(), 2);
}

// ---- misbehaving services -------------------------------------------------

namespace
{

struct Misbehaviour {
    const char *name;
    Mode mode;
};

class Misbehaving : public RemoteCalls, public ::testing::WithParamInterface<Misbehaviour>
{
};

} // namespace

TEST_P(Misbehaving, TheCallGets4AndTheNextCallWorksOnANewConnection)
{
    Service service(GetParam().mode);
    onNewThread([&] {
        ClientStub &stub = ClientStub::current();
        StringList names;
        if (GetParam().mode == Mode::EarlyReply) {
            EXPECT_EQ(stub.DSIList(1, names), static_cast<iso24727ReturnCode>(2));
            service.proceed();
            ASSERT_TRUE(service.waitSent());
        }
        if (GetParam().mode == Mode::Silent) {
            std::thread stopper([&] {
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
                service.stop();
            });
            EXPECT_EQ(stub.DSIList(1, names), API_COMMUNICATION_FAILURE);
            stopper.join();
            return;
        }
        EXPECT_EQ(stub.DSIList(1, names), API_COMMUNICATION_FAILURE);
        names.clear();
        EXPECT_EQ(stub.DSIList(1, names), static_cast<iso24727ReturnCode>(2));
        EXPECT_EQ(names, prx::sample<StringList>::make(290));
    });
    if (GetParam().mode != Mode::Silent) {
        EXPECT_EQ(service.connections(), 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Services, Misbehaving,
                         ::testing::Values(Misbehaviour{"EarlyReply", Mode::EarlyReply},
                                           Misbehaviour{"TwoReplies", Mode::TwoReplies},
                                           Misbehaviour{"OtherList", Mode::OtherList},
                                           Misbehaviour{"HalfReply", Mode::HalfReply},
                                           Misbehaviour{"KilledWhileWaiting", Mode::Silent}),
                         [](const ::testing::TestParamInfo<Misbehaviour> &p) { return p.param.name; });

TEST_F(RemoteCalls, AServiceThatRestartsIsReachedAgainOnTheNextCall)
{
    auto service = std::make_unique<Service>();
    onNewThread([&] {
        StringList names;
        EXPECT_EQ(ClientStub::current().DSIList(1, names), static_cast<iso24727ReturnCode>(2));
        service->stop();
        service = std::make_unique<Service>();
        EXPECT_EQ(ClientStub::current().DSIList(1, names), static_cast<iso24727ReturnCode>(2));
    });
    EXPECT_EQ(service->connections(), 1);
}

// A service at its cap closes connections that it has not counted as keyed
// yet to make room, the newcomer's too when it has no other: at any step
// before its key agreement, during it, or after its own part of it while
// the client's first request is on its way. Nothing of the call has been
// answered, and the call is made again on a new connection within its wait,
// both the thread's first call and an Initialize (which may start the
// service, and finds it listening).
namespace
{

struct ClosingStep {
    const char *name;
    Mode mode;
};

struct ClosedCall {
    const char *name;
    bool initialize;
};

std::ostream &operator<<(std::ostream &out, const ClosingStep &s)
{
    return out << s.name;
}

std::ostream &operator<<(std::ostream &out, const ClosedCall &c)
{
    return out << c.name;
}

class ClosedBeforeKeyed : public RemoteCalls, public ::testing::WithParamInterface<std::tuple<ClosingStep, ClosedCall>>
{
};

} // namespace

TEST_P(ClosedBeforeKeyed, TheCallIsMadeAgainOnANewConnectionWithinTheWait)
{
    const ClosingStep step = std::get<0>(GetParam());
    const bool initialize = std::get<1>(GetParam()).initialize;
    // Room for three key agreements on a loaded machine under a sanitizer.
    const long waitMs = 5000;
    const std::string conf = env.userConfigDir() + "/Quorvane.conf";
    std::ofstream(conf) << "ISO24727C\n{\n WaitTimeForServer " << waitMs << "\n}\n";
    struct Remove {
        std::string path;
        ~Remove() { std::remove(path.c_str()); }
    } remove{conf};
    Service service(step.mode, 2);
    iso24727ReturnCode code = API_OK;
    long spent = 0;
    onNewThread([&] {
        const auto began = std::chrono::steady_clock::now();
        StringList names;
        code = initialize ? ClientStub::current().Initialize() : ClientStub::current().DSIList(1, names);
        spent = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
    });
    // What the service's entries answer: Initialize (1) and DSIList (29).
    EXPECT_EQ(code, static_cast<iso24727ReturnCode>(initialize ? 1 : 2));
    EXPECT_EQ(service.connections(), 3);
    EXPECT_LT(spent, waitMs);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, ClosedBeforeKeyed,
    ::testing::Combine(::testing::Values(ClosingStep{"AtItsAccept", Mode::Unkeyed},
                                         ClosingStep{"AfterTheClientsKeyMessage", Mode::KeyMessageRead},
                                         ClosingStep{"InsideItsOwnKeyMessage", Mode::HalfKeyMessage},
                                         ClosingStep{"BeforeTheFirstRequestIsRead", Mode::KeyedUnread}),
                       ::testing::Values(ClosedCall{"FirstCall", false}, ClosedCall{"Initialize", true})),
    [](const ::testing::TestParamInfo<std::tuple<ClosingStep, ClosedCall>> &p) {
        return std::string(std::get<0>(p.param).name) + "_" + std::get<1>(p.param).name;
    });

// A service that closes every connection before its key agreement (it
// cannot watch the client's process, or has no descriptors left) does not
// make that clear by itself: the call makes its connection again with
// pauses that grow, not every 50 ms for its whole wait, ends within the
// wait, and the log says so once.
TEST_F(RemoteCalls, AServiceThatClosesEveryConnectionIsAskedWithGrowingPausesAndNamedOnce)
{
    const std::string conf = env.userConfigDir() + "/Quorvane.conf";
    std::ofstream(conf) << "ISO24727C\n{\n WaitTimeForServer 3000\n}\n";
    struct Remove {
        std::string path;
        ~Remove() { std::remove(path.c_str()); }
    } remove{conf};
    Service service(Mode::Unkeyed, 1000000);
    env.clearLog();
    iso24727ReturnCode codes[2] = {API_OK, API_OK};
    long spent = 0;
    onNewThread([&] {
        const auto began = std::chrono::steady_clock::now();
        codes[0] = ClientStub::current().Initialize();
        spent = static_cast<long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
        StringList names;
        codes[1] = ClientStub::current().DSIList(1, names);
    });
    EXPECT_EQ(codes[0], API_COMMUNICATION_FAILURE);
    EXPECT_EQ(codes[1], API_COMMUNICATION_FAILURE);
    std::cout << "[ figure ] " << service.connections() << " connections in two calls, the first ended after " << spent
              << " ms\n";
    // Every 50 ms would be some 60 connections a call.
    EXPECT_LE(service.connections(), 2 * 10);
    EXPECT_GE(spent, 1500);
    EXPECT_LT(spent, 3000 + 1000);
    const std::string log = env.logMessages();
    std::size_t lines = 0;
    for (std::size_t at = log.find("before its key agreement"); at != std::string::npos;
         at = log.find("before its key agreement", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << log;
}

TEST_F(RemoteCalls, AFirstCallWithoutServiceGets4OnceTheBudgetHasRunOut)
{
    onNewThread([&] {
        auto start = std::chrono::steady_clock::now();
        StringList names;
        EXPECT_EQ(ClientStub::current().DSIList(1, names), API_COMMUNICATION_FAILURE);
        auto spent = std::chrono::steady_clock::now() - start;
        // About half of the 500 ms that a missing configuration gives.
        EXPECT_GE(spent, std::chrono::milliseconds(200));
        EXPECT_LT(spent, std::chrono::milliseconds(1000));
    });
}

// ---- fork ---------------------------------------------------------------

TEST_F(RemoteCalls, AForkedChildOpensItsOwnConnectionAndLeavesTheParentsAlone)
{
    // The service's threads in this process go on after its answer.
    QVTEST_SKIP_THREADED_FORK_UNDER_ASAN();
    Service service;
    onNewThread([&] {
        StringList names;
        ClientStub &stub = ClientStub::current();
        ASSERT_EQ(stub.DSIList(1, names), static_cast<iso24727ReturnCode>(2));
        pid_t child = fork();
        if (child == 0) {
            StringList mine;
            bool ok = ClientStub::current().DSIList(7, mine) == static_cast<iso24727ReturnCode>(2) &&
                      mine == prx::sample<StringList>::make(290);
            _exit(ok ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // The child's connection has ended; the parent's works on.
        EXPECT_TRUE(service.waitEnded(1));
        EXPECT_EQ(stub.DSIList(2, names), static_cast<iso24727ReturnCode>(2));
        EXPECT_EQ(service.connections(), 2);
        EXPECT_EQ(service.ended(), 1);
    });
    std::vector<long> peers = service.peers();
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_NE(peers[0], peers[1]);
}

// ---- wait time ----------------------------------------------------------

namespace
{

struct WaitCase {
    const char *name;
    const char *file; // nullptr: no file
    uint32_t wait;
};

class WaitTime : public ::testing::TestWithParam<WaitCase>
{
protected:
    void TearDown() override { std::remove(conf().c_str()); }
    static std::string conf() { return env.userConfigDir() + "/Quorvane.conf"; }
};

} // namespace

TEST_P(WaitTime, IsReadOncePerThreadFromTheConfiguration)
{
    if (GetParam().file) {
        std::ofstream out(conf());
        out << GetParam().file;
    }
    uint32_t wait = 0;
    onNewThread([&] { wait = ClientStub::current().waitTime(); });
    EXPECT_EQ(wait, GetParam().wait);
}

INSTANTIATE_TEST_SUITE_P(
    Files, WaitTime,
    ::testing::Values(WaitCase{"NoFile", nullptr, 500}, WaitCase{"NoSection", "IFD\n{\n}\n", 5000},
                      WaitCase{"NoKey", "ISO24727C\n{\n Other 1\n}\n", 5000},
                      WaitCase{"Value", "ISO24727C\n{\n WaitTimeForServer 10000\n}\n", 10000},
                      WaitCase{"Blanks", "ISO24727C\n{\n WaitTimeForServer \" 42 \"\n}\n", 42},
                      WaitCase{"Zero", "ISO24727C\n{\n WaitTimeForServer 0\n}\n", 0},
                      WaitCase{"Largest", "ISO24727C\n{\n WaitTimeForServer 4294967295\n}\n", 4294967295u},
                      WaitCase{"TooLarge", "ISO24727C\n{\n WaitTimeForServer 4294967296\n}\n", 5000},
                      WaitCase{"Letters", "ISO24727C\n{\n WaitTimeForServer abc\n}\n", 5000},
                      WaitCase{"Unit", "ISO24727C\n{\n WaitTimeForServer 12ms\n}\n", 5000},
                      WaitCase{"Negative", "ISO24727C\n{\n WaitTimeForServer -5\n}\n", 5000},
                      WaitCase{"SyntaxError", "ISO24727C\n{\n WaitTimeForServer 10\n", 500}),
    [](const ::testing::TestParamInfo<WaitCase> &p) { return p.param.name; });

TEST_F(RemoteCalls, TheConfiguredWaitIsTheConnectBudget)
{
    const std::string conf = env.userConfigDir() + "/Quorvane.conf";
    {
        std::ofstream out(conf);
        out << "ISO24727C\n{\n WaitTimeForServer 1000\n}\n";
    }
    onNewThread([&] {
        auto start = std::chrono::steady_clock::now();
        StringList names;
        EXPECT_EQ(ClientStub::current().DSIList(1, names), API_COMMUNICATION_FAILURE);
        auto spent = std::chrono::steady_clock::now() - start;
        EXPECT_GE(spent, std::chrono::milliseconds(400));
        EXPECT_LT(spent, std::chrono::milliseconds(1500));
    });
    std::remove(conf.c_str());
}
