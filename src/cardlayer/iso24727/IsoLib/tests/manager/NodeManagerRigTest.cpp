// The node manager over pcscd, vpcd and the card simulator's detection
// profile, with the detection test plug-ins.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <thread>

#include "ManagerTestSupport.h"
#include "card/CardException.h"
#include "iso24727/management/node/AppletNode.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/SlotNode.h"
#include "qv/QVConfiguration.h"
#include "qvtest/Rig.h"
#include "qvtest/RigHolder.h"

namespace
{

using namespace std::chrono_literals;
using iso24727::management::node::AppletNode;
using iso24727::management::node::CardNode;
using iso24727::management::node::NodeManager;
using managertest::AllNodes;
using managertest::EventRecorder;
using managertest::Lines;
using managertest::Plugins;
using readertest::eventually;

const qvtest::Environment &g_environment = qvtest::environment();
const std::string kSlot = "\\\\localhost\\Virtual PCD 00 00\\1";

qvtest::RigResult rig(const std::string &arguments)
{
    return qvtest::rig(arguments, true);
}

using Clock = std::chrono::steady_clock;
using qvtest::OtherProgram;

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class NodeManagerRigTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite() { qvtest::useRigReaders("  ProviderMonitoringInterval 1\n"); }
    // Each test inserts a fresh card of its own, so only the last one puts
    // the rig's default card back.
    static void TearDownTestSuite() { rig("rig-card.sh' --reader 0 insert iso7816"); }
    void SetUp() override
    {
        qvtest::clearJournal();
        qvtest::Environment::clearLog();
        ASSERT_EQ(rig("rig-pcscd.sh' start"), 0);
        plugins_.installAll();
        Plugins::configure("detection_card_a", "answer=none\n");
        Plugins::configure("detection_card_b", "answer=Test JavaCard\njava=1\n");
        Plugins::configure("detection_applet", "applets=A000000001,A000000002\n");
        Plugins::configure("detection_application", "applet.A000000001=B1,B9\napplet.A000000002=B2\n");
        profile_ = dir_.path() + "/detection.card";
        std::ofstream(profile_) << "applet A000000001 1\napplet A000000002 0\napplication B1\napplication B2\n";
        // The insert takes the old card out first and waits until pcscd has
        // seen it go.
        ASSERT_EQ(rig("rig-card.sh' --reader 0 insert detection:" + profile_), 0);
    }
    void TearDown() override
    {
        manager_.reset();
        ifd::IFDContext::releaseInstance();
        rig("rig-pcscd.sh' start");
    }
    void start()
    {
        manager_.reset(new NodeManager(boost::make_shared<iso24727::event::EventBus>(), plugins_.factory()));
        recorder_ = boost::make_shared<EventRecorder>();
        manager_->addObserver(recorder_);
    }
    // Puts the card of reader 0 in again with the other program first at it:
    // it takes the empty reader before the card goes in. That program, or
    // none after a failure, which is reported.
    std::unique_ptr<OtherProgram> insertHeldBy(const std::string &arguments)
    {
        const auto removed = rig("rig-card.sh' --reader 0 remove");
        EXPECT_EQ(removed, 0);
        if (removed != 0 || !eventually([&] { return !card(); }, 10s)) {
            ADD_FAILURE() << "the card stayed";
            return nullptr;
        }
        recorder_->take();
        auto other = std::make_unique<OtherProgram>(0, arguments + " --first");
        if (!other->waitFor("ready")) {
            ADD_FAILURE() << "the other program did not take the reader: " << other->output();
            return nullptr;
        }
        const auto inserted = rig("rig-card.sh' --reader 0 insert detection:" + profile_);
        EXPECT_EQ(inserted, 0);
        if (inserted != 0)
            return nullptr;
        if (!other->waitFor("held")) {
            ADD_FAILURE() << "the other program did not get the card: " << other->output();
            return nullptr;
        }
        return other;
    }
    // Once the other program lets go, the card node alone is announced,
    // without any query, within seconds: the pauses between attempts grow
    // to a second, and the margin is for a loaded machine.
    void expectShownOnceFree(OtherProgram &other)
    {
        EXPECT_FALSE(card());
        Clock::time_point released;
        ASSERT_TRUE(other.waitFor("released", &released)) << other.output();
        const bool shown = eventually([&] { return !recorder_->lines().empty(); }, 10s);
        const double seconds = secondsSince(released);
        ASSERT_TRUE(shown) << "no card node 10 s after the other program let go";
        ASSERT_TRUE(card());
        EXPECT_EQ(recorder_->take(), (Lines{"+" + card()->getPath()}));
        EXPECT_EQ(card()->getChildren().size(), 3u);
        EXPECT_LT(seconds, 4.0);
        std::cout << "card node " << seconds << " s after the other program let go" << std::endl;
    }
    boost::shared_ptr<CardNode> card()
    {
        for (const auto &node : manager_->getImpl()->find(AllNodes()))
            if (auto found = boost::dynamic_pointer_cast<CardNode>(node))
                if (found->getPath().compare(0, kSlot.size() + 1, kSlot + "\\") == 0)
                    return found;
        return {};
    }

