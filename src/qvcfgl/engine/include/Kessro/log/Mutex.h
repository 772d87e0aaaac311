#ifndef KESSRO_LOG_MUTEX_H
#define KESSRO_LOG_MUTEX_H

#include <mutex>
#include <new>

namespace Kessro
{
namespace log
{

// A lock the holding thread may take again: a sink or formatter that logs
// while its destination is writing must not deadlock.
class Mutex
{
public:
    Mutex() = default;
    Mutex(const Mutex &) = delete;
    Mutex &operator=(const Mutex &) = delete;
    virtual ~Mutex() = default;

    virtual void lock() { m_mutex.lock(); }
    virtual void unlock() { m_mutex.unlock(); }
    // In a fork child only: a fresh lock in place of one that the forking
    // thread held, which the child cannot release (the lock names its
    // holder by the parent's thread id, so the unlock below fails and
    // changes nothing). The unlock still tells a thread checker that the
    // lock is free; without it the checker would count it as held for the
    // child's whole life.
    void renewAfterFork()
    {
        m_mutex.unlock();
        new (&m_mutex) std::recursive_mutex();
    }

private:
    std::recursive_mutex m_mutex;
};

// Scoped holder, so every way out of a locked region releases it.
class Lock
{
public:
    explicit Lock(Mutex &mutex) : m_mutex(mutex) { m_mutex.lock(); }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    ~Lock() { m_mutex.unlock(); }

private:
    Mutex &m_mutex;
};

} // namespace log
} // namespace Kessro

#endif
