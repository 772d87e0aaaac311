// The entry points against the real framework, in process, through the
// dispatch over real enciphered socket connections: the fake reader
// provider gives the readers, the node manager's test plug-ins the cards.
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "EntryCalls.h"
#include "ManagerTestSupport.h"
#include "StreamTestSupport.h"
#include "iso24727/Framework.h"
#include "service/EntryPoints.h"
#include "service/ISO24727Proxy.h"

using qv::marshal::StringList;
using qv::streamlib::basic_pipe;
using qv::streamlib::adapter::stream_archive_adapter;
using qv::streamlib::detail::pipe_impl;
using qv::streamlib::detail::pipe_listener;

namespace
{

// The three paths build on each other, one segment per level: slot 1 of reader R, the card in it,
// the application on that card. They have to agree with what SetUp configures: addReader("R", 1,
// ...) and "card=A1".
const std::string kSlot = "\\\\localhost\\R\\1";
const std::string kCard = kSlot + "\\3B021450";
const std::string kApplication = kCard + "\\A1";
// Slot state that stands for an inserted card; the tests set 0x10 to take the card out again.
const unsigned long kPresent = 0x20;

using ClientDevice = qv::streamlib::filter::filtered_device<basic_pipe<char>, qv::iso24727::DHFilter<0, char>>;
using ClientStream = boost::iostreams::stream<ClientDevice>;

// Accepts connections and serves each with the service's entry points.
class Server
{
public:
    // The listener is built from name, so name must stay declared before listener_. The thread
    // starts in the body, when workers_ exists too, although workers_ is declared after acceptor_.
    Server() : listener_(qv::streamlib::detail::pipePath(name))
    {
        acceptor_ = std::thread([this] {
            while (true) {
                // Each accepted connection needs its own pipe_impl, because the worker of the
                // previous one may still be using its own.
                auto impl = std::make_shared<pipe_impl<char>>();
                try {
                    impl->accept(listener_);
                } catch (...) {
                    // The destructor relies on this exit: closing the listener makes accept throw,
                    // the loop ends and acceptor_ can be joined.
                    return;
                }
                // The acceptor thread alone appends to workers_ while it runs, so the vector needs
                // no lock. The lambda is mutable because it gives up its own copy of impl.
                workers_.emplace_back([impl]() mutable {
                    try {
                        ISO24727Proxy::proxy_impl proxy(basic_pipe<char>(impl),
                                                        iso24727::service::serviceEntryPoints());
                        // Drops the worker's own reference before serving, so that the lambda does
                        // not hold the connection object beyond the life of the proxy.
                        impl.reset();
                        // Runs until the connection ends. An exception must not leave the thread
                        // function, as that would terminate the whole test process, so the handler
                        // below swallows it and just this worker ends.
                        qv::marshal::serve(proxy);
                    } catch (...) {
                    }
                });
            }
        });
    }
    // The order matters. Closing the listener stops the acceptor, joining the acceptor fixes the
    // contents of workers_, and then the workers can be joined. A worker ends when its client has
    // gone, so clients must be destroyed before the server.
    ~Server()
    {
        listener_.close();
        acceptor_.join();
        for (auto &w : workers_)
            w.join();
    }