    Plugins plugins_;
    qvtest::TempDir dir_;
    std::string profile_;
    std::unique_ptr<NodeManager> manager_;
    boost::shared_ptr<EventRecorder> recorder_;
};

TEST_F(NodeManagerRigTest, DetectionSendsOnlyThePlugInsCommands)
{
    const unsigned before = qvtest::rigCommandCount(0);
    start();
    const auto cardNode = card();
    ASSERT_TRUE(cardNode);
    const std::string path = cardNode->getPath();
    const auto children = cardNode->getChildren();
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(children[0]->getPath(), path + "\\E82881C11702");
    // The card tells that the second applet is not initialised: it gets its
    // stand-in application and the application plug-in is not asked for it.
    EXPECT_EQ(managertest::paths(children[1]->getChildren()), (std::vector<std::string>{path + "\\B1"}));
    EXPECT_EQ(managertest::paths(children[2]->getChildren()), (std::vector<std::string>{path + "\\A000000002"}));
    EXPECT_GE(qvtest::Environment::logLinesEndingWith("Identified card: Test JavaCard"), 1);
    // Two applet SELECTs and the two application SELECTs of the first applet.
    EXPECT_EQ(qvtest::rigCommandCount(0) - before, 4u);
}

TEST_F(NodeManagerRigTest, RemovalAndInsertion)
{
    start();
    const auto cardNode = card();
    ASSERT_TRUE(cardNode);
    const std::string path = cardNode->getPath();
    ASSERT_EQ(rig("rig-card.sh' --reader 0 remove"), 0);
    ASSERT_TRUE(eventually([&] { return recorder_->lines().size() >= 1; }, 10s));
    EXPECT_EQ(recorder_->take(), (Lines{"-" + path}));
    ASSERT_EQ(rig("rig-card.sh' --reader 0 insert detection:" + profile_), 0);
    ASSERT_TRUE(eventually([&] { return recorder_->lines().size() >= 1; }, 10s));
    EXPECT_EQ(recorder_->take(), (Lines{"+" + path}));
    EXPECT_EQ(card()->getChildren().size(), 3u);
}

TEST_F(NodeManagerRigTest, ACardPulledOutMidDetectionLeavesNoNodeAndIsDetectedWhenBack)
{
    // Out at the second applet SELECT.
    ASSERT_EQ(rig("rig-card.sh' --reader 0 remove-after 2"), 0);
    start();
    ASSERT_TRUE(eventually([&] { return !card() && manager_->getImpl()->find(AllNodes()).size() >= 1; }, 10s));
    EXPECT_FALSE(card());
    EXPECT_TRUE(recorder_->lines().empty());
    rig("rig-card.sh' --reader 0 remove");
    ASSERT_EQ(rig("rig-card.sh' --reader 0 insert detection:" + profile_), 0);
    ASSERT_TRUE(eventually([&] { return recorder_->lines().size() >= 1; }, 10s));
    ASSERT_TRUE(card());
    EXPECT_EQ(recorder_->take(), (Lines{"+" + card()->getPath()}));
    EXPECT_EQ(card()->getChildren().size(), 3u);
}

