#ifndef IFD_READER_LISTENERFAILURE_H
#define IFD_READER_LISTENERFAILURE_H

#include <exception>
#include <string>

#include "qv/Log.h"

namespace ifd
{
namespace detail
{

// Called in the handler of whatever a listener threw for an event: the
// failure is logged, and the event goes on to the other listeners and the
// reader thread runs on all the same. Throws nothing.
inline void logListenerFailure(const char *event) noexcept
{
    try {
        std::string what;
        try {
            throw;
        } catch (const std::exception &e) {
            what = e.what();
        } catch (...) {
            what = "an exception of unknown type";
        }
        qv::Log().error(std::string("A listener of ") + event + " failed: " + what);
    } catch (...) {
    }
}

} // namespace detail
} // namespace ifd

#endif
