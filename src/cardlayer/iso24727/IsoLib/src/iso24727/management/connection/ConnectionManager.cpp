/*
 * Looks up, closes and drops client connections in a two-level map, client to handle to proxy,
 * guarded by one mutex. Each operation works in two phases: under the lock it copies, moves or
 * swaps proxies out of the map, and after the lock is released it raises errors, reads connections
 * or lets proxies die. A proxy that dies runs its on-destroy action and returns its handle to the
 * pool, so taking an entry out of the map is what closes a connection.
 */
#include "iso24727/management/connection/ConnectionManager.h"

#include <utility>

namespace iso24727
{
namespace management
{
namespace connection
{

ConnectionManager::ConnectionManager(const boost::shared_ptr<HandlePool> &handlePool) : m_handlePool(handlePool) {}

ConnectionManager::~ConnectionManager()
{
    ConnectionMap doomed;
    {
        boost::lock_guard<boost::mutex> guard(m_lock);
        doomed.swap(m_connections);
    }
    destroy(doomed);
}

boost::shared_ptr<IConnection> ConnectionManager::getConnection(unsigned long client, unsigned long handle) const
{
    boost::shared_ptr<ConnectionProxy> proxy;
    // The range test must come before the casts: a client of 0x100000001 would otherwise be cut to
    // 1 and reach another client's connections.
    if (fits(client) && fits(handle)) {
        boost::lock_guard<boost::mutex> guard(m_lock);
        auto owner = m_connections.find(static_cast<std::uint32_t>(client));
        if (owner != m_connections.end()) {
            auto found = owner->second.find(static_cast<std::uint32_t>(handle));
            if (found != owner->second.end())
                proxy = found->second;
        }
    }
    if (!proxy)
        ISO24727_RAISE(FrameworkException(API_INVALID_HANDLE));
    // The proxy reference may be the last one after a concurrent close: it
    // then dies here, outside the lock.
    return proxy->getConnection();
}

std::vector<boost::shared_ptr<IConnection>> ConnectionManager::getConnections(unsigned long client) const
{
    ClientConnections proxies;
    bool known = false;
    if (fits(client)) {
        boost::lock_guard<boost::mutex> guard(m_lock);
        auto owner = m_connections.find(static_cast<std::uint32_t>(client));
        if (owner != m_connections.end()) {
            // Tells a known client with an empty map, as closeConnection can leave behind, from
            // one with no entry: the first yields an empty list, the second raises.
            known = true;
            proxies = owner->second;
        }
    }
    if (!known)
        ISO24727_RAISE(FrameworkException(API_INVALID_HANDLE));
    std::vector<boost::shared_ptr<IConnection>> result;
    result.reserve(proxies.size());
    // A detached proxy still has its entry here, so the result may hold empty pointers.
    for (const auto &entry : proxies)
        result.push_back(entry.second->getConnection());
    return result;
}

void ConnectionManager::closeConnection(unsigned long client, unsigned long handle)
{
    boost::shared_ptr<ConnectionProxy> proxy;
    if (fits(client) && fits(handle)) {
        boost::lock_guard<boost::mutex> guard(m_lock);
        auto owner = m_connections.find(static_cast<std::uint32_t>(client));
        if (owner != m_connections.end()) {
            auto found = owner->second.find(static_cast<std::uint32_t>(handle));
            if (found != owner->second.end()) {
                // Moving the pointer out first means that erase destroys only an empty one, and
                // the proxy outlives the lock.
                proxy = std::move(found->second);
                // The client's map stays, even when empty.
                owner->second.erase(found);
            }
        }
    }
    if (!proxy)
        ISO24727_RAISE(FrameworkException(API_INCORRECT_PARAMETER));
    // Runs the on-destroy action now, unless a copy from copyConnections or a concurrent lookup
    // still holds the proxy; then the last holder triggers it.
    proxy.reset();
}

void ConnectionManager::handle(const event::ApplicationObjectModificationEvent &) {}

void ConnectionManager::handle(const event::NodeManagerEvent &) {}

void ConnectionManager::handle(const event::ClientApplicationTerminationEvent &event)
{
    removeClient(event.client);
}

void ConnectionManager::removeClient(unsigned long client)
{
    if (!fits(client))
        return;
    ConnectionMap doomed;
    {
        boost::lock_guard<boost::mutex> guard(m_lock);
        auto owner = m_connections.find(static_cast<std::uint32_t>(client));
        if (owner == m_connections.end())
            return;
        // The swap destroys no proxy under the lock and leaves an empty map for the erase below.
        doomed[owner->first].swap(owner->second);
        m_connections.erase(owner);
    }
    destroy(doomed);
}

ConnectionManager::ConnectionMap ConnectionManager::copyConnections() const
{
    boost::lock_guard<boost::mutex> guard(m_lock);
    // The copy shares the proxies, so one closed meanwhile stays alive, with its handle in use,
    // until the copy goes.
    return m_connections;
}

void ConnectionManager::detachConnection(const boost::shared_ptr<ConnectionProxy> &proxy)
{
    // Held until the lock is released, so that a connection whose last
    // holder was the proxy dies outside it.
    const boost::shared_ptr<IConnection> last = proxy->getConnection();
    boost::lock_guard<boost::mutex> guard(m_lock);
    proxy->detach();
}

void ConnectionManager::destroy(ConnectionMap &doomed)
{
    // Each proxy runs its action and gives its handle back as it goes; one
    // at a time, in handle order per client.
    for (auto &owner : doomed)
        owner.second.clear();
    doomed.clear();
}

} // namespace connection
} // namespace management
} // namespace iso24727