// Twenty insertions: the time from the insert command to the card node's
// event, the script's own run (simulator, vpcd, pcscd) and the plug-ins'
// exchanges included. The event usually comes before the script returns.
TEST_F(NodeManagerRigTest, InsertionLatency)
{
    start();
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(rig("rig-card.sh' --reader 0 remove"), 0);
        ASSERT_TRUE(eventually([&] { return !card(); }, 10s));
        recorder_->take();
        const auto inserted = std::chrono::steady_clock::now();
        ASSERT_EQ(rig("rig-card.sh' --reader 0 insert detection:" + profile_), 0);
        ASSERT_TRUE(eventually([&] { return !recorder_->lines().empty(); }, 10s));
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - inserted).count());
    }
    std::sort(times.begin(), times.end());
    std::cout << "insert command to card node event over 20 insertions: median " << times[times.size() / 2]
              << " ms, maximum " << times.back() << " ms" << std::endl;
}

TEST_F(NodeManagerRigTest, PcscdStoppedAndStartedRebuildsSlotsAndCards)
{
    start();
    ASSERT_TRUE(card());
    ASSERT_EQ(rig("rig-pcscd.sh' stop"), 0);
    ASSERT_TRUE(eventually([&] { return manager_->getImpl()->find(AllNodes()).empty(); }, 15s));
    const Lines gone = recorder_->take();
    EXPECT_NE(std::find(gone.begin(), gone.end(), "-" + kSlot), gone.end()) << ::testing::PrintToString(gone);
    ASSERT_EQ(rig("rig-pcscd.sh' start"), 0);
    ASSERT_TRUE(eventually([&] { return card() && card()->getChildren().size() == 3u; }, 20s));
    const Lines back = recorder_->take();
    EXPECT_NE(std::find(back.begin(), back.end(), "+" + kSlot), back.end()) << ::testing::PrintToString(back);
}

// A reset by a second PC/SC client: pcscd keeps the reader's state word
// and event counter as they were, so no slot event comes and the tree stays.
// Only the connections open at the reset learn of it, at their next call;
// the reader layer's reset notice then reports nothing for a slot already
// reported, and a reconnect makes the connection usable again. The service
// keeps no connection of its own to the card once its detection is done.
TEST_F(NodeManagerRigTest, AResetByAnotherClientLeavesTheTreeAndOnlyTheConnectionSeesIt)
{
    start();
    const auto cardNode = card();
    ASSERT_TRUE(cardNode);
    const auto before = managertest::paths(manager_->getImpl()->find(AllNodes()));
    auto slot = boost::dynamic_pointer_cast<iso24727::management::node::SlotNode>(cardNode->getParent());
    ASSERT_TRUE(slot);
    const auto channel = slot->getAPDUChannel(true);
    ASSERT_EQ(rig("rig-card.sh' --reader 0 reset"), 0);
    EXPECT_THROW(channel->beginTransaction(), card::ChannelException);
    channel->reconnect();
    channel->beginTransaction();
    channel->endTransaction();
    std::this_thread::sleep_for(1500ms);
    EXPECT_TRUE(recorder_->lines().empty()) << ::testing::PrintToString(recorder_->lines());
    EXPECT_EQ(managertest::paths(manager_->getImpl()->find(AllNodes())), before);
    EXPECT_EQ(card(), cardNode);
}

// Another program takes the card exclusively as soon as it is in (as a card
// daemon does) and lets go after three seconds: the card is detected then,
// without any query, and announced within two seconds or so.
TEST_F(NodeManagerRigTest, ACardHeldExclusivelyAtInsertionIsShownOnceFree)
{
    start();
    const auto other = insertHeldBy("exclusive 3 --timeout 3");
    ASSERT_TRUE(other);
    expectShownOnceFree(*other);
}

// The same with the card held when the node manager starts: the tree has the
// slot without the card, which joins once the other program lets go.
TEST_F(NodeManagerRigTest, ACardHeldExclusivelyAtTheStartIsShownOnceFree)
{
    OtherProgram other(0, "exclusive 3 --timeout 3");
    ASSERT_TRUE(other.waitFor("held")) << other.output();
    start();
    expectShownOnceFree(other);
}

