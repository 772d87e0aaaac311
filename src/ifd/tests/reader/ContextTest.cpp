// The reader context over the fake provider: configuration, the name
// filter, provider threads, the registry and its listeners.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <boost/make_shared.hpp>
#include <boost/regex.hpp>
#include <boost/thread/thread.hpp>

#include "ReaderTestSupport.h"
#include "ifd/IFDException.h"
#include "reader/IFDContextImpl.h"

namespace
{

using namespace std::chrono_literals;
using ifd::IFDContext;
using ifd::detail::IFDContextImpl;
using readertest::Recorder;

const qvtest::Environment &g_environment = qvtest::environment();
// Compared with EXPECT_STREQ, so it has to match the thrown text character by character, spelling
// included.
const char kNoFactories[] = "Could not load factories. Further cummunication with card terminals not possible!";

// Puts providers inside the Provider section and rest behind it, at the level of the IFD keys. No
// line break is added after either, so callers end their fragments with one. The interval of 0
// replaces the default of 1, so tests need not sit out the pause between passes.
std::string config(const std::string &providers, const std::string &rest = "")
{
    return "IFD\n{\n  Provider\n  {\n" + providers + "  }\n  ProviderMonitoringInterval 0\n" + rest + "}\n";
}

// Ends in a line break so that provider lines can be strung together, as the tests with two
// providers do.
const std::string kFake = "    fake_reader_provider \"\"\n";

// Each test arranges readers on the fake, then calls start(), which builds the context from a
// configuration file. The context is shared between context_ and a holder behind IFDContext, and
// both have to let go before the fake is destroyed; TearDown() sees to that, as members are
// destroyed only after it.
class ContextTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        fake_.reset(new readertest::Fake);
        // A file left by an earlier test would defeat the case that needs no configuration at all.
        readertest::removeConfig();
    }
    void TearDown() override
    {
        context_.reset();
        // Resetting context_ alone is not enough: the holder would hand the same instance, with
        // its old configuration, to the next test.
        IFDContext::releaseInstance();
        readertest::removeConfig();
    }
    fake::IControl *fake() { return fake_->operator->(); }
    // Gives access to functions that IFDContext does not offer. The cast to a reference throws
    // std::bad_cast on another type, and context_ has to be set first.
    IFDContextImpl &impl() { return dynamic_cast<IFDContextImpl &>(*context_); }
    void start(const std::string &text)
    {
        // Has to be written first: the configuration is read when the instance is built, and an
        // instance that already exists is returned as it is.
        readertest::writeConfig(text);
        context_ = IFDContext::getInstance();
    }
    std::vector<std::string> names()
    {
        // Keeps the order of getTerminals(), which several tests compare. The friendly name is the
        // bare reader name, whereas getName() puts "localhost\" in front.
        std::vector<std::string> result;
        for (const auto &terminal : context_->getTerminals())
            result.push_back(terminal->getProperty("friendly.name"));
        return result;
    }

    std::unique_ptr<readertest::Fake> fake_;
    boost::shared_ptr<IFDContext> context_;
};

// Configurations that leave no loadable provider.
class NoProviderTest : public ContextTest, public ::testing::WithParamInterface<const char *>
{
};

TEST_P(NoProviderTest, GetInstanceFailsWithTheFixedText)
{
    // An empty parameter stands for no file at all, not for an empty one.
    if (*GetParam())
        readertest::writeConfig(GetParam());
    try {
        // If this did succeed, FAIL() would end the test by returning; it does not throw, so the
        // handler below does not see it.
        IFDContext::getInstance();
        FAIL() << "constructed";
    } catch (const ifd::IFDException &e) {
        EXPECT_STREQ(e.what(), kNoFactories);
    }
    // The holder stays empty; the next call tries again.
    readertest::writeConfig(config(kFake));
    EXPECT_TRUE(IFDContext::getInstance());
}

