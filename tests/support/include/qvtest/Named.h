#ifndef QVTEST_NAMED_H
#define QVTEST_NAMED_H

#include <string>

#include "qv/Visibility.h"

namespace qvtest
{

// Implemented beside its kind's interface by the test plug-ins, so that a
// test can tell handed-out plug-ins apart.
class QV_VISIBLE INamed
{
public:
    virtual ~INamed() = default;
    // The "plugin.path" value the plug-in was initialised with.
    virtual std::string path() const = 0;
};

} // namespace qvtest

#endif
