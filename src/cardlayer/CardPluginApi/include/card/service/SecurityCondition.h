#ifndef CARD_SERVICE_SECURITYCONDITION_H
#define CARD_SERVICE_SECURITYCONDITION_H

#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "card/service/PinRef.h"
#include "qv/Visibility.h"

namespace card
{
namespace service
{

class AndSecurityCondition;
class OrSecurityCondition;
class NotSecurityCondition;
class PinRefSecurityCondition;
class AlwaysSecurityCondition;
class NeverSecurityCondition;

class QV_VISIBLE ISecurityConditionVisitor
{
public:
    virtual ~ISecurityConditionVisitor() = default;
    virtual void visitAndSecurityCondition(const AndSecurityCondition &condition) = 0;
    virtual void visitOrSecurityCondition(const OrSecurityCondition &condition) = 0;
    virtual void visitNotSecurityCondition(const NotSecurityCondition &condition) = 0;
    virtual void visitPinRefSecurityCondition(const PinRefSecurityCondition &condition) = 0;
    virtual void visitAlwaysSecurityCondition(const AlwaysSecurityCondition &condition) = 0;
    virtual void visitNeverSecurityCondition(const NeverSecurityCondition &condition) = 0;
};

// A node of an access-condition tree.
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

class QV_VISIBLE PinRefSecurityCondition : public ISecurityCondition
{
public:
    explicit PinRefSecurityCondition(PinRef pinRef = {}) : pin(std::move(pinRef)) {}
    void accept(ISecurityConditionVisitor &visitor) const override { visitor.visitPinRefSecurityCondition(*this); }

    PinRef pin;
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

} // namespace service
} // namespace card

#endif