// In order: no file, text that does not parse, no Provider section, an empty section, an unknown
// name, a name with a directory part and an empty name. All must end in the same exception.
INSTANTIATE_TEST_SUITE_P(
    Files, NoProviderTest,
    ::testing::Values("", "not { info", "IFD\n{\n  ProviderMonitoringInterval 1\n}\n",
                      "IFD\n{\n  Provider\n  {\n  }\n}\n",
                      "IFD\n{\n  Provider\n  {\n    no_such_provider \"\"\n  }\n}\n",
                      "IFD\n{\n  Provider\n  {\n    \"../lib/fake_reader_provider\" \"\"\n  }\n}\n",
                      "IFD\n{\n  Provider\n  {\n    \"\" \"\"\n  }\n}\n"));

TEST_F(ContextTest, AMissingProviderIsSkippedAndTheNextOneLoads)
{
    fake()->addReader("A", 1, true, true);
    start(config("    no_such_provider \"\"\n" + kFake));
    // Only providers that loaded are counted, so the missing one does not show up as a second.
    EXPECT_EQ(context_->getProviderCount(), 1u);
    EXPECT_EQ(names(), (std::vector<std::string>{"A"}));
}

// The lines are placed in the IFD section; the three numbers are the values expected in seconds'
// place order of the keys: provider interval, terminal interval, reset sleep.
struct Timing {
    const char *lines;
    int provider, terminal, reset;
};

class TimingTest : public ContextTest, public ::testing::WithParamInterface<Timing>
{
};

TEST_P(TimingTest, TimingKeysAndTheirDefaults)
{
    // Written out instead of using config(), whose own ProviderMonitoringInterval 0 would hide the
    // default and clash with the keys under test.
    readertest::writeConfig("IFD\n{\n  Provider\n  {\n" + kFake + "  }\n" + GetParam().lines + "}\n");
    context_ = IFDContext::getInstance();
    EXPECT_EQ(impl().providerMonitoringInterval(), GetParam().provider);
    EXPECT_EQ(impl().terminalMonitoringInterval(), GetParam().terminal);
    EXPECT_EQ(impl().resetSleepTime(), GetParam().reset);
}

// The defaults are 1, 1 and 0. A value that is not a whole number falls back to its default, as
// "2s" gives 1 and "x" gives 0, and so does 99999999999, which does not fit a 32-bit int. Blanks
// around a number are accepted (" 5 " gives 5), and -2 is kept as it is.
INSTANTIATE_TEST_SUITE_P(
    Keys, TimingTest,
    ::testing::Values(Timing{"", 1, 1, 0},
                      Timing{"  ProviderMonitoringInterval 2s\n  TerminalMonitoringInterval 3\n", 1, 3, 0},
                      Timing{"  ResetSleepTime \" 5 \"\n  TerminalMonitoringInterval -2\n", 1, -2, 5},
                      Timing{"  ProviderMonitoringInterval 0\n  ResetSleepTime 99999999999\n", 0, 1, 0},
                      Timing{"  TerminalMonitoringInterval 1.5\n  ResetSleepTime x\n", 1, 1, 0}));

struct Filter {
    const char *lists;
    const char *name;
    bool excluded;
};

class FilterTest : public ContextTest, public ::testing::WithParamInterface<Filter>
{
};

TEST_P(FilterTest, WholeNameCaseSensitiveMatching)
{
    // No reader is added: the filter is asked directly with the name, so its answer does not
    // depend on a provider pass.
    start(config(kFake, GetParam().lists));
    EXPECT_EQ(impl().isExcluded(GetParam().name), GetParam().excluded) << GetParam().lists << GetParam().name;
}

