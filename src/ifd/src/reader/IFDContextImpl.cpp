#include "reader/IFDContextImpl.h"

#include <cstdlib>

#include <boost/chrono.hpp>

#include "reader/ListenerFailure.h"

namespace ifd
{

namespace
{

// The process's single reader context.
struct Holder {
    boost::mutex mutex;
    boost::shared_ptr<IFDContext> instance;
    bool alive = false;
    bool hookRegistered = false;
};

Holder &holder()
{
    // Never destroyed: the exit hook may run after static destructors.
    static Holder *h = new Holder;
    return *h;
}

void exitHook()
{
    bool alive;
    {
        boost::lock_guard<boost::mutex> guard(holder().mutex);
        alive = holder().alive;
        holder().alive = false;
    }
    if (alive)
        IFDContext::releaseInstance();
}

void registerExitHook(Holder &h)
{
    if (!h.hookRegistered) {
        h.hookRegistered = true;
        std::atexit(exitHook);
    }
}

} // namespace

boost::shared_ptr<IFDContext> IFDContext::getInstance()
{
    Holder &h = holder();
    boost::lock_guard<boost::mutex> guard(h.mutex);
    if (!h.instance) {
        // May throw; the holder stays empty and the next call tries again.
        h.instance.reset(new detail::IFDContextImpl);
        registerExitHook(h);
        h.alive = true;
    }
    return h.instance;
}

void IFDContext::releaseInstance()
{
    Holder &h = holder();
    boost::shared_ptr<IFDContext> last;
    {
        boost::lock_guard<boost::mutex> guard(h.mutex);
        registerExitHook(h);
        if (!h.instance)
            return;
        last.swap(h.instance);
        h.alive = false;
    }
    // The destructor, when this was the last copy, joins the provider
    // threads outside the holder's lock.
    last.reset();
}

namespace detail
{

IFDContextImpl::IFDContextImpl()
{
    loadConfiguration();
    // The caller's identity cannot be handed on here: there is no token,
    // and the provider threads run as the process.
    CallerToken token;
    try {
        for (const auto &container : m_containers)
            m_threads.emplace_back(new boost::thread([this, container, token] { monitorProvider(container, token); }));
        // The flag, not the wake-up, tells that a pass is over: a notice sent
        // before this wait began is kept, and a spurious wake is ignored.
        // The wait is an interruption point: a caller interrupted here must
        // not leave provider threads running on a half-built object.
        boost::unique_lock<boost::mutex> guard(m_startMutex);
        while (!m_passDone)
            m_started.wait(guard);
    } catch (...) {
        shutdown();
        throw;
    }
    m_initialised = true;
}

IFDContextImpl::~IFDContextImpl()
{
    shutdown();
}

void IFDContextImpl::shutdown()
{
    // Joining is an interruption point; the provider threads must be gone
    // before the object is, also when the calling thread was interrupted.
    boost::this_thread::disable_interruption noInterruption;
    m_running = false;
    m_initialised = false;
    {
        boost::lock_guard<boost::mutex> guard(m_listenerMutex);
        m_listeners.clear();
    }
    for (const auto &container : m_containers)
        container->cancel();
    for (auto &thread : m_threads)
        thread->interrupt();
    for (std::size_t i = 0; i < m_threads.size(); ++i) {
        // A cancel that came before the provider began to wait can be
        // lost; repeat it until the thread has gone.
        while (!m_threads[i]->try_join_for(boost::chrono::milliseconds(200))) {
            m_containers[i]->cancel();
            m_threads[i]->interrupt();
        }
    }
    // Every thread dropped its provider on the way out; whatever a thread
    // that never got past activation left behind is stopped here.
    std::vector<boost::shared_ptr<TerminalImpl>> left;
    {
        boost::lock_guard<boost::mutex> guard(m_registryMutex);
        for (const auto &set : m_registry)
            for (const TerminalEntry &entry : set.second.entries())
                left.push_back(entry.terminal);
        m_registry.clear();
    }
    for (const auto &terminal : left)
        terminal->stopMonitoring();
    left.clear();
    m_containers.clear();
}

void IFDContextImpl::notifyStarted()
{
    if (m_initialised)
        return;
    boost::lock_guard<boost::mutex> guard(m_startMutex);
    m_passDone = true;
    m_started.notify_one();
}

// Listeners

bool IFDContextImpl::addTerminalRegistryListener(
    const boost::shared_ptr<ifd::event::ITerminalRegistryListener> &listener, bool announce)
{
    {
        boost::lock_guard<boost::mutex> guard(m_listenerMutex);
        for (auto it = m_listeners.begin(); it != m_listeners.end();) {
            boost::shared_ptr<ifd::event::ITerminalRegistryListener> known = it->lock();
            if (!known) {
                it = m_listeners.erase(it);
                continue;
            }
            if (known == listener)
                return false;
            ++it;
        }
    }
    if (announce) {
        for (const auto &terminal : getTerminals()) {
            try {
                listener->terminalArrived(terminal);
            } catch (...) {
                logListenerFailure("terminalArrived");
            }
        }
    }
    boost::lock_guard<boost::mutex> guard(m_listenerMutex);
    m_listeners.push_back(listener);
    return true;
}

bool IFDContextImpl::removeTerminalRegistryListener(
    const boost::shared_ptr<ifd::event::ITerminalRegistryListener> &listener)
{
    boost::lock_guard<boost::mutex> guard(m_listenerMutex);
    for (auto it = m_listeners.begin(); it != m_listeners.end();) {
        boost::shared_ptr<ifd::event::ITerminalRegistryListener> known = it->lock();
        if (!known) {
            it = m_listeners.erase(it);
            continue;
        }
        if (known == listener) {
            m_listeners.erase(it);
            return true;
        }
        ++it;
    }
    return false;
}

void IFDContextImpl::fireTerminalEvent(Event which, const std::vector<boost::shared_ptr<TerminalImpl>> &terminals)
{
    std::vector<boost::weak_ptr<ifd::event::ITerminalRegistryListener>> snapshot;
    {
        boost::lock_guard<boost::mutex> guard(m_listenerMutex);
        snapshot = m_listeners;
    }
    for (const auto &terminal : terminals) {
        const boost::shared_ptr<ifd::ITerminal> shown = terminal;
        for (const auto &weak : snapshot) {
            boost::shared_ptr<ifd::event::ITerminalRegistryListener> listener = weak.lock();
            if (!listener)
                continue;
            try {
                if (which == Arrived)
                    listener->terminalArrived(shown);
                else
                    listener->terminalGone(shown);
            } catch (...) {
                logListenerFailure(which == Arrived ? "terminalArrived" : "terminalGone");
            }
        }
    }
}

// Registry

unsigned IFDContextImpl::getProviderCount()
{
    boost::lock_guard<boost::mutex> guard(m_registryMutex);
    return static_cast<unsigned>(m_registry.size());
}

std::vector<boost::shared_ptr<ifd::ITerminal>> IFDContextImpl::getTerminals()
{
    std::vector<boost::shared_ptr<ifd::ITerminal>> terminals;
    boost::lock_guard<boost::mutex> guard(m_registryMutex);
    for (const auto &set : m_registry)
        for (const TerminalEntry &entry : set.second.entries())
            terminals.push_back(entry.terminal);
    return terminals;
}

} // namespace detail
} // namespace ifd
