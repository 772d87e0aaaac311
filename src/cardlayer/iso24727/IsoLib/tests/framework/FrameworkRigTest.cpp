// The facade over pcscd, vpcd and the card simulator's detection profile,
// with the detection test plug-ins: path query times, commands of the
// capability records, and a soak of clients while cards come and go.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "ManagerTestSupport.h"
#include "card/CardException.h"
#include "ifd/IFDException.h"
#include "iso24727/Framework.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/management/node/CardNode.h"
#include "qvtest/Rig.h"

namespace
{

using namespace std::chrono_literals;
using iso24727::Framework;
using iso24727::FrameworkException;
using Clock = std::chrono::steady_clock;

const qvtest::Environment &g_environment = qvtest::environment();
const std::string kSlots[] = {"\\\\localhost\\Virtual PCD 00 00\\1", "\\\\localhost\\Virtual PCD 00 01\\1"};

qvtest::RigResult rig(const std::string &arguments)
{
    return qvtest::rig(arguments, true);
}

double msSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Card nodes announced added and removed on the event bus, per slot path.
class CardCounter : public boost::observer::BaseObserver<iso24727::event::FrameworkEvents>
{
public:
    void handle(const iso24727::event::FrameworkEvent &event) override
    {
        auto node = std::get_if<iso24727::event::NodeManagerEvent>(&event);
        if (!node || !boost::dynamic_pointer_cast<iso24727::management::node::CardNode>(node->node))
            return;
        const std::string path = node->node->getPath();
        std::lock_guard<std::mutex> guard(m_mutex);
        for (int reader = 0; reader < 2; ++reader)
            if (path.compare(0, kSlots[reader].size() + 1, kSlots[reader] + "\\") == 0)
                ++(node->kind == 0 ? added : removed)[reader];
    }
    std::pair<unsigned, unsigned> counts(int reader)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return {added[reader], removed[reader]};
    }

private:
    std::mutex m_mutex;
    unsigned added[2] = {0, 0}, removed[2] = {0, 0};
};

class FrameworkRigTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { qvtest::useRigReaders("  ProviderMonitoringInterval 1\n"); }
    // Each test inserts fresh cards of its own, so only the last one puts
    // the rig's default cards back.
    static void TearDownTestSuite()
    {
        rig(card(0) + " insert iso7816");
        rig(card(1) + " insert iso7816-t0");
    }
    void SetUp() override
    {
        Framework::destroyInstance();
        ASSERT_EQ(rig("rig-pcscd.sh' start"), 0);
        plugins_.install("detection_card_b", "card");
        plugins_.install("detection_application", "application");
        managertest::Plugins::configure("detection_card_b", "answer=Test Card\n");
        managertest::Plugins::configure("detection_application", "card=B1,B2\n");
        profile_ = dir_.path() + "/detection.card";
        std::ofstream(profile_) << "application B1\napplication B2\n";
        // Each insert takes the old card out first and waits until pcscd has
        // seen it go.
        for (int reader = 0; reader < 2; ++reader)
            ASSERT_EQ(rig(card(reader) + " insert detection:" + profile_), 0);
        counter_ = boost::make_shared<CardCounter>();
        Framework::TestHooks hooks;
        hooks.repositoryFactory = plugins_.factory();
        hooks.busObserver = counter_;
        Framework::setTestHooks(hooks);
    }
    void TearDown() override
    {
        Framework::destroyInstance();
        Framework::setTestHooks(Framework::TestHooks());
        rig("rig-pcscd.sh' start");
    }
    static std::string card(int reader) { return "rig-card.sh' --reader " + std::to_string(reader); }
    boost::shared_ptr<Framework> framework() { return Framework::getInstance(false); }
    std::string cardPath(int reader)
    {
        for (const auto &path : framework()->getCardApplicationPaths(1, {}))
            if (path.compare(0, kSlots[reader].size() + 1, kSlots[reader] + "\\") == 0)
                return path.substr(0, path.rfind('\\'));
        return {};
    }

    managertest::Plugins plugins_;
    qvtest::TempDir dir_;
    std::string profile_;
    boost::shared_ptr<CardCounter> counter_;
};