// "Virtual" does not exclude "Virtual Reader 0", as an expression has to match the whole name;
// ".*Virtual.*" does. A white list excludes what it does not match. With both lists, "Virtual
// Reader 0" matches each and stays, so the white list wins, while "Other Reader 0" matches only
// the black list and goes.
INSTANTIATE_TEST_SUITE_P(
    Lists, FilterTest,
    ::testing::Values(Filter{"", "Virtual Reader 0", false},
                      Filter{"  BlackList\n  {\n    Virtual \"\"\n  }\n", "Virtual Reader 0", false},
                      Filter{"  BlackList\n  {\n    \".*Virtual.*\" \"\"\n  }\n", "Virtual Reader 0", true},
                      Filter{"  BlackList\n  {\n    \".*virtual.*\" \"\"\n  }\n", "Virtual Reader 0", false},
                      Filter{"  WhiteList\n  {\n    \".*Contact.*\" \"\"\n  }\n", "X Contactless Reader 0", false},
                      Filter{"  WhiteList\n  {\n    \".*Contact.*\" \"\"\n  }\n", "Virtual Reader 0", true},
                      Filter{"  BlackList\n  {\n    \".*Reader.*\" \"\"\n  }\n  WhiteList\n  {\n    \"Virtual.*\" "
                             "\"\"\n  }\n",
                             "Virtual Reader 0", false},
                      Filter{"  BlackList\n  {\n    \".*Reader.*\" \"\"\n  }\n  WhiteList\n  {\n    \"Virtual.*\" "
                             "\"\"\n  }\n",
                             "Other Reader 0", true}));

TEST_F(ContextTest, FilterKeepsTheOrderOfWhatRemains)
{
    start(config(kFake, "  BlackList\n  {\n    \"B.*\" \"\"\n  }\n"));
    // B1 and B2 drop out and the others close up without being sorted.
    EXPECT_EQ(impl().filterNames({"A1", "B1", "A2", "B2", "A3"}), (std::vector<std::string>{"A1", "A2", "A3"}));
    EXPECT_TRUE(impl().filterNames({}).empty());
}

TEST_F(ContextTest, ABadExpressionFailsTheConstruction)
{
    // The provider in this file is loadable, so the failure can only come from the unclosed group.
    readertest::writeConfig(config(kFake, "  BlackList\n  {\n    \"(unclosed\" \"\"\n  }\n"));
    // The regex error comes through as itself, not turned into the IFDException that a missing
    // provider gives.
    EXPECT_THROW(IFDContext::getInstance(), boost::regex_error);
    // The provider loaded before the failure was let go again.
    EXPECT_EQ(fake()->count("activate"), 0);
}

TEST_F(ContextTest, StartsWithTheReadersOfTheFirstPassInListOrder)
{
    fake()->addReader("B", 1, true, true);
    fake()->addReader("A", 1, true, true);
    fake()->addReader("Hidden", 1, true, true);
    start(config(kFake, "  BlackList\n  {\n    Hidden \"\"\n  }\n"));
    // Read right after start() with no waiting: getInstance() returns only after the first pass. B
    // comes before A because it was added first; nothing sorts by name.
    EXPECT_EQ(names(), (std::vector<std::string>{"B", "A"}));
    // Two, not three: the filter is applied before a terminal is made, so the hidden reader costs
    // no creation.
    EXPECT_EQ(fake()->count("create.terminal"), 2);
    EXPECT_EQ(context_->getTerminals().front()->getName(), "localhost\\B");
}

TEST_F(ContextTest, ReadersComeAndGoAsTheProviderListsThem)
{
    start(config(kFake));
    auto recorder = boost::make_shared<Recorder>();
    // Registration with true announces the readers already known; there are none yet, so the
    // recorder stays empty.
    EXPECT_TRUE(context_->addTerminalRegistryListener(recorder, true));
    EXPECT_TRUE(recorder->lines().empty());
    fake()->addReader("One", 1, true, true);
    fake()->addReader("Two", 1, true, true);
    // One was added before Two, so once "+Two" is there "+One" must be as well.
    ASSERT_TRUE(recorder->waitFor("+Two"));
    fake()->unplug("One", fake::Unplug::ByException);
    ASSERT_TRUE(recorder->waitFor("-One"));
    EXPECT_EQ(recorder->lines(), (std::vector<std::string>{"+One", "+Two", "-One"}));
    EXPECT_EQ(names(), (std::vector<std::string>{"Two"}));
}

