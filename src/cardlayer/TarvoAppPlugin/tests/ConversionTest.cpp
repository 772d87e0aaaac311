// The application's access rules in the card services' form.
#include "TestSupport.h"
#include "app/ApplicationException.h"
#include "app/pkcs15/AccessControlConversion.h"
#include "card/service/SecurityCondition.h"

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>

using app::pkcs15::convertAccessControlRule;
using app::pkcs15::convertAccessControlRules;
using p15test::hex;

namespace
{

using Cond = app::SecurityConditionPtr;
using Rule = app::AccessControlRule;

Cond authId(const std::string &idHex)
{
    return Cond(new app::AuthIdSecurityCondition(hex(idHex)));
}
Cond andOf(std::vector<Cond> subs)
{
    return Cond(new app::AndSecurityCondition(std::move(subs)));
}
Cond orOf(std::vector<Cond> subs)
{
    return Cond(new app::OrSecurityCondition(std::move(subs)));
}
Cond notOf(Cond sub)
{
    return Cond(new app::NotSecurityCondition(std::move(sub)));
}
Cond always()
{
    return Cond(new app::AlwaysSecurityCondition);
}
Cond never()
{
    return Cond(new app::NeverSecurityCondition);
}

// Writes a card condition tree as text, depth first, lists in order.
class Recorder : public card::service::ISecurityConditionVisitor
{
public:
    static std::string show(const card::service::SecurityConditionPtr &condition)
    {
        if (!condition)
            return "null";
        Recorder recorder;
        condition->accept(recorder);
        return recorder.text_;
    }

    void visitAndSecurityCondition(const card::service::AndSecurityCondition &condition) override
    {
        list("And", condition.conditions);
    }
    void visitOrSecurityCondition(const card::service::OrSecurityCondition &condition) override
    {
        list("Or", condition.conditions);
    }
    void visitNotSecurityCondition(const card::service::NotSecurityCondition &condition) override
    {
        text_ = "Not(" + show(condition.condition) + ")";
    }
    void visitPinRefSecurityCondition(const card::service::PinRefSecurityCondition &condition) override
    {
        text_ = "Pin(" + qv::Buffer(&condition.pin.pinNumber, 1).toHex() + "," + std::to_string(condition.pin.global) +
                "," + condition.pin.path.toHex() + ")";
    }
    void visitAlwaysSecurityCondition(const card::service::AlwaysSecurityCondition &) override { text_ = "Always"; }
    void visitNeverSecurityCondition(const card::service::NeverSecurityCondition &) override { text_ = "Never"; }

private:
    void list(const char *name, const std::vector<card::service::SecurityConditionPtr> &conditions)
    {
        text_ = std::string(name) + "(";
        for (std::size_t i = 0; i < conditions.size(); ++i)
            text_ += (i ? "," : "") + show(conditions[i]);
        text_ += ")";
    }

    std::string text_;
};

std::string show(const card::service::AccessControlRule &rule)
{
    return std::to_string(rule.accessMode) + ":" + Recorder::show(rule.condition);
}

std::string refusal(const std::function<void()> &f)
{
    try {
        f();
    } catch (const app::InvalidDataException &e) {
        return *boost::get_error_info<app::tag_error_text>(e);
    }
    return "";
}

Cond nested(int depth)
{
    Cond condition = authId("01");
    for (int i = 1; i < depth; ++i)
        condition = notOf(condition);
    return condition;
}

} // namespace

TEST(AccessControlConversion, OneRuleTable)
{
    const struct {
        Rule rule;
        const char *expected;
    } cases[] = {
        {{1, authId("01")}, "1:Pin(01,0,)"},
        {{6, orOf({authId("02"), notOf(authId("03"))})}, "6:Or(Pin(02,0,),Not(Pin(03,0,)))"},
        {{1, authId("8102")}, "1:Pin(81,0,)"},
        {{15, always()}, "15:Always"},
        {{8, never()}, "8:Never"},
        {{0x20A, authId("05")}, "522:Pin(05,0,)"},
        // The application's own bits and the highest ones pass as they are.
        {{0x1C0, always()}, "448:Always"},
        {{0xFFFF, never()}, "65535:Never"},
        {{0, authId("00")}, "0:Pin(00,0,)"},
        {{3, andOf({authId("01"), orOf({authId("02"), never(), andOf({})}), always()})},
         "3:And(Pin(01,0,),Or(Pin(02,0,),Never,And()),Always)"},
        {{2, orOf({})}, "2:Or()"},
        {{4, notOf(notOf(andOf({authId("FF"), authId("7F")})))}, "4:Not(Not(And(Pin(FF,0,),Pin(7F,0,))))"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.expected, show(convertAccessControlRule(c.rule))) << c.expected;
}

TEST(AccessControlConversion, ListKeepsOrderAndCount)
{
    EXPECT_TRUE(convertAccessControlRules({}).empty());
    const std::vector<Rule> rules = {{1, authId("01")}, {2, always()}, {1, authId("02")}, {0x200, never()}};
    const auto converted = convertAccessControlRules(rules);
    ASSERT_EQ(4u, converted.size());
    EXPECT_EQ("1:Pin(01,0,)", show(converted[0]));
    EXPECT_EQ("2:Always", show(converted[1]));
    EXPECT_EQ("1:Pin(02,0,)", show(converted[2]));
    EXPECT_EQ("512:Never", show(converted[3]));
}

TEST(AccessControlConversion, SharedSubtreesBecomeSeparateCardNodes)
{
    const Cond shared = authId("04");
    const auto converted = convertAccessControlRule({1, andOf({shared, shared})});
    EXPECT_EQ("1:And(Pin(04,0,),Pin(04,0,))", show(converted));
    const auto &list = static_cast<const card::service::AndSecurityCondition &>(*converted.condition).conditions;
    EXPECT_NE(list[0].get(), list[1].get());
}

TEST(AccessControlConversion, Refusals)
{
    const char *const emptyId = "convertAccessControlRule: AuthId without PIN reference";
    const char *const noCondition = "convertAccessControlRule: rule without security condition";
    const char *const tooDeep = "convertAccessControlRule: conditions nested too deeply";
    const struct {
        Rule rule;
        const char *expected;
    } cases[] = {
        {{1, authId("")}, emptyId},
        {{1, orOf({authId("01"), notOf(authId(""))})}, emptyId},
        {{1, Cond()}, noCondition},
        {{1, andOf({authId("01"), Cond()})}, noCondition},
        {{1, notOf(Cond())}, noCondition},
        {{1, nested(251)}, tooDeep},
        {{1, nested(250)}, ""},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.expected, refusal([&] { convertAccessControlRule(c.rule); })) << c.expected;
        // A bad rule anywhere in a list refuses the whole list.
        EXPECT_EQ(c.expected, refusal([&] { convertAccessControlRules({{1, always()}, c.rule}); })) << c.expected;
    }
}
