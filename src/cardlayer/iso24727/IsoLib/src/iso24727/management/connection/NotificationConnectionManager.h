#ifndef ISO24727_MANAGEMENT_CONNECTION_NOTIFICATIONCONNECTIONMANAGER_H
#define ISO24727_MANAGEMENT_CONNECTION_NOTIFICATIONCONNECTIONMANAGER_H

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "iso24727/management/connection/ConnectionManager.h"
#include "iso24727/management/connection/NotificationConnection.h"
#include "iso24727/management/node/INode.h"

namespace iso24727
{
namespace management
{
namespace connection
{

// The notification registrations of every client. Each framework event is
// queued, as one shared object, on every connection whose registered path
// begins the event's path.
class QV_VISIBLE NotificationConnectionManager : public ConnectionManager
{
public:
    using ConnectionManager::handle;

    explicit NotificationConnectionManager(const boost::shared_ptr<HandlePool> &handlePool);
    ~NotificationConnectionManager() override;

    // Registers a connection on `path`; its first notifications report the
    // given nodes as added, in the given order, whatever their paths.
    unsigned long createConnection(unsigned long client, const std::string &path,
                                   const std::vector<boost::shared_ptr<const node::INode>> &nodes);

    void handle(const event::ApplicationObjectModificationEvent &event) override;
    void handle(const event::NodeManagerEvent &event) override;

private:
    // The connections whose path is a plain prefix of the event's path, in
    // ascending client and handle order. Read from a copy of the map, so the
    // connections are fed without the lock.
    std::vector<boost::shared_ptr<NotificationConnection>> findConnections(const std::string &eventPath) const;
    void deliver(const boost::shared_ptr<INotificationConnectionEvent> &event, const std::string &eventPath) const;
};

} // namespace connection
} // namespace management
} // namespace iso24727

#endif