// Without a filter the query only reads the tree; a filter that matches
// nothing makes four passes with a 500 ms pause after each.
TEST_F(FrameworkRigTest, PathQueryTimes)
{
    Framework::getInstance(true)->allocateRessources(1, 1);
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
        const auto start = Clock::now();
        EXPECT_EQ(framework()->getCardApplicationPaths(1, {}).size(), 6u);
        times.push_back(msSince(start));
    }
    std::sort(times.begin(), times.end());
    const auto start = Clock::now();
    EXPECT_TRUE(framework()->getCardApplicationPaths(1, {"\\\\localhost\\nothing"}).empty());
    const double filtered = msSince(start);
    EXPECT_GE(filtered, 2000.0);
    EXPECT_LT(filtered, 3000.0);
    std::cout << "paths without filter over 20 queries: median " << times[times.size() / 2] << " ms, maximum "
              << times.back() << " ms; non-matching filter " << filtered << " ms" << std::endl;
    framework()->releaseRessources(1);
}

// The capability records of slot, card and application paths add no command
// of their own: the simulator's log holds only the test application's
// SELECT (its reselection before its record is read).
TEST_F(FrameworkRigTest, CapabilityRecordsSendOnlyTheApplicationsCommands)
{
    Framework::getInstance(true)->allocateRessources(1, 1);
    const std::string cardNode = cardPath(0);
    ASSERT_FALSE(cardNode.empty());
    const std::size_t before = qvtest::rigLoggedCommands(0).size();
    for (const std::string &path : {kSlots[0], cardNode, cardNode + "\\B1", cardNode + "\\E82881C11702"})
        EXPECT_TRUE(framework()->getObjectCapabilities(1, path)) << path;
    const auto logged = qvtest::rigLoggedCommands(0);
    EXPECT_EQ(std::vector<std::string>(logged.begin() + static_cast<std::ptrdiff_t>(before), logged.end()),
              (std::vector<std::string>{"00A4040001B1"}));
    framework()->releaseRessources(1);
}

