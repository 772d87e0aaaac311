#include "app/pkcs15/AccessControlConversion.h"

#include "app/pkcs15/Raise.h"
#include "app/pkcs15/oss/OssHelper.h"
#include "card/service/SecurityCondition.h"

namespace app
{
namespace pkcs15
{
namespace
{

// Walks a tree before it is converted: the conversion recurses, so a tree
// deeper than the entries can carry is refused up front, as are the nodes
// the card form has no place for.
class Checker : public app::ISecurityConditionVisitor
{
public:
    void check(const app::SecurityConditionPtr &condition)
    {
        if (!condition)
            APP_RAISE(app::InvalidDataException, "convertAccessControlRule: rule without security condition");
        if (depth_ >= oss::kMaxConditionDepth)
            APP_RAISE(app::InvalidDataException, "convertAccessControlRule: conditions nested too deeply");
        ++depth_;
        condition->accept(*this);
        --depth_;
    }

    void visitAndSecurityCondition(const app::AndSecurityCondition &condition) override
    {
        for (const auto &sub : condition.conditions)
            check(sub);
    }
    void visitOrSecurityCondition(const app::OrSecurityCondition &condition) override
    {
        for (const auto &sub : condition.conditions)
            check(sub);
    }
    void visitNotSecurityCondition(const app::NotSecurityCondition &condition) override { check(condition.condition); }
    void visitAuthIdSecurityCondition(const app::AuthIdSecurityCondition &condition) override
    {
        // The PIN reference is the identifier's first byte; an empty one
        // names no PIN.
        if (condition.getAuthId().empty())
            APP_RAISE(app::InvalidDataException, "convertAccessControlRule: AuthId without PIN reference");
    }
    void visitAlwaysSecurityCondition(const app::AlwaysSecurityCondition &) override {}
    void visitNeverSecurityCondition(const app::NeverSecurityCondition &) override {}

private:
    int depth_ = 0;
};

// The converting visitor: each visit leaves the card form of the visited
// node in result.
class transform : public app::ISecurityConditionVisitor
{
public:
    void visitAndSecurityCondition(const app::AndSecurityCondition &condition) override
    {
        result.reset(new card::service::AndSecurityCondition(convertList(condition.conditions)));
    }
    void visitOrSecurityCondition(const app::OrSecurityCondition &condition) override
    {
        result.reset(new card::service::OrSecurityCondition(convertList(condition.conditions)));
    }
    void visitNotSecurityCondition(const app::NotSecurityCondition &condition) override
    {
        condition.condition->accept(*this);
        result.reset(new card::service::NotSecurityCondition(result));
    }
    void visitAuthIdSecurityCondition(const app::AuthIdSecurityCondition &condition) override
    {
        card::service::PinRef pin;
        pin.pinNumber = condition.getAuthId().data()[0];
        pin.global = 0;
        result.reset(new card::service::PinRefSecurityCondition(std::move(pin)));
    }
    void visitAlwaysSecurityCondition(const app::AlwaysSecurityCondition &) override
    {
        result.reset(new card::service::AlwaysSecurityCondition);
    }
    void visitNeverSecurityCondition(const app::NeverSecurityCondition &) override
    {
        result.reset(new card::service::NeverSecurityCondition);
    }

    card::service::SecurityConditionPtr result;

private:
    std::vector<card::service::SecurityConditionPtr>
    convertList(const std::vector<app::SecurityConditionPtr> &conditions)
    {
        std::vector<card::service::SecurityConditionPtr> list;
        list.reserve(conditions.size());
        for (const auto &sub : conditions) {
            sub->accept(*this);
            list.push_back(result);
        }
        return list;
    }
};

card::service::AccessControlRule convertChecked(const app::AccessControlRule &rule)
{
    transform visitor;
    rule.condition->accept(visitor);
    return card::service::AccessControlRule(rule.accessMode, visitor.result);
}

} // namespace

card::service::AccessControlRule convertAccessControlRule(const app::AccessControlRule &rule)
{
    Checker().check(rule.condition);
    return convertChecked(rule);
}

std::vector<card::service::AccessControlRule>
convertAccessControlRules(const std::vector<app::AccessControlRule> &rules)
{
    for (const app::AccessControlRule &rule : rules)
        Checker().check(rule.condition);
    std::vector<card::service::AccessControlRule> result;
    result.reserve(rules.size());
    for (const app::AccessControlRule &rule : rules)
        result.push_back(convertChecked(rule));
    return result;
}

} // namespace pkcs15
} // namespace app
