/*
 * Fans framework events out to the clients' registrations. A new connection is first filled with
 * one "added" event per given node and then handed to the base manager, which yields its handle.
 * Later events arrive through the handle overloads, are copied once into a queueable object and
 * pushed to the connections that match the event's path. The raising thread only queues; turning
 * events into notifications is left to the client's own getNextEvent call.
 */
#include "iso24727/management/connection/NotificationConnectionManager.h"

#include <new>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "qv/Log.h"

namespace iso24727
{
namespace management
{
namespace connection
{

NotificationConnectionManager::NotificationConnectionManager(const boost::shared_ptr<HandlePool> &handlePool)
    : ConnectionManager(handlePool)
{
}

NotificationConnectionManager::~NotificationConnectionManager() = default;

// Returns the handle that addConnection gives. The InterruptWaiter passed with the connection is
// what ends a client's blocked getNextEvent once the connection leaves the manager.
unsigned long
NotificationConnectionManager::createConnection(unsigned long client, const std::string &path,
                                                const std::vector<boost::shared_ptr<const node::INode>> &nodes)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    boost::shared_ptr<NotificationConnection> connection;
    try {
        connection = boost::make_shared<NotificationConnection>(path);
        // One event per node is enough for a whole subtree, since the connection walks the
        // children itself when the client asks. A list holding both a node and its child would
        // therefore report that child twice.
        for (const auto &node : nodes) {
            // The event type holds its node as changeable; nothing here
            // changes it.
            connection->pushEvent(boost::make_shared<NotificationConnectionEvent<event::NodeManagerEvent>>(
                event::NodeManagerEvent(event::NodeManagerEvent::added, boost::const_pointer_cast<node::INode>(node))));
        }
    } catch (const std::bad_alloc &) {
        // Only a shortage of memory while building the connection or its first events is
        // translated here; addConnection runs outside the try block.
        ISO24727_RAISE(FrameworkException(API_INSUFFICIENT_RESOURCES));
    }
    // Registered only once its first events are queued: a failure above
    // leaves nothing behind.
    return addConnection(client, connection, InterruptWaiter());
}

void NotificationConnectionManager::handle(const event::ApplicationObjectModificationEvent &event)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    deliver(boost::make_shared<NotificationConnectionEvent<event::ApplicationObjectModificationEvent>>(event),
            event.path);
}

void NotificationConnectionManager::handle(const event::NodeManagerEvent &event)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    // Without a node there is no path to match, so the event is dropped before the node is
    // dereferenced.
    if (!event.node)
        return;
    // Calling getPath here also makes the node compose and cache its path on the raising thread. A
    // parent that disappears before the client reads the event then no longer affects the path
    // reported for this node.
    deliver(boost::make_shared<NotificationConnectionEvent<event::NodeManagerEvent>>(event), event.node->getPath());
}

void NotificationConnectionManager::deliver(const boost::shared_ptr<INotificationConnectionEvent> &event,
                                            const std::string &eventPath) const
{
    // The returned vector shares ownership, so a connection dropped by its client during this loop
    // stays valid until the loop ends.
    for (const auto &connection : findConnections(eventPath))
        connection->pushEvent(event);
}

std::vector<boost::shared_ptr<NotificationConnection>>
NotificationConnectionManager::findConnections(const std::string &eventPath) const
{
    const ConnectionMap connections = copyConnections();
    std::vector<boost::shared_ptr<NotificationConnection>> found;
    for (const auto &client : connections) {
        for (const auto &entry : client.second) {
            // The cast skips connections of other types. Registered path "R\3B" matches the events
            // "R\3B", "R\3B\A0" and also "R\3B01"; the shorter event path "R" does not match it.
            // An empty registered path matches every event.
            auto connection = boost::dynamic_pointer_cast<NotificationConnection>(entry.second->getConnection());
            // A plain prefix test: no regard to the path separators.
            if (connection && eventPath.compare(0, connection->getPath().size(), connection->getPath()) == 0)
                found.push_back(connection);
        }
    }
    return found;
}

} // namespace connection
} // namespace management
} // namespace iso24727
