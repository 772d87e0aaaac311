// The host's pieces in one process: the drive watch against mount tables
// and removal events, the client watch against real processes, and stop of
// the pipe server while connections come, key, call and wait.
#include <atomic>
#include <csignal>
#include <random>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <boost/thread/thread.hpp>

#include "HostTestSupport.h"
#include "ProxyTestSupport.h"
#include "StreamTestSupport.h"
#include "service/ClientWatch.h"
#include "service/DriveWatch.h"
#include "service/PipeServer.h"
#include "service/ServerSettings.h"
#include "service/ServiceHost.h"

using namespace iso24727::service;

namespace
{

// Root on a fixed disk, a stick at /media/u s b (blank in its name), a
// mount inside the stick, and proc.
const char *kTable = "22 1 8:2 / / rw,relatime shared:1 - ext4 /dev/sda2 rw\n"
                     "40 22 8:17 / /media/u\\040s\\040b rw,nosuid - vfat /dev/sdb1 rw\n"
                     "41 40 0:45 / /media/u\\040s\\040b/inner rw - tmpfs tmpfs rw\n"
                     "23 22 0:22 / /proc rw - proc proc rw\n"
                     "garbage line\n";

class FakeTable final : public IMountTable
{
public:
    std::vector<std::string> tables; // one per read; the last one stays
    std::size_t reads = 0;
    int changes = 0; // waits that report a change before the cancel
    std::string read() override
    {
        std::size_t i = std::min(reads++, tables.size() - 1);
        return tables[i];
    }
    bool waitChange(int) override { return changes-- > 0; }
};

class FakeMedia final : public IRemovableMedia
{
public:
    std::set<std::pair<unsigned, unsigned>> removable;
    bool isRemovable(unsigned major, unsigned minor) override { return removable.count({major, minor}) > 0; }
};

class Recorder final : public IClientRelease
{
public:
    void releaseClient(uint32_t pid) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        released.push_back(pid);
    }
    std::vector<uint32_t> take()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return released;
    }
    std::mutex mutex;
    std::vector<uint32_t> released;
};

pid_t sleeper()
{
    pid_t pid = fork();
    if (pid == 0) {
        pause();
        _exit(0);
    }
    return pid;
}

} // namespace

TEST(MountInfo, ParsesFieldsAndEscapesAndSkipsWhatDoesNotParse)
{
    auto table = parseMountInfo(kTable);
    ASSERT_EQ(table.size(), 4u);
    EXPECT_EQ(table[1].id, 40);
    EXPECT_EQ(table[1].major, 8u);
    EXPECT_EQ(table[1].minor, 17u);
    EXPECT_EQ(table[1].mountPoint, "/media/u s b");
    EXPECT_EQ(table[1].source, "/dev/sdb1");
}

TEST(MountInfo, TheLongestMountPointHoldsThePath)
{
    auto table = parseMountInfo(kTable);
    struct {
        const char *path;
        const char *mount;
    } cases[] = {
        {"/usr/bin/cardhub", "/"},
        {"/media/u s b/cardhub", "/media/u s b"},
        {"/media/u s b", "/media/u s b"},
        {"/media/u s bx/cardhub", "/"},
        {"/media/u s b/inner/x", "/media/u s b/inner"},
        {"/proc", "/proc"},
    };
    for (const auto &c : cases) {
        auto m = mountOf(table, c.path);
        ASSERT_TRUE(m) << c.path;
        EXPECT_EQ(m->mountPoint, c.mount) << c.path;
    }
    EXPECT_FALSE(mountOf(table, "relative/path"));
}

