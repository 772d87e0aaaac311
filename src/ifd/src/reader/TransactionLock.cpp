#include "reader/TransactionLock.h"

#include <algorithm>

namespace ifd
{
namespace detail
{

void TransactionLock::lock()
{
    lockFor(boost::chrono::milliseconds(0));
}

bool TransactionLock::lockFor(boost::chrono::milliseconds limit)
{
    return lockImpl(limit, nullptr);
}

bool TransactionLock::lockUnless(const std::function<bool()> &giveUp, boost::chrono::milliseconds slice)
{
    return lockImpl(slice, &giveUp);
}

bool TransactionLock::lockImpl(boost::chrono::milliseconds limit, const std::function<bool()> *giveUp)
{
    const boost::thread::id self = boost::this_thread::get_id();
    // Not an interruption point: a channel call must not fail half-way
    // because its thread is being stopped, and a waiter leaves the line only
    // when its limit runs out.
    boost::this_thread::disable_interruption noInterruption;
    boost::unique_lock<boost::mutex> guard(m_mutex);
    if (m_count > 0 && m_owner == self) {
        ++m_count;
        return true;
    }
    if (m_count == 0 && m_line.empty()) {
        m_owner = self;
        m_count = 1;
        return true;
    }
    Waiter me;
    me.id = self;
    m_line.push_back(&me);
    auto deadline = boost::chrono::steady_clock::now() + limit;
    // release() makes this thread the owner before it wakes it.
    while (!me.granted) {
        if (limit.count() <= 0) {
            me.turn.wait(guard);
        } else if (me.turn.wait_until(guard, deadline) == boost::cv_status::timeout && !me.granted) {
            if (giveUp && !(*giveUp)()) {
                deadline = boost::chrono::steady_clock::now() + limit;
                continue;
            }
            m_line.erase(std::find(m_line.begin(), m_line.end(), &me));
            return false;
        }
    }
    return true;
}

void TransactionLock::unlock()
{
    release(1);
}

void TransactionLock::release(unsigned levels)
{
    boost::unique_lock<boost::mutex> guard(m_mutex);
    m_count = levels >= m_count ? 0 : m_count - levels;
    if (m_count > 0)
        return;
    m_owner = boost::thread::id();
    if (m_line.empty())
        return;
    // Handed over, not left to whoever runs first: the releasing thread
    // asking again goes behind the line.
    Waiter *next = m_line.front();
    m_line.pop_front();
    m_owner = next->id;
    m_count = 1;
    next->granted = true;
    next->turn.notify_one();
}

unsigned TransactionLock::levels() const
{
    boost::lock_guard<boost::mutex> guard(m_mutex);
    return m_count;
}

unsigned TransactionLock::waiting() const
{
    boost::lock_guard<boost::mutex> guard(m_mutex);
    return static_cast<unsigned>(m_line.size());
}

} // namespace detail
} // namespace ifd
