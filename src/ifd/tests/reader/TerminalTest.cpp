// Host terminals and their slot threads over the fake provider.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/exception/get_error_info.hpp>
#include <boost/make_shared.hpp>

#include "ReaderTestSupport.h"
#include "ifd/IFDException.h"
#include "reader/TerminalImpl.h"

namespace
{

using namespace std::chrono_literals;
using ifd::detail::TerminalFactoryContainer;
using ifd::detail::TerminalImpl;
using readertest::Recorder;

// Tests TerminalImpl without hardware: a test sets slot state words in the fake provider, the slot
// threads begun by startMonitoring read them, and a Recorder keeps the events as lines. In those
// lines the number after "=" is 1 for an inserted card, 0 for a removed one and 2 for a reset.
// Most timing is checked by waiting for an expected line, then sleeping briefly so that a surplus
// event would show. The count of "getState" calls tells whether the slot threads are reading,
// resting or gone.
const qvtest::Environment &g_environment = qvtest::environment();

// Bits of a slot's state word, joined with |: a present card in use is 0x20 | 0x100 = 0x120.
const unsigned long kEmpty = 0x10, kPresent = 0x20, kExclusive = 0x80, kInUse = 0x100, kMute = 0x200,
                    kUnpowered = 0x400;

class TerminalTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The container and the Fake name the same library path, so the terminals made here read
        // the very state that the tests set. The Fake resets that state when constructed, before a
        // test adds its readers.
        container_ = boost::make_shared<TerminalFactoryContainer>(FAKE_PROVIDER_PATH);
        fake_.reset(new readertest::Fake);
    }
    void TearDown() override
    {
        // Ends the slot threads while the fake and the container still exist. Only terminals from
        // make() are listed here; a test that builds a TerminalImpl itself and monitors it has to
        // stop it too.
        for (auto &terminal : terminals_)
            terminal->stopMonitoring();
    }

    // The reader is added to the fake before the container is asked for it by name. Monitoring is
    // left to the test, which can therefore set slots or add listeners before the first read.
    boost::shared_ptr<TerminalImpl> make(const std::string &name, unsigned slots = 1, bool pollable = true,
                                         bool concurrent = true)
    {
        (*fake_)->addReader(name, slots, pollable, concurrent);
        auto terminal = boost::make_shared<TerminalImpl>(container_->createTerminal(name), container_);
        terminals_.push_back(terminal);
        return terminal;
    }
    boost::shared_ptr<Recorder> listen(const boost::shared_ptr<TerminalImpl> &terminal, bool notifyPresent = false)
    {
        auto recorder = boost::make_shared<Recorder>();
        EXPECT_TRUE(terminal->addTerminalEventListener(recorder, notifyPresent));
        return recorder;
    }
    fake::IControl *fake() { return fake_->operator->(); }

    // Members are destroyed in reverse order, so the terminals go first and the container they
    // were built from goes last.
    boost::shared_ptr<TerminalFactoryContainer> container_;
    std::unique_ptr<readertest::Fake> fake_;
    std::vector<boost::shared_ptr<TerminalImpl>> terminals_;
};

TEST_F(TerminalTest, NameIsLocationBackslashFriendlyNameAndStaysOnceRead)
{
    auto plain = make("R0");
    EXPECT_EQ(plain->getName(), "localhost\\R0");

    fake()->addReader("R1", 1, true, true);
    // Built by hand instead of with make(), so that the location is set before the terminal
    // exists.
    fake()->setProperty("R1", "terminal.location", "desk");
    auto placed = boost::make_shared<TerminalImpl>(container_->createTerminal("R1"), container_);
    EXPECT_EQ(placed->getName(), "desk\\R1");
}