TEST(DriveWatch, WatchesOnlyAMountOnRemovableMedia)
{
    FakeTable table;
    table.tables = {kTable};
    FakeMedia media;
    media.removable = {{8, 17}};
    DriveWatch watch(table, media);
    struct {
        const char *program;
        const char *argument;
        bool watched;
        int id;
    } cases[] = {
        {"/media/u s b/cardhub", "", true, 40},
        {"/opt/tarvo/cardhub", "", false, 0},               // fixed disk
        {"/opt/tarvo/cardhub", "/media/u s b/x", true, 40}, // argument instead
        {"/media/u s b/cardhub", "/opt", false, 0},
        {"/media/u s b/inner/cardhub", "", false, 0}, // no device behind it
        {"cardhub", "", false, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(watch.decide(c.program, c.argument), c.watched) << c.program << " " << c.argument;
        if (c.watched) {
            EXPECT_EQ(watch.watched()->id, c.id);
        }
    }
}

TEST(DriveWatch, RemovalOfTheWatchedMountEndsTheWatchOtherChangesDoNot)
{
    std::string withoutStick = "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n";
    std::string otherChange = std::string(kTable) + "50 22 8:33 / /mnt rw - ext4 /dev/sdc1 rw\n";
    std::string remounted = "22 1 8:2 / / rw - ext4 /dev/sda2 rw\n"
                            "60 22 8:17 / /media/u\\040s\\040b rw - vfat /dev/sdb1 rw\n";
    struct {
        const char *what;
        std::vector<std::string> after;
        int changes;
        bool gone;
    } cases[] = {
        {"stick pulled", {withoutStick}, 1, true},
        {"another mount came", {otherChange}, 1, false},
        {"another mount, then the stick", {otherChange, withoutStick}, 2, true},
        {"pulled and mounted again", {remounted}, 1, true},
        {"cancelled", {kTable}, 0, false},
    };
    for (const auto &c : cases) {
        FakeTable table;
        table.tables = {kTable};
        table.tables.insert(table.tables.end(), c.after.begin(), c.after.end());
        table.changes = c.changes;
        FakeMedia media;
        media.removable = {{8, 17}};
        DriveWatch watch(table, media);
        ASSERT_TRUE(watch.decide("/media/u s b/cardhub", ""));
        bool gone = false;
        watch.run(-1, [&] { gone = true; });
        EXPECT_EQ(gone, c.gone) << c.what;
    }
}

TEST(DriveWatch, TheRealTableHoldsTheProgramMount)
{
    ProcMountTable table;
    auto mount = mountOf(parseMountInfo(table.read()), "/proc/self");
    ASSERT_TRUE(mount);
    EXPECT_EQ(mount->mountPoint, "/proc");
    // A cancelled wait returns at once.
    int cancel = -1;
    ASSERT_EQ(qv::platform::createCancelEvent(cancel), 0);
    qv::platform::signalCancelEvent(cancel);
    EXPECT_FALSE(table.waitChange(cancel));
    qv::platform::closeDescriptor(cancel);
}

TEST(ClientWatch, AnEndedClientIsReleasedOnceAndItsWorkersAreFreed)
{
    Recorder recorder;
    std::atomic<int> after{0};
    ClientWatch watch(recorder, [&](uint32_t) { ++after; });
    pid_t a = sleeper(), b = sleeper();
    EXPECT_TRUE(watch.admit(static_cast<uint32_t>(a)));
    EXPECT_TRUE(watch.admit(static_cast<uint32_t>(a)));
    EXPECT_TRUE(watch.admit(static_cast<uint32_t>(b)));
    EXPECT_EQ(watch.watchedCount(), 2u);
    kill(a, SIGKILL);
    waitpid(a, nullptr, 0);
    // The after-release call comes last, once the release is recorded.
    for (int i = 0; i < 500 && after.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(recorder.take(), std::vector<uint32_t>{static_cast<uint32_t>(a)});
    EXPECT_EQ(after.load(), 1);
    EXPECT_EQ(watch.watchedCount(), 1u);
    kill(b, SIGKILL);
    waitpid(b, nullptr, 0);
}

TEST(ClientWatch, ANewcomerUnderAnEndedPidIsAdmittedOnlyAfterTheRelease)
{
    Recorder recorder;
    // No background watch: only admit can see the end.
    ClientWatch watch(recorder, nullptr, false);
    pid_t a = sleeper();
    ASSERT_TRUE(watch.admit(static_cast<uint32_t>(a)));
    kill(a, SIGKILL);
    waitpid(a, nullptr, 0);
    EXPECT_TRUE(recorder.take().empty());
    // The pid comes back (here: is gone for good, so nothing is served).
    EXPECT_FALSE(watch.admit(static_cast<uint32_t>(a)));
    EXPECT_EQ(recorder.take(), std::vector<uint32_t>{static_cast<uint32_t>(a)});
    EXPECT_EQ(watch.watchedCount(), 0u);
    // Our own process is alive and watched.
    EXPECT_TRUE(watch.admit(static_cast<uint32_t>(getpid())));
    watch.stop();
    EXPECT_FALSE(watch.admit(static_cast<uint32_t>(getpid())));
}

// At its limit the watch refuses a process it does not watch yet (its
// descriptor is one the connections at the cap need) and keeps serving the
// ones it watches; a watched process that ends makes a place.
TEST(ClientWatch, AtItsLimitANewProcessIsRefusedUntilAWatchedOneEnds)
{
    Recorder recorder;
    ClientWatch watch(recorder, nullptr, false, 2);
    pid_t a = sleeper(), b = sleeper(), c = sleeper();
    EXPECT_TRUE(watch.admit(static_cast<uint32_t>(a)));
    EXPECT_TRUE(watch.admit(static_cast<uint32_t>(b)));
    EXPECT_FALSE(watch.admit(static_cast<uint32_t>(c)));
    EXPECT_TRUE(watch.admit(static_cast<uint32_t>(a)));
    EXPECT_EQ(watch.watchedCount(), 2u);
    kill(a, SIGKILL);
    waitpid(a, nullptr, 0);
    // The end is seen when the pid comes again (no background watch here).
    EXPECT_FALSE(watch.admit(static_cast<uint32_t>(a)));
    EXPECT_EQ(recorder.take(), std::vector<uint32_t>{static_cast<uint32_t>(a)});
    EXPECT_TRUE(watch.admit(static_cast<uint32_t>(c)));
    EXPECT_EQ(watch.watchedCount(), 2u);
    for (pid_t p : {b, c}) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
}

namespace
{

using namespace qv::marshal;

std::atomic<int> g_waiting{0};

iso24727ReturnCode waitingNotify(in<const ClientData &>, in<unsigned long>, in<unsigned int>, out<std::string &>,
                                 out<NotifyEvent &> event)
{
    ++g_waiting;
    try {
        boost::this_thread::sleep_for(boost::chrono::hours(24));
    } catch (const boost::thread_interrupted &) {
        event = static_cast<NotifyEvent>(7);
    }
    --g_waiting;
    return API_OK;
}

// DSIWrite waits while g_holdWrites is set, holding its content.
std::atomic<bool> g_holdWrites{false};
std::atomic<int> g_heldWrites{0};

iso24727ReturnCode holdingWrite(in<const ClientData &>, in<unsigned long>, in<const std::string &>,
                                in<const qv::Buffer &>)
{
    ++g_heldWrites;
    while (g_holdWrites.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --g_heldWrites;
    return API_OK;
}

// The one entry set of this program: the call table is filled once per
// process, by the first server's first connection.
EntryPoints hostEntries()
{
    EntryPoints entries;
    entries.P_CardApplicationNotify = &waitingNotify;
    entries.P_DSIWrite = &holdingWrite;
    return completeEntryPoints(entries);
}

} // namespace

// Stop runs while connections are accepted, keyed, served and waiting,
// many times over; every thread has joined when the accept thread returns.
TEST(PipeServer, StopAtAnyMomentJoinsEveryThread)
{
    streamtest::RuntimeDir runtime;
    EntryPoints entries = hostEntries();
    Recorder recorder;
    std::mt19937 random(7);
    for (int round = 0; round < 12; ++round) {
        auto listener = std::make_unique<qv::streamlib::detail::pipe_listener>(
            qv::streamlib::detail::pipePath(qv::streamlib::pipeName()));
        auto server = std::make_unique<PipeServer>(std::move(listener), entries, &recorder);
        std::thread acceptThread([&] { server->acceptLoop(); });
        std::atomic<bool> over{false};
        std::vector<std::thread> clients;
        for (int c = 0; c < 6; ++c)
            clients.emplace_back([&, c] {
                using Device = qv::streamlib::filter::filtered_device<qv::streamlib::basic_pipe<char>,
                                                                      qv::iso24727::DHFilter<0, char>>;
                try {
                    while (!over.load()) {
                        boost::iostreams::stream<Device> client(Device(qv::streamlib::basic_pipe<char>(
                            qv::streamlib::pipeName(), std::chrono::milliseconds(200))));
                        std::string request = c % 3 == 0 ? prx::encode(6u) + prx::encode(ClientData{0, 6}) +
                                                               prx::encode(1ul) + prx::encode(0u)
                                                         : prx::requestOf<14>(ClientData{0, 14}, 14);
                        client.write(request.data(), static_cast<std::streamsize>(request.size()));
                        client.flush();
                        char buffer[64];
                        client.read(buffer, sizeof buffer);
                    }
                } catch (...) {
                    // the server went away under the client
                }
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 150));
        server->stop();
        acceptThread.join();
        EXPECT_EQ(server->busyCount(), 0u) << "round " << round;
        over = true;
        server.reset();
        for (auto &t : clients)
            t.join();
        EXPECT_EQ(g_waiting.load(), 0);
    }
}

namespace
{

using Clock = std::chrono::steady_clock;

long msSince(Clock::time_point began)
{
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count());
}

// A pipe server with the given settings in a runtime directory of its own,
// its accept loop on a thread; stopped and joined at the end.
class Served
{
public:
    explicit Served(const ServerSettings &settings)
        : server(std::make_unique<PipeServer>(std::make_unique<qv::streamlib::detail::pipe_listener>(path()),
                                              hostEntries(), nullptr, settings)),
          accept([this] { server->acceptLoop(); })
    {
    }
    ~Served()
    {
        server->stop();
        accept.join();
    }
    static std::string path() { return qv::streamlib::detail::pipePath(qv::streamlib::pipeName()); }

    std::unique_ptr<PipeServer> server;
    std::thread accept;
};

// Waits up to ms for the end of the connection fd, reading nothing else.
bool endsWithin(int fd, int ms)
{
    char c = 0;
    std::size_t got = 1;
    int error = qv::platform::receiveBytes(fd, -1, &c, 1, got, ms);
    return (error == 0 && got == 0) || error == ECONNRESET;
}

std::string dsiWrite(std::size_t bytes)
{
    return prx::encode(32u) + prx::encode(ClientData{0, 32}) + prx::encode(1ul) + prx::encode(std::string("d")) +
           prx::encode(prx::pattern(bytes, 3));
}

} // namespace

// A client that connects and never sends its key: the worker gives up on it
// after the key-agreement deadline, instead of waiting for ever.
TEST(PipeServerLimits, AConnectionThatNeverKeysEndsAtTheDeadline)
{
    streamtest::RuntimeDir runtime;
    ServerSettings settings;
    settings.keyAgreementMs = 300;
    Served served(settings);
    int fd = -1;
    ASSERT_EQ(qv::platform::connectLocalSocket(Served::path(), fd), 0);
    auto began = Clock::now();
    EXPECT_TRUE(endsWithin(fd, 5000));
    EXPECT_GE(msSince(began), 250);
    EXPECT_LT(msSince(began), 3000);
    EXPECT_TRUE(hosttest::eventually([&] { return served.server->busyCount() == 0; }));
    qv::platform::closeDescriptor(fd);
    // A client that keys in time is served.
    auto client = hosttest::connectClient();
    EXPECT_TRUE(hosttest::callNotServed<14>(*client));
}

// After a burst of clients the pool shrinks back to its start size once
// the extra workers have idled, and grows again on demand.
TEST(PipeServerLimits, IdleWorkersRetireDownToTheStartSize)
{
    streamtest::RuntimeDir runtime;
    ServerSettings settings;
    settings.idleWorkerMs = 200;
    Served served(settings);
    EXPECT_EQ(served.server->workerCount(), 1u);
    {
        std::vector<std::unique_ptr<hosttest::ClientStream>> clients;
        for (int i = 0; i < 4; ++i) {
            clients.push_back(hosttest::connectClient());
            ASSERT_TRUE(hosttest::callNotServed<15>(*clients.back()));
        }
        EXPECT_EQ(served.server->workerCount(), 5u);
        // Busy workers never retire, however long their client is quiet.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        EXPECT_EQ(served.server->workerCount(), 5u);
    }
    EXPECT_TRUE(hosttest::eventually([&] { return served.server->workerCount() == 1; }))
        << served.server->workerCount();
    auto client = hosttest::connectClient();
    EXPECT_TRUE(hosttest::callNotServed<17>(*client));
    EXPECT_EQ(served.server->workerCount(), 2u);
}

// One connection over the cap is closed at once with a line on the error
// stream; once a served one ends, a new client is served again.
TEST(PipeServerLimits, AConnectionOverTheCapIsClosedAtOnce)
{
    streamtest::RuntimeDir runtime;
    ServerSettings settings;
    settings.maxConnections = 2;
    Served served(settings);
    auto first = hosttest::connectClient();
    auto second = hosttest::connectClient();
    ASSERT_TRUE(hosttest::callNotServed<18>(*first));
    ASSERT_TRUE(hosttest::callNotServed<18>(*second));
    ::testing::internal::CaptureStderr();
    int fd = -1;
    ASSERT_EQ(qv::platform::connectLocalSocket(Served::path(), fd), 0);
    auto began = Clock::now();
    bool ended = endsWithin(fd, 3000);
    long spent = msSince(began);
    std::string errors = ::testing::internal::GetCapturedStderr();
    qv::platform::closeDescriptor(fd);
    EXPECT_TRUE(ended);
    EXPECT_LT(spent, 1000);
    EXPECT_NE(errors.find("cardhub: connection of client " + std::to_string(getpid()) +
                          " closed: 2 connections already served"),
              std::string::npos)
        << errors;
    EXPECT_TRUE(hosttest::callNotServed<19>(*second));
    second.reset();
    EXPECT_TRUE(hosttest::eventually([&] { return served.server->busyCount() == 1; }));
    auto third = hosttest::connectClient();
    EXPECT_TRUE(hosttest::callNotServed<19>(*third));
}

// At the cap, a connection that has not keyed yet makes room for a new
// one: connections that never key cannot lock the user's clients out until
// their deadline. Keyed ones keep their place.
TEST(PipeServerLimits, AtTheCapTheLongestWaitingUnkeyedConnectionMakesRoom)
{
    streamtest::RuntimeDir runtime;
    ServerSettings settings;
    settings.maxConnections = 3;
    settings.keyAgreementMs = 60000;
    Served served(settings);
    auto keyed = hosttest::connectClient();
    ASSERT_TRUE(hosttest::callNotServed<20>(*keyed));
    int mute[2] = {-1, -1};
    // In order: the first is the one that has waited longest.
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_EQ(qv::platform::connectLocalSocket(Served::path(), mute[i]), 0);
        ASSERT_TRUE(hosttest::eventually([&] { return served.server->busyCount() == i + 2; }));
    }
    ::testing::internal::CaptureStderr();
    auto began = Clock::now();
    std::unique_ptr<hosttest::ClientStream> newcomer;
    bool served_ = false;
    try {
        newcomer = hosttest::connectClient();
        served_ = hosttest::callNotServed<21>(*newcomer);
    } catch (...) {
    }
    const long spent = msSince(began);
    const bool firstEnded = endsWithin(mute[0], 3000);
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(served_);
    EXPECT_LT(spent, 2000);
    EXPECT_TRUE(firstEnded);
    EXPECT_NE(errors.find("cardhub: connection of client " + std::to_string(getpid()) +
                          " closed: no key agreement yet and 3 connections open"),
              std::string::npos)
        << errors;
    // The other mute one makes room for the next newcomer; then all have
    // keyed and one more is closed at once.
    auto second = hosttest::connectClient();
    EXPECT_TRUE(hosttest::callNotServed<22>(*second));
    EXPECT_TRUE(endsWithin(mute[1], 3000));
    int over = -1;
    ASSERT_EQ(qv::platform::connectLocalSocket(Served::path(), over), 0);
    EXPECT_TRUE(endsWithin(over, 3000));
    for (auto *client : {keyed.get(), newcomer.get(), second.get()}) {
        if (client) {
            EXPECT_TRUE(hosttest::callNotServed<23>(*client));
        }
    }
    for (int fd : {mute[0], mute[1], over})
        qv::platform::closeDescriptor(fd);
}

// Requests being read hold their bytes against one bound for all
// connections: while one holds most of it, another whose request would
// pass it loses its connection; the bytes come back when a call is done.
TEST(PipeServerLimits, BufferedBytesOfAllConnectionsStayUnderTheBound)
{
    streamtest::RuntimeDir runtime;
    ServerSettings settings;
    settings.maxBufferedBytes = 256 * 1024;
    Served served(settings);
    g_holdWrites = true;
    auto holder = hosttest::connectClient();
    hosttest::send(*holder, dsiWrite(150 * 1024));
    ASSERT_TRUE(hosttest::eventually([] { return g_heldWrites.load() == 1; }));

    auto refused = hosttest::connectClient();
    hosttest::send(*refused, dsiWrite(100 * 1024));
    // Ends without a reply byte, long before the watchdog of receive.
    auto began = Clock::now();
    EXPECT_TRUE(hosttest::receive(*refused, 1, std::chrono::milliseconds(3000)).empty());
    EXPECT_LT(msSince(began), 2000);
    EXPECT_EQ(g_heldWrites.load(), 1);
    g_holdWrites = false;
    std::string done = prx::encode(0) + prx::encode(0);
    EXPECT_EQ(hosttest::receive(*holder, done.size()), done);

    // The same request fits now, on the holder's connection and a new one.
    auto again = hosttest::connectClient();
    hosttest::send(*again, dsiWrite(100 * 1024));
    EXPECT_EQ(hosttest::receive(*again, done.size()), done);
    // A worker gives its request's bytes back after its reply is sent, and
    // a closed connection's worker when it ends: the holder asks again once
    // the earlier requests' bytes are all back, or the bound could still
    // count them.
    ASSERT_TRUE(hosttest::eventually([&] { return served.server->bufferedBytes() == 0; }));
    hosttest::send(*holder, dsiWrite(150 * 1024));
    EXPECT_EQ(hosttest::receive(*holder, done.size()), done);
}

// A request that stops arriving mid-way ends its connection at the
// request deadline, with a line on the error stream; a connection that
// waits between requests has no such deadline.
TEST(PipeServerLimits, ARequestThatStopsArrivingEndsAtTheDeadline)
{
    streamtest::RuntimeDir runtime;
    ServerSettings settings;
    settings.requestMs = 300;
    Served served(settings);
    auto quiet = hosttest::connectClient();
    ASSERT_TRUE(hosttest::callNotServed<14>(*quiet));
    auto stalled = hosttest::connectClient();
    const std::string request = dsiWrite(1000);
    ::testing::internal::CaptureStderr();
    hosttest::send(*stalled, request.substr(0, request.size() / 2));
    auto began = Clock::now();
    const bool ended = hosttest::receive(*stalled, 1, std::chrono::milliseconds(5000)).empty();
    const long spent = msSince(began);
    EXPECT_TRUE(hosttest::eventually([&] { return served.server->busyCount() == 1; }));
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(ended);
    EXPECT_GE(spent, 250);
    EXPECT_LT(spent, 3000);
    EXPECT_NE(errors.find("cardhub: connection of client " + std::to_string(getpid()) +
                          " closed: its request stalled for 300 ms"),
              std::string::npos)
        << errors;
    EXPECT_TRUE(hosttest::callNotServed<15>(*quiet));
}

// A request holds the bound's bytes only as they arrive: one that stalls
// after its first bytes leaves room for the calls of others.
TEST(PipeServerLimits, ARequestHoldsOnlyTheBytesThatHaveArrived)
{
    streamtest::RuntimeDir runtime;
    ServerSettings settings;
    settings.maxBufferedBytes = 65536;
    settings.requestMs = 60000;
    Served served(settings);
    auto started = hosttest::connectClient();
    const std::string request = dsiWrite(40 * 1024);
    hosttest::send(*started, request.substr(0, 200));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto other = hosttest::connectClient();
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(hosttest::callNotServed<14>(*other)) << i;
    }
    hosttest::send(*started, request.substr(200));
    const std::string done = prx::encode(0) + prx::encode(0);
    EXPECT_EQ(hosttest::receive(*started, done.size()), done);
}

