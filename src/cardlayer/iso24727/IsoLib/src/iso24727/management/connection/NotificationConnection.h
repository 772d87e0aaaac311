#ifndef ISO24727_MANAGEMENT_CONNECTION_NOTIFICATIONCONNECTION_H
#define ISO24727_MANAGEMENT_CONNECTION_NOTIFICATIONCONNECTION_H

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "iso24727/INotificationConnection.h"
#include "iso24727/management/connection/IConnection.h"
#include "iso24727/management/connection/NotificationConnectionEvent.h"
#include "iso24727/management/node/INode.h"
#include "qv-boost/BlockingQueue"

namespace iso24727
{
namespace management
{
namespace connection
{

// A client's registration for the events of one card-application path.
// Events are queued on the threads that raise them and turned into
// notifications only when the client asks, so a node event reports the
// node's subtree as it is then.
class QV_VISIBLE NotificationConnection : public IConnection, public INotificationConnection
{
public:
    explicit NotificationConnection(const std::string &path);
    ~NotificationConnection() override;
    NotificationConnection(const NotificationConnection &) = delete;
    NotificationConnection &operator=(const NotificationConnection &) = delete;

    // Queues the event; never waits.
    void pushEvent(const boost::shared_ptr<INotificationConnectionEvent> &event);
    // Ends the present wait and every later one with code 7.
    void interrupt();
    // Calls on one connection take turns; a waiting caller's time-out counts
    // from its turn.
    bool getNextEvent(unsigned int timeout, NotificationEntry &entry) override;

    // The registered path, fixed for the connection's life.
    const std::string &getPath() const { return m_path; }

private:
    void processEvent(const boost::shared_ptr<INotificationConnectionEvent> &event);
    void addNodeEntries(const boost::shared_ptr<node::INode> &node, std::int32_t kind);
    void waitForEntry(unsigned int timeout);

    qv::q::BlockingQueue<boost::shared_ptr<INotificationConnectionEvent>> m_queue;
    // Touched only by the caller of getNextEvent that holds m_turn.
    std::deque<NotificationEntry> m_pending;
    const std::string m_path;
    std::mutex m_turn;
};

} // namespace connection
} // namespace management
} // namespace iso24727

#endif
