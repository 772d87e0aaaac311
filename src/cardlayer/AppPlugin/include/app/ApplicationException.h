#ifndef APP_APPLICATIONEXCEPTION_H
#define APP_APPLICATIONEXCEPTION_H

#include <exception>

#include <boost/exception/exception.hpp>
#include <boost/exception/info.hpp>

#include "qv/Visibility.h"

namespace app
{

// Particulars of an application error: a static message literal and, where a
// number explains the failure, that number. The throw location rides in the
// boost::exception part.
using tag_error_text = boost::error_info<struct tag_error_text_, const char *>;
using tag_error_data = boost::error_info<struct tag_error_data_, unsigned int>;

// The one exception family of the application plug-ins. what() is the
// class's fixed text; the plug-ins throw through boost::throw_exception.
class QV_VISIBLE ApplicationException : public std::exception, public boost::exception
{
public:
    ~ApplicationException() override = default;
    const char *what() const noexcept override { return "application exception"; }
};

class QV_VISIBLE InvalidDataException : public ApplicationException
{
public:
    const char *what() const noexcept override { return "invalid data exception"; }
};

class QV_VISIBLE OperationNotSupportedException : public ApplicationException
{
public:
    const char *what() const noexcept override { return "operation not supported exception"; }
};

class QV_VISIBLE OutOfMemoryException : public ApplicationException
{
public:
    const char *what() const noexcept override { return "out of memory exception"; }
};

} // namespace app

#endif