// At the bound, the connection holding the most inside a request that still
// arrives is closed for a smaller request, which is then served; its bytes
// come back.
TEST(PipeServerLimits, AtTheBoundTheLargestStalledRequestGivesWay)
{
    streamtest::RuntimeDir runtime;
    ServerSettings settings;
    settings.maxBufferedBytes = 256 * 1024;
    settings.requestMs = 60000;
    Served served(settings);
    auto stalled = hosttest::connectClient();
    const std::string large = dsiWrite(180 * 1024);
    hosttest::send(*stalled, large.substr(0, 200 * 1024));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::testing::internal::CaptureStderr();
    auto caller = hosttest::connectClient();
    hosttest::send(*caller, dsiWrite(60 * 1024));
    const std::string done = prx::encode(0) + prx::encode(0);
    const std::string answer = hosttest::receive(*caller, done.size(), std::chrono::milliseconds(5000));
    const bool stalledEnded = hosttest::receive(*stalled, 1, std::chrono::milliseconds(5000)).empty();
    EXPECT_TRUE(hosttest::eventually([&] { return served.server->busyCount() == 1; }));
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, done);
    EXPECT_TRUE(stalledEnded);
    EXPECT_NE(errors.find("cardhub: connection of client " + std::to_string(getpid()) + " closed: its request held"),
              std::string::npos)
        << errors;
    // All of it is free again: the largest request that fits is served.
    hosttest::send(*caller, dsiWrite(180 * 1024));
    EXPECT_EQ(hosttest::receive(*caller, done.size()), done);
}

