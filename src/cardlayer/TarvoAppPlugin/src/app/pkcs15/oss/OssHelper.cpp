#include "app/pkcs15/oss/OssHelper.h"

#include "app/pkcs15/Raise.h"

namespace app
{
namespace pkcs15
{
namespace oss
{
namespace
{

const char *const kAccessModeText = "CommonObject::AccessRule::AccessMode not PKCS#15 conform";

// Bits of a BIT STRING as decoded.
std::size_t bitCount(const BIT_STRING_t &bits)
{
    if (bits.size <= 0)
        return 0;
    return static_cast<std::size_t>(bits.size) * 8 - static_cast<std::size_t>(bits.bits_unused);
}

boost::shared_ptr<app::ISecurityCondition> decodeAt(const SecurityCondition *condition, int depth);

std::vector<boost::shared_ptr<app::ISecurityCondition>> decodeList(const SecurityCondition *const *array, int count,
                                                                   int depth)
{
    std::vector<boost::shared_ptr<app::ISecurityCondition>> result;
    result.reserve(static_cast<std::size_t>(count > 0 ? count : 0));
    for (int i = 0; i < count; ++i)
        result.push_back(decodeAt(array[i], depth + 1));
    return result;
}

boost::shared_ptr<app::ISecurityCondition> decodeAt(const SecurityCondition *condition, int depth)
{
    if (!condition)
        APP_RAISE(app::InvalidDataException, "decodeSecurityCondition: input parameter is null");
    if (depth >= kMaxConditionDepth)
        APP_RAISE(app::InvalidDataException, "decodeSecurityCondition: conditions nested too deeply");
    switch (condition->present) {
    case P15_SecurityCondition_PR_authId: {
        const OCTET_STRING_t &id = condition->choice.authId;
        return boost::shared_ptr<app::ISecurityCondition>(
            new app::AuthIdSecurityCondition(qv::Buffer(id.buf, static_cast<std::size_t>(id.size))));
    }
    case P15_SecurityCondition_PR_not:
        return boost::shared_ptr<app::ISecurityCondition>(
            new app::NotSecurityCondition(decodeAt(condition->choice.Not, depth + 1)));
    case P15_SecurityCondition_PR_and:
        return boost::shared_ptr<app::ISecurityCondition>(new app::AndSecurityCondition(
            decodeList(condition->choice.And.list.array, condition->choice.And.list.count, depth)));
    case P15_SecurityCondition_PR_or:
        return boost::shared_ptr<app::ISecurityCondition>(new app::OrSecurityCondition(
            decodeList(condition->choice.Or.list.array, condition->choice.Or.list.count, depth)));
    default:
        APP_RAISE(app::InvalidDataException, "decodeSecurityCondition: unknown SecurityCondition choice");
    }
}

// Checks a condition tree before anything is built from it.
class Checker : public app::ISecurityConditionVisitor
{
public:
    void check(const boost::shared_ptr<app::ISecurityCondition> &condition)
    {
        if (!condition)
            APP_RAISE(app::InvalidDataException, "encodeSecurityCondition: no condition");
        if (depth_ >= kMaxConditionDepth)
            APP_RAISE(app::InvalidDataException, "encodeSecurityCondition: conditions nested too deeply");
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
    void visitAuthIdSecurityCondition(const app::AuthIdSecurityCondition &) override {}
    void visitAlwaysSecurityCondition(const app::AlwaysSecurityCondition &) override { refuse(); }
    void visitNeverSecurityCondition(const app::NeverSecurityCondition &) override { refuse(); }

private:
    [[noreturn]] static void refuse()
    {
        APP_RAISE(app::InvalidDataException, "encodeSecurityCondition: condition has no PKCS#15 form");
    }

    int depth_ = 0;
};

// Builds a checked condition tree into target, in the codec's memory.
class Builder : public app::ISecurityConditionVisitor
{
public:
    Builder(::oss::codec &codec, SecurityCondition &target) : codec_(codec), target_(target) {}

