// Entry calls on many threads over the fake card service: the holds that
// calls take on the organizer, and a threaded client that queries, waits
// for slot events, and starts and stops the library while cards come and
// go. Meant for the ThreadSanitizer tree as much as for the others.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Configuration.h"
#include "MechanismTables.h"
#include "OrganizerTestSupport.h"
#include "P11Organizer.h"
#include "ShardedSharedMutex.h"
#include "TestDeadline.h"
#include "tarvopkcs11.h"

namespace fakehub = p11test::fakehub;
using namespace p11test;
using pkcs11::P11Organizer;

namespace
{

const bool deadlineInstalled = installTestDeadline(std::chrono::seconds(kTestDeadlineSeconds));

// --- The organizer's reader-writer lock ------------------------------------------

// Readers on any number of threads hold it at once; a writer waits for all
// of them and keeps every reader out, whichever shard the reader's thread has.
TEST(ShardedSharedMutexTest, WriterExcludesReadersOfEveryShard)
{
    pkcs11::ShardedSharedMutex mutex;
    constexpr int kReaders = 40; // more threads than shards
    std::atomic<int> inside{0};
    std::vector<std::thread> readers;
    std::promise<void> allIn;
    std::promise<void> letGo;
    std::shared_future<void> go = letGo.get_future().share();
    for (int i = 0; i < kReaders; ++i)
        readers.emplace_back([&] {
            std::shared_lock<pkcs11::ShardedSharedMutex> lock(mutex);
            if (++inside == kReaders)
                allIn.set_value();
            go.wait();
            --inside;
        });
    allIn.get_future().wait();
    auto writer = std::async(std::launch::async, [&] {
        std::lock_guard<pkcs11::ShardedSharedMutex> lock(mutex);
        return inside.load();
    });
    EXPECT_EQ(writer.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
    letGo.set_value();
    for (auto &reader : readers)
        reader.join();
    EXPECT_EQ(writer.get(), 0);

    // While the writer holds it, a reader on a new thread waits.
    std::unique_lock<pkcs11::ShardedSharedMutex> exclusive(mutex);
    for (int i = 0; i < 20; ++i) {
        auto reader = std::async(std::launch::async, [&] { std::shared_lock<pkcs11::ShardedSharedMutex> lock(mutex); });
        EXPECT_EQ(reader.wait_for(std::chrono::milliseconds(i == 0 ? 100 : 5)), std::future_status::timeout);
        exclusive.unlock();
        reader.wait();
        exclusive.lock();
    }
}

// --- Holds on the organizer -------------------------------------------------------

class OrganizerHoldTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fakehub::reset();
        writeOrganizerConfiguration();
        addReader(0);
        fakehub::setEnumeration({{1, readerPath(0)}});
    }
    void TearDown() override
    {
        P11Organizer::shutDown();
        pkcs11::Configuration::destroyInstance();
        fakehub::reset();
    }
    // A started organizer, known only to the holder and the returned
    // observer.
    static std::weak_ptr<P11Organizer> start()
    {
        const std::weak_ptr<P11Organizer> started = P11Organizer::instance(true);
        EXPECT_FALSE(started.expired());
        return started;
    }
};

// A hold taken on this thread or another; holds on one thread may nest, as
// a function that calls other exported functions does.
struct HoldCase {
    const char *what;
    std::vector<bool> onOtherThread; // one entry per hold, taken in order
    std::vector<int> releaseOrder;   // indices into the holds
};

class HoldThread
{
public:
    HoldThread()
    {
        std::promise<void> taken;
        std::future<void> done = taken.get_future();
        thread_ = std::thread([this, &taken] {
            P11Organizer::Hold hold = P11Organizer::Hold::current();
            held_ = static_cast<bool>(hold);
            taken.set_value();
            release_.get_future().wait();
        });
        done.wait();
    }
    HoldThread(const HoldThread &) = delete;
    HoldThread &operator=(const HoldThread &) = delete;
    ~HoldThread() { release(); }
    bool held() const { return held_; }
    void release()
    {
        if (!thread_.joinable())
            return;
        release_.set_value();
        thread_.join();
    }

private:
    std::promise<void> release_;
    std::thread thread_;
    bool held_ = false;
};