TEST_F(ContextTest, ListenerRegistration)
{
    fake()->addReader("R", 1, true, true);
    start(config(kFake));
    auto recorder = boost::make_shared<Recorder>();
    EXPECT_TRUE(context_->addTerminalRegistryListener(recorder, true));
    // Checked without waiting, since the known readers are announced before the registration
    // returns.
    EXPECT_EQ(recorder->lines(), (std::vector<std::string>{"+R"}));
    // A second registration is refused and announces nothing, so the count stays at 1.
    EXPECT_FALSE(context_->addTerminalRegistryListener(recorder, true));
    EXPECT_EQ(recorder->lines().size(), 1u);
    EXPECT_TRUE(context_->removeTerminalRegistryListener(recorder));
    EXPECT_FALSE(context_->removeTerminalRegistryListener(recorder));

    // A throwing listener still gets later events, and so do the others.
    auto thrower = boost::make_shared<Recorder>();
    // The recorder is expected to hold "+S" although this hook throws, so the line has to be noted
    // before the hook runs.
    thrower->onArrival = [](const boost::shared_ptr<ifd::ITerminal> &) { throw std::runtime_error("no"); };
    auto other = boost::make_shared<Recorder>();
    // R is announced to the thrower during this very call; its exception must neither escape nor
    // undo the registration.
    EXPECT_TRUE(context_->addTerminalRegistryListener(thrower, true));
    EXPECT_TRUE(context_->addTerminalRegistryListener(other, false));
    {
        // Dropped without removing itself: skipped, then forgotten.
        auto forgotten = boost::make_shared<Recorder>();
        EXPECT_TRUE(context_->addTerminalRegistryListener(forgotten, false));
    }
    fake()->addReader("S", 1, true, true);
    EXPECT_TRUE(other->waitFor("+S"));
    EXPECT_TRUE(thrower->waitFor("+S"));
    // A second arrival after the first failure shows that the thrower was not struck off for it.
    fake()->addReader("T", 1, true, true);
    EXPECT_TRUE(thrower->waitFor("+T"));
}

TEST_F(ContextTest, ServiceLossDropsEveryReaderAndActivatesAgain)
{
    fake()->addReader("A", 1, true, true);
    fake()->addReader("B", 1, true, true);
    fake()->addReader("C", 1, true, true);
    start(config(kFake));
    auto recorder = boost::make_shared<Recorder>();
    context_->addTerminalRegistryListener(recorder, false);
    // Lines from the start-up must not count towards the check for "service not available".
    qvtest::Environment::clearLog();
    fake()->setServiceUp(false);
    ASSERT_TRUE(recorder->waitFor("-C"));
    EXPECT_EQ(recorder->lines(), (std::vector<std::string>{"-A", "-B", "-C"}));
    // The first activation was at the start, so a second one shows that the provider is being
    // tried again. Attempts go on while the service is away, hence "at least".
    EXPECT_TRUE(readertest::eventually([&] { return fake()->count("activate") >= 2; }));
    // Exactly one, however many activations have been tried since the loss.
    EXPECT_EQ(fake()->count("suspend"), 1);
    EXPECT_TRUE(context_->getTerminals().empty());
    // A provider whose service is away is not counted, though it stays configured and comes back
    // below.
    EXPECT_EQ(context_->getProviderCount(), 0u);
    EXPECT_GE(qvtest::Environment::logLinesEndingWith("service not available"), 1);
    fake()->setServiceUp(true);
    ASSERT_TRUE(recorder->waitFor("+C"));
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "B", "C"}));
}

// A reader announced gone is no longer listed, whether it was unplugged or
// the service went: whoever asks for the readers meanwhile (a listener, as
// the service's node manager does on a query) must not take it back.
class GoneListingTest : public ContextTest, public ::testing::WithParamInterface<bool>
{
};