// Clients register, read their first entries, then keep reading, connecting,
// querying and closing while cards move; at the end every client saw per
// reader card-added and card-removed entries alternating, as many as the
// card nodes the event bus carried. QV_SOAK_ROUNDS sets the number of card
// moves (short by default; the framework tests' soak.sh runs 200).
TEST_F(FrameworkRigTest, Soak)
{
    const char *configured = std::getenv("QV_SOAK_ROUNDS");
    const int rounds = configured ? std::atoi(configured) : 8;
    const unsigned long pids[] = {21, 22, 23};
    Framework::getInstance(true);
    std::atomic<bool> stop{false};
    std::atomic<int> ready{0};
    std::mutex mutex;
    std::vector<std::string> faults;
    // Calls that met a card leaving, by step and kind of error.
    std::map<std::string, unsigned> cardLeft;
    // Per client and reader: the card entries after the first ones.
    std::map<unsigned long, std::vector<int>> seen[2];
    auto client = [&](unsigned long pid) {
        auto fault = [&](const std::string &what) {
            std::lock_guard<std::mutex> guard(mutex);
            faults.push_back(std::to_string(pid) + ": " + what);
        };
        try {
            Framework::getInstance(true)->allocateRessources(pid, pid);
            const unsigned long handle = framework()->openNotificationConnection(pid, "");
            auto notifications = framework()->getNotificationConnection(pid, handle);
            iso24727::NotificationEntry entry;
            do
                notifications->getNextEvent(1000, entry);
            while (entry.code != NOTIFY_TIME_OUT);
            ++ready;
            std::mt19937 random(static_cast<unsigned>(pid));
            std::string cards[2];
            while (!stop) {
                notifications->getNextEvent(100, entry);
                for (int reader = 0; reader < 2; ++reader) {
                    const std::string &slot = kSlots[reader];
                    if (entry.path.compare(0, slot.size() + 1, slot + "\\") != 0 ||
                        entry.path.find('\\', slot.size() + 1) != std::string::npos)
                        continue;
                    if (entry.code == NOTIFY_CARD_ADDED || entry.code == NOTIFY_CARD_REMOVED) {
                        std::lock_guard<std::mutex> guard(mutex);
                        seen[reader][pid].push_back(entry.code);
                        cards[reader] = entry.code == NOTIFY_CARD_ADDED ? entry.path : "";
                    }
                }
                if (entry.code != NOTIFY_TIME_OUT)
                    continue;
                // Between events: use a card that is there, if any.
                const std::string &card = cards[random() % 2];
                if (card.empty())
                    continue;
                const char *step = "connect";
                try {
                    const unsigned long connection = framework()->openApplicationConnection(
                        pid, card + "\\B1", false, random() % 2 ? iso24727::sharedChannel : iso24727::ownChannel);
                    step = "get connection";
                    framework()->getApplicationConnection(pid, connection);
                    step = "capabilities";
                    framework()->getObjectCapabilities(pid, card + "\\B2");
                    step = "algorithms";
                    framework()->getSupportedAlgorithms(pid, card);
                    step = "close";
                    framework()->closeApplicationConnection(pid, connection);
                } catch (const FrameworkException &e) {
                    // The card left meanwhile.
                    if (e.code != API_NAMED_ENTITY_NOT_FOUND && e.code != API_INCORRECT_PARAMETER &&
                        e.code != API_COMMUNICATION_FAILURE)
                        fault("code " + std::to_string(e.code));
                } catch (const card::ChannelException &) {
                    // The card left mid-call; the service entry point maps
                    // channel and reader errors to the call's code.
                    std::lock_guard<std::mutex> guard(mutex);
                    ++cardLeft[std::string(step) + ": channel error"];
                } catch (const ifd::IFDException &) {
                    std::lock_guard<std::mutex> guard(mutex);
                    ++cardLeft[std::string(step) + ": reader error"];
                } catch (const std::exception &e) {
                    fault(std::string(step) + ": " + e.what());
                }
            }
            // Whatever is still queued belongs to the run.
            for (;;) {
                notifications->getNextEvent(300, entry);
                if (entry.code == NOTIFY_TIME_OUT)
                    break;
                for (int reader = 0; reader < 2; ++reader) {
                    const std::string &slot = kSlots[reader];
                    if (entry.path.compare(0, slot.size() + 1, slot + "\\") == 0 &&
                        entry.path.find('\\', slot.size() + 1) == std::string::npos &&
                        (entry.code == NOTIFY_CARD_ADDED || entry.code == NOTIFY_CARD_REMOVED)) {
                        std::lock_guard<std::mutex> guard(mutex);
                        seen[reader][pid].push_back(entry.code);
                    }
                }
            }
            framework()->closeNotificationConnection(pid, handle);
            framework()->releaseRessources(pid);
        } catch (const std::exception &e) {
            fault(e.what());
            ++ready;
        }
    };
    std::vector<std::thread> threads;
    for (const unsigned long pid : pids)
        threads.emplace_back(client, pid);
    struct Join {
        std::vector<std::thread> &threads;
        std::atomic<bool> &stop;
        ~Join()
        {
            stop = true;
            for (auto &thread : threads)
                thread.join();
        }
    } join{threads, stop};
    ASSERT_TRUE(readertest::eventually([&] { return ready == 3; }, 20s));

    std::mt19937 random(std::random_device{}());
    bool in[2] = {true, true};
    for (int round = 0; round < rounds; ++round) {
        const int reader = static_cast<int>(random() % 2);
        ASSERT_EQ(rig(card(reader) + (in[reader] ? " remove" : " insert detection:" + profile_)), 0);
        in[reader] = !in[reader];
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 500));
    }
    // Let detection and removal settle before the clients stop reading.
    std::this_thread::sleep_for(2s);
    stop = true;
    for (auto &thread : threads)
        thread.join();
    threads.clear();

    EXPECT_TRUE(faults.empty()) << ::testing::PrintToString(faults);
    for (int reader = 0; reader < 2; ++reader) {
        const auto counts = counter_->counts(reader);
        for (const unsigned long pid : pids) {
            const std::vector<int> &codes = seen[reader][pid];
            // The card of the start was in the first entries: removals lead.
            for (std::size_t i = 0; i < codes.size(); ++i)
                EXPECT_EQ(codes[i], i % 2 == 0 ? NOTIFY_CARD_REMOVED : NOTIFY_CARD_ADDED)
                    << "client " << pid << " reader " << reader << " entry " << i;
            EXPECT_EQ(std::count(codes.begin(), codes.end(), NOTIFY_CARD_ADDED), counts.first) << pid;
            EXPECT_EQ(std::count(codes.begin(), codes.end(), NOTIFY_CARD_REMOVED), counts.second) << pid;
        }
        std::cout << "reader " << reader << ": " << counts.first << " cards added, " << counts.second << " removed"
                  << std::endl;
    }
    for (const auto &entry : cardLeft)
        std::cout << "card left during " << entry.first << ": " << entry.second << std::endl;
    EXPECT_EQ(framework()->getClientCount(), 0u);
}

} // namespace