TEST_F(TerminalTest, NameComputedOnceUnderConcurrentFirstCalls)
{
    auto terminal = make("Racer");
    std::vector<std::future<const std::string *>> calls;
    // std::launch::async forces real threads; a deferred call would run inside get(), one after
    // another. Each call returns the address of the name, which is read only later, so the
    // reference from getName() must stay valid while other first calls are running.
    for (int i = 0; i < 8; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return &terminal->getName(); }));
    for (auto &call : calls)
        EXPECT_EQ(*call.get(), "localhost\\Racer");
}

TEST_F(TerminalTest, ReaderAttributesAndPinPadComeFromTheProvider)
{
    fake()->addReader("Pad", 1, true, true);
    fake()->setProperty("Pad", "pinpad", "yes");
    fake()->setProperty("Pad", "vendor.name", "Acme");
    auto terminal = boost::make_shared<TerminalImpl>(container_->createTerminal("Pad"), container_);
    EXPECT_EQ(terminal->getProperty("pinpad"), "yes");
    EXPECT_EQ(terminal->getProperties().at("vendor.name"), "Acme");
    EXPECT_EQ(terminal->getProperty("display"), "");
}

TEST_F(TerminalTest, SlotsAndPresenceOfSeveralSlots)
{
    // Slots are numbered from 1. Only slot 2 gets a card, so the filtered list is {2} while the
    // full one is {1, 2, 3}. No monitoring runs here, so presence must be answered without slot
    // threads.
    auto terminal = make("Multi", 3);
    fake()->setSlot("Multi", 2, kPresent);
    EXPECT_EQ(terminal->getSlotCount(), 3u);
    EXPECT_EQ(terminal->getSlots(false), (std::vector<unsigned>{1, 2, 3}));
    EXPECT_EQ(terminal->getSlots(true), (std::vector<unsigned>{2}));
    EXPECT_TRUE(terminal->isCardPresent(2));
    EXPECT_FALSE(terminal->isCardPresent(1));
}

TEST_F(TerminalTest, NoSlotsNoThreads)
{
    auto terminal = make("Empty", 0);
    terminal->startMonitoring(1, 0);
    EXPECT_TRUE(terminal->getSlots(false).empty());
    terminal->stopMonitoring();
    EXPECT_EQ(fake()->count("getState"), 0);
}

TEST_F(TerminalTest, EventsOfEachSlotOfAMultiSlotReader)
{
    auto terminal = make("Multi", 2);
    auto recorder = listen(terminal);
    terminal->startMonitoring(1, 0);
    // Each change waits for its event before the next is made. The slots have separate threads, so
    // without the waits the order of the recorded lines would not be fixed.
    fake()->setSlot("Multi", 2, kPresent);
    ASSERT_TRUE(recorder->waitFor("Multi#2=1"));
    fake()->setSlot("Multi", 1, kPresent);
    ASSERT_TRUE(recorder->waitFor("Multi#1=1"));
    fake()->setSlot("Multi", 2, kEmpty);
    ASSERT_TRUE(recorder->waitFor("Multi#2=0"));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder->lines(), (std::vector<std::string>{"Multi#2=1", "Multi#1=1", "Multi#2=0"}));
}

// State word sequences and what a listener hears, one slot from scratch.
struct Sequence {
    // Printed when the heard lines differ, to tell which sequence failed.
    const char *what;
    std::vector<unsigned long> words;
    std::vector<std::string> heard;
};

class StateSequenceTest : public TerminalTest, public ::testing::WithParamInterface<Sequence>
{
};