TEST_P(GoneListingTest, AReaderAnnouncedGoneIsNotListed)
{
    const bool serviceLost = GetParam();
    fake()->addReader("One", 1, true, true);
    fake()->addReader("Two", 1, true, true);
    start(config(kFake));
    auto recorder = boost::make_shared<Recorder>();
    std::mutex mutex;
    std::vector<std::string> listed;
    // The hook calls back into the context in the middle of an announcement, so the context has to
    // allow getTerminals() at that point.
    recorder->onGone = [&](const boost::shared_ptr<ifd::ITerminal> &terminal) {
        std::string line = terminal->getProperty("friendly.name") + ":";
        for (const auto &known : context_->getTerminals())
            line += " " + known->getProperty("friendly.name");
        // Taken only after the calls into the context, so this mutex is not held while the context
        // may take locks of its own. It guards listed, which the announcing thread fills and the
        // test reads.
        std::lock_guard<std::mutex> guard(mutex);
        listed.push_back(line);
    };
    context_->addTerminalRegistryListener(recorder, false);
    if (serviceLost)
        fake()->setServiceUp(false);
    else
        fake()->unplug("One", fake::Unplug::ByException);
    ASSERT_TRUE(recorder->waitFor("-One"));
    if (serviceLost) {
        ASSERT_TRUE(recorder->waitFor("-Two"));
    }
    // The hook refers to locals of this test, so the listener goes before they do.
    context_->removeTerminalRegistryListener(recorder);
    std::lock_guard<std::mutex> guard(mutex);
    // On a service loss both lines list nobody: all readers must be off the list before the first
    // one is announced. After unplugging, the reader that stayed is still listed.
    EXPECT_EQ(listed,
              serviceLost ? (std::vector<std::string>{"One:", "Two:"}) : (std::vector<std::string>{"One: Two"}));
}

// The name generator replaces the default suffixes 0 and 1 with readable ones.
INSTANTIATE_TEST_SUITE_P(Ways, GoneListingTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &param) {
                             return std::string(param.param ? "ServiceLost" : "Unplugged");
                         });

TEST_F(ContextTest, ServiceLossDropsEveryReaderEvenWhenOneFailsToStop)
{
    fake()->addReader("A", 1, true, true);
    fake()->addReader("B", 1, true, true);
    fake()->addReader("C", 1, true, true);
    start(config(kFake));
    auto recorder = boost::make_shared<Recorder>();
    context_->addTerminalRegistryListener(recorder, false);
    // Stopping B now fails. B must still be announced as gone, and C, which comes after it, must
    // not be left out.
    fake()->failCancel("B", true);
    fake()->setServiceUp(false);
    ASSERT_TRUE(recorder->waitFor("-C"));
    EXPECT_EQ(recorder->lines(), (std::vector<std::string>{"-A", "-B", "-C"}));
    EXPECT_TRUE(context_->getTerminals().empty());
    fake()->failCancel("B", false);
    fake()->setServiceUp(true);
    EXPECT_TRUE(recorder->waitFor("+C"));
}

TEST_F(ContextTest, ATerminalThatCannotBeMadeIsTriedAgain)
{
    fake()->addReader("Bad", 1, true, true);
    fake()->addReader("Good", 1, true, true);
    fake()->failCreate("Bad", true);
    start(config(kFake));
    // The failed creation neither fails the start nor holds up the reader behind it.
    EXPECT_EQ(names(), (std::vector<std::string>{"Good"}));
    auto recorder = boost::make_shared<Recorder>();
    context_->addTerminalRegistryListener(recorder, false);
    // Nothing else changes, so "+Bad" can only come from a later pass that tries the creation
    // again.
    fake()->failCreate("Bad", false);
    EXPECT_TRUE(recorder->waitFor("+Bad"));
}

TEST_F(ContextTest, AFailedPassDoesNotAnnounceStartedReadersTwice)
{
    fake()->addReader("Old", 1, true, true);
    start(config(kFake));
    auto recorder = boost::make_shared<Recorder>();
    context_->addTerminalRegistryListener(recorder, false);
    // In one pass: "New" is started and announced, then stopping "Old"
    // fails, and so does every following pass until the stop works.
    fake()->failCancel("Old", true);
    fake()->addReader("New", 1, true, true);
    fake()->unplug("Old", fake::Unplug::ByException);
    ASSERT_TRUE(recorder->waitFor("+New"));
    // With an interval of 0 many passes fail in this time, and each would be a chance to announce
    // "New" again.
    std::this_thread::sleep_for(300ms);
    fake()->failCancel("Old", false);
    EXPECT_TRUE(readertest::eventually([&] { return names() == std::vector<std::string>{"New"}; }));
    // Checked last, after a pass has gone through, so that the passes before and after the repair
    // are both covered.
    EXPECT_EQ(recorder->countOf("+New"), 1u);
}

