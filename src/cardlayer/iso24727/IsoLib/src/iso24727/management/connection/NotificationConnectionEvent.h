#ifndef ISO24727_MANAGEMENT_CONNECTION_NOTIFICATIONCONNECTIONEVENT_H
#define ISO24727_MANAGEMENT_CONNECTION_NOTIFICATIONCONNECTIONEVENT_H

#include "iso24727/event/FrameworkEvents.h"

namespace iso24727
{
namespace management
{
namespace connection
{

// A framework event waiting in the queue of a notification connection. One
// object is shared by every connection that receives the event and is never
// changed after construction, so the connections read it without a lock.
class INotificationConnectionEvent
{
public:
    virtual ~INotificationConnectionEvent() = 0;

protected:
    INotificationConnectionEvent() = default;
    INotificationConnectionEvent(const INotificationConnectionEvent &) = default;
    INotificationConnectionEvent &operator=(const INotificationConnectionEvent &) = default;
};

inline INotificationConnectionEvent::~INotificationConnectionEvent() = default;

// A copy of one framework event of type E, as queued.
template <typename E> class NotificationConnectionEvent : public E, public INotificationConnectionEvent
{
public:
    explicit NotificationConnectionEvent(const E &event) : E(event) {}
    ~NotificationConnectionEvent() override = default;
};

} // namespace connection
} // namespace management
} // namespace iso24727

#endif
