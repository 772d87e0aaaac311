// The process-wide holder of the organizer, the holds of entry calls on it,
// and what becomes of both across fork().
//
// Entry calls are the hot path: a call publishes the organizer it uses in a
// record it alone writes, so calls on many threads share no written memory.
// The holder letting go of an organizer only retires it; a retired organizer
// is released once no record shows it, by whoever notices first: shutDown
// itself, or the end of the last call that held it.

#include <condition_variable>
#include <cstdlib>
#include <list>
#include <new>

#include "P11Exception.h"
#include "P11Organizer.h"
#include "qv/Log.h"

namespace pkcs11
{

// One call's mark of the organizer it uses. Calls take a free record,
// first the one their thread took last, so that a thread's calls keep to a
// cache line of their own. Records are never released: another thread may
// be walking the list.
struct alignas(64) P11Organizer::Hold::Record {
    std::atomic<bool> busy{false};
    std::atomic<P11Organizer *> organizer{nullptr};
    Record *next = nullptr; // fixed once the record is listed
};

namespace
{

using Record = P11Organizer::Hold::Record;
using Ptr = P11Organizer::Ptr;

// Never destroyed: the at-exit hook and calls on other threads may still
// reach it while statics go.
struct Holder {
    // Serialises the callers that create an organizer, also while they wait
    // for the previous one to end. Taken before mutex.
    std::mutex creationMutex;
    // Serialises creation and release; the fork handlers hold it across
    // fork().
    std::mutex mutex;
    Ptr organizer;
    // What calls see: the organizer the holder has, or none.
    std::atomic<P11Organizer *> published{nullptr};
    std::atomic<bool> alive{false};
    bool hookRegistered = false;

    std::atomic<Record *> records{nullptr};

    // Organizers let go of while calls still held them.
    std::mutex retiredMutex;
    std::list<Ptr> retired;
    std::atomic<std::size_t> retiredCount{0};
    // Inherited by a fork child and never released there.
    std::list<Ptr> abandoned;

