#ifndef ISO24727_FRAMEWORKEXCEPTION_H
#define ISO24727_FRAMEWORKEXCEPTION_H

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>
#include <exception>
#include <string>

#include "qv/Visibility.h"

namespace iso24727
{

// Why an error was raised, attached before the throw:
//     ISO24727_RAISE(FrameworkException(API_INTERNAL_ERROR) << tag_cause("..."));
typedef boost::error_info<struct tag_cause_, std::string> tag_cause;
// Marks code 7 (insufficient resources) raised because the card has no room
// for what was to be stored, as against a lack of the host's memory; the
// service's reply says so to the client.
typedef boost::error_info<struct tag_card_memory_, bool> tag_card_memory;

// The error of the ISO 24727 layer: carries the iso24727ReturnCode that the
// service entry point returns to the client. Its throw location and cause
// live in the boost::exception part, so boost::diagnostic_information shows
// them and boost::current_exception can carry them to another thread.
class QV_VISIBLE FrameworkException : public std::exception, public boost::exception
{
public:
    explicit FrameworkException(int code);
    FrameworkException(const FrameworkException &) = default;
    FrameworkException &operator=(const FrameworkException &) = default;
    ~FrameworkException() override;

    // "(0x<code in hexadecimal>) <description>\n".
    const char *what() const noexcept override;

    static std::string getDescription(int code);

    // The iso24727ReturnCode, read by the catcher.
    int code;

private:
    // Composed once, at construction: what() never writes to an exception
    // object that several threads may be looking at after a rethrow.
    std::string m_description;
};

// Throws a copy of the exception as boost::throw_exception does, with the
// location stored first. The function and file texts are kept by pointer:
// pass __PRETTY_FUNCTION__ and __FILE__ (see ISO24727_RAISE).
[[noreturn]] void raiseFrameworkException(const FrameworkException &exception, const char *function, const char *file,
                                          int line);
// Throws a copy of an exception whose location is already stored.
[[noreturn]] void raiseFrameworkException(const FrameworkException &exception);

} // namespace iso24727

// Raises the exception with the caller's signature, file (path from the
// source root) and line.
#define ISO24727_RAISE(exception)                                                                                      \
    ::iso24727::raiseFrameworkException((exception), __PRETTY_FUNCTION__, __FILE__, __LINE__)

#endif
