#include "iso24727/management/connection/ConnectionProxy.h"

#include <utility>

namespace iso24727
{
namespace management
{
namespace connection
{

ConnectionProxy::ConnectionProxy(std::uint32_t handle, const boost::shared_ptr<HandlePool> &handlePool,
                                 std::unique_ptr<detail::OnDestroyExecutor> onDestroy,
                                 const boost::shared_ptr<IConnection> &connection)
    : m_handle(handle), m_handlePool(handlePool), m_onDestroy(std::move(onDestroy)), m_connection(connection)
{
}

ConnectionProxy::~ConnectionProxy()
{
    // The action sees the connection before the proxy lets go of it and
    // before the handle is free again.
    if (m_onDestroy) {
        try {
            m_onDestroy->execute(getConnection());
        } catch (...) {
            // A failed action must not keep the handle from going back.
        }
    }
    if (m_handlePool)
        m_handlePool->release(m_handle);
    m_onDestroy.reset();
    boost::atomic_store(&m_connection, boost::shared_ptr<IConnection>());
    m_handlePool.reset();
}

boost::shared_ptr<IConnection> ConnectionProxy::getConnection() const
{
    return boost::atomic_load(&m_connection);
}

void ConnectionProxy::detach()
{
    boost::atomic_store(&m_connection, boost::shared_ptr<IConnection>());
}

} // namespace connection
} // namespace management
} // namespace iso24727
