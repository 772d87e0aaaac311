#ifndef ISO24727_ACL_ABSTRACTACCESSCONTROLLED_H
#define ISO24727_ACL_ABSTRACTACCESSCONTROLLED_H

#include <vector>

#include "iso24727/acl/IAccessControlled.h"

namespace iso24727
{
namespace acl
{

// Lists an object's rules from what its subclass says each rule grants.
// Modifying the list is never offered.
class QV_VISIBLE AbstractAccessControlled : public virtual IAccessControlled
{
public:
    ~AbstractAccessControlled() override = default;

    qv::Buffer aclList() const override;
    // Always code 19.
    void aclModify(const qv::Buffer &list) override;

    // The object's rules, in the order of their source.
    virtual const std::vector<app::AccessControlRule> &getRules() const = 0;
    // The codes the rule grants on this object, in the kind's fixed order.
    virtual std::vector<int> getAllowedActions(const app::AccessControlRule &rule) const = 0;

protected:
    // The condition of the first rule whose mode has the bit; empty when none
    // has.
    static boost::shared_ptr<app::ISecurityCondition>
    firstConditionWithBit(const std::vector<app::AccessControlRule> &rules, unsigned bit);
};

} // namespace acl
} // namespace iso24727

#endif
