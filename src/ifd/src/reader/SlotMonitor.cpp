// The slot threads of a terminal: one per slot, each turning the
// provider's state words into slot events.
#include <exception>

#include <boost/chrono.hpp>

#include "ifd/IFDException.h"
#include "ifd/plugin/IPollable.h"
#include "reader/TerminalImpl.h"

namespace ifd
{
namespace detail
{

namespace
{

void sleepMs(long long ms)
{
    if (ms > 0)
        boost::this_thread::sleep_for(boost::chrono::milliseconds(ms));
}

} // namespace

void TerminalImpl::startMonitoring(int interval, int resetSleep)
{
    std::size_t started = 0;
    {
        boost::lock_guard<boost::mutex> guard(m_threadMutex);
        // A terminal is monitored once; a second start would double every event.
        if (m_started || !m_running)
            return;
        m_started = true;
        for (unsigned int slot = 1; slot <= m_terminal->getSlotCount(); ++slot)
            m_threads.emplace_back(
                new boost::thread([this, slot, interval, resetSleep] { monitorSlot(slot, interval, resetSleep); }));
        started = m_threads.size();
    }
    // Listeners registered after this call record the cards present at that
    // moment; a slot thread whose first read came later would take a card
    // pulled in between for never reported, and its removal would be lost.
    boost::unique_lock<boost::mutex> lock(m_firstReadMutex);
    m_firstReadDone.wait_for(lock, boost::chrono::milliseconds(kFirstReadWaitMs),
                             [&] { return m_firstReads >= started; });
}

void TerminalImpl::noteFirstRead()
{
    boost::lock_guard<boost::mutex> guard(m_firstReadMutex);
    ++m_firstReads;
    m_firstReadDone.notify_all();
}

void TerminalImpl::stopMonitoring()
{
    m_running = false;
    // A failing cancel is passed on, but only after the threads are gone.
    std::exception_ptr failure;
    try {
        m_terminal->cancel();
    } catch (...) {
        failure = std::current_exception();
    }
    boost::lock_guard<boost::mutex> guard(m_threadMutex);
    for (auto &thread : m_threads)
        thread->interrupt();
    // A cancel that reached the provider before its wait began may be lost;
    // repeat it until every thread has seen the stop.
    for (auto &thread : m_threads) {
        while (thread->joinable() && !thread->try_join_for(boost::chrono::milliseconds(200))) {
            try {
                m_terminal->cancel();
            } catch (...) {
            }
            thread->interrupt();
        }
    }
    if (failure)
        std::rethrow_exception(failure);
}

void TerminalImpl::monitorSlot(unsigned int slot, int interval, int resetSleep)
{
    const bool pollable = isPollable();
    // The terminal outlives its slot threads.
    boost::shared_ptr<TerminalImpl> self = shared_from_this();
    unsigned long last = 0;
    bool reported = false;
    // Counted once, however the first pass ends, and also when the thread
    // ends before it, so that startMonitoring never waits for nothing.
    struct FirstRead {
        TerminalImpl &terminal;
        bool noted = false;
        void note()
        {
            if (!noted) {
                noted = true;
                terminal.noteFirstRead();
            }
        }
        ~FirstRead() { note(); }
    } firstRead{*this};
    try {
        while (m_running) {
            boost::this_thread::interruption_point();
            bool reset = takeResetFlag(slot);
            unsigned long state = 0;
            unsigned long current = 0;
            if (!reset) {
                // The interval paces reads; the first one is not delayed.
                if (!pollable && firstRead.noted)
                    sleepMs(static_cast<long long>(interval) * 1000);
                current = last & ~0x000FUL;
                try {
                    state = m_terminal->getState(slot, current, true);
                    last = state;
                } catch (const ifd::plugin::CanceledException &) {
                    reset = takeResetFlag(slot);
                    if (!reset) {
                        firstRead.note();
                        // Another slot's reset notice, a stop, or a service
                        // that went away: look again after a pause.
                        sleepMs(kRetryPauseMs);
                        continue;
                    }
                } catch (const ifd::IFDException &) {
                    firstRead.note();
                    sleepMs(kRetryPauseMs);
                    continue;
                } catch (const std::exception &) {
                    // Outside the provider contract: treated as a failed read.
                    firstRead.note();
                    sleepMs(kRetryPauseMs);
                    continue;
                }
            }
            firstRead.note();
            boost::this_thread::interruption_point();

            bool removal, present, unpowered, wasInUse;
            if (reset) {
                sleepMs(resetSleep);
                removal = false;
                present = true;
                unpowered = true;
                wasInUse = false;
            } else {
                // A reader the service no longer knows answers at once, every
                // time; without a pause its thread would spin.
                if ((state & kUnknown) && !(state & kPresent)) {
                    sleepMs(kRetryPauseMs);
                    if (!(state & kChanged))
                        continue;
                }
                if (!(state & kChanged))
                    continue;
                // A reset notice still pending here is taken with this
                // change. For a reported card whose removal this is, it is
                // stale (its cancel came before the wait began): taken after
                // the removal it would report a card in an empty slot. Any
                // other time it says a card is there, as it does alone.
                const bool noticed = takeResetFlag(slot);
                removal = (state & (kEmpty | kExclusive | kMute)) != 0;
                present = (state & kPresent) != 0;
                if (noticed && !(removal && reported)) {
                    removal = false;
                    present = true;
                }
                unpowered = (state & (kUnpowered | kUnpoweredToo)) != 0;
                wasInUse = (current & kInUse) != 0;
            }

            try {
                if (removal && reported) {
                    reported = false;
                    fireEvent(slot, ifd::event::SlotEvent::Removed);
                } else if (present) {
                    if (unpowered && wasInUse) {
                        reported = true;
                        fireEvent(slot, ifd::event::SlotEvent::Reset);
                    } else if (!reported) {
                        reported = true;
                        fireEvent(slot, ifd::event::SlotEvent::Inserted);
                    }
                }
            } catch (const boost::thread_interrupted &) {
                throw;
            } catch (const boost::exception &) {
            } catch (const std::exception &) {
            }
        }
    } catch (const boost::thread_interrupted &) {
    }
}

} // namespace detail
} // namespace ifd
