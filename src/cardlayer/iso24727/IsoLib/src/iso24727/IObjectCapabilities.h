#ifndef ISO24727_IOBJECTCAPABILITIES_H
#define ISO24727_IOBJECTCAPABILITIES_H

#include "qv/Visibility.h"

struct PathCapabilities;

namespace iso24727
{

// What a node collected about its slot, card or card application, written
// out as one record on request. Owned by whoever asked the node for it.
class QV_VISIBLE IObjectCapabilities
{
public:
    virtual ~IObjectCapabilities() = default;
    // Creates a new record and stores its address in `record`.
    virtual void translate(PathCapabilities *&record) = 0;
};

} // namespace iso24727

#endif