    // Declared first, so it is constructed before the pipe name and the listener and destroyed
    // after them.
    streamtest::RuntimeDir runtime;
    std::string name = qv::streamlib::pipeName();

private:
    pipe_listener listener_;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

// One client connection that sends typed requests and reads typed replies.
class Client
{
public:
    // The archive works on a pointer to stream_, so stream_ must stay declared before archive_.
    explicit Client(const Server &server)
        : stream_(ClientDevice(basic_pipe<char>(server.name, std::chrono::milliseconds(5000)))),
          archive_(&stream_, &stream_)
    {
    }
    // Writes the id, the client data and the in-values, then reads the flag, the code and the
    // out-values, in the order of the arguments. The static type of an argument decides what is
    // written, hence 1000u, 123456ul and std::string() at the call sites.
    template <class... Outs, class... Ins> int call(unsigned id, std::tuple<Outs &...> outs, const Ins &...ins)
    {
        archive_.write(id);
        // Each Client sends the same pair, so several connections count as one caller and share
        // one registration and its handles.
        archive_.write(ClientData{1, 2});
        (archive_.write(ins), ...);
        // Without the flush the request could stay in the stream's buffer while the read below
        // waits for a reply to it.
        stream_.flush();
        int flag = -1, code = -1;
        archive_.read(flag);
        archive_.read(code);
        std::apply([this](auto &...o) { (archive_.read(o), ...); }, outs);
        EXPECT_EQ(flag, 0) << "id " << id;
        return code;
    }

private:
    ClientStream stream_;
    stream_archive_adapter archive_;
};

// For calls without out-values: the empty tuple makes Outs an empty pack, so nothing is read after
// the code.
std::tuple<> none()
{
    return {};
}

class EntryDispatch : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The fake readers, the configuration, the plug-ins and the hooks must all be in place
        // before the first Initialize creates the framework.
        fake_.reset(new readertest::Fake);
        readertest::writeConfig("IFD\n{\n  Provider\n  {\n    fake_reader_provider \"\"\n  }\n"
                                "  ProviderMonitoringInterval 0\n}\n");
        plugins_.installAll();
        plugins_.configure("detection_card_a", "answer=none\n");
        plugins_.configure("detection_card_b", "answer=Test Card\n");
        plugins_.configure("detection_application", "card=A1\n");
        iso24727::Framework::TestHooks hooks;
        hooks.repositoryFactory = plugins_.factory();
        hooks.pathPause = std::chrono::milliseconds(10);
        iso24727::Framework::setTestHooks(hooks);
        // The reader and its card are there before a client connects, so the first path query and
        // the first notifications already find the full tree.
        fake()->addReader("R", 1, true, true);
        fake()->setSlot("R", 1, kPresent);
        server_.reset(new Server);
        client_.reset(new Client(*server_));
    }
    void TearDown() override
    {
        // Teardown runs from the outside in. Closing the client lets its worker end, so that the
        // server can join it, and the framework goes when no worker can call it any more. The
        // reader context and its configuration follow.
        client_.reset();
        server_.reset();
        iso24727::Framework::destroyInstance();
        ifd::IFDContext::releaseInstance();
        readertest::removeConfig();
    }
    fake::IControl *fake() { return fake_->operator->(); }
    // Ids used in these tests: 1 Initialize, 2 Terminate, 3 paths, 4 register, 5 unregister, 6
    // Notify, 7 Init, 8 Clear, 12 connect, 13 disconnect, 16 list, 50 algorithms, 51 capabilities,
    // 52 the connect with a policy.
    int initialize() { return client_->call(1, none()); }

    std::unique_ptr<readertest::Fake> fake_;
    managertest::Plugins plugins_;
    std::unique_ptr<Server> server_;
    std::unique_ptr<Client> client_;
};

} // namespace

// Registration: before it 3, then 0, a second Initialize 1 (still
// registered), Terminate 0, afterwards 3 again and the framework stays.
TEST_F(EntryDispatch, InitializeAndTerminate)
{
    Client &c = *client_;
    StringList paths;
    EXPECT_EQ(c.call(2, none()), API_NOT_INITIALIZED);
    EXPECT_EQ(c.call(3, std::tie(paths), StringList{}), API_NOT_INITIALIZED);
    EXPECT_EQ(initialize(), API_OK);
    EXPECT_EQ(initialize(), API_ALREADY_INITIALIZED);
    EXPECT_EQ(c.call(3, std::tie(paths), StringList{}), API_OK);
    EXPECT_EQ(c.call(2, none()), API_OK);
    EXPECT_EQ(c.call(2, none()), API_NOT_INITIALIZED);
    // Still holds the tree from the successful query; cleared so that the check below sees what
    // the refused call brings.
    paths.clear();
    EXPECT_EQ(c.call(3, std::tie(paths), StringList{}), API_NOT_INITIALIZED);
    EXPECT_TRUE(paths.empty());
    // The argument false asks for an existing instance without creating one, so a non-null result
    // shows that the framework outlived Terminate.
    EXPECT_TRUE(iso24727::Framework::getInstance(false));
}

