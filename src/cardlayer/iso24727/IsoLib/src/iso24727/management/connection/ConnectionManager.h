#ifndef ISO24727_MANAGEMENT_CONNECTION_CONNECTIONMANAGER_H
#define ISO24727_MANAGEMENT_CONNECTION_CONNECTIONMANAGER_H

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <vector>

#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/event/FrameworkEvents.h"
#include "iso24727/management/connection/ConnectionProxy.h"
#include "iso24727/management/connection/HandlePool.h"
#include "iso24727/management/connection/IConnection.h"
#include "iso24727/management/connection/OnDestroy.h"
#include "qv-boost/Observer"

namespace iso24727
{
namespace management
{
namespace connection
{

// Keeps, per client, the connections under their handles. Handles come from
// the pool shared by both managers and are valid for their client only; a
// client id or handle that does not fit 32 bits is simply unknown. Proxies
// are always destroyed outside the lock, so an on-destroy action may call
// back into the manager or wake threads freely.
class ConnectionManager : public boost::observer::Observer<ConnectionManager, event::FrameworkEvents>
{
public:
    using boost::observer::Observer<ConnectionManager, event::FrameworkEvents>::handle;

    ~ConnectionManager() override = 0;
    ConnectionManager(const ConnectionManager &) = delete;
    ConnectionManager &operator=(const ConnectionManager &) = delete;

    // API_INVALID_HANDLE (23) when the client holds no such handle; an empty
    // pointer for a detached connection.
    virtual boost::shared_ptr<IConnection> getConnection(unsigned long client, unsigned long handle) const;
    // In ascending handle order; API_INVALID_HANDLE for a client never seen.
    virtual std::vector<boost::shared_ptr<IConnection>> getConnections(unsigned long client) const;
    // API_INCORRECT_PARAMETER (2) when the client holds no such handle.
    virtual void closeConnection(unsigned long client, unsigned long handle);

    virtual void handle(const event::ApplicationObjectModificationEvent &event);
    virtual void handle(const event::NodeManagerEvent &event);
    virtual void handle(const event::ClientApplicationTerminationEvent &event);

protected:
    using ClientConnections = std::map<std::uint32_t, boost::shared_ptr<ConnectionProxy>>;
    using ConnectionMap = std::map<std::uint32_t, ClientConnections>;

    explicit ConnectionManager(const boost::shared_ptr<HandlePool> &handlePool);

    // Files the connection under a new handle of the client; action runs on
    // it when it leaves the manager.
    template <typename A>
    unsigned long addConnection(unsigned long client, const boost::shared_ptr<IConnection> &connection,
                                const A &action);

    // Drops every connection of the client; a client without connections is
    // no error.
    void removeClient(unsigned long client);

    // A copy of every client's connections, for routing events without the
    // lock.
    ConnectionMap copyConnections() const;

    // Empties the proxy's connection under the lock; the handle stays the
    // client's until it is closed.
    void detachConnection(const boost::shared_ptr<ConnectionProxy> &proxy);

private:
    static bool fits(unsigned long value) { return value <= std::numeric_limits<std::uint32_t>::max(); }
    // Destroys the proxies held in the argument, outside the lock.
    static void destroy(ConnectionMap &doomed);

    boost::shared_ptr<HandlePool> m_handlePool;
    ConnectionMap m_connections;
    mutable boost::mutex m_lock;
};

template <typename A>
unsigned long ConnectionManager::addConnection(unsigned long client, const boost::shared_ptr<IConnection> &connection,
                                               const A &action)
{
    if (!fits(client))
        ISO24727_RAISE(FrameworkException(API_INCORRECT_PARAMETER));
    const unsigned long handle = m_handlePool->next();
    boost::shared_ptr<ConnectionProxy> proxy;
    try {
        proxy =
            boost::make_shared<ConnectionProxy>(static_cast<std::uint32_t>(handle), m_handlePool,
                                                std::make_unique<detail::DestructionWrapper<A>>(action), connection);
    } catch (const std::bad_alloc &) {
        m_handlePool->release(handle);
        ISO24727_RAISE(FrameworkException(API_INSUFFICIENT_RESOURCES));
    }
    {
        // Should the insertion fail, the proxy is destroyed after the lock
        // is released.
        boost::lock_guard<boost::mutex> guard(m_lock);
        m_connections[static_cast<std::uint32_t>(client)][static_cast<std::uint32_t>(handle)] = proxy;
    }
    return handle;
}

} // namespace connection
} // namespace management
} // namespace iso24727

#endif
