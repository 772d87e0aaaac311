// The node manager over the reader layer's fake provider and the detection
// test plug-ins, loaded through the plug-in repository from descriptors.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <system_error>
#include <thread>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include "ManagerTestSupport.h"
#include "card/CardException.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/application/CardApplication.h"
#include "iso24727/application/PallixCardApplication.h"
#include "iso24727/application/UninitializedApplication.h"
#include "iso24727/cards/UnknownCard.h"
#include "iso24727/management/node/NodeManager.h"
#include "iso24727/management/node/NodeManagerImpl.h"
#include "iso24727/management/plugin/PluginRepository.h"
#include "qvtest/Journal.h"

namespace
{

using namespace std::chrono_literals;
using iso24727::event::EventBus;
using iso24727::event::FrameworkEvent;
using iso24727::event::FrameworkEvents;
using iso24727::management::node::AppletNode;
using iso24727::management::node::ApplicationNode;
using iso24727::management::node::CardNode;
using iso24727::management::node::INode;
using iso24727::management::node::NodeManager;
using iso24727::management::node::NodeSpecification;
using iso24727::management::node::SlotNode;
using managertest::AllNodes;
using managertest::EventRecorder;
using managertest::Lines;
using managertest::Nodes;
using managertest::paths;
using readertest::eventually;

const qvtest::Environment &g_environment = qvtest::environment();
const unsigned long kEmpty = 0x10, kPresent = 0x20, kExclusive = 0x80, kInUse = 0x100, kUnpowered = 0x400;
const std::string kSlot = "\\\\localhost\\R\\1";
const std::string kCard = kSlot + "\\3B021450";
const std::string kManagement = kCard + "\\E82881C11702";

class NodeManagerTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fake_.reset(new readertest::Fake);
        readertest::writeConfig("IFD\n{\n  Provider\n  {\n    fake_reader_provider \"\"\n  }\n"
                                "  ProviderMonitoringInterval 0\n}\n");
        qvtest::clearJournal();
        qvtest::Environment::clearLog();
        // The usual set: two card plug-ins, an applet and an application plug-in.
        plugins_.installAll();
        configure("detection_card_a", "answer=none\n");
        configure("detection_card_b", "answer=Test Card\n");
    }
    void TearDown() override
    {
        manager_.reset();
        ifd::IFDContext::releaseInstance();
        readertest::removeConfig();
    }

    fake::IControl *fake() { return fake_->operator->(); }

    void configure(const std::string &name, const std::string &text) { plugins_.configure(name, text); }

    // first: an observer that comes before the recorder.
    void start(const boost::shared_ptr<EventRecorder> &first = {})
    {
        bus_ = boost::make_shared<EventBus>();
        manager_.reset(new NodeManager(bus_, plugins_.factory()));
        if (first)
            manager_->addObserver(first);
        recorder_ = boost::make_shared<EventRecorder>();
        manager_->addObserver(recorder_);
    }

    Nodes all() { return manager_->getImpl()->find(AllNodes()); }
    boost::shared_ptr<INode> node(const std::string &path, std::size_t index = 0)
    {
        std::size_t seen = 0;
        for (const auto &n : all())
            if (n->getPath() == path && seen++ == index)
                return n;
        return {};
    }
    boost::shared_ptr<SlotNode> slot(const std::string &path = kSlot)
    {
        return boost::dynamic_pointer_cast<SlotNode>(node(path));
    }
    std::vector<std::string> childPaths(const boost::shared_ptr<INode> &parent) { return paths(parent->getChildren()); }
    std::vector<std::string> journalOf(const std::string &library)
    {
        Lines lines;
        for (const auto &line : qvtest::readJournal())
            if (line.compare(0, library.size() + 1, library + " ") == 0)
                lines.push_back(line.substr(library.size() + 1));
        return lines;
    }
    // A reader "R" with a card in its one slot, known at start.
    void startWithCard(unsigned long bits = kPresent)
    {
        fake()->addReader("R", 1, true, true);
        fake()->setSlot("R", 1, bits);
        start();
    }

    // Reader S with a card known at start, reader R empty.
    void startBesideACard()
    {
        configure("detection_application", "card=A1\n");
        fake()->addReader("R", 1, true, true);
        fake()->addReader("S", 1, true, true);
        fake()->setSlot("S", 1, kPresent);
        start();
        ASSERT_EQ(all().size(), 5u);
    }

    // Reader S with a card known at start, then a card into reader R whose
    // content takes `delayMs` to detect; returns once that detection runs.
    void startSlowDetectionBesideACard(int delayMs)
    {
        ASSERT_NO_FATAL_FAILURE(startBesideACard());
        qvtest::clearJournal();
        configure("detection_application", "card=A1\ndelay=" + std::to_string(delayMs) + "\n");
        fake()->setSlot("R", 1, kPresent);
        ASSERT_TRUE(eventually([&] { return !journalOf("detection_application").empty(); }));
    }

    std::unique_ptr<readertest::Fake> fake_;
    managertest::Plugins plugins_;
    boost::shared_ptr<EventBus> bus_;
    std::unique_ptr<NodeManager> manager_;
    boost::shared_ptr<EventRecorder> recorder_;
};

TEST_F(NodeManagerTest, ConstructionBuildsTheTreeAndTellsNoObserver)
{
    configure("detection_application", "card=A1A2\n");
    fake()->addReader("R", 1, true, true);
    fake()->addReader("S", 1, true, true);
    fake()->setSlot("R", 1, kPresent);
    start();
    EXPECT_EQ(paths(all()),
              (std::vector<std::string>{kSlot, kCard, kManagement, kCard + "\\A1A2", "\\\\localhost\\S\\1"}));
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(recorder_->lines().empty());
    EXPECT_EQ(qvtest::Environment::logLinesEndingWith("Identified card: Test Card"), 1);
    EXPECT_EQ(qvtest::Environment::logLinesEndingWith("1 applications detected"), 1);
    EXPECT_EQ(qvtest::Environment::logLinesEndingWith(kCard + "\\A1A2"), 1);
    // The card's content was asked for on the card, once.
    EXPECT_EQ(journalOf("detection_application"), (Lines{"getApplications card"}));
}