// An empty request answers the whole tree, a request for the application answers at least that
// path, and an unknown path is no error: the code is API_OK and the list is empty.
TEST_F(EntryDispatch, PathsPassTheRequestAndTheAnswer)
{
    ASSERT_EQ(initialize(), API_OK);
    const struct {
        StringList request;
        bool hasApplication;
    } table[] = {{{}, true}, {{kApplication}, true}, {{"\\\\localhost\\nowhere"}, false}};
    for (const auto &row : table) {
        StringList paths;
        EXPECT_EQ(client_->call(3, std::tie(paths), row.request), API_OK);
        const bool found = std::find(paths.begin(), paths.end(), kApplication) != paths.end();
        EXPECT_EQ(found, row.hasApplication) << (row.request.empty() ? "<none>" : row.request[0]);
        if (!row.hasApplication) {
            EXPECT_TRUE(paths.empty());
        }
    }
}

// A new registration first reports the tree, 21 while more wait, 0 with the
// last; then a time-out gives 0 with an empty path.
TEST_F(EntryDispatch, NotificationsReportTheTreeThenTimeOut)
{
    ASSERT_EQ(initialize(), API_OK);
    unsigned long handle = 0;
    ASSERT_EQ(client_->call(4, std::tie(handle), std::string()), API_OK);
    ASSERT_NE(handle, 0u);
    std::vector<std::pair<int, std::string>> seen;
    int code = API_MORE_EVENTS;
    // The limit of 20 ends the loop even if the queue never reported its last entry.
    for (int n = 0; n < 20 && code == API_MORE_EVENTS; ++n) {
        std::string path;
        NotifyEvent event = NOTIFY_TIME_OUT;
        code = client_->call(6, std::tie(path, event), handle, 1000u);
        seen.emplace_back(event, path);
    }
    EXPECT_EQ(code, API_OK);
    ASSERT_GE(seen.size(), 3u);
    // Compared as plain numbers, which pins the values on the wire: 1 for the slot, 3 for the
    // card, and 5 for the last entry of the tree.
    EXPECT_EQ(seen[0], std::make_pair(1, kSlot));
    EXPECT_EQ(seen[1], std::make_pair(3, kCard));
    EXPECT_EQ(seen.back().first, 5);
    // Both out-values start with something other than the expected answer, so the checks below
    // prove that the time-out overwrote them.
    std::string path = "x";
    NotifyEvent event = NOTIFY_CARD_ADDED;
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(client_->call(6, std::tie(path, event), handle, 200u), API_OK);
    // Shows that the call really waited; 150 instead of 200 leaves room for timer tolerance.
    EXPECT_GE(std::chrono::steady_clock::now() - begin, std::chrono::milliseconds(150));
    EXPECT_EQ(event, NOTIFY_TIME_OUT);
    EXPECT_EQ(path, "");
    EXPECT_EQ(client_->call(5, none(), handle), API_OK);
    // After the Unregister the same handle gives two different codes: a second Unregister says
    // incorrect parameter, a Notify says invalid handle.
    EXPECT_EQ(client_->call(5, none(), handle), API_INCORRECT_PARAMETER);
    EXPECT_EQ(client_->call(6, std::tie(path, event), handle, 10u), API_INVALID_HANDLE);
}