TEST_F(ContextTest, SlotEventsThroughTheRegistry)
{
    fake()->addReader("R", 2, true, true);
    start(config(kFake));
    auto recorder = boost::make_shared<Recorder>();
    auto terminals = context_->getTerminals();
    ASSERT_EQ(terminals.size(), 1u);
    terminals[0]->addTerminalEventListener(recorder, true);
    // Recorded as reader, slot and card state: "R#2=1" means a card in slot 2 of R. In these tests
    // 0x20 leads to 1 and 0x10 to 0.
    fake()->setSlot("R", 2, 0x20);
    EXPECT_TRUE(recorder->waitFor("R#2=1"));
    terminals.clear();
}

// Records as Recorder does, then fails: with a standard exception or with a
// type of its own.
struct NotAnException {
};

// Each override lets Recorder note the event before it throws, so waitFor() works on a listener
// that fails every time.
class ThrowingRecorder : public Recorder
{
public:
    explicit ThrowingRecorder(bool standard) : m_standard(standard) {}
    void terminalArrived(const boost::shared_ptr<ifd::ITerminal> &terminal) override
    {
        Recorder::terminalArrived(terminal);
        fail();
    }
    void terminalGone(const boost::shared_ptr<ifd::ITerminal> &terminal) override
    {
        Recorder::terminalGone(terminal);
        fail();
    }
    void slotStateChanged(const ifd::event::SlotEvent &event) override
    {
        Recorder::slotStateChanged(event);
        fail();
    }

private:
    void fail() const
    {
        if (m_standard)
            throw std::runtime_error("listener fails");
        // Not derived from std::exception, so a handler for that type alone would let it pass.
        throw NotAnException();
    }
    const bool m_standard;
};

// A listener that throws, by announcement: the listener after it still gets
// the event (or, announced to the new listener alone on registration, the
// next terminal or slot still is), the failure is logged, and a later event
// reaches both. Reader R has cards in both of its slots.
enum class Announcement { readersOnRegistration, arrival, removal, slotsOnRegistration, slotEvent };

// The announcement picks the branch of the test, standard the kind of exception, and event is the
// callback name expected in the log line.
struct ThrowingListenerCase {
    const char *name;
    Announcement announcement;
    bool standard;
    const char *event;
};

class ThrowingListenerTest : public ContextTest, public ::testing::WithParamInterface<ThrowingListenerCase>
{
};