// At the cap with every connection keyed, the one idle longest past the
// idle time makes room for a newcomer; while none is idle that long,
// newcomers are closed, with one line for the whole run of them.
TEST(PipeServerLimits, AtTheCapTheKeyedConnectionIdleLongestMakesRoom)
{
    streamtest::RuntimeDir runtime;
    ServerSettings settings;
    settings.maxConnections = 3;
    settings.idleWorkerMs = 1000;
    Served served(settings);
    std::vector<std::unique_ptr<hosttest::ClientStream>> keyed;
    for (int i = 0; i < 3; ++i) {
        keyed.push_back(hosttest::connectClient());
        ASSERT_TRUE(hosttest::callNotServed<14>(*keyed.back()));
    }
    ::testing::internal::CaptureStderr();
    // None has idled long enough yet.
    bool allEnded = true;
    for (int i = 0; i < 10; ++i) {
        int fd = -1;
        ASSERT_EQ(qv::platform::connectLocalSocket(Served::path(), fd), 0);
        allEnded = allEnded && endsWithin(fd, 3000);
        qv::platform::closeDescriptor(fd);
    }
    // The first is kept busy; the last has idled longest when the newcomer
    // comes, the second nearly as long.
    ASSERT_TRUE(hosttest::callNotServed<15>(*keyed[2]));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(hosttest::callNotServed<15>(*keyed[1]));
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        ASSERT_TRUE(hosttest::callNotServed<16>(*keyed[0]));
    }
    std::unique_ptr<hosttest::ClientStream> newcomer;
    bool newcomerServed = false;
    try {
        newcomer = hosttest::connectClient();
        newcomerServed = hosttest::callNotServed<17>(*newcomer);
    } catch (...) {
    }
    const bool longestEnded = hosttest::receive(*keyed[2], 1, std::chrono::milliseconds(3000)).empty();
    std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(allEnded);
    EXPECT_TRUE(newcomerServed);
    EXPECT_TRUE(longestEnded);
    std::size_t refusals = 0;
    for (std::size_t at = errors.find("connections already served"); at != std::string::npos;
         at = errors.find("connections already served", at + 1))
        ++refusals;
    EXPECT_EQ(refusals, 1u) << errors;
    EXPECT_NE(errors.find("cardhub: connection of client " + std::to_string(getpid()) + " closed: idle for "),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find(" ms and 3 connections open"), std::string::npos) << errors;
    EXPECT_TRUE(hosttest::callNotServed<18>(*keyed[0]));
    EXPECT_TRUE(hosttest::callNotServed<18>(*keyed[1]));
}