// A removed card reaches a waiting Notify; an Unregister over another
// connection ends a wait without limit with 7.
TEST_F(EntryDispatch, CardRemovalAndUnregisterFromAnotherConnection)
{
    ASSERT_EQ(initialize(), API_OK);
    unsigned long handle = 0;
    ASSERT_EQ(client_->call(4, std::tie(handle), std::string()), API_OK);
    std::string path;
    NotifyEvent event = NOTIFY_TIME_OUT;
    int code = API_MORE_EVENTS;
    // Drains the entries of the initial tree first; otherwise they would mix with those of the
    // removal.
    while (code == API_MORE_EVENTS)
        code = client_->call(6, std::tie(path, event), handle, 1000u);
    ASSERT_EQ(code, API_OK);
    fake()->setSlot("R", 1, 0x10);
    std::vector<int> removed;
    code = API_MORE_EVENTS;
    for (int n = 0; n < 10 && code == API_MORE_EVENTS; ++n) {
        code = client_->call(6, std::tie(path, event), handle, 5000u);
        removed.push_back(event);
    }
    EXPECT_EQ(code, API_OK);
    ASSERT_FALSE(removed.empty());
    // Entries for what lay below the card may come first, so the test asks just for the card's own
    // removal as the last one.
    EXPECT_EQ(removed.back(), NOTIFY_CARD_REMOVED);

    // This connection is busy until its reply arrives, so the Unregister has to come over a second
    // one.
    std::thread waiter([&] {
        path = "x";
        EXPECT_EQ(client_->call(6, std::tie(path, event), handle, 0u), API_OK);
    });
    // Gives the waiter time to get into Notify. If the Unregister came first, Notify would find no
    // such handle and answer API_INVALID_HANDLE.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Client other(*server_);
    EXPECT_EQ(other.call(5, none(), handle), API_OK);
    // path and event are shared with the waiter by reference and may be read here once it has been
    // joined.
    waiter.join();
    EXPECT_EQ(event, NOTIFY_INTERRUPTED);
    EXPECT_EQ(path, "");
}

TEST_F(EntryDispatch, ConnectionsAndTheirCodes)
{
    ASSERT_EQ(initialize(), API_OK);
    const struct {
        bool ex;
        std::string path;
        int policy;
        int code;
    } table[] = {
        {false, kSlot, 0, API_INCORRECT_PARAMETER},
        {false, kSlot + "\\nothing", 0, API_NAMED_ENTITY_NOT_FOUND},
        {true, kApplication, 5, API_NOT_IMPLEMENTED},
        {true, kApplication, -1, API_NOT_IMPLEMENTED},
        {false, kApplication, 0, API_OK},
        {true, kApplication, 0, API_OK},
        {true, kApplication, 1, API_OK},
    };
    for (const auto &row : table) {
        // 77 is no expected result: a refused connect must turn it into 0, a successful one into a
        // live handle.
        unsigned long handle = 77;
        const int code =
            row.ex ? client_->call(52, std::tie(handle), row.path, true, static_cast<PinCachePolicy>(row.policy))
                   : client_->call(12, std::tie(handle), row.path, false);
        EXPECT_EQ(code, row.code) << row.path << " " << row.policy;
        if (row.code != API_OK) {
            EXPECT_EQ(handle, 0u);
            continue;
        }
        EXPECT_NE(handle, 0u);
        // Disconnecting in each round keeps an exclusive connection from standing in the way of
        // the next row. The second disconnect shows that the handle is used up.
        EXPECT_EQ(client_->call(13, none(), handle), API_OK);
        EXPECT_EQ(client_->call(13, none(), handle), API_INCORRECT_PARAMETER);
    }
    StringList names{"stale"};
    EXPECT_EQ(client_->call(16, std::tie(names), 123456ul), API_INVALID_HANDLE);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(client_->call(8, none(), 123456ul, qv::Buffer(2)), API_INVALID_HANDLE);
    EXPECT_EQ(client_->call(7, none(), 123456ul, qv::Buffer(2), qv::Buffer(4), std::string("p")), API_INVALID_HANDLE);
}

