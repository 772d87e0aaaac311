#ifndef APP_OBJECT_ABSTRACTDATAOBJECT_H
#define APP_OBJECT_ABSTRACTDATAOBJECT_H

#include <string>

#include "app/object/AbstractCardObject.h"
#include "app/object/IDataObject.h"

namespace app
{
namespace object
{

// The attributes of a data object in memory with their changed marks; the
// application's class reads and writes them on the card.
class QV_VISIBLE AbstractDataObject : public AbstractCardObject, public virtual IDataObject
{
public:
    ~AbstractDataObject() override = default;

    DataObjectType getDataObjectType() const override { return m_dataObjectType; }
    // Every setter marks its attribute, also for the stored value.
    const boost::optional<std::string> &getApplicationName() const override { return m_applicationName.get(); }
    void setApplicationName(const std::string &name) override { m_applicationName.set(name); }
    const boost::optional<std::string> &getApplicationOID() const override { return m_applicationOID.get(); }
    void setApplicationOID(const std::string &oid) override { m_applicationOID.set(oid); }
    const qv::Buffer &getId() const override { return m_id.get(); }
    void setId(const qv::Buffer &id) override
    {
        if (!(id == m_id.get()))
            m_id.set(id);
    }
    const qv::Buffer &getPath() const override { return m_path.get(); }
    const qv::Buffer &getValue() const override { return m_value.get(); }
    void setValue(const qv::Buffer &value) override { m_value.set(value); }

    const boost::optional<unsigned short> &getIndex() const { return m_index.get(); }
    const boost::optional<unsigned short> &getLength() const { return m_length.get(); }

protected:
    AbstractDataObject() = default;

    const DataObjectType m_dataObjectType = 0;
    OptionalAttribute<std::string> m_applicationName;
    OptionalAttribute<std::string> m_applicationOID;
    DefaultedAttribute<qv::Buffer> m_id;
    // Set by the write and by decoding only.
    mutable DefaultedAttribute<qv::Buffer> m_path;
    mutable OptionalAttribute<unsigned short> m_index;
    mutable OptionalAttribute<unsigned short> m_length;
    ValueAttribute m_value;
};

} // namespace object
} // namespace app

#endif