TEST_F(OrganizerHoldTest, ALetGoOrganizerLivesUntilItsLastHoldEnds)
{
    const std::vector<HoldCase> cases = {
        {"no hold", {}, {}},
        {"one hold", {false}, {0}},
        {"nested holds, inner first", {false, false}, {1, 0}},
        {"nested holds, outer first", {false, false}, {0, 1}},
        {"holds on two threads", {false, true}, {0, 1}},
        {"holds on two threads, the other last", {true, false}, {1, 0}},
    };
    for (const HoldCase &c : cases) {
        SCOPED_TRACE(c.what);
        const std::weak_ptr<P11Organizer> organizer = start();
        std::vector<std::unique_ptr<P11Organizer::Hold>> here(c.onOtherThread.size());
        std::vector<std::unique_ptr<HoldThread>> there(c.onOtherThread.size());
        for (std::size_t i = 0; i < c.onOtherThread.size(); ++i) {
            if (c.onOtherThread[i]) {
                there[i] = std::make_unique<HoldThread>();
                EXPECT_TRUE(there[i]->held());
            } else {
                here[i] = std::make_unique<P11Organizer::Hold>(P11Organizer::Hold::current());
                EXPECT_EQ(here[i]->get(), organizer.lock().get());
            }
        }
        P11Organizer::shutDown();
        // Calls that start now find none.
        EXPECT_FALSE(P11Organizer::Hold::current());
        EXPECT_EQ(P11Organizer::instance(false), nullptr);
        for (int index : c.releaseOrder) {
            EXPECT_FALSE(organizer.expired()) << "before hold " << index << " ends";
            if (here[index])
                here[index].reset();
            else
                there[index]->release();
        }
        EXPECT_TRUE(organizer.expired());
    }
}

// A new organizer starts once the calls still holding the old one are
// over: the client registration, handle generator and configuration that
// the old one's end releases are the process's.
TEST_F(OrganizerHoldTest, ANewOrganizerStartsOnceTheOldOnesLastHoldEnds)
{
    const std::weak_ptr<P11Organizer> old = start();
    auto oldHold = std::make_unique<P11Organizer::Hold>(P11Organizer::Hold::current());
    P11Organizer::shutDown();
    auto starting = std::async(std::launch::async, [] { return std::weak_ptr<P11Organizer>(start()); });
    EXPECT_EQ(starting.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_FALSE(P11Organizer::Hold::current());
    EXPECT_FALSE(old.expired());

    oldHold.reset();
    EXPECT_TRUE(old.expired());
    ASSERT_EQ(starting.wait_for(std::chrono::milliseconds(kWakeWaitMs)), std::future_status::ready);
    const std::weak_ptr<P11Organizer> fresh = starting.get();
    {
        const P11Organizer::Hold hold = P11Organizer::Hold::current();
        EXPECT_EQ(hold.get(), fresh.lock().get());
        // A shared reference from a hold is the organizer's own.
        const P11Organizer::Ptr shared = hold;
        EXPECT_EQ(shared, fresh.lock());
    }
    // With no call in progress the organizer ends with shutDown.
    P11Organizer::shutDown();
    EXPECT_TRUE(fresh.expired());
}

// --- A threaded client ------------------------------------------------------------

// The codes PKCS#11 v2.20 lists for each function.
const std::map<std::string, std::set<CK_RV>> kCodeLists = {
    {"C_Initialize",
     {CKR_OK, CKR_ARGUMENTS_BAD, CKR_CANT_LOCK, CKR_CRYPTOKI_ALREADY_INITIALIZED, CKR_FUNCTION_FAILED,
      CKR_GENERAL_ERROR, CKR_HOST_MEMORY, CKR_NEED_TO_CREATE_THREADS}},
    {"C_Finalize",
     {CKR_OK, CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_FUNCTION_FAILED, CKR_GENERAL_ERROR,
      CKR_HOST_MEMORY}},
    {"C_GetInfo",
     {CKR_OK, CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_FUNCTION_FAILED, CKR_GENERAL_ERROR,
      CKR_HOST_MEMORY}},
    {"C_GetSlotList",
     {CKR_OK, CKR_ARGUMENTS_BAD, CKR_BUFFER_TOO_SMALL, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_FUNCTION_FAILED,
      CKR_GENERAL_ERROR, CKR_HOST_MEMORY}},
    {"C_GetSlotInfo",
     {CKR_OK, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_DEVICE_ERROR, CKR_FUNCTION_FAILED, CKR_GENERAL_ERROR, CKR_HOST_MEMORY,
      CKR_SLOT_ID_INVALID, CKR_ARGUMENTS_BAD}},
    {"C_GetTokenInfo",
     {CKR_OK, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED,
      CKR_FUNCTION_FAILED, CKR_GENERAL_ERROR, CKR_HOST_MEMORY, CKR_SLOT_ID_INVALID, CKR_TOKEN_NOT_PRESENT,
      CKR_TOKEN_NOT_RECOGNIZED, CKR_ARGUMENTS_BAD}},
    {"C_GetMechanismList",
     {CKR_OK, CKR_BUFFER_TOO_SMALL, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY,
      CKR_DEVICE_REMOVED, CKR_FUNCTION_FAILED, CKR_GENERAL_ERROR, CKR_HOST_MEMORY, CKR_SLOT_ID_INVALID,
      CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_RECOGNIZED, CKR_ARGUMENTS_BAD}},
    {"C_GetMechanismInfo",
     {CKR_OK, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_DEVICE_ERROR, CKR_DEVICE_MEMORY, CKR_DEVICE_REMOVED,
      CKR_FUNCTION_FAILED, CKR_GENERAL_ERROR, CKR_HOST_MEMORY, CKR_MECHANISM_INVALID, CKR_SLOT_ID_INVALID,
      CKR_TOKEN_NOT_PRESENT, CKR_TOKEN_NOT_RECOGNIZED, CKR_ARGUMENTS_BAD}},
    {"C_WaitForSlotEvent",
     {CKR_OK, CKR_ARGUMENTS_BAD, CKR_CRYPTOKI_NOT_INITIALIZED, CKR_FUNCTION_FAILED, CKR_GENERAL_ERROR, CKR_HOST_MEMORY,
      CKR_NO_EVENT}},
};

// What the threads got, per function and code, and the calls whose code is
// not in their function's list.
class Tally
{
public:
    void note(const std::string &function, CK_RV rv)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ++counts_[function][rv];
        const auto list = kCodeLists.find(function);
        if (list == kCodeLists.end() || list->second.count(rv) == 0)
            strays_.push_back(function + " 0x" + hex(rv));
    }
    std::size_t count(const std::string &function, CK_RV rv) const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        const auto f = counts_.find(function);
        if (f == counts_.end())
            return 0;
        const auto c = f->second.find(rv);
        return c == f->second.end() ? 0 : c->second;
    }
    std::vector<std::string> strays() const
    {
        std::lock_guard<std::mutex> guard(mutex_);
        return strays_;
    }