// Another program's ten-second transaction on the card of reader 0 (taken
// as soon as the card is in): a query meanwhile answers at once with the
// card of reader 1, and the card of reader 0 joins once the transaction ends.
TEST_F(NodeManagerRigTest, AnotherProgramsTransactionKeepsNoQueryWaiting)
{
    ASSERT_EQ(rig("rig-card.sh' --reader 1 insert detection:" + profile_), 0);
    const std::string other = "\\\\localhost\\Virtual PCD 00 01\\1";
    start();
    const auto holder = insertHeldBy("transaction 10 --timeout 3");
    ASSERT_TRUE(holder);
    // The card is shared again and the detection waits for the
    // transaction.
    std::this_thread::sleep_for(1500ms);
    const auto asked = Clock::now();
    const auto answer = managertest::paths(manager_->getRepository()->find(AllNodes()));
    const double seconds = secondsSince(asked);
    EXPECT_LT(seconds, 4.0) << "the query waited for the other reader's card";
    EXPECT_NE(std::find(answer.begin(), answer.end(), other), answer.end()) << ::testing::PrintToString(answer);
    EXPECT_FALSE(card());
    Clock::time_point released;
    ASSERT_TRUE(holder->waitFor("released", &released)) << holder->output();
    ASSERT_TRUE(eventually([&] { return card() != nullptr; }, 10s));
    EXPECT_EQ(card()->getChildren().size(), 3u);
    std::cout << "query answered in " << seconds << " s during the transaction" << std::endl;
    rig("rig-card.sh' --reader 1 insert iso7816-t0");
}

// The real card plug-in, loaded from its descriptor in the library
// directory, names a simulator card; the management application comes first.
TEST_F(NodeManagerRigTest, TheTarvoCardPlugInNamesASimulatorCard)
{
    ASSERT_EQ(rig("rig-card.sh' --reader 0 remove"), 0);
    ASSERT_EQ(rig("rig-card.sh' --reader 0 insert rec-gemalto"), 0);
    const std::string libraries = qv::QVConfiguration::getLibraryLocationPath();
    manager_.reset(new NodeManager(boost::make_shared<iso24727::event::EventBus>(), [libraries] {
        return std::unique_ptr<iso24727::management::plugin::IPluginRepository>(
            new iso24727::management::plugin::PluginRepository(libraries));
    }));
    const auto cardNode = card();
    ASSERT_TRUE(cardNode);
    EXPECT_EQ(cardNode->getCard()->getName(), "GemXpressoPro64K");
    EXPECT_EQ(qvtest::Environment::logLinesEndingWith("Identified card: GemXpressoPro64K"), 1);
    ASSERT_FALSE(cardNode->getChildren().empty());
    EXPECT_EQ(cardNode->getChildren().front()->getPath(), cardNode->getPath() + "\\E82881C11702");
}

// Node events checked as they come: a node is announced removed only while
// announced (itself or inside an announced subtree), and at most once.
// Applet nodes share their card's path, so nodes are told apart by identity.
class EventLedger : public boost::observer::BaseObserver<iso24727::event::FrameworkEvents>
{
public:
    using NodePtr = boost::shared_ptr<iso24727::management::node::INode>;

    void handle(const iso24727::event::FrameworkEvent &event) override
    {
        auto node = std::get_if<iso24727::event::NodeManagerEvent>(&event);
        if (!node)
            return;
        std::lock_guard<std::mutex> guard(m_mutex);
        const void *key = node->node.get();
        if (node->kind == 0) {
            ++added;
            if (m_live.count(key))
                faults.push_back("announced twice: " + node->node->getPath());
            addSubtree(node->node, key);
        } else {
            ++removed;
            if (!m_live.count(key))
                faults.push_back("removed unannounced: " + node->node->getPath());
            for (const void *inner : m_inside[key])
                m_live.erase(inner);
            m_inside.erase(key);
            m_live.erase(key);
        }
    }
    // What the observer knew before it was added: the cards of the tree then.
    void seed(const std::vector<NodePtr> &nodes)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        for (const auto &node : nodes)
            if (boost::dynamic_pointer_cast<CardNode>(node))
                addSubtree(node, node.get());
    }
    std::vector<std::string> liveCards()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        std::vector<std::string> cards;
        for (const auto &entry : m_live)
            if (entry.second.second)
                cards.push_back(entry.second.first);
        return cards;
    }
    struct Totals {
        std::vector<std::string> faults;
        unsigned added, removed;
    };
    // Read under the lock: the query thread may still announce.
    Totals totals()
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        return {faults, added, removed};
    }

