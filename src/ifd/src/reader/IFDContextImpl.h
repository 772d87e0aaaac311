/*
 * Keeps the process's registry of readers and tells listeners when readers come and go. Each
 * provider container has its own thread, which lists the provider's readers, creates or marks
 * their entries in m_registry, starts the new ones, takes out the missing ones and fires the
 * events. The constructor waits for a first finished pass, and shutdown joins the threads before
 * the members they use are destroyed.
 */
#ifndef IFD_READER_IFDCONTEXTIMPL_H
#define IFD_READER_IFDCONTEXTIMPL_H

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/regex.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include "ifd/IFDContext.h"
#include "ifd/detail/TerminalFactoryContainer.h"
#include "qv/Log.h"
#include "reader/TerminalSet.h"

namespace ifd
{
namespace detail
{

// Stands in for the caller's security identity, which has no counterpart
// here: it is always empty and the provider threads run as the process.
typedef boost::shared_ptr<void> CallerToken;

class IFDContextImpl : public ifd::IFDContext
{
public:
    enum Event { Arrived, Gone };

    // Reads the configuration, loads the providers, starts one thread per
    // provider and returns once some provider thread has finished a pass.
    IFDContextImpl();
    ~IFDContextImpl() override;
    IFDContextImpl(const IFDContextImpl &) = delete;
    IFDContextImpl &operator=(const IFDContextImpl &) = delete;

    bool addTerminalRegistryListener(const boost::shared_ptr<ifd::event::ITerminalRegistryListener> &listener,
                                     bool announce) override;
    bool
    removeTerminalRegistryListener(const boost::shared_ptr<ifd::event::ITerminalRegistryListener> &listener) override;
    // Counts the provider types with an entry in the registry, not the loaded containers. A
    // dropped provider is left out until a later pass creates its entry again.
    unsigned getProviderCount() override;
    std::vector<boost::shared_ptr<ifd::ITerminal>> getTerminals() override;

    // Calls the listeners from a snapshot taken under m_listenerMutex, so a callback may add or
    // remove listeners without blocking on that lock.
    void fireTerminalEvent(Event which, const std::vector<boost::shared_ptr<TerminalImpl>> &terminals);

    // Reader-name filter of the black and white lists.
    std::vector<std::string> filterNames(const std::vector<std::string> &names);
    bool isExcluded(const std::string &name);

    int providerMonitoringInterval() const { return m_providerInterval; }
    int terminalMonitoringInterval() const { return m_terminalInterval; }
    int resetSleepTime() const { return m_resetSleep; }

private:
    // Stops and joins the provider threads and the terminals they left.
    void shutdown();
    void loadConfiguration();

    void monitorProvider(boost::shared_ptr<TerminalFactoryContainer> container, CallerToken token);
    void runPasses(const boost::shared_ptr<TerminalFactoryContainer> &container, qv::Log &log);
    void activateProvider(const boost::shared_ptr<TerminalFactoryContainer> &container, qv::Log &log);
    void updateTerminals(const boost::shared_ptr<TerminalFactoryContainer> &container,
                         const std::vector<std::string> &names);
    std::vector<boost::shared_ptr<TerminalImpl>>
    getNewTerminals(const boost::shared_ptr<TerminalFactoryContainer> &container);
    void clearNewFlags(const boost::shared_ptr<TerminalFactoryContainer> &container,
                       const std::vector<boost::shared_ptr<TerminalImpl>> &started);
    std::vector<boost::shared_ptr<TerminalImpl>>
    getGoneTerminals(const boost::shared_ptr<TerminalFactoryContainer> &container);
    void removeGoneTerminals(const boost::shared_ptr<TerminalFactoryContainer> &container);
    // Clears the present marks at the end of a pass. Only the next name list sets them again, so a
    // reader missing from that list counts as gone.
    void resetTerminalFlags(const boost::shared_ptr<TerminalFactoryContainer> &container);
    void dropProvider(const boost::shared_ptr<TerminalFactoryContainer> &container, qv::Log &log);
    // Called after a pass and also when a thread leaves its passes early, so a failing provider
    // cannot keep the constructor waiting.
    void notifyStarted();

    std::atomic<bool> m_initialised{false};
    boost::mutex m_startMutex;
    boost::condition_variable m_started;
    bool m_passDone = false;

    // Seconds between two passes; at zero the next pass follows at once.
    int m_providerInterval = 0;
    int m_terminalInterval = 0;
    // Milliseconds a slot thread waits after a reset notice before it reports the card.
    int m_resetSleep = 0;

    // Container i belongs to thread i of m_threads. shutdown uses the shared index to repeat a
    // lost cancel, so both must keep the same order.
    std::vector<boost::shared_ptr<TerminalFactoryContainer>> m_containers;
    std::vector<boost::weak_ptr<ifd::event::ITerminalRegistryListener>> m_listeners;
    // Keyed by the container's getType() and guarded by m_registryMutex.
    std::map<std::string, TerminalSet> m_registry;

    boost::mutex m_registryMutex;
    boost::mutex m_listenerMutex;
    boost::mutex m_containerMutex;
    boost::mutex m_listMutex;

    std::atomic<bool> m_running{true};
    std::vector<std::unique_ptr<boost::thread>> m_threads;

    std::vector<boost::regex> m_blackList;
    std::vector<boost::regex> m_whiteList;
};

} // namespace detail
} // namespace ifd

#endif