TEST_F(EntryDispatch, AlgorithmsAndCapabilityRecords)
{
    ASSERT_EQ(initialize(), API_OK);
    StringList algorithms;
    EXPECT_EQ(client_->call(50, std::tie(algorithms), kSlot), API_INCORRECT_PARAMETER);
    EXPECT_TRUE(algorithms.empty());
    EXPECT_EQ(client_->call(50, std::tie(algorithms), kSlot + "\\none"), API_NAMED_ENTITY_NOT_FOUND);
    const struct {
        std::string path;
        std::int32_t kind;
        std::int32_t size;
    } table[] = {{kSlot, 0, 2068}, {kCard, 1, 1304}, {kApplication, 2, 2580}};
    for (const auto &row : table) {
        qv::Buffer record;
        ASSERT_EQ(client_->call(51, std::tie(record), row.path), API_OK) << row.path;
        // Must stop the test on a mismatch, because the memcpy below reads eight bytes from the
        // record.
        ASSERT_EQ(record.size(), static_cast<std::size_t>(row.size));
        std::int32_t head[2];
        std::memcpy(head, record.data(), sizeof head);
        EXPECT_EQ(head[0], row.kind);
        EXPECT_EQ(head[1], row.size);
    }
    qv::Buffer record;
    EXPECT_EQ(client_->call(51, std::tie(record), kSlot + "\\none"), API_NAMED_ENTITY_NOT_FOUND);
    EXPECT_EQ(record.size(), 0u);
}

// A handle of another process, a notification handle and a closed one name
// no card-application connection of the caller: 23 from all 24 entry points
// on a connection, with their outs reset. A live handle reaches the
// connection.
TEST_F(EntryDispatch, OnlyTheCallersOwnLiveConnectionIsReached)
{
    // Calls the entry points directly, not through Client, so that the two callers can carry
    // different client data. Both need their own Initialize and Terminate.
    const ClientData a{710001, 1};
    const ClientData b{710002, 1};
    using C = in<const ClientData &>;
    ASSERT_EQ(P_Initialize(C(a)), API_OK);
    ASSERT_EQ(P_Initialize(C(b)), API_OK);
    // Connects without exclusive use, so that both callers can hold the same application at once.
    auto connect = [&](const ClientData &client) {
        unsigned long handle = 0;
        EXPECT_EQ(P_CardApplicationConnect(C(client), in<const std::string &>(kApplication), in<bool>(false),
                                           out<unsigned long &>(handle)),
                  API_OK);
        return handle;
    };
    const unsigned long ofA = connect(a);
    unsigned long notify = 0;
    ASSERT_EQ(
        P_CardApplicationNotifyRegister(C(b), in<const std::string &>(std::string()), out<unsigned long &>(notify)),
        API_OK);
    const unsigned long closed = connect(b);
    ASSERT_EQ(P_CardApplicationDisconnect(C(b), in<unsigned long>(closed)), API_OK);
    for (const entrytest::EntryCall &entry : entrytest::entryCalls()) {
        for (unsigned long handle : {ofA, notify, closed}) {
            entrytest::EntryValues values;
            values.handle = handle;
            EXPECT_EQ(entry.call(values, b), API_INVALID_HANDLE) << entry.name << " " << handle;
            EXPECT_TRUE(values.resetOnly(entry.outs)) << entry.name;
        }
    }
    const unsigned long live = connect(b);
    for (const entrytest::EntryCall &entry : entrytest::entryCalls()) {
        if (std::string(entry.name) == "P_DeleteMF" || std::string(entry.name) == "P_DeleteApplet")
            continue; // would change the card under the other calls
        entrytest::EntryValues values;
        values.handle = live;
        const iso24727ReturnCode code = entry.call(values, b);
        // The in-values are not meant to make each operation succeed. A code other than these two
        // is enough to show that the call got past the registration and handle checks.
        EXPECT_NE(code, API_INVALID_HANDLE) << entry.name;
        EXPECT_NE(code, API_NOT_INITIALIZED) << entry.name;
    }
    EXPECT_EQ(P_Terminate(C(a)), API_OK);
    EXPECT_EQ(P_Terminate(C(b)), API_OK);
}

