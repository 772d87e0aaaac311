#ifndef APP_OBJECT_ABSTRACTAUTHENTICATIONOBJECT_H
#define APP_OBJECT_ABSTRACTAUTHENTICATIONOBJECT_H

#include "app/object/AbstractCardObject.h"
#include "app/object/IPin.h"

namespace app
{
namespace object
{

// The identifier other objects' AuthId conditions name, with its changed
// mark.
class QV_VISIBLE AbstractAuthenticationObject : public AbstractCardObject, public virtual IAuthenticationObject
{
public:
    ~AbstractAuthenticationObject() override = default;

    const qv::Buffer &getId() const override { return m_id.get(); }
    void setId(const qv::Buffer &id) override { m_id.set(id); }

protected:
    explicit AbstractAuthenticationObject(const qv::Buffer &defaultId = qv::Buffer()) : m_id(defaultId) {}

    DefaultedAttribute<qv::Buffer> m_id;
};

} // namespace object
} // namespace app

#endif