    void visitAndSecurityCondition(const app::AndSecurityCondition &condition) override
    {
        target_.present = P15_SecurityCondition_PR_and;
        for (const auto &sub : condition.conditions)
            codec_.check(codec_.append(target_.choice.And.list, build(codec_, *sub)));
    }
    void visitOrSecurityCondition(const app::OrSecurityCondition &condition) override
    {
        target_.present = P15_SecurityCondition_PR_or;
        for (const auto &sub : condition.conditions)
            codec_.check(codec_.append(target_.choice.Or.list, build(codec_, *sub)));
    }
    void visitNotSecurityCondition(const app::NotSecurityCondition &condition) override
    {
        target_.present = P15_SecurityCondition_PR_not;
        target_.choice.Not = build(codec_, *condition.condition);
    }
    void visitAuthIdSecurityCondition(const app::AuthIdSecurityCondition &condition) override
    {
        target_.present = P15_SecurityCondition_PR_authId;
        const qv::Buffer &id = condition.getAuthId();
        setOctetString(codec_, target_.choice.authId, id.data(), id.size());
    }
    // Refused by the Checker before any building.
    void visitAlwaysSecurityCondition(const app::AlwaysSecurityCondition &) override {}
    void visitNeverSecurityCondition(const app::NeverSecurityCondition &) override {}

    static SecurityCondition *build(::oss::codec &codec, const app::ISecurityCondition &condition)
    {
        auto *target = allocate<SecurityCondition>(codec);
        Builder builder(codec, *target);
        condition.accept(builder);
        return target;
    }

private:
    ::oss::codec &codec_;
    SecurityCondition &target_;
};

} // namespace

void OssHelper::decodeAccessControlRules(const CommonObjectAttributes_accessControlRules *rules,
                                         std::vector<app::AccessControlRule> &out)
{
    if (!rules)
        return;
    for (int i = 0; i < rules->list.count; ++i) {
        const AccessControlRule *rule = rules->list.array[i];
        if (!rule)
            APP_RAISE(app::InvalidDataException, "decodeSecurityCondition: input parameter is null");
        const BIT_STRING_t &mode = rule->accessMode;
        if (bitCount(mode) > 3)
            APP_RAISE(app::InvalidDataException, kAccessModeText);
        const app::AccessControlRule::AccessMode value =
            bitCount(mode) == 0 ? 0 : static_cast<app::AccessControlRule::AccessMode>(mode.buf[0] >> 5);
        out.emplace_back(value, decodeSecurityCondition(&rule->securityCondition));
    }
}

void OssHelper::encodeAccessControlRules(::oss::codec &codec, const std::vector<app::AccessControlRule> &rules,
                                         CommonObjectAttributes_accessControlRules *out)
{
    for (const app::AccessControlRule &rule : rules) {
        if (rule.accessMode > 15)
            APP_RAISE_DATA(app::InvalidDataException, kAccessModeText, rule.accessMode);
        if (!rule.condition)
            APP_RAISE(app::InvalidDataException, "CommonObject::AccessRule without SecurityCondition");
        Checker().check(rule.condition);
    }
    if (!out)
        APP_RAISE(app::InvalidDataException, "encodeAccessControlRules: output parameter is null");
    for (const app::AccessControlRule &rule : rules) {
        auto *entry = allocate<AccessControlRule>(codec);
        // Three bits; the bit of value 8 has no place and is dropped.
        const unsigned char first = static_cast<unsigned char>((rule.accessMode << 5) & 0xFF);
        setBitString(codec, entry->accessMode, &first, 3);
        Builder builder(codec, entry->securityCondition);
        rule.condition->accept(builder);
        codec.check(codec.append(out->list, entry));
    }
}

boost::shared_ptr<app::ISecurityCondition> decodeSecurityCondition(const SecurityCondition *condition)
{
    return decodeAt(condition, 0);
}

SecurityCondition *encodeSecurityCondition(::oss::codec &codec,
                                           const boost::shared_ptr<app::ISecurityCondition> &condition)
{
    Checker().check(condition);
    return Builder::build(codec, *condition);
}

} // namespace oss
} // namespace pkcs15
} // namespace app
