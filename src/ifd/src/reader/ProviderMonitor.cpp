// One thread per reader provider keeps the provider's share of the registry
// in step with the readers it lists.
#include <boost/chrono.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include "ifd/IFDException.h"
#include "reader/IFDContextImpl.h"

namespace ifd
{
namespace detail
{

namespace
{

// The terminals of one provider type whose entries `wanted` picks; the
// caller holds the registry's lock.
template <typename Wanted>
std::vector<boost::shared_ptr<TerminalImpl>> terminalsWhere(const std::map<std::string, TerminalSet> &registry,
                                                            const std::string &type, Wanted wanted)
{
    std::vector<boost::shared_ptr<TerminalImpl>> found;
    auto set = registry.find(type);
    if (set != registry.end())
        for (const TerminalEntry &entry : set->second.entries())
            if (wanted(entry))
                found.push_back(entry.terminal);
    return found;
}

} // namespace

void IFDContextImpl::monitorProvider(boost::shared_ptr<TerminalFactoryContainer> container, CallerToken token)
{
    // No identity to take on here (see CallerToken); drop the copy at once.
    token.reset();
    qv::Log log;
    while (m_running) {
        activateProvider(container, log);
        bool interrupted = false;
        bool noService = false;
        try {
            runPasses(container, log);
        } catch (const ifd::plugin::NoServiceException &) {
            noService = true;
        } catch (const boost::thread_interrupted &) {
            interrupted = true;
        }
        {
            // The leaving steps run to their end even while the context
            // keeps asking this thread to stop.
            boost::this_thread::disable_interruption noInterruption;
            notifyStarted();
            dropProvider(container, log);
        }
        if (interrupted) {
            log.info("going down");
            return;
        }
        if (noService)
            log.info("service not available");
    }
}

void IFDContextImpl::activateProvider(const boost::shared_ptr<TerminalFactoryContainer> &container, qv::Log &log)
{
    try {
        container->activate();
    } catch (const boost::exception &e) {
        log.error(boost::diagnostic_information(e));
    } catch (const std::exception &e) {
        // Outside the contract; an escaped exception would end the process.
        log.error(e.what());
    } catch (...) {
        log.error("activation failed");
    }
}

void IFDContextImpl::runPasses(const boost::shared_ptr<TerminalFactoryContainer> &container, qv::Log &log)
{
    while (m_running) {
        try {
            boost::this_thread::interruption_point();
            updateTerminals(container, filterNames(container->listTerminalNames()));
            boost::this_thread::interruption_point();

            std::vector<boost::shared_ptr<TerminalImpl>> fresh = getNewTerminals(container);
            if (!fresh.empty()) {
                for (const auto &terminal : fresh)
                    terminal->startMonitoring(m_terminalInterval, m_resetSleep);
                // Started terminals are not new any more, whatever fails
                // later in this pass: the next pass must not start or
                // announce them again.
                clearNewFlags(container, fresh);
                fireTerminalEvent(Arrived, fresh);
            }
            boost::this_thread::interruption_point();

            std::vector<boost::shared_ptr<TerminalImpl>> gone = getGoneTerminals(container);
            for (const auto &terminal : gone)
                terminal->stopMonitoring();
            boost::this_thread::interruption_point();
            // Out of the registry before they are announced gone, as when
            // the provider is dropped: a listener that lists the readers
            // on the way must not find them and take them back.
            removeGoneTerminals(container);
            if (!gone.empty())
                fireTerminalEvent(Gone, gone);
            boost::this_thread::interruption_point();
            resetTerminalFlags(container);
        } catch (const ifd::plugin::NoServiceException &) {
            throw;
        } catch (const boost::thread_interrupted &) {
            throw;
        } catch (const boost::exception &e) {
            log.error(boost::diagnostic_information(e));
        } catch (const std::exception &e) {
            log.error(e.what());
        } catch (...) {
            // Outside the contract; an escaped exception would end the process.
            log.error("provider pass failed");
        }
        notifyStarted();
        boost::this_thread::interruption_point();
        if (m_providerInterval > 0)
            boost::this_thread::sleep_for(boost::chrono::seconds(m_providerInterval));
    }
}

void IFDContextImpl::updateTerminals(const boost::shared_ptr<TerminalFactoryContainer> &container,
                                     const std::vector<std::string> &names)
{
    for (const std::string &name : names) {
        boost::lock_guard<boost::mutex> guard(m_registryMutex);
        try {
            TerminalSet &set = m_registry[container->getType()];
            if (TerminalEntry *entry = set.findByName(name)) {
                entry->present = true;
                continue;
            }
            ifd::plugin::ITerminal *created = container->createTerminal(name);
            if (!created)
                continue;
            boost::shared_ptr<TerminalImpl> terminal(new TerminalImpl(created, container));
            set.insert(TerminalEntry{terminal, true, true});
        } catch (const boost::thread_interrupted &) {
            throw;
        } catch (...) {
            // Tried again in the next pass.
        }
    }
}

std::vector<boost::shared_ptr<TerminalImpl>>
IFDContextImpl::getNewTerminals(const boost::shared_ptr<TerminalFactoryContainer> &container)
{
    const std::string type = container->getType();
    boost::lock_guard<boost::mutex> guard(m_registryMutex);
    return terminalsWhere(m_registry, type, [](const TerminalEntry &entry) { return entry.isNew; });
}

void IFDContextImpl::clearNewFlags(const boost::shared_ptr<TerminalFactoryContainer> &container,
                                   const std::vector<boost::shared_ptr<TerminalImpl>> &started)
{
    const std::string type = container->getType();
    boost::lock_guard<boost::mutex> guard(m_registryMutex);
    auto set = m_registry.find(type);
    if (set == m_registry.end())
        return;
    for (TerminalEntry &entry : set->second.entries())
        for (const auto &terminal : started)
            if (entry.terminal == terminal)
                entry.isNew = false;
}

std::vector<boost::shared_ptr<TerminalImpl>>
IFDContextImpl::getGoneTerminals(const boost::shared_ptr<TerminalFactoryContainer> &container)
{
    const std::string type = container->getType();
    boost::lock_guard<boost::mutex> guard(m_registryMutex);
    return terminalsWhere(m_registry, type, [](const TerminalEntry &entry) { return !entry.present; });
}

void IFDContextImpl::removeGoneTerminals(const boost::shared_ptr<TerminalFactoryContainer> &container)
{
    std::vector<boost::shared_ptr<TerminalImpl>> removed;
    const std::string type = container->getType();
    {
        boost::lock_guard<boost::mutex> guard(m_registryMutex);
        std::vector<TerminalEntry> &entries = m_registry[type].entries();
        for (auto it = entries.begin(); it != entries.end();) {
            if (!it->present) {
                it->terminal->stopMonitoring();
                removed.push_back(it->terminal);
                it = entries.erase(it);
            } else {
                ++it;
            }
        }
    }
    // The registry's references go here, after its lock: a terminal's
    // destructor runs provider code.
}

void IFDContextImpl::resetTerminalFlags(const boost::shared_ptr<TerminalFactoryContainer> &container)
{
    const std::string type = container->getType();
    boost::lock_guard<boost::mutex> guard(m_registryMutex);
    for (TerminalEntry &entry : m_registry[type].entries()) {
        entry.isNew = false;
        entry.present = false;
    }
}

void IFDContextImpl::dropProvider(const boost::shared_ptr<TerminalFactoryContainer> &container, qv::Log &log)
{
    std::vector<boost::shared_ptr<TerminalImpl>> all;
    try {
        const std::string type = container->getType();
        {
            boost::lock_guard<boost::mutex> guard(m_registryMutex);
            auto set = m_registry.find(type);
            if (set != m_registry.end()) {
                for (const TerminalEntry &entry : set->second.entries())
                    all.push_back(entry.terminal);
                m_registry.erase(set);
            }
        }
        // Every terminal is stopped, announced and dropped even when one of
        // them fails to stop: the provider starts over from nothing.
        for (const auto &terminal : all) {
            try {
                terminal->stopMonitoring();
            } catch (const boost::exception &e) {
                log.error(boost::diagnostic_information(e));
            } catch (const std::exception &e) {
                log.error(e.what());
            }
        }
        if (!all.empty())
            fireTerminalEvent(Gone, all);
    } catch (const boost::exception &e) {
        log.error(boost::diagnostic_information(e));
    } catch (const std::exception &e) {
        log.error(e.what());
    }
    try {
        container->suspend();
    } catch (const boost::exception &e) {
        log.error(boost::diagnostic_information(e));
    } catch (const std::exception &e) {
        log.error(e.what());
    }
}

} // namespace detail
} // namespace ifd
