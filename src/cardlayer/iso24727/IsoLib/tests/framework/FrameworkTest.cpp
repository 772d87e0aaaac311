// The facade called as the service entry points call it: Initialize is
// getInstance(true) then allocateRessources, Terminate releaseRessources,
// every other call getInstance(false) then one operation.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/thread/thread.hpp>

#include "ManagerTestSupport.h"
#include "iso24727/Framework.h"
#include "iso24727/FrameworkException.h"
#include "qvtest/TempDir.h"

namespace
{

using iso24727::Framework;
using iso24727::FrameworkException;
using iso24727::NotificationEntry;
using Entries = std::vector<std::pair<int, std::string>>;

const unsigned long kEmpty = 0x10, kPresent = 0x20;
const std::string kSlotR = "\\\\localhost\\R\\1";
const std::string kSlotS = "\\\\localhost\\S\\1";
// Node paths grow by one segment per level: slot, then card, then application. kA1 is therefore
// \\localhost\S\1\3B021450\A1, and a path filter can be tried against it by its leading part.
const std::string kCard = kSlotS + "\\3B021450";
const std::string kManagement = kCard + "\\E82881C11702";
const std::string kA1 = kCard + "\\A1";
const std::string kA2 = kCard + "\\A2";

// Gives 0 when the call returns normally, so a row can expect success and failure in the same way.
// Other exception types pass through and fail the test, or end the program if they leave a
// std::thread.
template <class F> int codeOf(F call)
{
    try {
        call();
    } catch (const FrameworkException &e) {
        return e.code;
    }
    return 0;
}

// Does not create an instance: a missing one raises std::runtime_error, which codeOf lets through,
// so it can't be mistaken for an API code. The returned pointer shares ownership and keeps the
// instance alive for the caller's expression.
boost::shared_ptr<Framework> framework()
{
    auto instance = Framework::getInstance(false);
    if (!instance)
        throw std::runtime_error("no framework");
    return instance;
}

// pid and tid name the client's process and thread. The service thread of the record is the one
// running this function, so tests that count records must call it on the right thread.
void initialize(unsigned long pid, unsigned long tid = 1)
{
    Framework::getInstance(true)->allocateRessources(pid, tid);
}

class FrameworkTest : public ::testing::Test
{
protected:
    // Builds no framework. A test can still change the plug-in settings or the hooks before its
    // first getInstance(true) and have them take effect.
    void SetUp() override
    {
        Framework::destroyInstance();
        fake_ = std::make_unique<readertest::Fake>();
        readertest::writeConfig("IFD\n{\n  Provider\n  {\n    fake_reader_provider \"\"\n  }\n"
                                "  ProviderMonitoringInterval 0\n}\n");
        plugins_.install("detection_card_b", "card");
        plugins_.install("detection_application", "application");
        managertest::Plugins::configure("detection_card_b", "answer=Test Card\nalgorithms=RSA,ECDSA\n");
        managertest::Plugins::configure("detection_application", "card=A1,A2\n");
        hooks_.repositoryFactory = plugins_.factory();
        // The timing tests rest on this value: a query with matches must finish within one pause,
        // and a query with none must last at least four.
        hooks_.pathPause = std::chrono::milliseconds(100);
        Framework::setTestHooks(hooks_);
    }
    // The framework goes first, while the fake reader and the plug-ins it uses still exist; the
    // fixture's members are destroyed only after this. Default hooks then replace the ones holding
    // a factory obtained from plugins_.
    void TearDown() override
    {
        Framework::destroyInstance();
        Framework::setTestHooks(Framework::TestHooks());
        readertest::removeConfig();
    }

    // Reader R empty, reader S holding a recognised card.
    void twoReaders()
    {
        fake()->addReader("R", 1, true, true);
        fake()->addReader("S", 1, true, true);
        fake()->setSlot("S", 1, kPresent);
    }

    // fake_ is a unique_ptr, so the operator-> of Fake itself has to be called by name. The
    // pointer is borrowed from fake_ and must not outlive the fixture.
    fake::IControl *fake() { return fake_->operator->(); }

