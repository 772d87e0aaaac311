#ifndef ISO24727_EVENT_EVENTBUS_H
#define ISO24727_EVENT_EVENTBUS_H

#include "iso24727/event/FrameworkEvents.h"
#include "qv-boost/Observer"

namespace iso24727
{
namespace event
{

// The framework's hub: observes the node manager and the card applications
// and passes every event on, on the raising thread, to its own observers.
class EventBus : public boost::observer::BaseObserver<FrameworkEvents>,
                 public boost::observer::Observable<FrameworkEvents>
{
public:
    EventBus() = default;
    ~EventBus() override = default;

    void handle(const FrameworkEvent &event) override { notify(event); }
};

} // namespace event
} // namespace iso24727

#endif