TEST_P(StateSequenceTest, SlotEventsFollowTheStateWords)
{
    auto terminal = make("Seq");
    auto recorder = listen(terminal);
    terminal->startMonitoring(1, 0);
    for (unsigned long word : GetParam().words) {
        // The count is taken before the word is set, so a read made between the two steps cannot
        // be missed. With 3 reads before, the loop goes on once there are 4.
        const long before = fake()->count("getState");
        fake()->setSlot("Seq", 1, word);
        // The slot thread has taken the word when it asks again.
        ASSERT_TRUE(readertest::eventually([&] { return fake()->count("getState") >= before + 1; }));
        // Leaves the slot thread time to report this word before the next one replaces it.
        std::this_thread::sleep_for(30ms);
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(recorder->lines(), GetParam().heard) << GetParam().what;
}

// A reset needs two words: in use first (0x120), then present but unpowered (0x420), which is
// heard as 1 and then 2. Unpowered after a word without the in-use bit is heard as nothing new. A
// mute card counts as gone, so 0x20 followed by 0x220 gives 1 and then 0.
INSTANTIATE_TEST_SUITE_P(
    Words, StateSequenceTest,
    ::testing::Values(
        Sequence{"insert, remove", {kPresent, kEmpty}, {"Seq#1=1", "Seq#1=0"}},
        Sequence{"in use, then unpowered: reset",
                 {kPresent | kInUse, kPresent | kUnpowered, kEmpty},
                 {"Seq#1=1", "Seq#1=2", "Seq#1=0"}},
        Sequence{"0x0800 counts as unpowered", {kPresent | kInUse, kPresent | 0x800}, {"Seq#1=1", "Seq#1=2"}},
        Sequence{"unpowered without in use before: no reset", {kPresent, kPresent | kUnpowered}, {"Seq#1=1"}},
        Sequence{"exclusive card not yet reported: inserted", {kPresent | kExclusive}, {"Seq#1=1"}},
        Sequence{"mute card after report: removed", {kPresent, kPresent | kMute}, {"Seq#1=1", "Seq#1=0"}},
        Sequence{"empty slot only: nothing", {kEmpty, kEmpty}, {}}));

TEST_F(TerminalTest, FirstPassWithACardReportsIt)
{
    auto terminal = make("Pre");
    auto recorder = listen(terminal);
    // The card is in before monitoring starts and the listener is already registered, so the slot
    // thread's first pass has to report it, and only once.
    fake()->setSlot("Pre", 1, kPresent);
    terminal->startMonitoring(1, 0);
    ASSERT_TRUE(recorder->waitFor("Pre#1=1"));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recorder->lines(), (std::vector<std::string>{"Pre#1=1"}));
}

TEST_F(TerminalTest, NotifyPresentGivesExactlyOneInsertion)
{
    auto terminal = make("NP", 2);
    fake()->setSlot("NP", 1, kPresent);
    terminal->startMonitoring(1, 0);
    auto quiet = listen(terminal, false);
    // This listener asks to be told of cards already in. Its single line shows that the slot
    // thread's own first look adds no second insertion; the empty slot 2 gives no line.
    auto told = listen(terminal, true);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(told->lines(), (std::vector<std::string>{"NP#1=1"}));
    EXPECT_TRUE(quiet->lines().empty());
    fake()->setSlot("NP", 1, kEmpty);
    ASSERT_TRUE(quiet->waitFor("NP#1=0"));
    ASSERT_TRUE(told->waitFor("NP#1=0"));
    // A listener that is already registered is refused, and its record keeps just the insertion
    // and the removal.
    EXPECT_FALSE(terminal->addTerminalEventListener(told, true));
    EXPECT_EQ(told->lines().size(), 2u);
}

// Listeners register once monitoring has started, as the reader context
// does, and record the cards present then. A slot thread that reads late
// must still report the removal of such a card, and its reset.
struct LateCase {
    // Becomes the last part of the test's name, so it may hold only characters that gtest accepts
    // there.
    const char *name;
    bool pollable;
    // The state word before monitoring starts, and the one set right after the listener has
    // registered.
    unsigned long first, then;
    const char *event;
};

// gtest finds this by argument lookup and prints the case by name; otherwise it would dump the
// bytes of the struct.
void PrintTo(const LateCase &c, std::ostream *out)
{
    *out << c.name;
}

class LateSlotThreadTest : public TerminalTest, public ::testing::WithParamInterface<LateCase>
{
};

