#ifndef ISO24727_ICARDAPPLICATIONCONNECTION_H
#define ISO24727_ICARDAPPLICATIONCONNECTION_H

#include "qv/Visibility.h"

namespace iso24727
{

// One client's connection to one card application, as the service entry
// points use it. The card-application operations join it with the
// connections themselves.
class QV_VISIBLE ICardApplicationConnection
{
public:
    virtual ~ICardApplicationConnection() = default;

protected:
    ICardApplicationConnection() = default;
    ICardApplicationConnection(const ICardApplicationConnection &) = default;
    ICardApplicationConnection &operator=(const ICardApplicationConnection &) = default;
};

} // namespace iso24727

#endif
