#ifndef APP_OBJECT_IDATAOBJECT_H
#define APP_OBJECT_IDATAOBJECT_H

#include <cstdint>
#include <string>

#include "app/object/ICardObject.h"

namespace app
{
namespace object
{

class QV_VISIBLE IDataObject : public virtual ICardObject
{
public:
    // 0 is an opaque data object, the only kind.
    using DataObjectType = std::uint32_t;

    virtual DataObjectType getDataObjectType() const = 0;
    virtual const boost::optional<std::string> &getApplicationName() const = 0;
    virtual void setApplicationName(const std::string &name) = 0;
    // Dotted text.
    virtual const boost::optional<std::string> &getApplicationOID() const = 0;
    virtual void setApplicationOID(const std::string &oid) = 0;
    // The name the object's data set knows it by, kept on the card so that
    // objects of one label stay apart; empty when the card holds none (an
    // object written before names were kept).
    virtual const qv::Buffer &getId() const = 0;
    virtual void setId(const qv::Buffer &id) = 0;
    virtual const qv::Buffer &getPath() const = 0;
    virtual const qv::Buffer &getValue() const = 0;
    virtual void setValue(const qv::Buffer &value) = 0;
};

} // namespace object
} // namespace app

#endif