TEST_P(LateSlotThreadTest, AChangeRightAfterTheStartIsReported)
{
    const LateCase &c = GetParam();
    auto terminal = make("Late", 1, c.pollable);
    fake()->setSlot("Late", 1, c.first);
    // Holds back the slot thread's reads, so that the change below is made before the first one is
    // through. The thread may then never see the first word and must judge the second against what
    // was recorded at registration: for the removal cases, a card that was present and is now
    // missing.
    fake()->delayStateReads("Late", 300);
    terminal->startMonitoring(1, 0);
    auto recorder = listen(terminal);
    fake()->setSlot("Late", 1, c.then);
    EXPECT_TRUE(recorder->waitFor(c.event, 1, 3000ms)) << ::testing::PrintToString(recorder->lines());
}

INSTANTIATE_TEST_SUITE_P(Cases, LateSlotThreadTest,
                         ::testing::Values(LateCase{"PollableRemoval", true, kPresent, kEmpty, "Late#1=0"},
                                           LateCase{"PollableReset", true, kPresent | kInUse, kPresent | kUnpowered,
                                                    "Late#1=2"},
                                           LateCase{"PolledRemoval", false, kPresent, kEmpty, "Late#1=0"}),
                         [](const ::testing::TestParamInfo<LateCase> &param) { return std::string(param.param.name); });

TEST_F(TerminalTest, AThrowingListenerDoesNotStopTheOthers)
{
    auto terminal = make("T");
    auto bad = listen(terminal);
    // Set before monitoring starts, while no slot thread can be reading this plain bool. The
    // recorder adds its line before it throws, so the failing listener can be waited for as well.
    bad->throwing = true;
    auto good = listen(terminal);
    terminal->startMonitoring(1, 0);
    fake()->setSlot("T", 1, kPresent);
    EXPECT_TRUE(good->waitFor("T#1=1"));
    EXPECT_TRUE(bad->waitFor("T#1=1"));
    // A second event after the first throw shows that the slot thread survived it.
    fake()->setSlot("T", 1, kEmpty);
    EXPECT_TRUE(good->waitFor("T#1=0"));
    EXPECT_TRUE(terminal->removeTerminalEventListener(bad));
    EXPECT_FALSE(terminal->removeTerminalEventListener(bad));
}

TEST_F(TerminalTest, NonPollableTerminalIsPacedByTheInterval)
{
    auto terminal = make("Slow", 1, false);
    EXPECT_FALSE(terminal->isPollable());
    auto recorder = listen(terminal);
    terminal->startMonitoring(1, 0);
    // At an interval of 1 second, 1.5 seconds hold about two reads; the limit of 3 leaves one to
    // spare.
    std::this_thread::sleep_for(1500ms);
    // One state read per second, not a spin.
    EXPECT_LE(fake()->count("getState"), 3);
    fake()->setSlot("Slow", 1, kPresent);
    EXPECT_TRUE(recorder->waitFor("Slow#1=1", 1, 3000ms));
}

// A reader that vanishes while its slot thread waits: the thread neither
// ends nor spins, and it stops when asked.
class UnplugTest : public TerminalTest, public ::testing::WithParamInterface<fake::Unplug>
{
};

TEST_P(UnplugTest, VanishedReaderNeitherEndsNorSpinsTheSlotThread)
{
    auto terminal = make("Gone", 2);
    auto recorder = listen(terminal);
    terminal->startMonitoring(1, 0);
    fake()->setSlot("Gone", 1, kPresent);
    ASSERT_TRUE(recorder->waitFor("Gone#1=1"));
    fake()->unplug("Gone", GetParam());
    // Lets the first reaction to the unplugging pass, so that the count below covers only the
    // steady state.
    std::this_thread::sleep_for(200ms);
    const long before = fake()->count("getState");
    std::this_thread::sleep_for(1000ms);
    // Two slots, at most a few looks a second each.
    EXPECT_LE(fake()->count("getState") - before, 8);
    EXPECT_GE(fake()->count("getState") - before, 2) << "the slot threads ended";
    const auto start = std::chrono::steady_clock::now();
    terminal->stopMonitoring();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

INSTANTIATE_TEST_SUITE_P(Modes, UnplugTest, ::testing::Values(fake::Unplug::ByException, fake::Unplug::ByUnknownState));

TEST_F(TerminalTest, StopEndsABlockedWaitAndASecondStopReturnsAtOnce)
{
    auto terminal = make("Stop");
    terminal->startMonitoring(1, 0);
    // Gives the slot thread time to enter its wait, so the stop has a blocked call to end.
    std::this_thread::sleep_for(100ms);
    auto start = std::chrono::steady_clock::now();
    terminal->stopMonitoring();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
    start = std::chrono::steady_clock::now();
    terminal->stopMonitoring();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
    // Stopped for good.
    terminal->startMonitoring(1, 0);
    const long before = fake()->count("getState");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fake()->count("getState"), before);
}