TEST_F(NodeManagerTest, InsertionAndRemovalAreOneEventEachAndTheChannelIsDropped)
{
    configure("detection_application", "card=A1\n");
    fake()->addReader("R", 1, true, true);
    start();
    EXPECT_EQ(paths(all()), (std::vector<std::string>{kSlot}));
    const long closedBefore = fake()->count("destroy.channel");
    fake()->setSlot("R", 1, kPresent);
    ASSERT_TRUE(recorder_->waitFor(1));
    EXPECT_EQ(recorder_->take(), (Lines{"+" + kCard}));
    EXPECT_EQ(childPaths(node(kCard)), (std::vector<std::string>{kManagement, kCard + "\\A1"}));
    EXPECT_TRUE(boost::dynamic_pointer_cast<iso24727::application::PallixCardApplication>(
        boost::dynamic_pointer_cast<ApplicationNode>(node(kManagement))->getApplication()));

    fake()->setSlot("R", 1, kEmpty);
    ASSERT_TRUE(recorder_->waitFor(1));
    EXPECT_EQ(recorder_->take(), (Lines{"-" + kCard}));
    EXPECT_EQ(paths(all()), (std::vector<std::string>{kSlot}));
    EXPECT_TRUE(eventually([&] { return fake()->count("destroy.channel") == closedBefore + 1; }));

    // A removal on an empty slot, a slot that is not known and states other
    // than 0, 1 and 2 send nothing.
    auto terminal = slot()->getTerminal();
    for (const ifd::event::SlotEvent &event :
         {ifd::event::SlotEvent{terminal, 1, 0}, ifd::event::SlotEvent{terminal, 2, 1},
          ifd::event::SlotEvent{terminal, 1, 3}, ifd::event::SlotEvent{terminal, 1, -1}})
        manager_->getImpl()->slotStateChanged(event);
    // An insertion into a slot that has a card node does nothing.
    fake()->setSlot("R", 1, kPresent);
    ASSERT_TRUE(recorder_->waitFor(1));
    manager_->getImpl()->slotStateChanged({terminal, 1, 1});
    EXPECT_EQ(recorder_->take(), (Lines{"+" + kCard}));
}

TEST_F(NodeManagerTest, JavaCardGetsAppletsWithTheirApplications)
{
    configure("detection_card_b", "answer=Test JavaCard\njava=1\n");
    configure("detection_applet", "applets=A000000001,A000000002:0,A000000003\nempty=1\n");
    configure("detection_application", "card=C1\napplet.A000000001=B1,B2\napplet.A000000003=B3\nempty=1\n");
    startWithCard();
    const auto card = boost::dynamic_pointer_cast<CardNode>(node(kCard));
    ASSERT_TRUE(card);
    const auto children = card->getChildren();
    ASSERT_EQ(children.size(), 4u);
    EXPECT_EQ(children[0]->getPath(), kManagement);
    std::vector<std::string> aids, applications;
    for (std::size_t i = 1; i < children.size(); ++i) {
        auto applet = boost::dynamic_pointer_cast<AppletNode>(children[i]);
        ASSERT_TRUE(applet);
        EXPECT_EQ(applet->getPath(), kCard);
        aids.push_back(applet->getApplet()->getAID().toHex());
        for (const auto &child : applet->getChildren())
            applications.push_back(child->getPath());
    }
    EXPECT_EQ(aids, (std::vector<std::string>{"A000000001", "A000000002", "A000000003"}));
    EXPECT_EQ(applications,
              (std::vector<std::string>{kCard + "\\B1", kCard + "\\B2", kCard + "\\A000000002", kCard + "\\B3"}));
    // The applet that is not initialised has its stand-in application and no
    // plug-in was asked for it; the card itself was never asked for.
    auto uninitialized = boost::dynamic_pointer_cast<ApplicationNode>(children[2]->getChildren().at(0));
    EXPECT_TRUE(
        boost::dynamic_pointer_cast<iso24727::application::UninitializedApplication>(uninitialized->getApplication()));
    EXPECT_EQ(journalOf("detection_application"),
              (Lines{"getApplications applet A000000001", "getApplications applet A000000003"}));
    EXPECT_EQ(qvtest::Environment::logLinesEndingWith("3 applets detected"), 1);
}

struct CardCase {
    const char *name;
    const char *first, *second;
    const char *card;    // expected card name
    const char *logLine; // the line that names the outcome
};

class CardPluginOrderTest : public NodeManagerTest, public ::testing::WithParamInterface<CardCase>
{
};