// The limits come from the section ISO24727S; what is missing or not a
// number in range keeps its default.
TEST(ServerSettings, ReadFromTheConfigurationFile)
{
    streamtest::RuntimeDir dir;
    const std::string file = dir.path() + "/Quorvane.conf";
    const ServerSettings defaults;
    struct Case {
        const char *text; // nullptr: no file
        unsigned keyAgreementMs;
        unsigned requestMs;
        unsigned idleWorkerMs;
        std::size_t maxConnections;
        std::size_t maxBufferedBytes;
    } cases[] = {
        {nullptr, defaults.keyAgreementMs, defaults.requestMs, defaults.idleWorkerMs, defaults.maxConnections,
         defaults.maxBufferedBytes},
        {"ISO24727S\n{\n KeyAgreementTimeout 250\n RequestTimeout 1500\n IdleWorkerTime \" 900 \"\n"
         " MaxConnections 8\n MaxBufferedBytes 1048576\n}\n",
         250, 1500, 900, 8, 1048576},
        {"ISO24727S\n{\n KeyAgreementTimeout 0\n RequestTimeout 2x\n IdleWorkerTime -3\n MaxConnections 12x\n"
         " MaxBufferedBytes 100\n}\n",
         defaults.keyAgreementMs, defaults.requestMs, defaults.idleWorkerMs, defaults.maxConnections,
         defaults.maxBufferedBytes},
        {"ISO24727S\n{\n MaxConnections 3\n", defaults.keyAgreementMs, defaults.requestMs, defaults.idleWorkerMs,
         defaults.maxConnections, defaults.maxBufferedBytes},
        // Numbers past the largest size must not wrap into range: 2^64 + 2^16,
        // and twenty nines.
        {"ISO24727S\n{\n MaxBufferedBytes 18446744073709617152\n}\n", defaults.keyAgreementMs, defaults.requestMs,
         defaults.idleWorkerMs, defaults.maxConnections, defaults.maxBufferedBytes},
        {"ISO24727S\n{\n MaxBufferedBytes 99999999999999999999\n}\n", defaults.keyAgreementMs, defaults.requestMs,
         defaults.idleWorkerMs, defaults.maxConnections, defaults.maxBufferedBytes},
        {"ISO24727S\n{\n MaxBufferedBytes 18446744073709551615\n}\n", defaults.keyAgreementMs, defaults.requestMs,
         defaults.idleWorkerMs, defaults.maxConnections, SIZE_MAX},
    };
    for (const auto &c : cases) {
        std::remove(file.c_str());
        if (c.text)
            std::ofstream(file) << c.text;
        ::testing::internal::CaptureStderr();
        ServerSettings got = readServerSettings(file);
        ::testing::internal::GetCapturedStderr();
        SCOPED_TRACE(c.text ? c.text : "no file");
        EXPECT_EQ(got.keyAgreementMs, c.keyAgreementMs);
        EXPECT_EQ(got.requestMs, c.requestMs);
        EXPECT_EQ(got.idleWorkerMs, c.idleWorkerMs);
        EXPECT_EQ(got.maxConnections, c.maxConnections);
        EXPECT_EQ(got.maxBufferedBytes, c.maxBufferedBytes);
    }
}

// A service that never came up has no process to stop: stop() signals
// nothing, least of all process id 0, its own process group, which holds
// the test runner too (a rig test whose staging failed took CTest with it).
// The child's runtime folder goes with its service: _exit runs no
// destructor.
TEST(ServiceSupport, StopOfAServiceThatNeverCameUpSignalsNoProcess)
{
    int folder[2];
    ASSERT_EQ(pipe(folder), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(folder[0]);
        setpgid(0, 0);
        {
            hosttest::Service service("/nonexistent/cardhub");
            service.stop(SIGTERM, 100);
            const std::string &path = service.runtime.path();
            if (write(folder[1], path.data(), path.size()) < 0) {
            }
        }
        _exit(0);
    }
    close(folder[1]);
    std::string made;
    char buffer[256];
    for (ssize_t n; (n = read(folder[0], buffer, sizeof buffer)) > 0;)
        made.append(buffer, static_cast<std::size_t>(n));
    close(folder[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    ASSERT_FALSE(made.empty());
    struct stat left;
    EXPECT_NE(stat(made.c_str(), &left), 0) << made << " left behind";
}
