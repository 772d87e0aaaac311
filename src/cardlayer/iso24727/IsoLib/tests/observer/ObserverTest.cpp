/*
 * Checks how observables deliver events to their observers. An observable keeps weak pointers to
 * its observers and passes each event, a variant over an event list, to them in the order of
 * addition; a typed observer then gets it in the handle overload for that event, an untyped one as
 * the whole variant. The EventBus is observer and observable at once and passes on what it
 * receives. Most tests let several observers write into one Journal, so the order of calls across
 * observers can be compared as a whole.
 */
#include <atomic>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/latch.hpp>
#include <gtest/gtest.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "iso24727/event/EventBus.h"
#include "iso24727/event/FrameworkEvents.h"
#include "qv-boost/Observer"

namespace
{

using namespace iso24727::event;
namespace obs = boost::observer;

// A second list, shaped like the PIN events of the DIDs.
struct Verified {
    int did;
};
struct Changed {
    std::string name;
};
// Carries no data; its type alone tells the handler what happened.
struct Deauthenticated {
};
using PinEvents = obs::event_list<Verified, Changed, Deauthenticated>;

using Journal = std::vector<std::string>;

// Writes each event with its own name into a journal that it only refers to, so the journal must
// outlive it. The using declaration keeps the base's handle visible, which the overloads declared
// here would otherwise hide.
class PinWatcher : public obs::Observer<PinWatcher, PinEvents>
{
public:
    using obs::Observer<PinWatcher, PinEvents>::handle;
    PinWatcher(Journal &journal, std::string name) : m_journal(journal), m_name(std::move(name)) {}

