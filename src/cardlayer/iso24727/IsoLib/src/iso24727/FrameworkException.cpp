/*
 * Composes an error's text from its code at construction and throws errors by copy, the overload
 * with a location storing it first and then calling the plain one.
 */
#include "iso24727/FrameworkException.h"

#include <boost/throw_exception.hpp>
#include <cstdio>

namespace iso24727
{

FrameworkException::FrameworkException(int code_) : code(code_)
{
    char hex[16];
    // %x takes an unsigned int, hence the cast; code 19 gives "(0x13) no description available"
    // and a newline.
    std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned int>(code_));
    m_description = std::string("(0x") + hex + ") " + getDescription(code_) + "\n";
}

FrameworkException::~FrameworkException() = default;

const char *FrameworkException::what() const noexcept
{
    return m_description.c_str();
}

std::string FrameworkException::getDescription(int)
{
    return "no description available";
}

void raiseFrameworkException(const FrameworkException &exception, const char *function, const char *file, int line)
{
    // The parameter is const, so the location goes onto a copy, which keeps a cause already
    // attached.
    FrameworkException located(exception);
    located << boost::throw_function(function) << boost::throw_file(file) << boost::throw_line(line);
    raiseFrameworkException(located);
}

void raiseFrameworkException(const FrameworkException &exception)
{
    boost::throw_exception(exception);
}

} // namespace iso24727