TEST_P(ThrowingListenerTest, TheOthersGetTheEventAndTheFailureIsLogged)
{
    const ThrowingListenerCase &c = GetParam();
    fake()->addReader("R", 2, true, true);
    fake()->addReader("S", 1, true, true);
    fake()->setSlot("R", 1, 0x20);
    fake()->setSlot("R", 2, 0x20);
    start(config(kFake));
    // Cleared after the start, so that only failures of the listeners below are counted.
    qvtest::Environment::clearLog();
    auto thrower = boost::make_shared<ThrowingRecorder>(c.standard);
    auto other = boost::make_shared<Recorder>();
    // Uses EXPECT and not ASSERT, which would return from the lambda only and let the test go on
    // anyway.
    const auto bothHeard = [&](const std::string &line) {
        EXPECT_TRUE(thrower->waitFor(line)) << line;
        EXPECT_TRUE(other->waitFor(line)) << line;
    };
    boost::shared_ptr<ifd::ITerminal> r;
    for (const auto &terminal : context_->getTerminals())
        if (terminal->getProperty("friendly.name") == "R")
            r = terminal;
    ASSERT_TRUE(r);
    int failures = 0;
    switch (c.announcement) {
    case Announcement::readersOnRegistration:
        // The thrower fails once for R and once for S, which makes two failures. The call must
        // still return true and go on to S after failing on R.
        ASSERT_TRUE(context_->addTerminalRegistryListener(thrower, true));
        ASSERT_TRUE(context_->addTerminalRegistryListener(other, true));
        bothHeard("+R");
        bothHeard("+S");
        failures = 2;
        break;
    case Announcement::arrival:
        // Registered ahead of other, so that its failure comes before other's turn.
        context_->addTerminalRegistryListener(thrower, false);
        context_->addTerminalRegistryListener(other, false);
        fake()->addReader("T", 1, true, true);
        bothHeard("+T");
        failures = 1;
        break;
    case Announcement::removal:
        context_->addTerminalRegistryListener(thrower, false);
        context_->addTerminalRegistryListener(other, false);
        // S is the one to go, as r still refers to R.
        fake()->unplug("S", fake::Unplug::ByException);
        bothHeard("-S");
        failures = 1;
        break;
    case Announcement::slotsOnRegistration:
        // Both slots hold a card, so there are two events and two failures; slot 2 must be
        // announced although slot 1 failed.
        ASSERT_TRUE(r->addTerminalEventListener(thrower, true));
        ASSERT_TRUE(r->addTerminalEventListener(other, true));
        bothHeard("R#1=1");
        bothHeard("R#2=1");
        failures = 2;
        break;
    case Announcement::slotEvent:
        r->addTerminalEventListener(thrower, false);
        r->addTerminalEventListener(other, false);
        fake()->setSlot("R", 1, 0x10);
        bothHeard("R#1=0");
        failures = 1;
        break;
    }
    // For the first case this gives "A listener of terminalArrived failed: listener fails".
    const std::string logged = std::string("A listener of ") + c.event +
                               " failed: " + (c.standard ? "listener fails" : "an exception of unknown type");
    // No extra wait is needed: other has the event by now, and the thrower, ahead of it in line,
    // failed before that.
    EXPECT_EQ(qvtest::Environment::logLinesEndingWith(logged), failures);
    // A later event of the same listeners.
    if (c.announcement == Announcement::slotsOnRegistration || c.announcement == Announcement::slotEvent) {
        // Slot 2 still has its card in both branches. Slot 1 may be empty already, and setting it
        // to 0x10 again would be no change to report.
        fake()->setSlot("R", 2, 0x10);
        bothHeard("R#2=0");
    } else {
        // A name not used so far, since the arrival case has already added T.
        fake()->addReader("U", 1, true, true);
        bothHeard("+U");
    }
    r.reset();
}

// Each announcement appears twice, once per kind of exception. The case name becomes part of the
// test name, so it must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Announcements, ThrowingListenerTest,
    ::testing::Values(
        ThrowingListenerCase{"ReadersOnRegistration", Announcement::readersOnRegistration, true, "terminalArrived"},
        ThrowingListenerCase{"ReadersOnRegistrationOtherType", Announcement::readersOnRegistration, false,
                             "terminalArrived"},
        ThrowingListenerCase{"Arrival", Announcement::arrival, true, "terminalArrived"},
        ThrowingListenerCase{"ArrivalOtherType", Announcement::arrival, false, "terminalArrived"},
        ThrowingListenerCase{"Removal", Announcement::removal, true, "terminalGone"},
        ThrowingListenerCase{"RemovalOtherType", Announcement::removal, false, "terminalGone"},
        ThrowingListenerCase{"SlotsOnRegistration", Announcement::slotsOnRegistration, true, "slotStateChanged"},
        ThrowingListenerCase{"SlotsOnRegistrationOtherType", Announcement::slotsOnRegistration, false,
                             "slotStateChanged"},
        ThrowingListenerCase{"SlotEvent", Announcement::slotEvent, true, "slotStateChanged"},
        ThrowingListenerCase{"SlotEventOtherType", Announcement::slotEvent, false, "slotStateChanged"}),
    [](const ::testing::TestParamInfo<ThrowingListenerCase> &param) { return std::string(param.param.name); });

TEST_F(ContextTest, SameInstanceUntilReleasedThenAFreshOne)
{
    fake()->addReader("R", 1, true, true);
    start(config(kFake));
    EXPECT_EQ(IFDContext::getInstance(), context_);
    // The extra reference keeps the first instance alive past the release, so the fresh one cannot
    // get the same address and the comparison below means something.
    auto old = context_;
    IFDContext::releaseInstance();
    context_ = IFDContext::getInstance();
    EXPECT_NE(context_, old);
    // The old instance still works for its holder.
    EXPECT_EQ(old->getTerminals().size(), 1u);
    old.reset();
    IFDContext::releaseInstance();
    // The second call finds the holder already empty and has to accept that.
    IFDContext::releaseInstance();
}

