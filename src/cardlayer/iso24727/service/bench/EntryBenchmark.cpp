// What the service adds to one call: the request written by a client over an
// established enciphered socket connection, decoded, dispatched to the entry
// point, its frame and connection look-up, and the reply read back; against
// the same connection operation called in process. The framework and the
// card-application connection are stand-ins that answer at once, so the
// difference is the service's transport and dispatch alone.
//
//   isoservice_entry_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include <atomic>
#include <benchmark/benchmark.h>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <thread>

#include "ScriptedConnection.h"
#include "iso24727/event/EventBus.h"
#include "iso24727/management/connection/NotificationConnection.h"
#include "iso24727/management/connection/NotificationConnectionManager.h"
#include "iso24727/management/node/SlotNode.h"
#include "qv-boost/Observer"

#include "qv/streamlib/DHFilter.h"
#include "qv/streamlib/basic_pipe"
#include "service/EntryFrame.h"
#include "service/EntryPoints.h"
#include "service/ISO24727Proxy.h"

namespace
{

using namespace iso24727;
using namespace iso24727::service;
using qv::marshal::StringList;
using qv::streamlib::basic_pipe;
using qv::streamlib::adapter::stream_archive_adapter;
using qv::streamlib::detail::pipe_impl;
using qv::streamlib::detail::pipe_listener;

// Both replies have a fixed size that the benchmarks compare with what arrives; the contents are
// not looked at.
const qv::Buffer kSignature(256);
const qv::Buffer kContent(2048);

// Only sign and getDSIContents are measured here, and each returns a copy of a constant, so the
// in-process benchmarks time little more than that copy. The other overrides are there to make the
// class concrete.
class StandInConnection final : public IEntryApplicationConnection
{
public:
    std::vector<std::string> getApplicationList() override { return {}; }
    void initApplication(const qv::Buffer &, const qv::Buffer &, const std::string &) override {}
    void clearApplication(const qv::Buffer &) override {}
    std::vector<std::string> getDataSetList() override { return {}; }
    void selectDataSet(const std::string &) override {}
    std::vector<std::string> getDSIList() override { return {}; }
    void createDSI(const std::string &, const qv::Buffer &) override {}
    void deleteDSI(const std::string &) override {}
    void writeDSIContents(const std::string &, const qv::Buffer &) override {}
    qv::Buffer getDSIContents(const std::string &) override { return kContent; }
    std::vector<std::string> getDIDList(const std::string &) override { return {}; }
    void createDID(const std::string &, const std::string &, const std::vector<qv::Buffer> &, const std::string &,
                   const qv::Buffer &) override
    {
    }
    void getDIDContents(const std::string &, std::string &, qv::Buffer &, std::string &, qv::Buffer &) override {}
    void updateDID(const std::string &, const std::vector<qv::Buffer> &, const qv::Buffer &) override {}
    void deleteDID(const std::string &) override {}
    bool authenticate(const std::string &, const qv::Buffer &, qv::Buffer &) override { return true; }
    void deauthenticate(const std::string &) override {}
    qv::Buffer getACL(int, const std::string &) override { return {}; }
    qv::Buffer encipher(const std::string &, const qv::Buffer &) override { return {}; }
    qv::Buffer decipher(const std::string &, const qv::Buffer &) override { return {}; }
    qv::Buffer getRandom(unsigned short) override { return {}; }
    qv::Buffer sign(const std::string &, const std::string &, const qv::Buffer &) override { return kSignature; }
    bool verifySignature(const std::string &, const std::string &, const qv::Buffer &, const qv::Buffer &) override
    {
        return true;
    }
    qv::Buffer executeAction(const std::string &, const std::string &, const qv::Buffer &) override { return {}; }
    void loadApplet(const std::string &, const std::string &, const std::string &, const std::string &,
                    const std::vector<std::string> &) override
    {
    }
    void deleteApplet(const std::string &, const std::string &, const std::string &) override {}
    void deleteMF() override {}
};

// The framework's own notification connection, which also counts the
// Notify calls that have come to wait on it.
class WatchedNotifications final : public INotificationConnection
{
public:
    explicit WatchedNotifications(boost::shared_ptr<management::connection::NotificationConnection> real)
        : m_real(std::move(real))
    {
    }
    // The count rises before the real wait begins, so a change in entered() proves that the call
    // has arrived here, not that it already sleeps.
    bool getNextEvent(unsigned int timeout, NotificationEntry &entry) override
    {
        m_entered.fetch_add(1);
        return m_real->getNextEvent(timeout, entry);
    }
    unsigned entered() const { return m_entered.load(); }

private:
    boost::shared_ptr<management::connection::NotificationConnection> m_real;
    // Atomic because the serving thread raises it while the benchmark thread polls it.
    std::atomic<unsigned> m_entered{0};
};

// Contexts, handles and paths are ignored: whatever is asked for, the same connection object comes
// back. That is why the benchmarks can pass handle 5 without opening a connection first. When
// default-constructed, it has no notification connection and returns null for one, so a benchmark
// that sends Notify has to use the other constructor.
class StandInFramework final : public IEntryFramework
{
public:
    StandInFramework() = default;
    explicit StandInFramework(std::shared_ptr<INotificationConnection> notifications)
        : m_notifications(std::move(notifications))
    {
    }
    void allocateRessources(std::uint32_t, std::uint32_t) override {}
    void releaseRessources(std::uint32_t) override {}
    // The filter list is ignored and the answer has three entries, each extending the one before
    // it; BM_CardApplicationPathNoFilter checks for exactly that number.
    std::vector<std::string> getCardApplicationPaths(std::uint32_t, const std::vector<std::string> &) override
    {
        return {"\\\\localhost\\R\\1", "\\\\localhost\\R\\1\\3B021450", "\\\\localhost\\R\\1\\3B021450\\A1"};
    }
    unsigned long openNotificationConnection(std::uint32_t, const std::string &) override { return 1; }
    void closeNotificationConnection(std::uint32_t, unsigned long) override {}
    std::shared_ptr<INotificationConnection> getNotificationConnection(std::uint32_t, unsigned long) override
    {
        return m_notifications;
    }
    unsigned long openApplicationConnection(std::uint32_t, const std::string &, bool, ConnectionShareability) override
    {
        return 5;
    }
    void closeApplicationConnection(std::uint32_t, unsigned long) override {}
    std::shared_ptr<IEntryApplicationConnection> getApplicationConnection(std::uint32_t, unsigned long) override
    {
        return m_connection;
    }
    std::vector<std::string> getSupportedAlgorithms(std::uint32_t, const std::string &) override { return {}; }
    std::unique_ptr<IObjectCapabilities> getObjectCapabilities(std::uint32_t, const std::string &) override
    {
        return nullptr;
    }

private:
    std::shared_ptr<IEntryApplicationConnection> m_connection = std::make_shared<StandInConnection>();
    std::shared_ptr<INotificationConnection> m_notifications;
};

using ClientDevice = qv::streamlib::filter::filtered_device<basic_pipe<char>, qv::iso24727::DHFilter<0, char>>;
using ClientStream = boost::iostreams::stream<ClientDevice>;

// One served connection on a socket of a private runtime directory.
class Service
{
public:
    // The order matters: the runtime directory is set before the pipe's name and path are asked
    // for, so that the socket lands in it, and the listener exists before the client end is
    // opened, so the client has something to connect to even if the server thread starts late.
    Service()
    {
        // A writable array, because mkdtemp replaces the six X characters in place.
        char pattern[] = "/tmp/qv-bench-XXXXXX";
        dir_ = mkdtemp(pattern);
        chmod(dir_.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
        name_ = qv::streamlib::pipeName();
        listener_.reset(new pipe_listener(qv::streamlib::detail::pipePath(name_)));
        // The thread uses listener_ through this, so the object must stay where it is until the
        // destructor has joined the thread.
        server_ = std::thread([this] {
            auto impl = std::make_shared<pipe_impl<char>>();
            try {
                impl->accept(*listener_);
                ISO24727Proxy::proxy_impl proxy(basic_pipe<char>(impl), serviceEntryPoints());
                // Gives up this thread's own reference, so that it does not keep the pipe alive
                // beyond the proxy's use of it.
                impl.reset();
                qv::marshal::serve(proxy);
            } catch (...) {
            }
        });
        stream_.reset(new ClientStream(ClientDevice(basic_pipe<char>(name_, std::chrono::milliseconds(5000)))));
        // One stream serves both directions, and the archive gets only raw pointers to it, so it
        // must not outlive stream_.
        archive_.reset(new stream_archive_adapter(stream_.get(), stream_.get()));
    }
    // The archive goes before the stream it points to. The client end and the listener are both
    // closed before the join, since the server thread has to come to its end first, and the
    // directory is removed only when nobody uses the socket any more. A failed removal is ignored.
    ~Service()
    {
        archive_.reset();
        stream_.reset();
        listener_->close();
        server_.join();
        const std::string command = "rm -rf '" + dir_ + "'";
        if (std::system(command.c_str()) != 0) {
        }
    }
    // One full round trip. The arguments are written according to their deduced types, so callers
    // have to spell these out: 5ul, std::string(...) or a cast to DIDScope, where a bare literal
    // would be deduced as an int or a character array.
    template <class... Outs, class... Ins> int call(unsigned id, std::tuple<Outs &...> outs, const Ins &...ins)
    {
        send(id, ins...);
        return receive(outs);
    }
    // The request is the entry point's number, the client data and then the arguments; the comma
    // fold writes them from left to right. Without the flush the request could stay in the
    // stream's buffer, and the following receive would wait for a reply to something never sent.
    template <class... Ins> void send(unsigned id, const Ins &...ins)
    {
        archive_->write(id);
        archive_->write(ClientData{1, 2});
        (archive_->write(ins), ...);
        stream_->flush();
    }
    // Reads in the order of the reply: flag, code, then the outputs from left to right into the
    // variables the tuple refers to. The flag is judged last: flag 0 with code 7 gives 7, flag 1
    // with code 7 gives -1.
    template <class... Outs> int receive(std::tuple<Outs &...> outs)
    {
        int flag = -1, code = -1;
        archive_->read(flag);
        archive_->read(code);
        std::apply([this](auto &...o) { (archive_->read(o), ...); }, outs);
        return flag == 0 ? code : -1;
    }

private:
    std::string dir_;
    std::string name_;
    std::unique_ptr<pipe_listener> listener_;
    std::thread server_;
    std::unique_ptr<ClientStream> stream_;
    std::unique_ptr<stream_archive_adapter> archive_;
};

// Must be built before the Service, whose calls obtain their framework through the getter. The
// lambda holds a shared pointer, so the framework lives on after this object is gone, for as long
// as the getter stays installed.
struct Setup {
    explicit Setup(std::shared_ptr<IEntryFramework> framework = std::make_shared<StandInFramework>())
    {
        qv::QVConfiguration::setLogStatus(false);
        setFrameworkGetter([framework](bool) { return framework; });
    }
};

// The floor for the other service figures: one number goes out, only flag and code come back, and
// the answer expected is that the call is not implemented.
void BM_NotServedCall(benchmark::State &state)
{
    Setup setup;
    Service service;
    for (auto _ : state) {
        std::tuple<> none;
        if (service.call(15, none, 5ul) != API_NOT_IMPLEMENTED)
            state.SkipWithError("unexpected answer");
    }
}
BENCHMARK(BM_NotServedCall);

// Adds a small string list to the reply. The list is fresh in each round, and its size is judged
// only when the code was API_OK.
void BM_CardApplicationPathNoFilter(benchmark::State &state)
{
    Setup setup;
    Service service;
    for (auto _ : state) {
        StringList paths;
        if (service.call(3, std::tie(paths), StringList{}) != API_OK || paths.size() != 3)
            state.SkipWithError("unexpected answer");
    }
}
BENCHMARK(BM_CardApplicationPathNoFilter);

void BM_Sign32ThroughService(benchmark::State &state)
{
    Setup setup;
    Service service;
    const qv::Buffer message(32);
    for (auto _ : state) {
        qv::Buffer signature;
        if (service.call(38, std::tie(signature), 5ul, static_cast<DIDScope>(0), std::string("4B4559"),
                         std::string("1.2.840.113549.1.1.11"), message) != API_OK ||
            signature.size() != kSignature.size())
            state.SkipWithError("unexpected answer");
    }
}
BENCHMARK(BM_Sign32ThroughService);

// Counterpart of BM_Sign32ThroughService; subtracting this time from that one leaves transport and
// dispatch. It needs neither Setup nor Service, as no framework is asked for.
void BM_Sign32InProcess(benchmark::State &state)
{
    StandInConnection connection;
    const qv::Buffer message(32);
    for (auto _ : state) {
        qv::Buffer signature = connection.sign("4B4559", "1.2.840.113549.1.1.11", message);
        // Keeps the optimiser from dropping a result that nothing else reads.
        benchmark::DoNotOptimize(signature.data());
    }
}
BENCHMARK(BM_Sign32InProcess);

// The opposite load to signing: a short request and a 2048-byte reply, so the cost of carrying the
// contents back weighs more.
void BM_DSIRead2KThroughService(benchmark::State &state)
{
    Setup setup;
    Service service;
    for (auto _ : state) {
        qv::Buffer content;
        if (service.call(33, std::tie(content), 5ul, std::string("4441544131")) != API_OK ||
            content.size() != kContent.size())
            state.SkipWithError("unexpected answer");
    }
}
BENCHMARK(BM_DSIRead2KThroughService);

// The in-process side of the 2048-byte read, to be set against BM_DSIRead2KThroughService.
void BM_DSIRead2KInProcess(benchmark::State &state)
{
    StandInConnection connection;
    for (auto _ : state) {
        qv::Buffer content = connection.getDSIContents("4441544131");
        benchmark::DoNotOptimize(content.data());
    }
}
BENCHMARK(BM_DSIRead2KInProcess);

// From a node event raised through the node manager's notify (on an
// Observable of its type, so that no reader layer is needed), over the event
// bus and the notification manager, to the last byte of the Notify reply
// that was waiting for it, as the client reads it. Each round sends the
// Notify request (time-out 0: no limit) and raises the event once the entry
// point waits; only the time from the event on is counted. The wake-up part
// alone is isolib_notify_bench's BM_NodeEventToWaitingNotify.
void BM_NodeEventToNotifyReply(benchmark::State &state)
{
    auto bus = boost::make_shared<event::EventBus>();
    boost::observer::Observable<event::FrameworkEvents> manager;
    // Links the chain that the event travels: the observable informs the bus, and the bus, once
    // the next registration is made, informs the notification manager.
    manager.addObserver(bus);
    auto notifications = boost::make_shared<management::connection::NotificationConnectionManager>(
        boost::make_shared<management::connection::HandlePool>());
    bus->addObserver(notifications);
    const unsigned long handle = notifications->createConnection(1, "", {});
    // The wrapper needs the concrete type, hence the cast. The pointer is kept here as well as in
    // the framework, so that this thread can read the counter.
    auto watched = std::make_shared<WatchedNotifications>(
        boost::dynamic_pointer_cast<management::connection::NotificationConnection>(
            notifications->getConnection(1, handle)));
    auto slot = boost::make_shared<management::node::SlotNode>(
        boost::make_shared<channeltest::FakeTerminal>(std::map<std::string, std::string>{}), 1);
    const event::NodeManagerEvent added(event::NodeManagerEvent::added, slot);

    Setup setup(std::make_shared<StandInFramework>(watched));
    Service service;
    using Clock = std::chrono::steady_clock;
    double longest = 0;
    for (auto _ : state) {
        // Read before sending. Taken afterwards, it could already include this round's call, and
        // the loop below would then never end. In the first round it is 0, and the wait is over
        // when the count reaches 1.
        const unsigned before = watched->entered();
        service.send(6, handle, 0u);
        while (watched->entered() == before)
            std::this_thread::yield();
        // The clock starts only here, so sending the request and waiting for its arrival are left
        // out.
        const Clock::time_point raised = Clock::now();
        manager.notify(added);
        std::string path;
        // Starts with a value other than the expected one, so that only a code read from the reply
        // can pass the check below.
        NotifyEvent code = NOTIFY_TIME_OUT;
        const int answer = service.receive(std::tie(path, code));
        const double seconds = std::chrono::duration<double>(Clock::now() - raised).count();
        state.SetIterationTime(seconds);
        if (seconds > longest)
            longest = seconds;
        if (answer != API_OK || code != NOTIFY_SLOT_ADDED)
            state.SkipWithError("unexpected answer");
    }
    // Each Notify sent has had its reply read by now, so no request of this benchmark is still
    // outstanding when the connection closes.
    notifications->closeConnection(1, handle);
    // The slowest single round, which the mean would hide, converted from seconds: 0.00025 is
    // shown as 250.
    state.counters["max_us"] = longest * 1e6;
}
// Manual time makes the library use the values given to SetIterationTime instead of the whole loop
// body's duration.
BENCHMARK(BM_NodeEventToNotifyReply)->UseManualTime();

} // namespace

BENCHMARK_MAIN();
