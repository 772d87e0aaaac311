#ifndef IFD_READER_TRANSACTIONLOCK_H
#define IFD_READER_TRANSACTIONLOCK_H

#include <deque>
#include <functional>

#include <boost/chrono.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

namespace ifd
{
namespace detail
{

// A reentrant lock that knows its owner and its level count, so that the
// levels of a channel that goes away inside a transaction can be given back
// from whichever thread drops the channel. A recursive mutex could only be
// released by its owner. Waiters get the lock in the order they asked for
// it, handed over by the thread that lets go: with many clients at the
// card, a call never waits behind ones that came after it.
class TransactionLock
{
public:
    TransactionLock() = default;
    TransactionLock(const TransactionLock &) = delete;
    TransactionLock &operator=(const TransactionLock &) = delete;

    // One more level for the calling thread; waits while another thread
    // holds the lock or asked for it earlier.
    void lock();
    // The same, giving up after limit (never with a limit of zero); whether
    // the calling thread has the level.
    bool lockFor(boost::chrono::milliseconds limit);
    // The same, keeping its place in the line, giving up when giveUp, asked
    // every slice while the thread waits, says so (it is asked under this
    // lock's own mutex: it must take no lock).
    bool lockUnless(const std::function<bool()> &giveUp, boost::chrono::milliseconds slice);
    // One level less; the lock is free when the count reaches zero.
    void unlock();
    // Gives back levels taken by another thread (a channel destroyed while
    // its transaction was open).
    void release(unsigned levels);
    // Levels currently held, by whichever thread.
    unsigned levels() const;
    // Threads waiting for the lock.
    unsigned waiting() const;

private:
    bool lockImpl(boost::chrono::milliseconds limit, const std::function<bool()> *giveUp);

    // A thread in line, on its own stack until the lock is handed to it.
    struct Waiter {
        boost::thread::id id;
        boost::condition_variable turn;
        bool granted = false;
    };

    mutable boost::mutex m_mutex;
    boost::thread::id m_owner;
    unsigned m_count = 0;
    std::deque<Waiter *> m_line;
};

} // namespace detail
} // namespace ifd

#endif