TEST_F(ContextTest, ReleaseStopsEveryThreadAndGivesBackEveryTerminal)
{
    fake()->addReader("A", 2, true, true);
    fake()->addReader("B", 1, false, true);
    // Interrupted in its pause between passes.
    start("IFD\n{\n  Provider\n  {\n" + kFake + "  }\n}\n");
    // Gives the first pass time to finish, so that the provider thread is in its pause when it is
    // told to stop.
    std::this_thread::sleep_for(200ms);
    qvtest::Environment::clearLog();
    // Both references have to go; the threads are stopped only when the last owner lets go.
    context_.reset();
    IFDContext::releaseInstance();
    EXPECT_EQ(qvtest::Environment::logLinesEndingWith("going down"), 1);
    // Compared with each other first, then with 2: every terminal made was given back, and there
    // was one for each reader.
    EXPECT_EQ(fake()->count("destroy.terminal"), fake()->count("create.terminal"));
    EXPECT_EQ(fake()->count("create.terminal"), 2);
    // A slot thread still running would ask for the state again during the pause and raise this
    // count.
    const long states = fake()->count("getState");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fake()->count("getState"), states);
}

TEST_F(ContextTest, TwoProviderTypesListInKeyOrder)
{
    readertest::Fake second(FAKE_PROVIDER_B_PATH);
    // Types are set against the order of the configuration: Beta's library is listed first, but
    // Alpha sorts first, so "Second" must lead the list.
    second->setType("Alpha");
    second->addReader("Second", 1, true, true);
    fake()->setType("Beta");
    fake()->addReader("First", 1, true, true);
    start(config(kFake + "    fake_reader_provider_b \"\"\n"));
    // Polled, so that the test does not depend on both providers being up when start() returns.
    EXPECT_TRUE(readertest::eventually([&] { return context_->getProviderCount() == 2; }));
    EXPECT_EQ(names(), (std::vector<std::string>{"Second", "First"}));
}

TEST_F(ContextTest, StoppingWhileTheServiceIsAwayDoesNotHang)
{
    fake()->addReader("A", 1, true, true);
    start(config(kFake));
    fake()->setServiceUp(false);
    // A second activation shows that the provider thread is already in its retries, which is the
    // state to be stopped from.
    EXPECT_TRUE(readertest::eventually([&] { return fake()->count("activate") >= 2; }));
    const auto begin = std::chrono::steady_clock::now();
    context_.reset();
    IFDContext::releaseInstance();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 2s);
}

// A caller interrupted while the context waits for the first pass (a service
// worker whose client went away) gets thread_interrupted; the provider
// threads it started are stopped before the half-made context is freed, and
// the next caller builds a working one.
TEST_F(ContextTest, AnInterruptedFirstCallLeavesNoThreadBehind)
{
    fake()->addReader("A", 1, true, true);
    readertest::writeConfig(config(kFake));
    int interrupted = 0;
    // Whether the interruption hits the wait depends on timing, so one round would prove little.
    for (int round = 0; round < 20; ++round) {
        // Holds the caller back until the interruption is requested. The standard yield is no
        // boost interruption point, so the request stays pending until getInstance() reaches one.
        std::atomic<bool> go{false};
        bool threw = false;
        boost::thread caller([&] {
            while (!go)
                std::this_thread::yield();
            try {
                IFDContext::getInstance();
            } catch (const boost::thread_interrupted &) {
                threw = true;
            }
        });
        caller.interrupt();
        go = true;
        // After the join the caller's write to threw is visible here, so a plain bool is enough.
        caller.join();
        interrupted += threw ? 1 : 0;
        // A round that was not interrupted leaves a finished instance in the holder; without this
        // the next round would get it back at once and have nothing to wait for.
        IFDContext::releaseInstance();
    }
    // Mostly the wait is reached before the first pass ends.
    EXPECT_GT(interrupted, 0);
    context_ = IFDContext::getInstance();
    EXPECT_EQ(names(), std::vector<std::string>{"A"});
}

} // namespace
