#ifndef APP_ACCESSCONTROL_H
#define APP_ACCESSCONTROL_H

#include <cstdint>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace app
{

class AndSecurityCondition;
class OrSecurityCondition;
class NotSecurityCondition;
class AuthIdSecurityCondition;
class AlwaysSecurityCondition;
class NeverSecurityCondition;

class QV_VISIBLE ISecurityConditionVisitor
{
public:
    virtual ~ISecurityConditionVisitor() = default;
    virtual void visitAndSecurityCondition(const AndSecurityCondition &condition) = 0;
    virtual void visitOrSecurityCondition(const OrSecurityCondition &condition) = 0;
    virtual void visitNotSecurityCondition(const NotSecurityCondition &condition) = 0;
    virtual void visitAuthIdSecurityCondition(const AuthIdSecurityCondition &condition) = 0;
    virtual void visitAlwaysSecurityCondition(const AlwaysSecurityCondition &condition) = 0;
    virtual void visitNeverSecurityCondition(const NeverSecurityCondition &condition) = 0;
};

// A node of a condition tree of an access rule.
class QV_VISIBLE ISecurityCondition
{
public:
    virtual ~ISecurityCondition() = default;
    // Calls the visitor operation of this node's own kind with this node.
    virtual void accept(ISecurityConditionVisitor &visitor) const = 0;
};

using SecurityConditionPtr = boost::shared_ptr<ISecurityCondition>;

class QV_VISIBLE AndSecurityCondition : public ISecurityCondition
{
public:
    explicit AndSecurityCondition(std::vector<SecurityConditionPtr> subConditions = {})
        : conditions(std::move(subConditions))
    {
    }
    void accept(ISecurityConditionVisitor &visitor) const override { visitor.visitAndSecurityCondition(*this); }

    // In order.
    std::vector<SecurityConditionPtr> conditions;
};

class QV_VISIBLE OrSecurityCondition : public ISecurityCondition
{
public:
    explicit OrSecurityCondition(std::vector<SecurityConditionPtr> subConditions = {})
        : conditions(std::move(subConditions))
    {
    }
    void accept(ISecurityConditionVisitor &visitor) const override { visitor.visitOrSecurityCondition(*this); }

    std::vector<SecurityConditionPtr> conditions;
};

class QV_VISIBLE NotSecurityCondition : public ISecurityCondition
{
public:
    explicit NotSecurityCondition(SecurityConditionPtr subCondition = {}) : condition(std::move(subCondition)) {}
    void accept(ISecurityConditionVisitor &visitor) const override { visitor.visitNotSecurityCondition(*this); }

    SecurityConditionPtr condition;
};

// Holds when the authentication object with this identifier is verified.
// The identifier is copied into storage of its own, wiped when the
// condition goes.
class QV_VISIBLE AuthIdSecurityCondition : public ISecurityCondition
{
public:
    explicit AuthIdSecurityCondition(const qv::Buffer &authId) : m_authId(authId) {}
    void accept(ISecurityConditionVisitor &visitor) const override { visitor.visitAuthIdSecurityCondition(*this); }

    const qv::Buffer &getAuthId() const { return m_authId; }

private:
    qv::Buffer m_authId;
};

class QV_VISIBLE AlwaysSecurityCondition : public ISecurityCondition
{
public:
    void accept(ISecurityConditionVisitor &visitor) const override { visitor.visitAlwaysSecurityCondition(*this); }
};

class QV_VISIBLE NeverSecurityCondition : public ISecurityCondition
{
public:
    void accept(ISecurityConditionVisitor &visitor) const override { visitor.visitNeverSecurityCondition(*this); }
};

// One access rule: a set of access bits and the condition that grants them.
// Bit n is the bit of value 2 to the power n.
struct QV_VISIBLE AccessControlRule {
    using AccessMode = std::uint16_t;
    // The four PKCS#15 access bits; objects and applications set further ones.
    enum : AccessMode { READ = 0x01, UPDATE = 0x02, EXECUTE = 0x04, DELETE = 0x08 };

    AccessControlRule() = default;
    AccessControlRule(AccessMode mode, SecurityConditionPtr securityCondition)
        : accessMode(mode), condition(std::move(securityCondition))
    {
    }

    AccessMode accessMode = 0;
    SecurityConditionPtr condition;
};

// The application and every card object carry rules.
class QV_VISIBLE IAccessControlled
{
public:
    virtual ~IAccessControlled() = default;
    // In rule order.
    virtual const std::vector<AccessControlRule> &getAccessControlRules() const = 0;
};

} // namespace app

#endif
