#ifndef APP_PKCS15_RAISE_H
#define APP_PKCS15_RAISE_H

#include <boost/exception/info.hpp>
#include <boost/throw_exception.hpp>

#include "app/ApplicationException.h"

namespace app
{
namespace pkcs15
{

// The one way the plug-in raises its own failures: the exception of the
// chosen class with the message literal, the number only where one explains
// the failure (never a 0 for "none"), and the raising function's signature,
// file and line; thrown through boost::throw_exception so that
// boost::current_exception can copy it.
template <class E>
[[noreturn]] void raise(const char *text, const unsigned int *data, const char *function, const char *file, int line)
{
    E exception;
    exception << tag_error_text(text);
    if (data)
        exception << tag_error_data(*data);
    exception << boost::throw_function(function) << boost::throw_file(file) << boost::throw_line(line);
    boost::throw_exception(exception);
}

} // namespace pkcs15
} // namespace app

// Raises Class with the message literal text, at this place.
#define APP_RAISE(Class, text) ::app::pkcs15::raise<Class>((text), nullptr, __PRETTY_FUNCTION__, __FILE__, __LINE__)

// The same with the number that explains the failure.
#define APP_RAISE_DATA(Class, text, number)                                                                            \
    do {                                                                                                               \
        const unsigned int app_raise_number = static_cast<unsigned int>(number);                                       \
        ::app::pkcs15::raise<Class>((text), &app_raise_number, __PRETTY_FUNCTION__, __FILE__, __LINE__);               \
    } while (false)

#endif