    // Organizers constructed and not yet ended.
    std::mutex lifetimeMutex;
    std::condition_variable ended;
    int living = 0;
};

Holder &holder()
{
    static Holder *const instance = new Holder;
    return *instance;
}

thread_local Record *lastRecord = nullptr;

bool tryTake(Record *record)
{
    return !record->busy.load(std::memory_order_relaxed) && !record->busy.exchange(true, std::memory_order_acquire);
}

Record &takeRecord()
{
    Holder &h = holder();
    if (lastRecord && tryTake(lastRecord))
        return *lastRecord;
    for (Record *record = h.records.load(); record; record = record->next) {
        if (tryTake(record)) {
            lastRecord = record;
            return *record;
        }
    }
    // Every record is in use: as many calls are in progress.
    Record *fresh = new Record;
    fresh->busy.store(true, std::memory_order_relaxed);
    Record *head = h.records.load();
    do {
        fresh->next = head;
    } while (!h.records.compare_exchange_weak(head, fresh));
    lastRecord = fresh;
    return *fresh;
}

bool isHeld(const P11Organizer *organizer)
{
    for (const Record *record = holder().records.load(); record; record = record->next) {
        if (record->organizer.load() == organizer)
            return true;
    }
    return false;
}

// Releases the retired organizers no call holds any more; their
// destruction runs here, outside every lock of the holder.
void reclaim() noexcept
{
    Holder &h = holder();
    std::list<Ptr> done;
    {
        std::lock_guard<std::mutex> guard(h.retiredMutex);
        for (auto it = h.retired.begin(); it != h.retired.end();) {
            const auto next = std::next(it);
            if (!isHeld(it->get()))
                done.splice(done.end(), h.retired, it);
            it = next;
        }
        h.retiredCount.store(h.retired.size());
    }
}

void atExit()
{
    if (holder().alive.exchange(false))
        P11Organizer::shutDown();
}

} // namespace

// --- Holds ----------------------------------------------------------------------

// The record shows the organizer before the published pointer is read
// again; shutDown withdraws the pointer before it looks at the records.
// Both in one total order (sequentially consistent), so either the call
// sees the withdrawal and lets go, or the release sees the call's record.
P11Organizer::Hold P11Organizer::Hold::current()
{
    Holder &h = holder();
    Record &record = takeRecord();
    P11Organizer *organizer = h.published.load();
    while (organizer) {
        record.organizer.store(organizer);
        P11Organizer *again = h.published.load();
        if (again == organizer)
            return Hold(organizer, &record);
        organizer = again;
    }
    record.organizer.store(nullptr);
    record.busy.store(false, std::memory_order_release);
    return Hold();
}

P11Organizer::Hold::Hold(Hold &&other) noexcept : organizer_(other.organizer_), record_(other.record_)
{
    other.organizer_ = nullptr;
    other.record_ = nullptr;
}

P11Organizer::Hold &P11Organizer::Hold::operator=(Hold &&other) noexcept
{
    if (this != &other) {
        release();
        organizer_ = other.organizer_;
        record_ = other.record_;
        other.organizer_ = nullptr;
        other.record_ = nullptr;
    }
    return *this;
}

P11Organizer::Hold::~Hold()
{
    release();
}

void P11Organizer::Hold::release() noexcept
{
    if (!record_)
        return;
    record_->organizer.store(nullptr);
    record_->busy.store(false, std::memory_order_release);
    record_ = nullptr;
    organizer_ = nullptr;
    // After the record is cleared, as shutDown counts before it looks.
    if (holder().retiredCount.load() != 0)
        reclaim();
}

// --- Lifetime -----------------------------------------------------------------

P11Organizer::Lifetime::Lifetime()
{
    Holder &h = holder();
    std::lock_guard<std::mutex> guard(h.lifetimeMutex);
    ++h.living;
}

P11Organizer::Lifetime::~Lifetime()
{
    Holder &h = holder();
    std::lock_guard<std::mutex> guard(h.lifetimeMutex);
    --h.living;
    h.ended.notify_all();
}

P11Organizer::Ptr P11Organizer::instance(bool create)
{
    if (!create) {
        const Hold hold = Hold::current();
        return hold;
    }
    Holder &h = holder();
    std::lock_guard<std::mutex> creation(h.creationMutex);
    {
        std::lock_guard<std::mutex> guard(h.mutex);
        if (h.organizer)
            return h.organizer;
    }
    {
        // The calls still holding the previous organizer finish first; the
        // holder's lock stays free meanwhile, for C_Finalize and fork().
        std::unique_lock<std::mutex> lifetime(h.lifetimeMutex);
        h.ended.wait(lifetime, [&h] { return h.living == 0; });
    }
    std::lock_guard<std::mutex> guard(h.mutex);
    Ptr current(new P11Organizer);
    // Registered before any call can see the organizer.
    if (!h.hookRegistered) {
        if (std::atexit(&atExit) != 0)
            P11_THROW(CKR_FUNCTION_FAILED);
        h.hookRegistered = true;
    }
    h.organizer = current;
    h.published.store(current.get());
    h.alive = true;
    return current;
}

void P11Organizer::shutDown()
{
    qv::Log log(std::string("P11Organizer"), __PRETTY_FUNCTION__);
    Holder &h = holder();
    // The list node first: nothing may fail once the organizer is withdrawn.
    std::list<Ptr> released(1);
    {
        std::lock_guard<std::mutex> guard(h.mutex);
        released.front() = std::move(h.organizer);
        h.published.store(nullptr);
        h.alive = false;
    }
    if (!released.front())
        return;
    {
        std::lock_guard<std::mutex> guard(h.retiredMutex);
        h.retired.splice(h.retired.end(), released);
        h.retiredCount.store(h.retired.size());
    }
    // The organizer ends here unless a call in progress still holds it.
    reclaim();
}

// --- Fork ---------------------------------------------------------------------

void P11Organizer::prepareFork() noexcept
{
    Holder &h = holder();
    h.creationMutex.lock();
    h.mutex.lock();
    h.retiredMutex.lock();
}

void P11Organizer::parentAfterFork() noexcept
{
    Holder &h = holder();
    h.retiredMutex.unlock();
    h.mutex.unlock();
    h.creationMutex.unlock();
}

void P11Organizer::childAfterFork() noexcept
{
    Holder &h = holder();
    new (&h.creationMutex) std::mutex();
    new (&h.mutex) std::mutex();
    new (&h.retiredMutex) std::mutex();
    // The inherited organizers never end here; a new one need not wait.
    new (&h.lifetimeMutex) std::mutex();
    new (&h.ended) std::condition_variable();
    h.living = 0;
    h.published.store(nullptr);
    if (h.organizer)
        new Ptr(std::move(h.organizer)); // kept, never released
    h.abandoned.splice(h.abandoned.end(), h.retired);
    h.retiredCount.store(0);
    // No call is in progress here: the calling thread forked, the others
    // do not exist in the child.
    for (Record *record = h.records.load(); record; record = record->next) {
        record->organizer.store(nullptr);
        record->busy.store(false);
    }
    h.alive = false;
}

} // namespace pkcs11
