#ifndef APP_OBJECT_ICARDOBJECT_H
#define APP_OBJECT_ICARDOBJECT_H

#include <string>

#include <boost/optional.hpp>

#include "app/AccessControl.h"
#include "qv/Visibility.h"

namespace app
{
namespace object
{

// A day of validity or of last update; no range is checked.
struct QV_VISIBLE Date {
    unsigned short year = 0;
    // 1 for January.
    unsigned short month = 0;
    unsigned short day = 0;
};

// Base of every card object an application hands out. Every interface
// below derives from it virtually, so an object has one part of it.
class QV_VISIBLE ICardObject : public IAccessControlled
{
public:
    // Values of the common object flags.
    enum : unsigned char { FLAG_MODIFIABLE = 0x01, FLAG_PRIVATE = 0x02 };

    ~ICardObject() override = default;

    // Label and flags change in memory; the repository writes them.
    virtual void setLabel(const std::string &label) = 0;
    virtual const boost::optional<std::string> &getLabel() const = 0;
    virtual void setFlags(const unsigned char &flags) = 0;
    virtual const boost::optional<unsigned char> &getFlags() const = 0;
};

} // namespace object
} // namespace app

#endif