    // Collects events until count is reached or one wait times out. The timeout applies to each
    // wait, not to the whole read. The time-out entry is left out, so asking for more than is
    // expected and getting fewer back shows that nothing else was queued.
    Entries read(unsigned long pid, unsigned long handle, std::size_t count, unsigned timeout = 3000)
    {
        auto connection = framework()->getNotificationConnection(pid, handle);
        Entries entries;
        NotificationEntry entry;
        while (entries.size() < count) {
            connection->getNextEvent(timeout, entry);
            if (entry.code == NOTIFY_TIME_OUT)
                break;
            entries.emplace_back(entry.code, entry.path);
        }
        return entries;
    }

    // Members are destroyed in reverse order, so the hooks go before the plug-ins their factory
    // came from, and the fake reader goes last.
    std::unique_ptr<readertest::Fake> fake_;
    managertest::Plugins plugins_;
    // Kept as the baseline: a test copies it, changes one hook, and can put the original set back.
    Framework::TestHooks hooks_;
};

TEST_F(FrameworkTest, SixteenThreadsBuildOneFramework)
{
    EXPECT_FALSE(Framework::getInstance(false));
    // Sized before the threads start, so each one writes its own element without a lock and
    // nothing is reallocated.
    std::vector<boost::shared_ptr<Framework>> seen(16);
    std::vector<std::thread> threads;
    // Holds the threads in a spin until all sixteen exist, so that their getInstance(true) calls
    // overlap as closely as possible.
    std::atomic<bool> go{false};
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] {
            while (!go)
                std::this_thread::yield();
            seen[i] = Framework::getInstance(true);
        });
    go = true;
    for (auto &thread : threads)
        thread.join();
    for (const auto &instance : seen) {
        ASSERT_TRUE(instance);
        EXPECT_EQ(instance, seen.front());
    }
    EXPECT_EQ(Framework::getInstance(false), seen.front());
}

TEST_F(FrameworkTest, FailingConstructionStoresNothingAndTheNextInitializeTriesAgain)
{
    auto hooks = hooks_;
    hooks.repositoryFactory = []() -> std::unique_ptr<iso24727::management::plugin::IPluginRepository> {
        throw std::runtime_error("no plug-ins today");
    };
    Framework::setTestHooks(hooks);
    // The factory's own exception reaches the caller unchanged, not wrapped in a
    // FrameworkException.
    EXPECT_THROW(Framework::getInstance(true), std::runtime_error);
    EXPECT_FALSE(Framework::getInstance(false));
    // Putting the working factory back is enough for the next attempt; no destroyInstance is
    // needed in between.
    Framework::setTestHooks(hooks_);
    EXPECT_TRUE(Framework::getInstance(true));
}

// In a process of its own, so that the hook is not registered yet.
// A death test's child is this program started again, and it ends without
// its destructors, so the folders its fixture and environment make would
// stay behind. While one lives, temporary folders go into a folder of the
// parent's, removed once the child has gone.
class ChildTemp
{
public:
    ChildTemp()
    {
        // The value is copied because the setenv below may invalidate the pointer that getenv
        // returned. m_dir was built before this body ran, so its folder was made under the old
        // setting.
        if (const char *old = std::getenv("TMPDIR"))
            m_old = old;
        m_hadOld = std::getenv("TMPDIR") != nullptr;
        setenv("TMPDIR", m_dir.path().c_str(), 1);
    }
    ChildTemp(const ChildTemp &) = delete;
    ChildTemp &operator=(const ChildTemp &) = delete;
    // Runs before m_dir is destroyed, so TMPDIR no longer names the folder by the time it is
    // removed.
    ~ChildTemp()
    {
        if (m_hadOld)
            setenv("TMPDIR", m_old.c_str(), 1);
        else
            unsetenv("TMPDIR");
    }

private:
    qvtest::TempDir m_dir;
    std::string m_old;
    // Tells an unset TMPDIR from an empty one: an empty value is set again as empty, an unset one
    // is removed.
    bool m_hadOld = false;
};

