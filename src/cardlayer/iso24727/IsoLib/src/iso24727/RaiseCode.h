#ifndef ISO24727_RAISECODE_H
#define ISO24727_RAISECODE_H

// For the library's own sources: raising a FrameworkException by code, with
// or without a cause, located at the caller.

#include <string>

#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"

namespace iso24727
{
namespace detail
{

// file and function are kept by pointer: pass __FILE__ and
// __PRETTY_FUNCTION__ (see the macros below).
[[noreturn]] inline void raiseCode(int code, const char *function, const char *file, int line)
{
    raiseFrameworkException(FrameworkException(code), function, file, line);
}

[[noreturn]] inline void raiseCode(int code, const std::string &cause, const char *function, const char *file, int line)
{
    raiseFrameworkException(FrameworkException(code) << tag_cause(cause), function, file, line);
}

// Code 7 for a card that has no room for what was to be stored, marked as
// the card's memory.
[[noreturn]] inline void raiseCardMemory(const std::string &cause, const char *function, const char *file, int line)
{
    raiseFrameworkException(FrameworkException(API_INSUFFICIENT_RESOURCES) << tag_cause(cause) << tag_card_memory(true),
                            function, file, line);
}

} // namespace detail
} // namespace iso24727

// Raise code, without and with a cause, from the calling function, file and line.
#define ISO24727_RAISE_CODE(code) ::iso24727::detail::raiseCode((code), __PRETTY_FUNCTION__, __FILE__, __LINE__)
#define ISO24727_RAISE_CAUSE(code, cause)                                                                              \
    ::iso24727::detail::raiseCode((code), (cause), __PRETTY_FUNCTION__, __FILE__, __LINE__)
// Raise code 7 for the card's memory, with a cause.
#define ISO24727_RAISE_CARD_MEMORY(cause)                                                                              \
    ::iso24727::detail::raiseCardMemory((cause), __PRETTY_FUNCTION__, __FILE__, __LINE__)

#endif
