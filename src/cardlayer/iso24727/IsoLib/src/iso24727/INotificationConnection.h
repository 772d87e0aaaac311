#ifndef ISO24727_INOTIFICATIONCONNECTION_H
#define ISO24727_INOTIFICATIONCONNECTION_H

#include <string>

#include "iso24727/Iso24727Types.h"
#include "qv/Visibility.h"

namespace iso24727
{

// One notification as CardApplicationNotify hands it out.
struct NotificationEntry {
    NotifyEvent code = NOTIFY_TIME_OUT;
    // The card-application path concerned; empty for a time-out or an
    // interruption.
    std::string path;
};

// What the service sees of a notification registration.
class QV_VISIBLE INotificationConnection
{
public:
    virtual ~INotificationConnection() = default;

    // Hands out the oldest pending notification, waiting up to `timeout`
    // milliseconds for one (0: without limit). True when more are pending.
    virtual bool getNextEvent(unsigned int timeout, NotificationEntry &entry) = 0;
};

} // namespace iso24727

#endif