TEST_F(FrameworkTest, AFailingExitHookRegistrationDropsTheNewInstance)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    // Must stand before EXPECT_EXIT, because the child inherits the environment as it is when it
    // is started.
    const ChildTemp childTemp;
    // The verdict travels as the exit status: 0 needs both the fatal error code and no stored
    // instance. The hook's -1 imitates std::atexit, which reports failure with a non-zero value.
    // _Exit runs no exit handlers, so nothing else can alter the status.
    EXPECT_EXIT(
        {
            auto hooks = hooks_;
            hooks.registerExit = [](void (*)()) { return -1; };
            Framework::setTestHooks(hooks);
            const int code = codeOf([] { Framework::getInstance(true); });
            std::_Exit(code == API_FATAL_ERROR && !Framework::getInstance(false) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// A process that leaves with a framework up, a client registered and a
// thread waiting on its registration: the hooks take it all down cleanly
// (the sanitizers check the exit).
TEST_F(FrameworkTest, ProcessExitReleasesTheFramework)
{
    ::testing::FLAGS_gtest_death_test_style = "threadsafe";
    const ChildTemp childTemp;
    // std::exit runs the exit handlers but does not unwind this block, so the locals release
    // nothing themselves. The thread holds its own copy of connection and polls until code 7, the
    // code a waiter gets when its client is released. It is detached because destroying a joinable
    // std::thread calls std::terminate.
    EXPECT_EXIT(
        {
            twoReaders();
            initialize(5);
            const unsigned long handle = framework()->openNotificationConnection(5, "");
            auto connection = framework()->getNotificationConnection(5, handle);
            std::thread([connection] {
                NotificationEntry entry;
                do
                    connection->getNextEvent(50, entry);
                while (entry.code != 7);
            }).detach();
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(FrameworkTest, ClientRegistry)
{
    twoReaders();
    initialize(10, 1);
    EXPECT_EQ(codeOf([] { initialize(10, 2); }), API_ALREADY_INITIALIZED);
    EXPECT_EQ(codeOf([] { initialize(10, 2); }), API_ALREADY_INITIALIZED);
    initialize(11, 1);
    // Processes are counted, not calls: the four calls above came from processes 10 and 11.
    EXPECT_EQ(framework()->getClientCount(), 2u);

    // Every call of an unregistered process answers 3.
    const std::vector<std::function<void(Framework &, unsigned long)>> calls{
        [](Framework &f, unsigned long pid) { f.getCardApplicationPaths(pid, {}); },
        [](Framework &f, unsigned long pid) { f.openNotificationConnection(pid, ""); },
        [](Framework &f, unsigned long pid) { f.closeNotificationConnection(pid, 1); },
        [](Framework &f, unsigned long pid) { f.getNotificationConnection(pid, 1); },
        [](Framework &f, unsigned long pid) { f.openApplicationConnection(pid, kA1, false, iso24727::ownChannel); },
        [](Framework &f, unsigned long pid) { f.closeApplicationConnection(pid, 1); },
        [](Framework &f, unsigned long pid) { f.getApplicationConnection(pid, 1); },
        [](Framework &f, unsigned long pid) { f.getSupportedAlgorithms(pid, kCard); },
        [](Framework &f, unsigned long pid) { f.getObjectCapabilities(pid, kCard); },
        [](Framework &f, unsigned long pid) { f.releaseRessources(pid); },
    };
    // 12 was simply not registered. 0x100000000 does not fit in 32 bits and would become 0 if cut
    // down to them; here it counts as an unregistered process, while Initialize rejects it as a
    // parameter at the end of this test.
    for (unsigned long pid : {12ul, 0x100000000ul}) {
        for (std::size_t i = 0; i < calls.size(); ++i)
            EXPECT_EQ(codeOf([&] { calls[i](*framework(), pid); }), API_NOT_INITIALIZED) << pid << " call " << i;
    }
    // One release ends process 10 although client threads 1 and 2 both initialized it. This
    // differs from releaseCurrentThread, which works record by record.
    framework()->releaseRessources(10);
    EXPECT_EQ(framework()->getClientCount(), 1u);
    // The list includes releaseRessources, so a second Terminate is refused as well.
    for (std::size_t i = 0; i < calls.size(); ++i)
        EXPECT_EQ(codeOf([&] { calls[i](*framework(), 10); }), API_NOT_INITIALIZED) << "call " << i;
    EXPECT_EQ(codeOf([] { initialize(10, 1); }), 0);
    EXPECT_EQ(codeOf([] { initialize(0x100000000ul, 1); }), API_INCORRECT_PARAMETER);
}

TEST_F(FrameworkTest, ReleaseCurrentThreadDropsOnlyTheCallersRecords)
{
    twoReaders();
    Framework::getInstance(true);
    // A thread that made no Initialize changes nothing.
    initialize(20, 1);
    std::thread([] { framework()->releaseCurrentThread(); }).join();
    EXPECT_TRUE(framework()->isRegistered(20));

    // Two service threads served process 21: it goes with the second.
    std::promise<void> ready[2], go[2], done[2];
    auto served = [&](int mine) {
        // codeOf absorbs the API_ALREADY_INITIALIZED that the second thread gets; an exception
        // leaving a std::thread would end the program.
        codeOf([&] { initialize(21, 100 + mine); });
        ready[mine].set_value();
        go[mine].get_future().wait();
        // Has to run on the thread that made the Initialize, since the records are found by the
        // calling thread.
        framework()->releaseCurrentThread();
        done[mine].set_value();
    };
    std::thread first(served, 0);
    ready[0].get_future().wait();
    std::thread second(served, 1);
    ready[1].get_future().wait();
    go[0].set_value();
    done[0].get_future().wait();
    EXPECT_TRUE(framework()->isRegistered(21));
    go[1].set_value();
    done[1].get_future().wait();
    first.join();
    second.join();
    EXPECT_FALSE(framework()->isRegistered(21));
    // Process 20 was initialized on the main thread, so the releases on the two other threads
    // leave it alone.
    EXPECT_TRUE(framework()->isRegistered(20));
}

// Records are (client thread, service thread): the same pair twice is one
// record, so one release on this service thread ends the process.
TEST_F(FrameworkTest, InitializeTwiceKeepsOneRecordPerThreadPair)
{
    twoReaders();
    // releasesUntilGone is the number of different client threads: 1, 2, 1, 3 holds three, so the
    // process survives two releases and goes with the third.
    const struct {
        std::vector<unsigned long> clientThreads;
        std::size_t releasesUntilGone;
    } rows[] = {{{1, 1}, 1}, {{1, 2}, 2}, {{1, 2, 1, 3}, 3}};
    for (const auto &row : rows) {
        // A fresh service thread per row, joined before the next. Process 30 is gone when a row
        // ends, so the next row's first Initialize answers 0 again.
        std::thread([&] {
            // The answer does not tell whether a record was added: client thread 2 gets
            // API_ALREADY_INITIALIZED and still adds one.
            for (std::size_t i = 0; i < row.clientThreads.size(); ++i)
                EXPECT_EQ(codeOf([&] { initialize(30, row.clientThreads[i]); }), i == 0 ? 0 : API_ALREADY_INITIALIZED);
            for (std::size_t i = 1; i < row.releasesUntilGone; ++i) {
                framework()->releaseCurrentThread();
                EXPECT_TRUE(framework()->isRegistered(30)) << row.releasesUntilGone << "/" << i;
            }
            framework()->releaseCurrentThread();
            EXPECT_FALSE(framework()->isRegistered(30)) << row.releasesUntilGone;
        }).join();
    }
}

TEST_F(FrameworkTest, CardApplicationPaths)
{
    twoReaders();
    initialize(1);
    const auto start = std::chrono::steady_clock::now();
    // With no filter the end nodes are listed: slot R, which has no card, and the applications on
    // S. Slot S and its card are left out because they have nodes beneath them.
    EXPECT_EQ(framework()->getCardApplicationPaths(1, {}), (std::vector<std::string>{kSlotR, kManagement, kA1, kA2}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
    // The trailing backslash excludes the slot itself, whose path lacks it, but keeps the card and
    // its three applications. Without it, the next query returns the slot too, five paths in all.
    EXPECT_EQ(framework()->getCardApplicationPaths(1, {kSlotS + "\\"}),
              (std::vector<std::string>{kCard, kManagement, kA1, kA2}));
    const auto matched = framework()->getCardApplicationPaths(1, {kSlotS});
    EXPECT_EQ(matched.front(), kSlotS);
    EXPECT_EQ(matched.size(), 5u);
}

TEST_F(FrameworkTest, AFilterThatMatchesNothingWaitsWithTheLockFreeAndCanBeInterrupted)
{
    twoReaders();
    initialize(1);
    // Starts non-empty, so the check for an empty result proves that the query really assigned
    // one.
    std::vector<std::string> result{"x"};
    std::atomic<bool> done{false};
    const auto start = std::chrono::steady_clock::now();
    boost::thread query([&] {
        result = framework()->getCardApplicationPaths(1, {"\\\\localhost\\Z"});
        done = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Would block here if the waiting query held the framework's lock; done must still be false
    // afterwards.
    initialize(2); // another client gets through meanwhile
    EXPECT_FALSE(done);
    query.join();
    EXPECT_TRUE(result.empty());
    // Four pauses of the 100 ms set in the fixture.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(400));

    std::atomic<bool> interrupted{false};
    // Needs boost::thread, as std::thread has no interrupt. The exception is caught inside because
    // Boost ends a thread quietly when thread_interrupted leaves it, and the test could not tell
    // that from a normal return.
    boost::thread waiting([&] {
        try {
            framework()->getCardApplicationPaths(1, {"\\\\localhost\\Z"});
        } catch (const boost::thread_interrupted &) {
            interrupted = true;
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    waiting.interrupt();
    waiting.join();
    EXPECT_TRUE(interrupted);
}

TEST_F(FrameworkTest, ARegistrationFirstReportsEveryNodeParentsFirst)
{
    twoReaders();
    initialize(1);
    // The registration names slot R, yet the first report also covers S and everything on it. The
    // codes follow the level of the node: 1 for a slot, 3 for a card, 5 for an application.
    const unsigned long handle = framework()->openNotificationConnection(1, kSlotR);
    EXPECT_EQ(read(1, handle, 6),
              (Entries{{1, kSlotR}, {1, kSlotS}, {3, kCard}, {5, kManagement}, {5, kA1}, {5, kA2}}));
    EXPECT_EQ(read(1, handle, 1, 100), Entries{});
}

TEST_F(FrameworkTest, AnUnrecognisedCardIsReportedWithItsSlot)
{
    managertest::Plugins::configure("detection_card_b", "answer=none\n");
    fake()->addReader("S", 1, true, true);
    fake()->setSlot("S", 1, kPresent);
    initialize(1);
    // Asks for three entries where two are expected, so the read ends by time-out and shows that
    // no application was reported.
    const auto entries = read(1, framework()->openNotificationConnection(1, ""), 3, 300);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0], (std::pair<int, std::string>{1, kSlotS}));
    EXPECT_EQ(entries[1].first, 3);
}

TEST_F(FrameworkTest, TerminateDropsTheClientsConnectionsAndWakesItsWaiter)
{
    twoReaders();
    initialize(1);
    initialize(2);
    const unsigned long notify = framework()->openNotificationConnection(1, "");
    // Drains the six initial entries. Otherwise the waiter below would get one of them at once
    // instead of blocking.
    read(1, notify, 6);
    const unsigned long connection = framework()->openApplicationConnection(1, kA1, false, iso24727::ownChannel);
    const unsigned long other = framework()->openApplicationConnection(2, kA1, false, iso24727::ownChannel);
    // Fetched before the release, since the handle can't be looked up afterwards. The long wait
    // that follows leaves the release as the reason for waking.
    auto waiting = framework()->getNotificationConnection(1, notify);
    NotificationEntry entry;
    std::thread waiter([&] { waiting->getNextEvent(60000, entry); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    framework()->releaseRessources(1);
    waiter.join();
    EXPECT_EQ(entry.code, 7);
    // Without registering again the lookups would answer API_NOT_INITIALIZED. With it they show
    // that the old handles do not come back to life.
    initialize(1);
    EXPECT_EQ(codeOf([&] { framework()->getApplicationConnection(1, connection); }), API_INVALID_HANDLE);
    EXPECT_EQ(codeOf([&] { framework()->getNotificationConnection(1, notify); }), API_INVALID_HANDLE);
    EXPECT_TRUE(framework()->getApplicationConnection(2, other));
}

TEST_F(FrameworkTest, Connections)
{
    twoReaders();
    initialize(1);
    initialize(2);
    // A slot that exists but is no application is an incorrect parameter, while a path naming no
    // node is not found. The last row holds an embedded NUL, kept by the explicit length, so the
    // path must not be compared as a C string that ends after S.
    const struct {
        std::string path;
        int code;
    } opens[] = {{kSlotR, API_INCORRECT_PARAMETER},
                 {kSlotS, API_INCORRECT_PARAMETER},
                 {kSlotS + "\\", API_NAMED_ENTITY_NOT_FOUND},
                 {"", API_NAMED_ENTITY_NOT_FOUND},
                 {std::string("\\\\localhost\\S\0\\1", 15), API_NAMED_ENTITY_NOT_FOUND}};
    for (const auto &row : opens)
        EXPECT_EQ(codeOf([&] { framework()->openApplicationConnection(1, row.path, false, iso24727::ownChannel); }),
                  row.code)
            << row.path;

    const unsigned long handle = framework()->openApplicationConnection(1, kA1, true, iso24727::ownChannel);
    EXPECT_TRUE(framework()->getApplicationConnection(1, handle));
    const unsigned long notify = framework()->openNotificationConnection(1, "");
    const unsigned long closed = framework()->openApplicationConnection(1, kA2, false, iso24727::sharedChannel);
    framework()->closeApplicationConnection(1, closed);
    // A closed handle, one not handed out here, a notification handle and another client's handle
    // get the same answer: handles are checked by kind and by owner.
    const struct {
        unsigned long pid, handle;
        int code;
    } gets[] = {{1, closed, API_INVALID_HANDLE},
                {1, 0xFFFFFFFFul, API_INVALID_HANDLE},
                {1, notify, API_INVALID_HANDLE},
                {2, handle, API_INVALID_HANDLE}};
    for (const auto &row : gets)
        EXPECT_EQ(codeOf([&] { framework()->getApplicationConnection(row.pid, row.handle); }), row.code)
            << row.pid << "/" << row.handle;
    EXPECT_EQ(codeOf([&] { framework()->getNotificationConnection(1, handle); }), API_INVALID_HANDLE);
    EXPECT_EQ(codeOf([&] {
                  framework()->openApplicationConnection(1, kA1, false,
                                                         static_cast<iso24727::ConnectionShareability>(2));
              }),
              API_NOT_IMPLEMENTED);

    // The card leaves: the connection is detached.
    fake()->setSlot("S", 1, kEmpty);
    // The removal is noticed in the background, so the state is polled. The handle stays known and
    // answers with a communication failure, and the client can still close it.
    EXPECT_TRUE(readertest::eventually([&] {
        return codeOf([&] { framework()->getApplicationConnection(1, handle); }) == API_COMMUNICATION_FAILURE;
    }));
    EXPECT_EQ(codeOf([&] { framework()->closeApplicationConnection(1, handle); }), 0);
}

// A card the reader stops serving (a failing transaction, a refused new
// connection): the open fails with 2 and the channel's diagnostic text.
TEST_F(FrameworkTest, AChannelFailureWhileConnectingGivesTwoWithItsCause)
{
    twoReaders();
    initialize(1);
    // Refused only after Initialize, so the path is already known and the failure comes from
    // connecting, not from the lookup.
    fake()->refuseCards("S", true);
    try {
        framework()->openApplicationConnection(1, kA1, false, iso24727::sharedChannel);
        ADD_FAILURE() << "connected";
    } catch (const FrameworkException &e) {
        EXPECT_EQ(e.code, API_INCORRECT_PARAMETER);
        // Points into the exception, so it is valid only inside this handler; it is null when no
        // cause was attached.
        const std::string *cause = boost::get_error_info<iso24727::tag_cause>(e);
        ASSERT_TRUE(cause);
        EXPECT_NE(cause->find("card refused"), std::string::npos) << *cause;
    }
    // The failed open did not remove the card: the same path connects again without a new
    // Initialize.
    fake()->refuseCards("S", false);
    const unsigned long handle = framework()->openApplicationConnection(1, kA1, false, iso24727::sharedChannel);
    EXPECT_TRUE(framework()->getApplicationConnection(1, handle));
}

TEST_F(FrameworkTest, SupportedAlgorithms)
{
    twoReaders();
    initialize(1);
    // The card's list comes from the fixture's plug-in settings, in the same order. An application
    // is a valid path but has no algorithms, so it gives success with an empty list.
    const struct {
        std::string path;
        int code;
        std::vector<std::string> algorithms;
    } rows[] = {{kSlotR + "\\9", API_NAMED_ENTITY_NOT_FOUND, {}},
                {kSlotR, API_INCORRECT_PARAMETER, {}},
                {kCard, 0, {"RSA", "ECDSA"}},
                {kA1, 0, {}}};
    for (const auto &row : rows) {
        std::vector<std::string> got;
        EXPECT_EQ(codeOf([&] { got = framework()->getSupportedAlgorithms(1, row.path); }), row.code) << row.path;
        EXPECT_EQ(got, row.algorithms) << row.path;
    }
}

TEST_F(FrameworkTest, ObjectCapabilitiesRunInOneCardTransaction)
{
    twoReaders();
    initialize(1);
    for (const auto &path : {kSlotR, kSlotS}) {
        // The counters keep running, so each call is measured against a value read just before it.
        // Slots start no card transaction; the card and application paths below must add exactly
        // one begin and one end.
        const long begins = fake()->count("begin");
        EXPECT_TRUE(framework()->getObjectCapabilities(1, path)) << path;
        EXPECT_EQ(fake()->count("begin"), begins) << path;
    }
    for (const auto &path : {kCard, kManagement, kA1}) {
        const long begins = fake()->count("begin"), ends = fake()->count("end");
        EXPECT_TRUE(framework()->getObjectCapabilities(1, path)) << path;
        EXPECT_EQ(fake()->count("begin"), begins + 1) << path;
        EXPECT_EQ(fake()->count("end"), ends + 1) << path;
    }
    EXPECT_EQ(codeOf([] { framework()->getObjectCapabilities(1, kCard + "\\FF"); }), API_NAMED_ENTITY_NOT_FOUND);
}

TEST_F(FrameworkTest, AFailingCollectionStillEndsTheTransaction)
{
    // Replaces the fixture's settings for this plug-in, before the framework is built.
    managertest::Plugins::configure("detection_card_b", "answer=Test Card\nextra=throw\n");
    twoReaders();
    initialize(1);
    const long begins = fake()->count("begin"), ends = fake()->count("end");
    EXPECT_ANY_THROW(framework()->getObjectCapabilities(1, kCard));
    EXPECT_EQ(fake()->count("begin") - begins, fake()->count("end") - ends);
    // Without this check the balance above would also hold as 0 and 0, if the failure came before
    // any transaction had begun.
    EXPECT_EQ(fake()->count("begin"), begins + 1);
}

} // namespace
