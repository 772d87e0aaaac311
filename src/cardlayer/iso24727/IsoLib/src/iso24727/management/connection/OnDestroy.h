#ifndef ISO24727_MANAGEMENT_CONNECTION_ONDESTROY_H
#define ISO24727_MANAGEMENT_CONNECTION_ONDESTROY_H

#include <boost/pointer_cast.hpp>
#include <boost/shared_ptr.hpp>

#include "iso24727/management/connection/IConnection.h"

namespace iso24727
{
namespace management
{
namespace connection
{

class NotificationConnection;

// What happens to a connection when it leaves its manager.
struct DoNothing {
    void operator()(const boost::shared_ptr<IConnection> &) const {}
};

// Wakes a client thread waiting for the next event of a notification
// connection, so it returns "interrupted" instead of waiting for ever on a
// connection that is gone. The connection type is a parameter only so that
// this header need not know the notification connection.
struct InterruptWaiter {
    template <typename Waiter = NotificationConnection>
    void operator()(const boost::shared_ptr<IConnection> &connection) const
    {
        if (const boost::shared_ptr<Waiter> waiter = boost::dynamic_pointer_cast<Waiter>(connection))
            waiter->interrupt();
    }
};

namespace detail
{

class OnDestroyExecutor
{
public:
    virtual ~OnDestroyExecutor() = default;
    virtual void execute(const boost::shared_ptr<IConnection> &connection) = 0;
};

template <typename A> class DestructionWrapper : public OnDestroyExecutor
{
public:
    explicit DestructionWrapper(const A &action) : m_action(action) {}

    void execute(const boost::shared_ptr<IConnection> &connection) override { m_action(connection); }

private:
    A m_action;
};

} // namespace detail

} // namespace connection
} // namespace management
} // namespace iso24727

#endif