private:
    static std::string hex(CK_RV rv)
    {
        std::ostringstream text;
        text << std::hex << rv;
        return text.str();
    }
    mutable std::mutex mutex_;
    std::map<std::string, std::map<CK_RV, std::size_t>> counts_;
    std::vector<std::string> strays_;
};

class ThreadedClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fakehub::reset();
        writeOrganizerConfiguration();
        for (int reader = 0; reader < 3; ++reader)
            addReader(reader);
        for (int reader = 0; reader < 2; ++reader) {
            addCard(reader, {APP_1});
            setAlgorithms(reader);
        }
        setEnumeration(true);
        ASSERT_EQ(C_GetFunctionList(&f_), CKR_OK);
    }
    void TearDown() override
    {
        f_->C_Finalize(nullptr);
        pkcs11::Configuration::destroyInstance();
        fakehub::reset();
    }
    static void setAlgorithms(int reader)
    {
        namespace oid = pkcs11::mechanism::oid;
        fakehub::setAlgorithms(appPath(reader, APP_1), {oid::SHA256_RSA, oid::RSA_PKCS, oid::SHA256});
    }
    // What a new registration is told first: the readers, and the card in
    // the second reader while it is in.
    static void setEnumeration(bool secondCard)
    {
        std::vector<fakehub::Notification> notifications;
        for (int reader = 0; reader < 3; ++reader) {
            notifications.push_back({1, readerPath(reader)});
            if (reader == 0 || (reader == 1 && secondCard)) {
                notifications.push_back({3, cardPath(reader)});
                notifications.push_back({5, appPath(reader, MANAGEMENT)});
            }
        }
        fakehub::setEnumeration(notifications);
    }
    static void pullSecondCard()
    {
        setEnumeration(false);
        fakehub::removePath(cardPath(1));
        fakehub::notify(6, appPath(1, APP_1));
        fakehub::notify(6, appPath(1, MANAGEMENT));
        fakehub::notify(4, cardPath(1));
    }
    static void insertSecondCard()
    {
        addCard(1, {APP_1});
        setAlgorithms(1);
        setEnumeration(true);
        fakehub::notify(3, cardPath(1));
        fakehub::notify(5, appPath(1, MANAGEMENT));
    }

    // One round of every query on every slot listed, with its code noted.
    void queryRound(Tally &tally, CK_BBOOL tokenPresent)
    {
        CK_INFO info;
        tally.note("C_GetInfo", f_->C_GetInfo(&info));
        CK_SLOT_ID ids[8];
        CK_ULONG count = 8;
        CK_RV rv = f_->C_GetSlotList(tokenPresent, ids, &count);
        tally.note("C_GetSlotList", rv);
        if (rv != CKR_OK)
            return;
        for (CK_ULONG i = 0; i < count; ++i) {
            CK_SLOT_INFO slotInfo;
            tally.note("C_GetSlotInfo", f_->C_GetSlotInfo(ids[i], &slotInfo));
            CK_TOKEN_INFO tokenInfo;
            tally.note("C_GetTokenInfo", f_->C_GetTokenInfo(ids[i], &tokenInfo));
            CK_MECHANISM_TYPE mechanisms[32];
            CK_ULONG mechanismCount = 32;
            tally.note("C_GetMechanismList", f_->C_GetMechanismList(ids[i], mechanisms, &mechanismCount));
            CK_MECHANISM_INFO mechanismInfo;
            tally.note("C_GetMechanismInfo", f_->C_GetMechanismInfo(ids[i], CKM_SHA256, &mechanismInfo));
        }
    }

    CK_FUNCTION_LIST_PTR f_ = nullptr;
};

