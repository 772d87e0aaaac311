#ifndef ISO24727_SERVICE_SERVICENOTIMPLEMENTED_H
#define ISO24727_SERVICE_SERVICENOTIMPLEMENTED_H

#include "iso24727/Iso24727Types.h"

namespace iso24727
{
namespace service
{

// Behind the remote calls the service does not serve: answers
// API_NOT_IMPLEMENTED at once, with no logger, no framework and no log line.
iso24727ReturnCode serviceNotImplemented();

} // namespace service
} // namespace iso24727

#endif
