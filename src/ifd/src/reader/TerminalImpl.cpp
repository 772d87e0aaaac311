/*
 * Wraps one provider terminal, which it owns and gives back through the destroy function of its
 * container. Slot threads report card changes through fireEvent, which passes on to each listener
 * only what is new to it. Channels opened by connect are listed weakly here, while each channel's
 * deleter holds the terminal, so a terminal outlives its channels. Reset notices travel as one
 * flag per slot, set by signalCardReset and taken by the slot thread. Listeners, channels, name
 * and reset flags each have their own mutex, and listener callbacks run outside the listener lock.
 */
#include "reader/TerminalImpl.h"

#include <boost/bind/bind.hpp>

#include <PCSC/pcsclite.h>

#include "ifd/IFDException.h"
#include "ifd/WaitLimit.h"
#include "ifd/plugin/IPollable.h"
#include "reader/ConnectionChannelImpl.h"
#include "reader/ListenerFailure.h"

namespace ifd
{
namespace detail
{

TerminalImpl::TerminalImpl(ifd::plugin::ITerminal *terminal,
                           const boost::shared_ptr<TerminalFactoryContainer> &container)
    : m_terminal(terminal), m_container(container), m_destroy(container->getDestroyFunction())
{
    // A constructor that throws gets no destructor call, so the handler must destroy the
    // provider's terminal itself. Slots count from 1 and the flags from 0: slot 1 uses index 0.
    try {
        m_resetFlags.assign(m_terminal->getSlotCount(), false);
    } catch (...) {
        // The provider's terminal is ours from the first line on.
        m_destroy(m_terminal);
        throw;
    }
}

TerminalImpl::~TerminalImpl()
{
    {
        boost::lock_guard<boost::mutex> guard(m_listenerMutex);
        m_listeners.clear();
    }
    {
        boost::lock_guard<boost::mutex> guard(m_channelMutex);
        m_channels.clear();
    }
    // Only a slot thread can drop the last reference while threads exist;
    // it ends right after this.
    for (auto &thread : m_threads)
        if (thread->joinable())
            thread->detach();
    // The provider's object goes before the container reference, which may
    // be the last one that keeps the provider's library loaded.
    m_destroy(m_terminal);
    m_terminal = nullptr;
}

bool TerminalImpl::isPollable() const
{
    // A pollable terminal is read again without the interval pause that monitorSlot otherwise
    // makes between reads.
    return dynamic_cast<ifd::plugin::IPollable *>(m_terminal) != nullptr;
}

// Listeners

bool TerminalImpl::addTerminalEventListener(const boost::shared_ptr<ifd::event::ITerminalEventListener> &listener,
                                            bool notifyPresent)
{
    {
        boost::lock_guard<boost::mutex> guard(m_listenerMutex);
        for (const ListenerEntry &entry : m_listeners)
            if (entry.listener.lock() == listener)
                return false;
    }
    ListenerEntry entry;
    entry.listener = listener;
    // The slots are read from the provider before the listener lock is taken, so a slow reader
    // does not hold up fireEvent.
    for (unsigned int slot : getSlots(true)) {
        if (notifyPresent) {
            try {
                listener->slotStateChanged(ifd::event::SlotEvent{shared_from_this(), slot, 1});
            } catch (...) {
                logListenerFailure("slotStateChanged");
            }
        }
        // Recorded even when the listener was not notified: fireEvent then does not report state 1
        // for this card again, but does report its removal.
        entry.slotStates[slot] = 1;
    }
    boost::lock_guard<boost::mutex> guard(m_listenerMutex);
    m_listeners.push_back(entry);
    return true;
}

bool TerminalImpl::removeTerminalEventListener(const boost::shared_ptr<ifd::event::ITerminalEventListener> &listener)
{
    boost::lock_guard<boost::mutex> guard(m_listenerMutex);
    for (auto it = m_listeners.begin(); it != m_listeners.end(); ++it) {
        if (it->listener.lock() == listener) {
            m_listeners.erase(it);
            return true;
        }
    }
    return false;
}

// The snapshot keeps the states from before this event while the live entries already take the new
// one, both under one lock. The comparison below therefore sees what each listener knew last, and
// the next event starts from the updated state.
void TerminalImpl::fireEvent(unsigned int slot, int state)
{
    std::vector<ListenerEntry> snapshot;
    {
        boost::lock_guard<boost::mutex> guard(m_listenerMutex);
        snapshot = m_listeners;
        for (ListenerEntry &entry : m_listeners)
            entry.slotStates[slot] = state;
    }
    const ifd::event::SlotEvent event{shared_from_this(), slot, state};
    for (const ListenerEntry &entry : snapshot) {
        auto known = entry.slotStates.find(slot);
        // A slot without a record counts as state 0. With 1 recorded, an event of state 1 is
        // skipped and one of state 0 is delivered.
        if ((known == entry.slotStates.end() ? 0 : known->second) == state)
            continue;
        boost::shared_ptr<ifd::event::ITerminalEventListener> listener = entry.listener.lock();
        if (!listener)
            continue;
        try {
            listener->slotStateChanged(event);
        } catch (...) {
            logListenerFailure("slotStateChanged");
        }
    }
}

// Description

const std::string &TerminalImpl::getName()
{
    std::string location = getProperty("terminal.location");
    if (location.empty())
        location = "localhost";
    // Two first callers at once must not both write the cached text.
    boost::lock_guard<boost::mutex> guard(m_nameMutex);
    // The text is built once, for example "localhost\" followed by the friendly name. It always
    // contains the backslash, so it is never empty afterwards and the returned reference stays
    // unchanged by later calls.
    if (m_name.empty())
        m_name = location + "\\" + getProperty("friendly.name");
    return m_name;
}

// Looks at the front entry only. The result is null when the list is empty or that channel has
// expired, even if a later one is still alive.
boost::shared_ptr<ConnectionChannelImpl> TerminalImpl::firstChannel()
{
    boost::lock_guard<boost::mutex> guard(m_channelMutex);
    if (m_channels.empty())
        return boost::shared_ptr<ConnectionChannelImpl>();
    return m_channels.front().lock();
}

const std::string &TerminalImpl::getProperty(const std::string &key)
{
    // This reference keeps the channel alive while the provider uses its raw pointer; without a
    // channel the provider gets null.
    boost::shared_ptr<ConnectionChannelImpl> channel = firstChannel();
    return m_terminal->getProperty(channel ? channel->pluginChannel() : nullptr, key);
}

const std::map<std::string, std::string> &TerminalImpl::getProperties()
{
    boost::shared_ptr<ConnectionChannelImpl> channel = firstChannel();
    return m_terminal->getProperties(channel ? channel->pluginChannel() : nullptr);
}

unsigned int TerminalImpl::getSlotCount()
{
    return m_terminal->getSlotCount();
}

bool TerminalImpl::isCardPresent(unsigned int slot)
{
    return (m_terminal->getState(slot, 0, false) & kPresent) != 0;
}

// Returns slot numbers starting at 1. With onlyWithCard set, each slot costs one state read at the
// provider, and a failing read ends the whole call.
std::vector<unsigned int> TerminalImpl::getSlots(bool onlyWithCard)
{
    std::vector<unsigned int> slots;
    const unsigned int count = getSlotCount();
    for (unsigned int slot = 1; slot <= count; ++slot)
        if (!onlyWithCard || isCardPresent(slot))
            slots.push_back(slot);
    return slots;
}

// Channels

boost::shared_ptr<ifd::IConnectionChannel> TerminalImpl::connect(unsigned int slot, bool exclusive, bool direct)
{
    // The old channels are closed before the transaction lock is requested, so they are closed
    // even if the lock is then not obtained.
    if (!m_terminal->allowsConcurrentChannels())
        closeChannels();
    boost::shared_ptr<ConnectionChannelImpl> channel;
    // Stays outside the try block: when it throws, the lock is not held and must not be given
    // back.
    lockTransactionsInLimit("connect");
    try {
        ifd::plugin::IConnectionChannel *opened = m_terminal->openChannel(slot, exclusive, direct);
        try {
            // The deleter binds a shared reference to this terminal, so the terminal and its
            // provider object live until the last channel is deleted.
            channel.reset(new ConnectionChannelImpl(opened, m_destroy),
                          boost::bind(&TerminalImpl::releaseChannel, shared_from_this(), boost::placeholders::_1));
        } catch (...) {
            m_destroy(opened);
            throw;
        }
    } catch (...) {
        unlockTransactions();
        throw;
    }
    unlockTransactions();
    addChannel(channel);
    return channel;
}

bool TerminalImpl::addChannel(const boost::shared_ptr<ConnectionChannelImpl> &channel)
{
    bool appended = true;
    {
        boost::lock_guard<boost::mutex> guard(m_channelMutex);
        for (const auto &entry : m_channels) {
            if (entry.lock() == channel) {
                appended = false;
                break;
            }
        }
        if (appended)
            m_channels.push_back(channel);
    }
    // Done after the list lock is released, and only for a channel that was not listed before.
    if (appended)
        channel->setTerminal(shared_from_this());
    return appended;
}

// Runs as the deleter of a channel's shared pointer. The use count is zero by then, so the
// channel's own entry is already expired and goes with any other dead ones. The delete comes after
// the lock is released, so the channel's destructor does not run under it.
void TerminalImpl::releaseChannel(ConnectionChannelImpl *channel)
{
    {
        boost::lock_guard<boost::mutex> guard(m_channelMutex);
        for (auto it = m_channels.begin(); it != m_channels.end();) {
            if (it->expired())
                it = m_channels.erase(it);
            else
                ++it;
        }
    }
    delete channel;
}

void TerminalImpl::closeChannels()
{
    std::vector<boost::shared_ptr<ConnectionChannelImpl>> live;
    {
        boost::lock_guard<boost::mutex> guard(m_channelMutex);
        for (auto it = m_channels.begin(); it != m_channels.end();) {
            boost::shared_ptr<ConnectionChannelImpl> channel = it->lock();
            if (!channel) {
                it = m_channels.erase(it);
                continue;
            }
            // A channel that fails to close must not keep the remaining ones open.
            try {
                channel->close(LeaveCard);
            } catch (...) {
            }
            // Dropped only after the list lock is given back: the last
            // reference runs releaseChannel, which takes that lock.
            live.push_back(channel);
            ++it;
        }
    }
}

// Waits without a limit, unlike lockTransactionsInLimit.
void TerminalImpl::lockTransactions()
{
    m_transactions.lock();
}

namespace
{

// Uses the steady clock, so a change of the system time cannot stretch or cut the waits measured
// with it.
std::int64_t steadyNs()
{
    return boost::chrono::duration_cast<boost::chrono::nanoseconds>(
               boost::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// Takes the transaction lock or throws SCARD_E_SHARING_VIOLATION. In the first mode only a wait
// behind another program can make it give up; in the second the whole wait is bounded by the
// limit.
void TerminalImpl::lockTransactionsInLimit(const char *function)
{
    const auto limit = ifd::waitLimit();
    if (ifd::countsOtherProgramsOnly()) {
        // A begin that has waited this long is waiting for another program,
        // not for the card's answer.
        constexpr std::int64_t kWaitingNs = 200 * 1000 * 1000;
        // Gives up only if a begin has been waiting at the card for 200 ms and, besides, the
        // caller's time is used up or another look gave up lately. A begin noted at 1000 ms cannot
        // cause this before 1200 ms, even when no time is left.
        const auto behindOtherProgram = [this] {
            const std::int64_t since = m_beginAtCardSince.load();
            return since != 0 && steadyNs() - since >= kWaitingNs &&
                   (ifd::waitLeft().count() == 0 || lookGaveUpLately());
        };
        if (!m_transactions.lockUnless(behindOtherProgram, boost::chrono::milliseconds(50))) {
            // Remembered so that callers soon after can give up without using up their own time
            // first.
            lookEnded(true);
            BOOST_THROW_EXCEPTION(IFDException()
                                  << tag_function(function) << tag_errno(static_cast<long>(SCARD_E_SHARING_VIOLATION)));
        }
        return;
    }
    if (!m_transactions.lockFor(boost::chrono::milliseconds(limit.count())))
        BOOST_THROW_EXCEPTION(IFDException() << tag_function(function)
                                             << tag_errno(static_cast<long>(SCARD_E_SHARING_VIOLATION)));
}

void TerminalImpl::beginAtCard(bool waiting)
{
    // Zero means that no begin is waiting, which is why the reader of this value tests for it
    // first.
    m_beginAtCardSince = waiting ? steadyNs() : 0;
}

void TerminalImpl::lookEnded(bool gaveUp)
{
    m_lookGaveUpAt = gaveUp ? steadyNs() : 0;
}

bool TerminalImpl::lookGaveUpLately() const
{
    const std::int64_t at = m_lookGaveUpAt.load();
    // The limit is in milliseconds and the clock in nanoseconds, hence the factor of a million. A
    // time of zero means nothing is remembered.
    return at != 0 && steadyNs() - at < kHeldMemoryMs * 1000 * 1000;
}

void TerminalImpl::unlockTransactions()
{
    m_transactions.unlock();
}

void TerminalImpl::releaseTransactions(unsigned levels)
{
    m_transactions.release(levels);
}

// The flag is set before the cancel, so a slot thread woken by it finds the notice in
// takeResetFlag. A slot out of range sets no flag, but the cancel is still sent.
void TerminalImpl::signalCardReset(unsigned int slot)
{
    boost::lock_guard<boost::mutex> guard(m_resetMutex);
    if (slot >= 1 && slot <= m_resetFlags.size())
        m_resetFlags[slot - 1] = true;
    m_terminal->cancel();
}

bool TerminalImpl::takeResetFlag(unsigned int slot)
{
    boost::lock_guard<boost::mutex> guard(m_resetMutex);
    if (slot < 1 || slot > m_resetFlags.size())
        return false;
    // Read and cleared under one lock, so a notice is taken once; several notices before a take
    // count as one.
    const bool flag = m_resetFlags[slot - 1];
    m_resetFlags[slot - 1] = false;
    return flag;
}

} // namespace detail
} // namespace ifd
