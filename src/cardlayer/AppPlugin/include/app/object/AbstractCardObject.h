#ifndef APP_OBJECT_ABSTRACTCARDOBJECT_H
#define APP_OBJECT_ABSTRACTCARDOBJECT_H

#include <string>

#include "app/object/Attributes.h"
#include "app/object/ICardObject.h"
#include "qv/Visibility.h"

namespace app
{
namespace object
{

// The attributes every card object has, kept in memory with their changed
// marks. The rules, and whatever needs the card, are left to the
// application's classes.
class QV_VISIBLE AbstractCardObject : public virtual ICardObject
{
public:
    ~AbstractCardObject() override = default;

    // The setters mark the attribute also when the value is the stored one,
    // so that setting a value always rewrites it.
    void setLabel(const std::string &label) override { m_label.set(label); }
    const boost::optional<std::string> &getLabel() const override { return m_label.get(); }
    void setFlags(const unsigned char &flags) override { m_flags.set(flags); }
    const boost::optional<unsigned char> &getFlags() const override { return m_flags.get(); }

    virtual const boost::optional<qv::Buffer> &getAuthId() const { return m_authId.get(); }
    virtual void setAuthId(const qv::Buffer &authId) { m_authId.set(authId); }

    // The stores with their marks, for the entry codecs and the writers.
    OptionalAttribute<std::string> &labelAttribute() { return m_label; }
    const OptionalAttribute<std::string> &labelAttribute() const { return m_label; }
    OptionalAttribute<unsigned char> &flagsAttribute() { return m_flags; }
    const OptionalAttribute<unsigned char> &flagsAttribute() const { return m_flags; }
    OptionalAttribute<qv::Buffer> &authIdAttribute() { return m_authId; }
    const OptionalAttribute<qv::Buffer> &authIdAttribute() const { return m_authId; }

    // Whether label, flags or authId changed since the last write.
    bool isCommonChanged() const { return m_label.isChanged() || m_flags.isChanged() || m_authId.isChanged(); }
    void clearCommonChanged() const
    {
        m_label.clearChanged();
        m_flags.clearChanged();
        m_authId.clearChanged();
    }

protected:
    AbstractCardObject() = default;

private:
    OptionalAttribute<std::string> m_label;
    OptionalAttribute<unsigned char> m_flags;
    OptionalAttribute<qv::Buffer> m_authId;
};

} // namespace object
} // namespace app

#endif
