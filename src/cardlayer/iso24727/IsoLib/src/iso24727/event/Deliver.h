#ifndef ISO24727_EVENT_DELIVER_H
#define ISO24727_EVENT_DELIVER_H

#include <exception>
#include <string>

#include "qv/Log.h"

namespace iso24727
{
namespace event
{

// Raises an event that reports a change already made (to the tree, to the
// card): every observer gets it whatever another one throws, and a failure
// is logged here instead of failing the reader thread or the call that made
// the change. Throws nothing.
template <class Source, class Event> void deliver(Source &source, const Event &event) noexcept
{
    try {
        source.notify(event);
    } catch (...) {
        try {
            std::string what;
            try {
                throw;
            } catch (const std::exception &e) {
                what = e.what();
            } catch (...) {
                what = "an exception of unknown type";
            }
            qv::Log().error("An observer of the event failed: " + what);
        } catch (...) {
        }
    }
}

} // namespace event
} // namespace iso24727

#endif
