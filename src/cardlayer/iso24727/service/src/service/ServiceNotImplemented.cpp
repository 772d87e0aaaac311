#include "service/ServiceNotImplemented.h"

namespace iso24727
{
namespace service
{

iso24727ReturnCode serviceNotImplemented()
{
    return API_NOT_IMPLEMENTED;
}

} // namespace service
} // namespace iso24727