// The card-management operations reach the real connection: List answers
// the application's list, Init the generic application's refusal (6), and
// Clear with a label 20, since the test plug-in keeps no information record
// to write it to; none of them 19 any more.
TEST_F(EntryDispatch, CardManagementReachesTheConnection)
{
    ASSERT_EQ(initialize(), API_OK);
    unsigned long handle = 0;
    ASSERT_EQ(client_->call(12, std::tie(handle), kApplication, false), API_OK);
    StringList names{"stale"};
    EXPECT_EQ(client_->call(16, std::tie(names), handle), API_OK);
    EXPECT_TRUE(names.empty());
    EXPECT_EQ(client_->call(7, none(), handle, qv::Buffer(2), qv::Buffer(4), std::string("p")),
              API_INAPPROPRIATE_PROTOCOL_FOR_ACTION);
    EXPECT_EQ(client_->call(8, none(), handle, qv::Buffer(2)), API_INTERNAL_ERROR);
}

// Eight client connections of one process call the entry points at random
// while the card is inserted and removed: every call is answered (no
// thrown reply), every Notify ends within its time-out, and the run is
// clean under ThreadSanitizer.
TEST_F(EntryDispatch, EightConnectionsAtRandomWhileTheCardComesAndGoes)
{
    std::atomic<bool> stop{false};
    std::thread cards([&] {
        // At most 200 changes of 30 ms, about six seconds, starting with a removal at n = 0; odd
        // rounds insert the card again.
        for (int n = 0; !stop && n < 200; ++n) {
            fake()->setSlot("R", 1, n % 2 ? kPresent : 0x10);
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
    });
    std::vector<std::thread> clients;
    std::atomic<int> calls{0};
    for (int k = 0; k < 8; ++k) {
        clients.emplace_back([&, k] {
            Client c(*server_);
            // A fixed seed per thread, different for each k, so each client draws the same
            // sequence in every run and only the interleaving varies.
            unsigned seed = 0x9E3779B9u * static_cast<unsigned>(k + 1);
            auto next = [&seed] {
                seed = seed * 1664525u + 1013904223u;
                // The low bits of such a generator repeat after short periods, so they are dropped
                // before the modulo operations use the value.
                return seed >> 8;
            };
            unsigned long notify = 0, handle = 0;
            for (int n = 0; n < 50; ++n) {
                StringList list;
                std::string path;
                NotifyEvent event = NOTIFY_TIME_OUT;
                switch (next() % 9) {
                case 0:
                    c.call(1, none());
                    break;
                case 1:
                    // Terminates in about one of four draws. The clients share one registration,
                    // so a single Terminate hits all eight, and more of them would leave mostly
                    // API_NOT_INITIALIZED.
                    if (next() % 4 == 0)
                        c.call(2, none());
                    break;
                case 2:
                    c.call(3, std::tie(list), next() % 2 ? StringList{} : StringList{kApplication});
                    break;
                case 3:
                    c.call(4, std::tie(notify), next() % 2 ? std::string() : kSlot);
                    break;
                case 4: {
                    const auto begin = std::chrono::steady_clock::now();
                    // The time-out lies between 1 and 100 ms and must not become 0, which would
                    // wait without limit. Return codes are ignored here, because they depend on
                    // what the other threads just did.
                    c.call(6, std::tie(path, event), notify, 1u + next() % 100);
                    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
                    break;
                }
                case 5:
                    c.call(5, none(), notify);
                    break;
                case 6:
                    c.call(12, std::tie(handle), kApplication, false);
                    break;
                case 7:
                    c.call(13, none(), handle);
                    break;
                default:
                    c.call(16, std::tie(list), handle);
                    break;
                }
                ++calls;
            }
        });
    }
    for (auto &t : clients)
        t.join();
    stop = true;
    cards.join();
    // 8 clients times 50 rounds. A round counts even when its draw sends nothing, as with a
    // skipped Terminate.
    EXPECT_EQ(calls.load(), 400);
}
