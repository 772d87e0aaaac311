#ifndef ISO24727_EVENT_UADEVENTS_H
#define ISO24727_EVENT_UADEVENTS_H

#include "qv-boost/Observer"
#include "qv/Buffer.h"

namespace iso24727
{
namespace event
{

// A PIN-compare DID verified its PIN; carries a copy of the PIN.
class UADVerificationSucceedEvent
{
public:
    explicit UADVerificationSucceedEvent(const qv::Buffer &pin_) : pin(pin_) {}

    qv::Buffer pin;
};

// A PIN-compare DID's PIN was replaced: changed with its old value
// (changed true) or set by an unblock (false). Carries a copy of the new PIN.
class UADChangedEvent
{
public:
    UADChangedEvent(const qv::Buffer &pin_, bool changed_) : pin(pin_), changed(changed_) {}

    qv::Buffer pin;
    bool changed;
};

// A PIN-compare DID's verification on the card was reset.
class UADDeauthenticatedEvent
{
};

// The events of a PIN-compare DID, in this order.
using UADEvents = boost::observer::event_list<UADVerificationSucceedEvent, UADChangedEvent, UADDeauthenticatedEvent>;

} // namespace event
} // namespace iso24727

#endif