TEST_P(CardPluginOrderTest, TheFirstKnownCardOrTheLastUnknownOne)
{
    const CardCase &c = GetParam();
    configure("detection_card_a", std::string("answer=") + c.first + "\n");
    configure("detection_card_b", std::string("answer=") + c.second + "\n");
    configure("detection_application", "card=C1\n");
    startWithCard();
    auto card = boost::dynamic_pointer_cast<CardNode>(node(kCard));
    ASSERT_TRUE(card);
    EXPECT_EQ(card->getCard()->getName(), c.card);
    EXPECT_EQ(qvtest::Environment::logLinesEndingWith(c.logLine), 1) << qvtest::Environment::log();
    if (std::string(c.card) == "Unknown Card") {
        EXPECT_TRUE(boost::dynamic_pointer_cast<iso24727::cards::UnknownCard>(card->getCard()));
        EXPECT_TRUE(card->getChildren().empty());
    } else {
        EXPECT_EQ(childPaths(card), (std::vector<std::string>{kManagement, kCard + "\\C1"}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Answers, CardPluginOrderTest,
    ::testing::Values(CardCase{"KnownAfterUnknown", "Unknown JavaCard", "Halcyte31", "Halcyte31",
                               "Identified card: Halcyte31"},
                      CardCase{"FirstKnownWins", "Card One", "Card Two", "Card One", "Identified card: Card One"},
                      CardCase{"LastUnknownWins", "Unknown JavaCard", "Unknown Other", "Unknown Other",
                               "Identified card: Unknown Other"},
                      CardCase{"NoneRecognised", "none", "none", "Unknown Card", "Card not recognized!"}),
    [](const ::testing::TestParamInfo<CardCase> &param) { return std::string(param.param.name); });

// Answers to reset of both extreme lengths go through detection whole; the
// card path carries them (the empty one ends in a bare backslash).
struct AtrCase {
    const char *name;
    std::string atrHex;
    const char *answer; // of the second card plug-in
    const char *card;
    std::size_t children;
};

class AtrLengthTest : public NodeManagerTest, public ::testing::WithParamInterface<AtrCase>
{
};

TEST_P(AtrLengthTest, TheCardPathCarriesTheWholeAtr)
{
    const AtrCase &c = GetParam();
    // The plug-in sees exactly the bytes the connection reported.
    configure("detection_card_b", std::string("answer=") + c.answer + "\natr=" + c.atrHex + "\n");
    fake()->addReader("R", 1, true, true);
    const qv::Buffer atr = qv::Buffer::fromHex(c.atrHex);
    fake()->setAtr("R", 1, std::string(reinterpret_cast<const char *>(atr.data()), atr.size()));
    fake()->setSlot("R", 1, kPresent);
    start();
    auto card = boost::dynamic_pointer_cast<CardNode>(node(kSlot + "\\" + c.atrHex));
    ASSERT_TRUE(card) << ::testing::PrintToString(paths(all()));
    EXPECT_EQ(card->getCard()->getName(), c.card);
    EXPECT_EQ(card->getChildren().size(), c.children);
}

const std::string kLongAtr = "3BFF" + std::string(62, 'A');

INSTANTIATE_TEST_SUITE_P(Lengths, AtrLengthTest,
                         ::testing::Values(AtrCase{"EmptyUnrecognised", "", "none", "Unknown Card", 0},
                                           AtrCase{"EmptyTakenByAPlugIn", "", "Test Card", "Test Card", 1},
                                           AtrCase{"ThirtyThreeBytes", kLongAtr, "Test Card", "Test Card", 1}),
                         [](const ::testing::TestParamInfo<AtrCase> &param) { return std::string(param.param.name); });

// A card the reader refuses: the error line, no node, no event; every query
// tries again, and the first one after the reader relents detects the card.
TEST_F(NodeManagerTest, AFailedConnectIsRetriedAtTheNextQuery)
{
    configure("detection_application", "card=A1\n");
    fake()->addReader("R", 1, true, true);
    fake()->refuseCards("R", true);
    start();
    fake()->setSlot("R", 1, kPresent);
    ASSERT_TRUE(eventually([] { return qvtest::Environment::logLinesEndingWith("Connect to slot failed") == 1; }));
    EXPECT_EQ(paths(all()), (std::vector<std::string>{kSlot}));
    EXPECT_EQ(paths(manager_->getRepository()->find(AllNodes())), (std::vector<std::string>{kSlot}));
    EXPECT_EQ(qvtest::Environment::logLinesEndingWith("Connect to slot failed"), 2);
    EXPECT_TRUE(recorder_->lines().empty());
    fake()->refuseCards("R", false);
    EXPECT_EQ(paths(manager_->getRepository()->find(AllNodes())),
              (std::vector<std::string>{kSlot, kCard, kManagement, kCard + "\\A1"}));
    EXPECT_EQ(recorder_->take(), (Lines{"+" + kCard}));
}

TEST_F(NodeManagerTest, ResetRemovesAndAnnouncesTheContentAgainKeepingTheManagementNode)
{
    configure("detection_application", "card=A1,A2\n");
    startWithCard(kPresent | kInUse);
    const auto management = node(kManagement);
    const auto before = node(kCard + "\\A1");
    fake()->setSlot("R", 1, kPresent | kUnpowered);
    ASSERT_TRUE(recorder_->waitFor(5));
    EXPECT_EQ(recorder_->take(), (Lines{"-" + kCard + "\\A1", "-" + kCard + "\\A2", "+" + kManagement,
                                        "+" + kCard + "\\A1", "+" + kCard + "\\A2"}));
    EXPECT_EQ(node(kManagement), management);
    EXPECT_NE(node(kCard + "\\A1"), before);
}

TEST_F(NodeManagerTest, TerminalsArrivingTwiceWithACardAndVanishing)
{
    configure("detection_application", "card=A1\n");
    fake()->addReader("R", 2, true, true);
    fake()->setSlot("R", 1, kPresent);
    start();
    auto impl = manager_->getImpl();
    auto terminal = slot()->getTerminal();
    // Known already: nothing new, nothing sent.
    impl->terminalArrived(terminal);
    EXPECT_EQ(all().size(), 5u);
    EXPECT_TRUE(recorder_->lines().empty());
    // Gone, then back with its card: one event per slot node.
    impl->terminalGone(terminal);
    EXPECT_EQ(recorder_->take(), (Lines{"-" + kSlot, "-\\\\localhost\\R\\2"}));
    EXPECT_TRUE(all().empty());
    impl->terminalArrived(terminal);
    EXPECT_EQ(recorder_->take(), (Lines{"+" + kSlot, "+\\\\localhost\\R\\2"}));
    EXPECT_EQ(paths(all()),
              (std::vector<std::string>{kSlot, kCard, kManagement, kCard + "\\A1", "\\\\localhost\\R\\2"}));
    // A reader that vanishes with its card: its slot nodes only.
    fake()->unplug("R", fake::Unplug::ByException);
    ASSERT_TRUE(recorder_->waitFor(2));
    EXPECT_EQ(recorder_->take(), (Lines{"-" + kSlot, "-\\\\localhost\\R\\2"}));
}

// The reader service stops and comes back with reader R (a card in it) and
// reader S (empty); their first state reads are slow, so the reader layer
// lists them for a while before it announces them. Whether a query meets
// them in that while (and so builds their slot nodes first) or not, each
// slot node is announced once, carrying its card.
class ReaderReturnTest : public NodeManagerTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(ReaderReturnTest, EverySlotNodeIsAnnouncedOnce)
{
    const bool queryFirst = GetParam();
    const std::string other = "\\\\localhost\\S\\1";
    configure("detection_application", "card=A1\n");
    fake()->addReader("R", 1, true, true);
    fake()->addReader("S", 1, true, true);
    fake()->setSlot("R", 1, kPresent);
    start();
    auto readers = boost::make_shared<readertest::Recorder>();
    ifd::IFDContext::getInstance()->addTerminalRegistryListener(readers, false);
    fake()->setServiceUp(false);
    ASSERT_TRUE(recorder_->waitFor(2));
    EXPECT_EQ(recorder_->take(), (Lines{"-" + kSlot, "-" + other}));
    fake()->delayStateReads("R", 600);
    fake()->delayStateReads("S", 600);
    fake()->setServiceUp(true);
    if (queryFirst) {
        ASSERT_TRUE(eventually([] { return ifd::IFDContext::getInstance()->getTerminals().size() == 2; }));
        ASSERT_EQ(readers->countOf("+S"), 0u) << "the readers were announced before the query";
        EXPECT_EQ(paths(manager_->getRepository()->find(AllNodes())),
                  (std::vector<std::string>{kSlot, kCard, kManagement, kCard + "\\A1", other}));
    }
    // The node manager heard of both arrivals before this recorder did.
    ASSERT_TRUE(readers->waitFor("+S"));
    EXPECT_EQ(recorder_->take(), (Lines{"+" + kSlot, "+" + other}));
    EXPECT_EQ(paths(all()), (std::vector<std::string>{kSlot, kCard, kManagement, kCard + "\\A1", other}));
    ifd::IFDContext::getInstance()->removeTerminalRegistryListener(readers);
}

INSTANTIATE_TEST_SUITE_P(Creators, ReaderReturnTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &param) {
                             return std::string(param.param ? "AQueryBeforeTheArrival" : "TheArrival");
                         });

TEST_F(NodeManagerTest, AfterShutdownReaderEventsChangeNothingButReportsAndQueriesWork)
{
    configure("detection_card_b", "answer=Test JavaCard\njava=1\n");
    configure("detection_applet", "applets=A000000001\n");
    fake()->addReader("R", 1, true, true);
    fake()->addReader("S", 1, true, true);
    start();
    manager_->getImpl()->shutdown();
    fake()->setSlot("R", 1, kPresent);
    fake()->addReader("T", 1, true, true);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(recorder_->lines().empty());
    EXPECT_EQ(paths(all()), (std::vector<std::string>{kSlot, "\\\\localhost\\S\\1"}));
    // The repository still answers (and synchronisation still detects).
    EXPECT_EQ(manager_->getRepository()->find(AllNodes()).size(), 5u);
}

TEST_F(NodeManagerTest, QueriesWithoutTerminalsCreateNothing)
{
    start();
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(manager_->getRepository()->find(AllNodes()).empty());
    EXPECT_TRUE(recorder_->lines().empty());
}

TEST_F(NodeManagerTest, CardStateReports)
{
    configure("detection_card_b", "answer=Test JavaCard\njava=1\n");
    configure("detection_applet", "applets=A000000001,A000000002:0\n");
    configure("detection_application", "applet.A000000001=B1\napplet.A000000002=B2\ncard=C1\n");
    startWithCard();
    auto observer = manager_->getCardStateObserver();
    auto card = boost::dynamic_pointer_cast<CardNode>(node(kCard));
    auto channel = slot()->getAPDUChannel(true);

    // A loaded applet: only the new one is announced, with its application.
    configure("detection_applet", "applets=A000000001,A000000002:0,A000000003\n");
    configure("detection_application", "applet.A000000001=B1\napplet.A000000002=B2\napplet.A000000003=B3\n");
    observer->cardContentChanged(*channel, card);
    EXPECT_EQ(recorder_->take(), (Lines{"+" + kCard}));
    ASSERT_EQ(card->getChildren().size(), 4u);
    EXPECT_EQ(childPaths(card->getChildren()[3]), (std::vector<std::string>{kCard + "\\B3"}));

    // The applet that is not initialised: still not initialised, it loses its
    // child and gains none; initialised, it gains its application.
    auto applet = boost::dynamic_pointer_cast<AppletNode>(card->getChildren()[2]);
    observer->applicationChanged(*channel, applet);
    EXPECT_EQ(recorder_->take(), (Lines{"-" + kCard + "\\A000000002"}));
    configure("detection_applet", "applets=A000000001,A000000002:0,A000000003\ninitialized=A000000002\n");
    observer->applicationChanged(*channel, applet);
    EXPECT_EQ(recorder_->take(), (Lines{"+" + kCard + "\\B2"}));

    // A deleted applet: announced alone; once detached, nothing more.
    auto third = card->getChildren()[3];
    observer->nodeRemoved(*channel, third);
    observer->nodeRemoved(*channel, third);
    EXPECT_EQ(recorder_->take(), (Lines{"-" + kCard}));
    EXPECT_EQ(card->getChildren().size(), 3u);

    // Emptied: everything but the management node, which gets no event.
    observer->cardEmptied(*channel, card);
    EXPECT_EQ(recorder_->take(), (Lines{"-" + kCard, "-" + kCard}));
    EXPECT_EQ(childPaths(card), (std::vector<std::string>{kManagement}));

    // Applications created on the card join the existing children.
    configure("detection_application", "card=C1,C2\n");
    observer->applicationsAdded(*channel, card);
    configure("detection_application", "card=C3\n");
    observer->applicationsAdded(*channel, card);
    EXPECT_EQ(recorder_->take(), (Lines{"+" + kCard + "\\C1", "+" + kCard + "\\C2", "+" + kCard + "\\C3"}));
    EXPECT_EQ(childPaths(card),
              (std::vector<std::string>{kManagement, kCard + "\\C1", kCard + "\\C2", kCard + "\\C3"}));

    // A node of the wrong kind is refused before anything changes.
    auto wrong = boost::static_pointer_cast<INode>(slot());
    using Report =
        void (iso24727::management::ICardStateObserver::*)(card::IChannel &, const boost::shared_ptr<INode> &);
    for (Report report : {&iso24727::management::ICardStateObserver::cardContentChanged,
                          &iso24727::management::ICardStateObserver::applicationChanged,
                          &iso24727::management::ICardStateObserver::cardEmptied,
                          &iso24727::management::ICardStateObserver::applicationsAdded}) {
        try {
            ((*observer).*report)(*channel, wrong);
            ADD_FAILURE() << "accepted";
        } catch (const iso24727::FrameworkException &e) {
            EXPECT_EQ(e.code, 2);
        }
    }
    EXPECT_TRUE(recorder_->lines().empty());

    // A card error thrown inside a plug-in reaches the reporter by its type.
    configure("detection_applet", "throw=card\n");
    EXPECT_THROW(observer->cardContentChanged(*channel, card), card::CardException);
    configure("detection_applet", "throw=channel\n");
    EXPECT_THROW(observer->cardContentChanged(*channel, card), card::ChannelException);
}

TEST_F(NodeManagerTest, TheEventBusObservesTheGenericApplicationsOnly)
{
    configure("detection_application", "card=A1\n");
    startWithCard();
    auto busRecorder = boost::make_shared<EventRecorder>();
    bus_->addObserver(busRecorder);
    const iso24727::event::ApplicationObjectModificationEvent change(0, 0, kCard, "did");
    boost::dynamic_pointer_cast<ApplicationNode>(node(kCard + "\\A1"))->getApplication()->notify(change);
    boost::dynamic_pointer_cast<ApplicationNode>(node(kManagement))->getApplication()->notify(change);
    EXPECT_EQ(busRecorder->lines(), (Lines{"other"}));
}

TEST_F(NodeManagerTest, APlugInErrorAfterTheCardNodeAnnouncesItAndKeepsIt)
{
    configure("detection_application", "throw=card\n");
    fake()->addReader("R", 1, true, true);
    start();
    fake()->setSlot("R", 1, kPresent);
    ASSERT_TRUE(recorder_->waitFor(1));
    EXPECT_EQ(recorder_->take(), (Lines{"+" + kCard}));
    EXPECT_EQ(paths(all()), (std::vector<std::string>{kSlot, kCard, kManagement}));
    // A query does not run the failing detection again.
    configure("detection_application", "card=A1\n");
    manager_->getRepository();
    EXPECT_EQ(all().size(), 3u);
    EXPECT_TRUE(recorder_->lines().empty());
    const long ends = fake()->count("end");
    EXPECT_EQ(fake()->count("begin"), ends);
}

TEST_F(NodeManagerTest, ACardLostDuringDetectionLeavesNoNodeAndTheNextInsertionWorks)
{
    configure("detection_application", "throw=channel\n");
    fake()->addReader("R", 1, true, true);
    start();
    fake()->setSlot("R", 1, kPresent);
    EXPECT_TRUE(
        eventually([&] { return qvtest::Environment::log().find("test plug-in lost the card") != std::string::npos; }));
    // Lost in every round, the card is given up until the next event or
    // query. A query while the rounds still ran would wait for a round begun
    // before the card was fixed, and then for a second only: under
    // ThreadSanitizer on a busy machine the next round took longer, and the
    // card joined after the query had answered.
    ASSERT_TRUE(eventually(
        [&] {
            return qvtest::Environment::log().find("Card lost in every detection") != std::string::npos;
        },
        20s));
    EXPECT_TRUE(eventually([&] { return fake()->count("begin") == fake()->count("end"); }));
    EXPECT_EQ(paths(all()), (std::vector<std::string>{kSlot}));
    EXPECT_TRUE(recorder_->lines().empty());
    // The card is still in: the next query detects it.
    configure("detection_application", "card=A1\n");
    manager_->getRepository();
    ASSERT_TRUE(recorder_->waitFor(1));
    EXPECT_EQ(recorder_->take(), (Lines{"+" + kCard}));
    ASSERT_TRUE(node(kCard));
    EXPECT_EQ(childPaths(node(kCard)), (std::vector<std::string>{kManagement, kCard + "\\A1"}));
}

// A card whose content takes long to detect keeps no query waiting: a query
// meanwhile answers with the other reader's card, and the slow card joins
// with its own event when it is ready.
TEST_F(NodeManagerTest, AQueryDuringASlowDetectionAnswersWithTheOtherCards)
{
    const std::string other = "\\\\localhost\\S\\1";
    ASSERT_NO_FATAL_FAILURE(startSlowDetectionBesideACard(4000));
    const std::vector<std::string> before{kSlot, other, other + "\\3B021450", other + "\\3B021450\\E82881C11702",
                                          other + "\\3B021450\\A1"};
    EXPECT_EQ(paths(manager_->getRepository()->find(AllNodes())), before);
    EXPECT_EQ(paths(all()), before);
    EXPECT_TRUE(recorder_->lines().empty());
    ASSERT_TRUE(recorder_->waitFor(1));
    EXPECT_EQ(recorder_->take(), (Lines{"+" + kCard}));
    EXPECT_EQ(childPaths(node(kCard)), (std::vector<std::string>{kManagement, kCard + "\\A1"}));
}

// A card whose detection goes on for long (another program's transaction, a
// late answer) costs the queries a second in all, not a second each: a start
// that asks many questions in a row is not held for the whole detection. Once
// the card's work is done, the next slow work is waited for again.
TEST_F(NodeManagerTest, QueriesBesideASlowDetectionWaitASecondInAll)
{
    ASSERT_NO_FATAL_FAILURE(startSlowDetectionBesideACard(5000));
    const auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 6; ++i)
        EXPECT_EQ(manager_->getRepository()->find(AllNodes()).size(), 5u) << "query " << i;
    const auto took = std::chrono::steady_clock::now() - began;
    EXPECT_LT(took, 2500ms) << "six queries took "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    ASSERT_TRUE(eventually([&] { return recorder_->lines().size() >= 1; }, 10s));
    EXPECT_EQ(recorder_->take(), (Lines{"+" + kCard}));

    // The same card reset: its new content detection is waited for again,
    // up to a second.
    configure("detection_application", "card=A1\ndelay=300\n");
    fake()->setSlot("R", 1, kPresent | kInUse);
    std::this_thread::sleep_for(200ms);
    qvtest::clearJournal();
    fake()->setSlot("R", 1, kPresent | kUnpowered);
    ASSERT_TRUE(eventually([&] { return !journalOf("detection_application").empty(); }));
    EXPECT_EQ(childPaths(node(kCard)), (std::vector<std::string>{kManagement}));
    manager_->getRepository();
    EXPECT_EQ(childPaths(node(kCard)), (std::vector<std::string>{kManagement, kCard + "\\A1"}));
}

// Another program takes a card exclusively while our connection to it waits
// in pcscd (held back behind that program's transaction): the reader layer
// reports the card gone. That removal, the queries and the other reader's
// events go on while the connection still waits; the card is detected once
// the program lets go.
TEST_F(NodeManagerTest, AnExclusiveHoldWhileOurConnectionWaitsKeepsNobodyWaiting)
{
    const std::string other = "\\\\localhost\\S\\1";
    ASSERT_NO_FATAL_FAILURE(startBesideACard());
    fake()->holdConnects("R", true);
    // The other program lets go after six seconds, whatever the test does,
    // so that a query held by the connection ends in a failure, not a hang.
    std::thread program([this] {
        std::this_thread::sleep_for(6s);
        fake()->holdConnects("R", false);
    });
    struct Join {
        std::thread &thread;
        ~Join() { thread.join(); }
    } join{program};
    fake()->setSlot("R", 1, kPresent);
    ASSERT_TRUE(eventually([&] { return fake()->count("held") >= 1; }));
    fake()->setSlot("R", 1, kPresent | kExclusive);
    std::this_thread::sleep_for(200ms);

    using Clock = std::chrono::steady_clock;
    auto began = Clock::now();
    EXPECT_EQ(manager_->getRepository()->find(AllNodes()).size(), 5u);
    EXPECT_LT(Clock::now() - began, 1800ms) << "a query waited for the held connection";
    began = Clock::now();
    fake()->setSlot("S", 1, kEmpty);
    EXPECT_TRUE(eventually([&] { return recorder_->lines().size() >= 1; }, 1500ms))
        << "the other reader's removal waited for the held connection";
    EXPECT_EQ(recorder_->take(), (Lines{"-" + other + "\\3B021450"}));

    fake()->holdConnects("R", false);
    fake()->setSlot("R", 1, kPresent);
    ASSERT_TRUE(recorder_->waitFor(1));
    EXPECT_EQ(recorder_->take(), (Lines{"+" + kCard}));
}

// A card pulled while its detection runs: no node and no event, and the
// slot's connection is closed.
TEST_F(NodeManagerTest, ACardPulledDuringItsDetectionLeavesNoNodeAndNoEvent)
{
    configure("detection_application", "card=A1\ndelay=600\n");
    fake()->addReader("R", 1, true, true);
    start();
    const long closedBefore = fake()->count("destroy.channel");
    fake()->setSlot("R", 1, kPresent);
    ASSERT_TRUE(eventually([&] { return !journalOf("detection_application").empty(); }));
    fake()->setSlot("R", 1, kEmpty);
    EXPECT_TRUE(eventually([&] { return fake()->count("destroy.channel") == closedBefore + 1; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(paths(all()), (std::vector<std::string>{kSlot}));
    EXPECT_TRUE(recorder_->lines().empty()) << ::testing::PrintToString(recorder_->lines());
}

// A card the reader refuses at insertion, by the reader's code. One that
// another program holds or that meets a passing reader error is tried again
// while it stays in, at a pace that grows to a second (not a busy loop), and
// announced without any query once the reader takes it; one that is mute or
// that the reader cannot use is tried once, until the next event or query.
// pcscd refuses a connect to a mute card as unpowered: its power-up of the
// card failed in that very connect (a card powered down by another program
// is powered up by the connect instead).
struct RefusalCase {
    const char *name;
    long code;
    bool retried;
};

class RefusedCardTest : public NodeManagerTest, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(RefusedCardTest, TriedAgainWhileItStaysInOnlyWhenTheCauseCanClear)
{
    const RefusalCase &c = GetParam();
    configure("detection_application", "card=A1\n");
    fake()->addReader("R", 1, true, true);
    start();
    fake()->refuseCardsWith("R", c.code);
    fake()->setSlot("R", 1, kPresent);
    ASSERT_TRUE(eventually([&] { return fake()->count("refused") >= 1; }));
    std::this_thread::sleep_for(2500ms);
    const long refused = fake()->count("refused");
    if (c.retried) {
        // Pauses of 0.1, 0.2, 0.4, 0.8 and then 1 s: about five attempts;
        // a loaded machine makes fewer.
        EXPECT_GE(refused, 3);
        EXPECT_LE(refused, 8);
    } else {
        EXPECT_EQ(refused, 1);
    }
    EXPECT_EQ(paths(all()), (std::vector<std::string>{kSlot}));
    EXPECT_TRUE(recorder_->lines().empty());
    fake()->refuseCardsWith("R", 0);
    if (c.retried) {
        ASSERT_TRUE(recorder_->waitFor(1));
        EXPECT_EQ(recorder_->take(), (Lines{"+" + kCard}));
        EXPECT_EQ(childPaths(node(kCard)), (std::vector<std::string>{kManagement, kCard + "\\A1"}));
    } else {
        std::this_thread::sleep_for(1500ms);
        EXPECT_TRUE(recorder_->lines().empty());
        EXPECT_EQ(fake()->count("refused"), 1);
        // A query tries again.
        EXPECT_EQ(manager_->getRepository()->find(AllNodes()).size(), 4u);
        EXPECT_EQ(recorder_->take(), (Lines{"+" + kCard}));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Codes, RefusedCardTest,
    ::testing::Values(RefusalCase{"SharingViolation", 0x8010000BL, true},
                      RefusalCase{"ReaderUnavailable", 0x80100017L, true},
                      RefusalCase{"CommunicationError", 0x80100013L, true},
                      RefusalCase{"CommunicationDataLost", 0x8010002FL, true},
                      RefusalCase{"Timeout", 0x8010000AL, true}, RefusalCase{"NotReady", 0x80100010L, true},
                      RefusalCase{"ResetCard", 0x80100068L, true}, RefusalCase{"UnpoweredCard", 0x80100067L, false},
                      RefusalCase{"Unresponsive", 0x80100066L, false}, RefusalCase{"Unsupported", 0x80100065L, false}),
    [](const ::testing::TestParamInfo<RefusalCase> &param) { return std::string(param.param.name); });

// A refusal whose code is on neither list (a reader error of unknown cause)
// is not tried for as long as the card stays in: like a card lost mid-way,
// five more rounds at the same pace, then none until the next reader event
// or query, each of which tries once.
class UnknownRefusalTest : public NodeManagerTest, public ::testing::WithParamInterface<RefusalCase>
{
};

TEST_P(UnknownRefusalTest, EndsLikeALostDetection)
{
    configure("detection_application", "card=A1\n");
    fake()->addReader("R", 1, true, true);
    start();
    fake()->refuseCardsWith("R", GetParam().code);
    const auto refused = [&] { return fake()->count("refused"); };
    // Six rounds in all after each insertion, one after a query.
    const auto expectRounds = [&](long rounds) {
        EXPECT_TRUE(eventually([&] { return refused() >= rounds; }, 10s)) << refused();
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(refused(), rounds);
    };
    fake()->setSlot("R", 1, kPresent);
    expectRounds(6);
    EXPECT_EQ(paths(manager_->getRepository()->find(AllNodes())), (std::vector<std::string>{kSlot}));
    expectRounds(7);
    fake()->setSlot("R", 1, kEmpty);
    std::this_thread::sleep_for(300ms);
    fake()->setSlot("R", 1, kPresent);
    expectRounds(13);
    EXPECT_TRUE(recorder_->lines().empty());
    fake()->refuseCardsWith("R", 0);
    EXPECT_EQ(manager_->getRepository()->find(AllNodes()).size(), 4u);
    EXPECT_EQ(recorder_->take(), (Lines{"+" + kCard}));
}

INSTANTIATE_TEST_SUITE_P(Codes, UnknownRefusalTest,
                         ::testing::Values(RefusalCase{"UnknownError", 0x80100014L, false},
                                           RefusalCase{"NotAPcscCode", 0x2AL, false}),
                         [](const ::testing::TestParamInfo<RefusalCase> &param) {
                             return std::string(param.param.name);
                         });

// Another program resets the card between the detection's connect and its
// transaction (the other program's own transaction at insertion ended with a
// reset), or powers it down: that connection answers every transaction with
// the reset, or with the unpowered card, until it reconnects. Either way the
// card answered the connect; it is detected on a fresh connection, which
// powers it up again, without a query.
struct ForeignResetCase {
    const char *name;
    long code;
};

class ForeignResetTest : public NodeManagerTest, public ::testing::WithParamInterface<ForeignResetCase>
{
};

TEST_P(ForeignResetTest, ACardResetBeforeItsDetectionIsDetectedOnAFreshConnection)
{
    configure("detection_application", "card=A1\n");
    fake()->addReader("R", 1, true, true);
    start();
    fake()->resetCardAtNextBegin("R", GetParam().code);
    fake()->setSlot("R", 1, kPresent);
    ASSERT_TRUE(recorder_->waitFor(1)) << "reset answers: " << fake()->count("reset answered");
    EXPECT_EQ(recorder_->take(), (Lines{"+" + kCard}));
    EXPECT_EQ(childPaths(node(kCard)), (std::vector<std::string>{kManagement, kCard + "\\A1"}));
    EXPECT_EQ(fake()->count("reset answered"), 1);
}

INSTANTIATE_TEST_SUITE_P(Codes, ForeignResetTest,
                         ::testing::Values(ForeignResetCase{"Reset", 0x80100068L},
                                           ForeignResetCase{"PoweredDown", 0x80100067L}),
                         [](const ::testing::TestParamInfo<ForeignResetCase> &param) {
                             return std::string(param.param.name);
                         });

// A card that no plug-in recognises is detected once: the unknown card's node
// and no attempt after it.
TEST_F(NodeManagerTest, AnUnknownCardIsDetectedOnce)
{
    configure("detection_card_b", "answer=none\n");
    fake()->addReader("R", 1, true, true);
    start();
    fake()->setSlot("R", 1, kPresent);
    ASSERT_TRUE(recorder_->waitFor(1));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(recorder_->take(), (Lines{"+" + kCard}));
    EXPECT_EQ(qvtest::Environment::logLinesEndingWith("Card not recognized!"), 1);
    EXPECT_EQ(fake()->count("begin"), 1);
}

// A reset whose new detection finds the card refused (another program holds
// it): the content comes back once the card is free, without any query.
TEST_F(NodeManagerTest, AResetCardRefusedForAWhileGetsItsContentBack)
{
    configure("detection_application", "card=A1\n");
    startWithCard(kPresent | kInUse);
    fake()->refuseCardsWith("R", 0x8010000BL);
    fake()->setSlot("R", 1, kPresent | kUnpowered);
    ASSERT_TRUE(recorder_->waitFor(1));
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(recorder_->take(), (Lines{"-" + kCard + "\\A1"}));
    fake()->refuseCardsWith("R", 0);
    ASSERT_TRUE(recorder_->waitFor(2));
    EXPECT_EQ(recorder_->take(), (Lines{"+" + kManagement, "+" + kCard + "\\A1"}));
}

// A content detection that loses the card in every round is given up after
// five rounds more; each query then asks for it once, and the content comes
// back once the card answers.
TEST_F(NodeManagerTest, AGivenUpContentDetectionIsAskedAgainByEachQuery)
{
    configure("detection_application", "card=A1\n");
    startWithCard(kPresent | kInUse);
    configure("detection_application", "throw=channel\n");
    qvtest::clearJournal();
    fake()->setSlot("R", 1, kPresent | kUnpowered);
    const auto rounds = [&] { return journalOf("detection_application").size(); };
    ASSERT_TRUE(eventually([&] { return rounds() >= 6; }, 10s)) << rounds();
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(rounds(), 6u);
    for (std::size_t query = 1; query <= 2; ++query) {
        manager_->getRepository();
        EXPECT_TRUE(eventually([&] { return rounds() == 6 + query; })) << rounds();
        std::this_thread::sleep_for(1200ms);
        EXPECT_EQ(rounds(), 6 + query);
    }
    EXPECT_EQ(recorder_->take(), (Lines{"-" + kCard + "\\A1"}));
    EXPECT_EQ(childPaths(node(kCard)), (std::vector<std::string>{kManagement}));
    configure("detection_application", "card=A1\n");
    manager_->getRepository();
    ASSERT_TRUE(recorder_->waitFor(2));
    EXPECT_EQ(recorder_->take(), (Lines{"+" + kManagement, "+" + kCard + "\\A1"}));
    EXPECT_EQ(childPaths(node(kCard)), (std::vector<std::string>{kManagement, kCard + "\\A1"}));
}

// Throws std::bad_alloc once, as memory running out would: from the node
// manager's hook at the point named, or ("announce") from an observer at the
// first addition announced.
class Fault : public boost::observer::BaseObserver<FrameworkEvents>
{
public:
    explicit Fault(std::string point) : m_point(std::move(point)) {}
    void at(const char *point)
    {
        if (m_point == point && !m_fired.exchange(true))
            throw std::bad_alloc();
    }
    void handle(const FrameworkEvent &event) override
    {
        const auto *node = std::get_if<iso24727::event::NodeManagerEvent>(&event);
        if (node && node->kind == iso24727::event::NodeManagerEvent::added)
            at("announce");
    }
    bool fired() const { return m_fired; }

private:
    const std::string m_point;
    std::atomic<bool> m_fired{false};
};

// An exception after the card work of a slot's round ends that round only:
// the slot's thread goes on, content the tree did not take goes without a
// word, the next query does what the round left undone, and later reader
// events work. The card is a Java card with one applet and its application.
struct RoundFaultCase {
    const char *name;
    const char *point;
    // A content detection after a reset (else a card detection at insertion).
    bool reset;
    // The plug-in and its configuration that lead the round to the point.
    const char *plugin, *failing;
    Lines round, query; // the events of the failing round and of the next query
};

void PrintTo(const RoundFaultCase &c, std::ostream *os)
{
    *os << c.name;
}

class RoundFaultTest : public NodeManagerTest, public ::testing::WithParamInterface<RoundFaultCase>
{
};

TEST_P(RoundFaultTest, EndsTheRoundOnly)
{
    const RoundFaultCase &c = GetParam();
    const std::map<std::string, std::string> good{{"detection_card_b", "answer=Test JavaCard\njava=1\n"},
                                                  {"detection_applet", "applets=A000000001\n"},
                                                  {"detection_application", "applet.A000000001=B1\n"}};
    for (const auto &plugin : good)
        configure(plugin.first, plugin.second);
    if (c.reset) {
        startWithCard(kPresent | kInUse);
    } else {
        fake()->addReader("R", 1, true, true);
        start();
    }
    const std::vector<std::string> whole{kSlot, kCard, kManagement, kCard, kCard + "\\B1"};
    ASSERT_EQ(paths(all()), c.reset ? whole : std::vector<std::string>{kSlot});
    auto fault = boost::make_shared<Fault>(c.point);
    manager_->addObserver(fault);
    manager_->getImpl()->setFaultHook([fault](const char *point) { fault->at(point); });
    if (*c.plugin)
        configure(c.plugin, c.failing);
    fake()->setSlot("R", 1, c.reset ? kPresent | kUnpowered : kPresent);
    ASSERT_TRUE(eventually([&] { return fault->fired(); }));
    ASSERT_TRUE(eventually([&] { return recorder_->lines().size() >= c.round.size(); }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder_->take(), c.round);
    const std::vector<std::string> left =
        c.reset ? std::vector<std::string>{kSlot, kCard, kManagement} : std::vector<std::string>{kSlot};
    EXPECT_EQ(paths(all()), c.query.empty() ? whole : left);
    if (*c.plugin)
        configure(c.plugin, good.at(c.plugin));
    EXPECT_EQ(paths(manager_->getRepository()->find(AllNodes())), whole);
    EXPECT_EQ(recorder_->take(), c.query);
    fake()->setSlot("R", 1, kEmpty);
    ASSERT_TRUE(recorder_->waitFor(1));
    EXPECT_EQ(recorder_->take(), (Lines{"-" + kCard}));
    fake()->setSlot("R", 1, kPresent);
    ASSERT_TRUE(recorder_->waitFor(1));
    EXPECT_EQ(recorder_->take(), (Lines{"+" + kCard}));
    EXPECT_EQ(paths(all()), whole);
    EXPECT_EQ(fake()->count("begin"), fake()->count("end"));
}

// The events of the Java card's detection: its card node, its applet going
// at a reset, and the content back after it.
const Lines kCardAdded{"+" + kCard}, kAppletGone{"-" + kCard}, kContentBack{"+" + kManagement, "+" + kCard};
const char *const kApplication = "detection_application";
const char *const kLost = "throw=channel\n";

INSTANTIATE_TEST_SUITE_P(
    Points, RoundFaultTest,
    ::testing::Values(
        RoundFaultCase{"AddingTheCard", "addChild", false, "", "", {}, kCardAdded},
        RoundFaultCase{"AnnouncingTheCard", "announce", false, "", "", kCardAdded, {}},
        RoundFaultCase{"LoggingAFailure", "log", false, "detection_card_b", "answer=card-error\n", {}, kCardAdded},
        RoundFaultCase{"RetryingALostCard", "retryLater", false, kApplication, kLost, {}, kCardAdded},
        RoundFaultCase{"DroppingUnannouncedContent", "takeContent", true, kApplication, kLost, kAppletGone,
                       kContentBack},
        RoundFaultCase{
            "AnnouncingTheContent", "announce", true, "", "", Lines{"-" + kCard, "+" + kManagement, "+" + kCard}, {}},
        RoundFaultCase{"RetryingLostContent", "retryLater", true, kApplication, kLost, kAppletGone, kContentBack}),
    [](const ::testing::TestParamInfo<RoundFaultCase> &param) { return std::string(param.param.name); });

// Notes node events as the recorder does, then fails: with a standard
// exception or with a type of its own.
struct NotAnException {
};

class ThrowingRecorder : public EventRecorder
{
public:
    explicit ThrowingRecorder(bool standard) : m_standard(standard) {}
    void handle(const FrameworkEvent &event) override
    {
        EventRecorder::handle(event);
        if (m_standard)
            throw std::runtime_error("observer fails");
        throw NotAnException();
    }

private:
    const bool m_standard;
};

// An observer that throws at every announcement, before the test's recorder:
// the recorder still gets each event (all of a batch, not up to the
// failure), nothing escapes into the reader layer or the reporter, the
// failure is logged, and a later event still reaches both. The reader R
// holds a card with applications A1 and A2.
enum class Announcement { insertion, removal, reset, readerGone, readerArrival, cardEmptied, applicationsAdded };

struct ThrowingObserverCase {
    const char *name;
    Announcement announcement;
    bool standard;
};

class ThrowingObserverTest : public NodeManagerTest, public ::testing::WithParamInterface<ThrowingObserverCase>
{
protected:
    // Makes the announcement; returns the events it carries.
    Lines announce(Announcement announcement)
    {
        const std::string other = "\\\\localhost\\S\\1";
        auto observer = manager_->getCardStateObserver();
        auto card = boost::dynamic_pointer_cast<CardNode>(node(kCard));
        switch (announcement) {
        case Announcement::insertion:
            fake()->setSlot("R", 1, kPresent);
            return {"+" + kCard};
        case Announcement::removal:
            fake()->setSlot("R", 1, kEmpty);
            return {"-" + kCard};
        case Announcement::reset:
            fake()->setSlot("R", 1, kPresent | kUnpowered);
            return {"-" + kCard + "\\A1", "-" + kCard + "\\A2", "+" + kManagement, "+" + kCard + "\\A1",
                    "+" + kCard + "\\A2"};
        case Announcement::readerGone:
            fake()->unplug("R", fake::Unplug::ByException);
            return {"-" + kSlot, "-\\\\localhost\\R\\2"};
        case Announcement::readerArrival:
            fake()->addReader("S", 1, true, true);
            return {"+" + other};
        case Announcement::cardEmptied:
            EXPECT_NO_THROW(observer->cardEmptied(*slot()->getAPDUChannel(true), card));
            return {"-" + kCard + "\\A1", "-" + kCard + "\\A2"};
        case Announcement::applicationsAdded:
            configure("detection_application", "card=C1,C2\n");
            EXPECT_NO_THROW(observer->applicationsAdded(*slot()->getAPDUChannel(true), card));
            return {"+" + kCard + "\\C1", "+" + kCard + "\\C2"};
        }
        return {};
    }
};

TEST_P(ThrowingObserverTest, TheNextObserverGetsTheEventAndTheLayerGoesOn)
{
    const ThrowingObserverCase &c = GetParam();
    configure("detection_application", "card=A1,A2\n");
    fake()->addReader("R", 2, true, true);
    if (c.announcement != Announcement::insertion)
        fake()->setSlot("R", 1, c.announcement == Announcement::reset ? kPresent | kInUse : kPresent);
    auto thrower = boost::make_shared<ThrowingRecorder>(c.standard);
    start(thrower);
    qvtest::Environment::clearLog();
    const auto expectBoth = [&](const Lines &expected) {
        ASSERT_TRUE(eventually([&] { return recorder_->lines().size() >= expected.size(); }))
            << ::testing::PrintToString(recorder_->lines());
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(recorder_->take(), expected);
        EXPECT_EQ(thrower->take(), expected);
    };
    expectBoth(announce(c.announcement));
    const std::string failure = c.standard ? "observer fails" : "an exception of unknown type";
    EXPECT_GE(qvtest::Environment::logLinesEndingWith("An observer of the event failed: " + failure), 1);
    // A later event: the card going (or, without reader R, another reader's
    // card coming).
    if (c.announcement == Announcement::readerGone || c.announcement == Announcement::readerArrival) {
        fake()->addReader("T", 1, true, true);
        expectBoth({"+\\\\localhost\\T\\1"});
    } else {
        expectBoth(announce(c.announcement == Announcement::removal ? Announcement::insertion : Announcement::removal));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Announcements, ThrowingObserverTest,
    ::testing::Values(ThrowingObserverCase{"Insertion", Announcement::insertion, true},
                      ThrowingObserverCase{"InsertionOtherType", Announcement::insertion, false},
                      ThrowingObserverCase{"Removal", Announcement::removal, true},
                      ThrowingObserverCase{"RemovalOtherType", Announcement::removal, false},
                      ThrowingObserverCase{"Reset", Announcement::reset, true},
                      ThrowingObserverCase{"ResetOtherType", Announcement::reset, false},
                      ThrowingObserverCase{"ReaderGone", Announcement::readerGone, true},
                      ThrowingObserverCase{"ReaderGoneOtherType", Announcement::readerGone, false},
                      ThrowingObserverCase{"ReaderArrival", Announcement::readerArrival, true},
                      ThrowingObserverCase{"ReaderArrivalOtherType", Announcement::readerArrival, false},
                      ThrowingObserverCase{"CardEmptied", Announcement::cardEmptied, true},
                      ThrowingObserverCase{"CardEmptiedOtherType", Announcement::cardEmptied, false},
                      ThrowingObserverCase{"ApplicationsAdded", Announcement::applicationsAdded, true},
                      ThrowingObserverCase{"ApplicationsAddedOtherType", Announcement::applicationsAdded, false}),
    [](const ::testing::TestParamInfo<ThrowingObserverCase> &param) { return std::string(param.param.name); });

// A slot whose thread the system refuses to start: the reader's arrival is
// announced all the same, and the next request (the card's insertion)
// starts it.
TEST_F(NodeManagerTest, ASlotThreadThatCannotStartIsStartedAtTheNextRequest)
{
    configure("detection_application", "card=A1\n");
    start();
    auto starts = std::make_shared<std::atomic<int>>(0);
    manager_->getImpl()->setFaultHook([starts](const char *point) {
        if (std::string(point) == "thread" && (*starts)++ == 0)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    fake()->addReader("R", 1, true, true);
    ASSERT_TRUE(recorder_->waitFor(1));
    EXPECT_EQ(recorder_->take(), (Lines{"+" + kSlot}));
    EXPECT_EQ(*starts, 1);
    fake()->setSlot("R", 1, kPresent);
    ASSERT_TRUE(recorder_->waitFor(1));
    EXPECT_EQ(recorder_->take(), (Lines{"+" + kCard}));
    EXPECT_EQ(childPaths(node(kCard)), (std::vector<std::string>{kManagement, kCard + "\\A1"}));
    EXPECT_EQ(*starts, 2);
}

// Reader threads, a query thread and card-state reports on a service thread
// together; terminals come and go meanwhile.
TEST_F(NodeManagerTest, ReaderThreadsQueriesAndReportsRunTogether)
{
    configure("detection_application", "card=A1\ndelay=2\n");
    fake()->addReader("R", 2, true, true);
    start();
    std::atomic<bool> stop{false};
    std::thread query([&] {
        while (!stop)
            manager_->getRepository()->find(AllNodes());
    });
    std::thread service([&] {
        auto observer = manager_->getCardStateObserver();
        while (!stop) {
            for (const auto &n : manager_->getImpl()->find(AllNodes())) {
                auto card = boost::dynamic_pointer_cast<CardNode>(n);
                if (!card)
                    continue;
                try {
                    auto channel = boost::dynamic_pointer_cast<SlotNode>(card->getParent());
                    if (!channel)
                        continue;
                    observer->cardEmptied(*channel->getAPDUChannel(true), card);
                    observer->applicationsAdded(*channel->getAPDUChannel(true), card);
                } catch (const std::exception &) {
                }
            }
        }
    });
    for (int round = 0; round < 30; ++round) {
        fake()->setSlot("R", 1 + round % 2, kPresent);
        std::this_thread::sleep_for(5ms);
        if (round % 10 == 5)
            fake()->addReader("T" + std::to_string(round), 1, true, true);
        fake()->setSlot("R", 1 + round % 2, kEmpty);
    }
    stop = true;
    query.join();
    service.join();
    fake()->unplug("R", fake::Unplug::ByException);
    EXPECT_TRUE(eventually([&] { return all().size() == 3u; })) << ::testing::PrintToString(paths(all()));
}

TEST_F(NodeManagerTest, TracesNameTheirScopesAndInputs)
{
    startWithCard();
    const std::string log = qvtest::Environment::log();
    for (const char *text :
         {"terminalArrived", "onCardInserted", "detectCard", "detectApplications", "localhost\\R", "slotNode"})
        EXPECT_NE(log.find(text), std::string::npos) << text << "\n" << log;
}

} // namespace