    virtual void handle(const Verified &event)
    {
        m_journal.push_back(m_name + ":verified " + std::to_string(event.did));
    }
    virtual void handle(const Changed &event)
    {
        // The name "throw" makes the handler fail before it writes, so a failed call leaves no
        // trace in the journal.
        if (event.name == "throw")
            throw std::runtime_error("handler failed");
        m_journal.push_back(m_name + ":changed " + event.name);
    }
    virtual void handle(const Deauthenticated &) { m_journal.push_back(m_name + ":deauthenticated"); }

private:
    Journal &m_journal;
    std::string m_name;
};

// Derives the typed base for the wrong class: receives nothing.
class Stray : public obs::Observer<PinWatcher, PinEvents>
{
};

// Sits directly on the untyped base, so it receives the variant itself, and its exceptions are not
// swallowed as those of a typed handler are.
class Untyped : public obs::BaseObserver<PinEvents>
{
public:
    explicit Untyped(Journal &journal) : m_journal(journal) {}
    void handle(const event_type &event) override
    {
        // Index 0 is the empty alternative, so the listed events count from 1 and Verified is
        // written as "untyped:1".
        m_journal.push_back("untyped:" + std::to_string(event.index()));
        throw std::runtime_error("untyped failed");
    }

private:
    Journal &m_journal;
};

class PinDid : public obs::Observable<PinEvents>
{
};

TEST(Observer, TypedDispatchInOrderOfAdditionSameObserverOnce)
{
    Journal journal;
    PinDid did;
    auto a = boost::make_shared<PinWatcher>(journal, "a");
    auto b = boost::make_shared<PinWatcher>(journal, "b");
    did.addObserver(a);
    did.addObserver(b);
    // Adding an observer again neither doubles it nor moves it: a stays in front of b and is
    // called once for each event.
    did.addObserver(a);
    // A null pointer is accepted and leads to no call.
    did.addObserver(boost::shared_ptr<PinWatcher>());
    auto stray = boost::make_shared<Stray>();
    // Its typed base expects a PinWatcher, which this object is not, so there is no handler to
    // call and nothing is written.
    did.addObserver(stray);

    did.notify(Verified{7});
    did.notify(Changed{"pin"});
    did.notify(Deauthenticated{});
    // No handle overload belongs to the empty alternative, so this adds nothing to the journal.
    did.notify(PinEvents::variant_type()); // the empty alternative
    const Journal expected = {"a:verified 7",  "b:verified 7",      "a:changed pin",
                              "b:changed pin", "a:deauthenticated", "b:deauthenticated"};
    EXPECT_EQ(journal, expected);
}

TEST(Observer, NotifyWithoutObserversDoesNothing)
{
    PinDid did;
    // There is no result to compare; the test passes if both calls return normally.
    did.notify(Verified{1});
    EventBus bus;
    bus.notify(ClientApplicationTerminationEvent(3));
}

TEST(Observer, TypedFailureIsSwallowedUntypedFailureReachesTheRaiser)
{
    Journal journal;
    PinDid did;
    auto a = boost::make_shared<PinWatcher>(journal, "a");
    auto b = boost::make_shared<PinWatcher>(journal, "b");
    did.addObserver(a);
    did.addObserver(b);
    // Both handlers throw and neither writes. The next event must still reach both, which shows
    // that a failure does not remove an observer from the list.
    EXPECT_NO_THROW(did.notify(Changed{"throw"}));
    did.notify(Verified{1});
    EXPECT_EQ(journal, (Journal{"a:verified 1", "b:verified 1"}));

    journal.clear();
    auto untyped = boost::make_shared<Untyped>(journal);
    auto c = boost::make_shared<PinWatcher>(journal, "c");
    PinDid other;
    other.addObserver(a);
    // Placed between a and c, so the journal shows whether observers behind the failing one are
    // still served.
    other.addObserver(untyped);
    other.addObserver(c);
    EXPECT_THROW(other.notify(Verified{2}), std::runtime_error);
    // The failure reached the raiser after c had the event too.
    EXPECT_EQ(journal, (Journal{"a:verified 2", "untyped:1", "c:verified 2"}));
}

// Counts what the shared pointer's block takes and gives back, to see an
// expired observer's entry (its weak pointer) leave the list.
struct Counts {
    int allocated = 0;
    int freed = 0;
};
// An allocator that counts through a pointer. allocate_shared converts it to the type of its own
// block, and since the copies share the pointer, their calls all land in the same Counts.
template <typename T> struct CountingAllocator {
    using value_type = T;
    Counts *counts;
    explicit CountingAllocator(Counts *c) : counts(c) {}
    template <typename U> CountingAllocator(const CountingAllocator<U> &other) : counts(other.counts) {}
    T *allocate(std::size_t n)
    {
        ++counts->allocated;
        return std::allocator<T>().allocate(n);
    }
    void deallocate(T *p, std::size_t n)
    {
        ++counts->freed;
        std::allocator<T>().deallocate(p, n);
    }
    // Allocators must be comparable; two are equal here when they count into the same object.
    template <typename U> bool operator==(const CountingAllocator<U> &other) const { return counts == other.counts; }
    template <typename U> bool operator!=(const CountingAllocator<U> &other) const { return counts != other.counts; }
};

TEST(Observer, ExpiredObserverIsNeverCalledAndItsEntryGoesAtTheNextNotify)
{
    Journal journal;
    Counts counts;
    PinDid did;
    auto keeper = boost::make_shared<PinWatcher>(journal, "k");
    {
        // allocate_shared puts the object and its reference counts into one block, so there is one
        // allocation, and it is freed only when the last weak pointer has gone too.
        auto gone = boost::allocate_shared<PinWatcher>(CountingAllocator<PinWatcher>(&counts), journal, "gone");
        did.addObserver(gone);
        did.addObserver(keeper);
    }
    EXPECT_EQ(counts.allocated, 1);
    // The list's weak pointer still holds the block.
    EXPECT_EQ(counts.freed, 0);
    // Finds the first observer expired, skips it and drops its entry. This releases the last weak
    // pointer, so freed goes from 0 to 1.
    did.notify(Verified{3});
    EXPECT_EQ(counts.freed, 1);
    EXPECT_EQ(journal, (Journal{"k:verified 3"}));
}

// A handler may add observers (they see only later events) and raise
// further events, since no lock is held while it runs.
class Recruiter : public obs::Observer<Recruiter, PinEvents>
{
public:
    using obs::Observer<Recruiter, PinEvents>::handle;
    Recruiter(PinDid &did, Journal &journal) : m_did(did), m_journal(journal) {}

    virtual void handle(const Verified &)
    {
        m_journal.push_back("recruiter:verified");
        // Recruits at the first Verified only; a second one just writes its line.
        if (!m_recruit) {
            m_recruit = boost::make_shared<PinWatcher>(m_journal, "late");
            // The observable keeps only a weak pointer, so the recruit lives through the member
            // m_recruit. It must be stored there before the handler returns.
            m_did.addObserver(m_recruit);
            // Runs to its end inside this handler, before the outer notify goes on to its next
            // observer.
            m_did.notify(Deauthenticated{});
        }
    }
    virtual void handle(const Changed &) {}
    virtual void handle(const Deauthenticated &) { m_journal.push_back("recruiter:deauthenticated"); }

private:
    PinDid &m_did;
    Journal &m_journal;
    boost::shared_ptr<PinWatcher> m_recruit;
};

TEST(Observer, HandlersMayAddObserversAndRaiseEvents)
{
    Journal journal;
    PinDid did;
    auto recruiter = boost::make_shared<Recruiter>(did, journal);
    did.addObserver(recruiter);
    did.notify(Verified{1});
    // The nested event reached the recruit; the outer one did not.
    EXPECT_EQ(journal, (Journal{"recruiter:verified", "recruiter:deauthenticated", "late:deauthenticated"}));
    journal.clear();
    did.notify(Verified{2});
    // By now the recruit is an ordinary observer, behind the recruiter that was added before it.
    EXPECT_EQ(journal, (Journal{"recruiter:verified", "late:verified 2"}));
}

// The framework's own list: the bus passes each event on to its observers.
class FrameworkListener : public obs::Observer<FrameworkListener, FrameworkEvents>
{
public:
    using obs::Observer<FrameworkListener, FrameworkEvents>::handle;
    explicit FrameworkListener(Journal &journal) : m_journal(journal) {}