private:
    std::vector<std::string> faults;
    unsigned added = 0, removed = 0;
    void addSubtree(const NodePtr &node, const void *top)
    {
        m_live[node.get()] = {node->getPath(), boost::dynamic_pointer_cast<CardNode>(node) != nullptr};
        if (node.get() != top)
            m_inside[top].push_back(node.get());
        for (const auto &child : node->getChildren())
            addSubtree(child, top);
    }
    std::mutex m_mutex;
    std::map<const void *, std::pair<std::string, bool>> m_live;
    std::map<const void *, std::vector<const void *>> m_inside;
};

// Cards inserted into, reset in and removed from both readers with random
// pauses while a thread queries the tree. QV_SOAK_ROUNDS sets the number of
// operations (a short run by default; soak.sh beside this file runs 200).
TEST_F(NodeManagerRigTest, Soak)
{
    const char *configured = std::getenv("QV_SOAK_ROUNDS");
    const int rounds = configured ? std::atoi(configured) : 8;
    ASSERT_EQ(rig("rig-card.sh' --reader 1 insert detection:" + profile_), 0);
    start();
    auto ledger = boost::make_shared<EventLedger>();
    manager_->addObserver(ledger);
    ledger->seed(manager_->getImpl()->find(AllNodes()));
    std::atomic<bool> stop{false};
    std::atomic<unsigned> queries{0};
    struct Querier {
        std::thread thread;
        std::atomic<bool> &stop;
        ~Querier()
        {
            stop = true;
            thread.join();
        }
    } querier{std::thread([&] {
                  while (!stop) {
                      manager_->getRepository()->find(AllNodes());
                      ++queries;
                      std::this_thread::sleep_for(std::chrono::milliseconds(5));
                  }
              }),
              stop};
    std::mt19937 random(std::random_device{}());
    bool in[2] = {true, true};
    for (int round = 0; round < rounds; ++round) {
        const int reader = static_cast<int>(random() % 2);
        const std::string target = "rig-card.sh' --reader " + std::to_string(reader);
        if (!in[reader]) {
            ASSERT_EQ(rig(target + " insert detection:" + profile_), 0);
            in[reader] = true;
        } else if (random() % 3 == 0) {
            ASSERT_EQ(rig(target + " reset"), 0);
        } else {
            ASSERT_EQ(rig(target + " remove"), 0);
            in[reader] = false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
    }
    for (int reader = 0; reader < 2; ++reader) {
        if (in[reader]) {
            ASSERT_EQ(rig("rig-card.sh' --reader " + std::to_string(reader) + " remove"), 0);
        }
    }
    EXPECT_TRUE(eventually([&] { return ledger->liveCards().empty(); }, 20s))
        << ::testing::PrintToString(ledger->liveCards());
    const auto totals = ledger->totals();
    EXPECT_TRUE(totals.faults.empty()) << ::testing::PrintToString(totals.faults);
    // The two cards of the start were never announced added.
    EXPECT_EQ(totals.added + 2, totals.removed);
    EXPECT_GT(queries.load(), 0u);
    std::cout << rounds << " operations: " << totals.added << " cards announced, " << totals.removed << " removed, "
              << queries.load() << " queries" << std::endl;
    rig("rig-card.sh' --reader 1 insert iso7816-t0");
}

// Cards put in and pulled on both readers beside other programs: one that
// takes a card exclusively as it goes in, transactions beside the node
// manager's connection (some ending in a reset of the card), resets by
// another client, and queries all the while. Afterwards, with both cards in
// and nobody else at them, each card is in the tree with its content within
// a few seconds, without any query's help, and every node event on the way
// was consistent. QV_STRESS_ROUNDS sets the number of operations.
TEST_F(NodeManagerRigTest, CardsStayShownBesideOtherProgramsAtTheCard)
{
    const char *configured = std::getenv("QV_STRESS_ROUNDS");
    const int rounds = configured ? std::atoi(configured) : 30;
    ASSERT_EQ(rig("rig-card.sh' --reader 1 insert detection:" + profile_), 0);
    start();
    auto ledger = boost::make_shared<EventLedger>();
    manager_->addObserver(ledger);
    ledger->seed(manager_->getImpl()->find(AllNodes()));
    std::atomic<bool> stop{false};
    struct Querier {
        std::thread thread;
        std::atomic<bool> &stop;
        void end()
        {
            stop = true;
            if (thread.joinable())
                thread.join();
        }
        ~Querier() { end(); }
    } querier{std::thread([&] {
                  while (!stop) {
                      manager_->getRepository()->find(AllNodes());
                      std::this_thread::sleep_for(std::chrono::milliseconds(40));
                  }
              }),
              stop};
    std::mt19937 random(std::random_device{}());
    std::vector<std::unique_ptr<OtherProgram>> others;
    const auto started = Clock::now();
    bool in[2] = {true, true};
    for (int round = 0; round < rounds && Clock::now() - started < 40s; ++round) {
        const int reader = static_cast<int>(random() % 2);
        const std::string target = "rig-card.sh' --reader " + std::to_string(reader);
        const std::string held = std::to_string(0.2 + (random() % 13) / 10.0);
        const unsigned operation = random() % 7;
        if (operation == 0 && in[reader]) {
            ASSERT_EQ(rig(target + " remove"), 0);
            in[reader] = false;
            continue;
        }
        switch (operation) {
        case 0:
        case 1:
        case 5:
            // Put in (again) with another program first at it: one that
            // takes it exclusively, or one whose short transaction ends in a
            // reset. The old card goes first, so that it takes the new one.
            if (in[reader]) {
                ASSERT_EQ(rig(target + " remove"), 0);
            }
            others.emplace_back(new OtherProgram(reader, operation == 5 ? "shared 0.3 --reset --timeout 3"
                                                                        : "exclusive " + held + " --timeout 3"));
            ASSERT_EQ(rig(target + " insert detection:" + profile_), 0);
            in[reader] = true;
            break;
        case 2:
        case 3:
            if (in[reader])
                others.emplace_back(
                    new OtherProgram(reader, "shared " + held + " --timeout 1" + (random() % 2 ? " --reset" : "")));
            break;
        case 4:
            if (in[reader])
                rig(target + " reset");
            break;
        default:
            ASSERT_EQ(rig(target + " insert detection:" + profile_), 0);
            in[reader] = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
    }
    others.clear();
    querier.end();
    for (int reader = 0; reader < 2; ++reader) {
        if (!in[reader]) {
            ASSERT_EQ(rig("rig-card.sh' --reader " + std::to_string(reader) + " insert detection:" + profile_), 0);
        }
    }
    auto complete = [&] {
        unsigned cards = 0;
        for (const auto &node : manager_->getImpl()->find(AllNodes()))
            if (boost::dynamic_pointer_cast<CardNode>(node) && node->getChildren().size() == 3u)
                ++cards;
        return cards == 2u;
    };
    EXPECT_TRUE(eventually(complete, 10s))
        << ::testing::PrintToString(managertest::paths(manager_->getImpl()->find(AllNodes())));
    const auto totals = ledger->totals();
    EXPECT_TRUE(totals.faults.empty()) << ::testing::PrintToString(totals.faults);
    EXPECT_EQ(ledger->liveCards().size(), 2u) << ::testing::PrintToString(ledger->liveCards());
    std::cout << rounds << " operations in " << secondsSince(started) << " s: " << totals.added << " nodes announced, "
              << totals.removed << " removed" << std::endl;
    rig("rig-card.sh' --reader 1 insert iso7816-t0");
}

} // namespace