// 16 threads: ten query, three wait for slot events blocking and three
// without blocking, while the second reader's card comes and goes and the
// main thread stops and starts the library. Every call answers a code of
// its function's list and every blocked waiter returns when the library
// stops.
TEST_F(ThreadedClientTest, QueriesAndWaitsWhileCardsComeAndGoAndTheLibraryRestarts)
{
    constexpr int kQueryThreads = 10;
    constexpr int kWaiterThreads = 6;
    constexpr int kRestarts = 3;
    Tally tally;
    ASSERT_EQ(f_->C_Initialize(nullptr), CKR_OK);

    std::atomic<bool> stop{false};
    std::vector<std::future<void>> clients;
    for (int t = 0; t < kQueryThreads; ++t)
        clients.push_back(std::async(std::launch::async, [&, t] {
            while (!stop)
                queryRound(tally, t % 2 == 0 ? CK_TRUE : CK_FALSE);
        }));
    for (int t = 0; t < kWaiterThreads; ++t)
        clients.push_back(std::async(std::launch::async, [&, t] {
            const CK_FLAGS flags = t % 2 == 0 ? 0 : CKF_DONT_BLOCK;
            while (!stop) {
                CK_SLOT_ID slot = 0;
                const CK_RV rv = f_->C_WaitForSlotEvent(flags, &slot, nullptr);
                tally.note("C_WaitForSlotEvent", rv);
                if (rv != CKR_OK)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        }));
    // The card changes between restarts: a start-up waits for one quiet
    // second of the service.
    for (int round = 0; round < kRestarts; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        pullSecondCard();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        insertSecondCard();
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        tally.note("C_Finalize", f_->C_Finalize(nullptr));
        tally.note("C_Initialize", f_->C_Initialize(nullptr));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    // The last stop wakes the blocked waiters.
    tally.note("C_Finalize", f_->C_Finalize(nullptr));
    for (auto &client : clients)
        ASSERT_EQ(client.wait_for(std::chrono::milliseconds(kWakeWaitMs)), std::future_status::ready)
            << "a client thread did not return after C_Finalize";

    EXPECT_EQ(tally.strays(), std::vector<std::string>());
    EXPECT_EQ(tally.count("C_Finalize", CKR_OK), kRestarts + 1u);
    EXPECT_EQ(tally.count("C_Initialize", CKR_OK), static_cast<std::size_t>(kRestarts));
    // The threads ran while the library was up, and the blocked waiters
    // were woken by the stops.
    EXPECT_GT(tally.count("C_GetTokenInfo", CKR_OK), 0u);
    EXPECT_GT(tally.count("C_GetMechanismInfo", CKR_OK), 0u);
    EXPECT_GT(tally.count("C_WaitForSlotEvent", CKR_OK), 0u);
    EXPECT_GT(tally.count("C_WaitForSlotEvent", CKR_CRYPTOKI_NOT_INITIALIZED), 0u);
    EXPECT_GT(tally.count("C_WaitForSlotEvent", CKR_NO_EVENT), 0u);
}

} // namespace
