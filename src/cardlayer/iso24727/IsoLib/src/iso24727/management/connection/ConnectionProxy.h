#ifndef ISO24727_MANAGEMENT_CONNECTION_CONNECTIONPROXY_H
#define ISO24727_MANAGEMENT_CONNECTION_CONNECTIONPROXY_H

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>

#include "iso24727/management/connection/HandlePool.h"
#include "iso24727/management/connection/IConnection.h"
#include "iso24727/management/connection/OnDestroy.h"

namespace iso24727
{
namespace management
{
namespace connection
{

// What a manager files under a handle. Its destruction runs the on-destroy
// action on the connection, then gives the handle back to the pool.
class ConnectionProxy : public IConnection
{
public:
    ConnectionProxy(std::uint32_t handle, const boost::shared_ptr<HandlePool> &handlePool,
                    std::unique_ptr<detail::OnDestroyExecutor> onDestroy,
                    const boost::shared_ptr<IConnection> &connection);
    ~ConnectionProxy() override;
    ConnectionProxy(const ConnectionProxy &) = delete;
    ConnectionProxy &operator=(const ConnectionProxy &) = delete;

    std::uint32_t getHandle() const { return m_handle; }
    // The connection, or an empty pointer once detached.
    boost::shared_ptr<IConnection> getConnection() const;
    // Lets go of the connection without running the on-destroy action; the
    // handle stays in use until the proxy goes. Safe against a concurrent
    // getConnection.
    void detach();

private:
    const std::uint32_t m_handle;
    boost::shared_ptr<HandlePool> m_handlePool;
    std::unique_ptr<detail::OnDestroyExecutor> m_onDestroy;
    boost::shared_ptr<IConnection> m_connection;
};

} // namespace connection
} // namespace management
} // namespace iso24727

#endif