    virtual void handle(const ApplicationObjectModificationEvent &event)
    {
        m_journal.push_back("object " + std::to_string(event.modification) + " " + std::to_string(event.objectType) +
                            " " + event.path + " " + event.objectName);
    }
    virtual void handle(const NodeManagerEvent &event)
    {
        // Writes whether a node was set and does not dereference it, as the event may come without
        // one.
        m_journal.push_back("node " + std::to_string(event.kind) + (event.node ? " set" : " empty"));
    }
    virtual void handle(const ClientApplicationTerminationEvent &event)
    {
        m_journal.push_back("client " + std::to_string(event.client));
    }

private:
    Journal &m_journal;
};

class NodeSource : public obs::Observable<FrameworkEvents>
{
};

TEST(Observer, EventBusPassesFrameworkEventsOn)
{
    // Fixes the positions of the framework events in the variant, where 0 is the empty
    // alternative. Reordering the list would stop the build here.
    static_assert(std::is_same_v<std::variant_alternative_t<1, FrameworkEvent>, ApplicationObjectModificationEvent>);
    static_assert(std::is_same_v<std::variant_alternative_t<2, FrameworkEvent>, NodeManagerEvent>);
    static_assert(std::is_same_v<std::variant_alternative_t<3, FrameworkEvent>, ClientApplicationTerminationEvent>);
    Journal journal;
    NodeSource source;
    auto bus = boost::make_shared<EventBus>();
    auto first = boost::make_shared<FrameworkListener>(journal);
    auto second = boost::make_shared<FrameworkListener>(journal);
    // The source knows only the bus; the listeners are reached through it.
    source.addObserver(bus);
    bus->addObserver(first);
    bus->addObserver(second);

    source.notify(ApplicationObjectModificationEvent(0, 2, "\\\\r\\0\\3B00\\A0", "certificates\\A"));
    source.notify(NodeManagerEvent(NodeManagerEvent::removed, nullptr));
    source.notify(ClientApplicationTerminationEvent(4242));
    const Journal expected = {"object 0 2 \\\\r\\0\\3B00\\A0 certificates\\A",
                              "object 0 2 \\\\r\\0\\3B00\\A0 certificates\\A",
                              "node 1 empty",
                              "node 1 empty",
                              "client 4242",
                              "client 4242"};
    // Both listeners write to the same journal, so each event appears twice before the next one.
    // The removed kind is written as 1.
    EXPECT_EQ(journal, expected);
}

class CountingObserver : public obs::Observer<CountingObserver, PinEvents>
{
public:
    using obs::Observer<CountingObserver, PinEvents>::handle;
    // The counter is atomic because several threads may be in the handlers at once, all counting
    // into the same variable.
    explicit CountingObserver(std::atomic<long> &count) : m_count(count) {}
    virtual void handle(const Verified &) { ++m_count; }
    virtual void handle(const Changed &) {}
    virtual void handle(const Deauthenticated &) {}

private:
    std::atomic<long> &m_count;
};

// notify, addObserver and expiry from several threads at once.
TEST(Observer, NotifyAddAndExpiryRace)
{
    PinDid did;
    std::atomic<long> count(0);
    auto steady = boost::make_shared<CountingObserver>(count);
    did.addObserver(steady);
    const int rounds = 2000;
    // Two notifying and two adding threads: each counts the latch down and waits, so all four
    // start together. The number must match the threads started below, or they would wait forever.
    boost::latch go(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            go.count_down_and_wait();
            for (int i = 0; i < rounds; ++i)
                did.notify(Verified{i});
        });
    }
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&] {
            go.count_down_and_wait();
            for (int i = 0; i < rounds; ++i) {
                // Lives for one round only. It may be called while it lives, but its entry expires
                // at the end of the round.
                auto transient = boost::make_shared<CountingObserver>(count);
                did.addObserver(transient);
                // Adds the steady observer again while events are running; it must still be listed
                // only once.
                did.addObserver(steady);
            }
        });
    }
    for (auto &thread : threads)
        thread.join();
    // The steady observer was listed once and saw every event.
    const long before = count.load();
    // All threads have ended and every transient observer has expired, so one more event must
    // raise the count by exactly 1.
    did.notify(Verified{0});
    EXPECT_EQ(count.load() - before, 1);
    // Two threads with 2000 events each give the steady observer 4000 calls. Transient observers
    // may have added more, so this is only a lower bound.
    EXPECT_GE(before, 2 * rounds);
}

} // namespace
