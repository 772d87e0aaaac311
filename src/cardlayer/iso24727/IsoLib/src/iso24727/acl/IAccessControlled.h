#ifndef ISO24727_ACL_IACCESSCONTROLLED_H
#define ISO24727_ACL_IACCESSCONTROLLED_H

#include <boost/shared_ptr.hpp>

#include "app/AccessControl.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace iso24727
{
namespace acl
{

// Every object a client can address on a card application: the
// application, its data sets, each DSI and each DID. Always a virtual base,
// so an object reached through several interfaces is one object.
class QV_VISIBLE IAccessControlled
{
public:
    virtual ~IAccessControlled() = default;
    // The rules as an encoded access-control list (PDU 5), or empty when
    // they grant nothing.
    virtual qv::Buffer aclList() const = 0;
    virtual void aclModify(const qv::Buffer &list) = 0;
    // The condition of the first rule that guards the action; empty when no
    // rule does.
    virtual boost::shared_ptr<app::ISecurityCondition> getSecurityCondition(int action) const = 0;
};

} // namespace acl
} // namespace iso24727

#endif