TEST_F(TerminalTest, ResetOnAnotherSlotKeepsEverySlotMonitored)
{
    // The notice names slot 1, yet the cancel ends the waits of both slots. The later insertion in
    // slot 2 and removal in slot 1 show that both threads went back to waiting.
    auto terminal = make("Two", 2);
    auto recorder = listen(terminal);
    terminal->startMonitoring(1, 0);
    fake()->setSlot("Two", 1, kPresent);
    ASSERT_TRUE(recorder->waitFor("Two#1=1"));
    // A reset notice cancels the whole provider terminal.
    terminal->signalCardReset(1);
    std::this_thread::sleep_for(100ms);
    fake()->setSlot("Two", 2, kPresent);
    EXPECT_TRUE(recorder->waitFor("Two#2=1", 1, 3000ms));
    fake()->setSlot("Two", 1, kEmpty);
    EXPECT_TRUE(recorder->waitFor("Two#1=0", 1, 3000ms));
    // Slot 1's card had been reported before the notice, so the notice must not report it again.
    EXPECT_EQ(recorder->countOf("Two#1=1"), 1u);
}

// A reset notice whose cancel came before the slot thread's wait began is
// taken only after the next change; when that change is the card's removal
// the notice is stale and reports nothing, not a card in an empty slot.
TEST_F(TerminalTest, ResetNoticeLateForAPulledCardReportsNoCard)
{
    auto terminal = make("Late", 1);
    auto recorder = listen(terminal);
    terminal->startMonitoring(1, 0);
    // The slot thread's reads begin after a pause, and the provider counts
    // the cancels from its end: the one sent in the pause is lost.
    fake()->delayStateReads("Late", 400);
    fake()->setSlot("Late", 1, kPresent);
    ASSERT_TRUE(recorder->waitFor("Late#1=1"));
    // By now the slot thread has reported the card and is in the pause before its next read, which
    // is where the notice has to fall.
    std::this_thread::sleep_for(100ms);
    terminal->signalCardReset(1);
    fake()->delayStateReads("Late", 0);
    // Longer than the pause of 400, so the thread is waiting again when the card is pulled. It
    // then finds the old notice and the empty slot together, and only the removal may be heard.
    std::this_thread::sleep_for(500ms);
    fake()->setSlot("Late", 1, kEmpty);
    EXPECT_TRUE(recorder->waitFor("Late#1=0", 1, 3000ms));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(recorder->lines(), (std::vector<std::string>{"Late#1=1", "Late#1=0"}));
}

TEST_F(TerminalTest, ResetNoticeReportsAnUnreportedCardOnce)
{
    auto terminal = make("RN");
    auto recorder = listen(terminal);
    terminal->startMonitoring(1, 5);
    std::this_thread::sleep_for(100ms);
    // No state word is set in this test, so the insertion heard can only come from the notice
    // itself. The second notice finds the card already reported and adds no line.
    terminal->signalCardReset(1);
    ASSERT_TRUE(recorder->waitFor("RN#1=1"));
    terminal->signalCardReset(1);
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(recorder->lines(), (std::vector<std::string>{"RN#1=1"}));
}

} // namespace
