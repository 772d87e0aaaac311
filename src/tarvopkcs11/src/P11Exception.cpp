#include "P11Exception.h"

P11Exception::P11Exception(const char *file, const char *function, int line, CK_RV returnValue,
                           const char *description)
    : qv::Exception(file, function, line, description), returnValue_(returnValue)
{
}

P11Exception::~P11Exception() = default;
