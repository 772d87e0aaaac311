/*
 * Turns an object's access rules into an encoded access-control list. aclList takes the rules from
 * getRules and hands them one by one to a local encoder, which asks getAllowedActions what each
 * grants, groups those codes by serviceName and writes one entry per service. The encoder is also
 * the visitor of the rule's condition: each visit leaves the node it built in m_current, where the
 * enclosing visit or addRule picks it up. Each aclList call makes its own encoder, so calls share
 * no encoding state.
 */
#include "iso24727/acl/AbstractAccessControlled.h"

#include <map>
#include <string>

#include <boost/make_shared.hpp>

#include "ISO24727_ASN1/OSSC.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/acl/ActionCodes.h"
#include "iso24727/application/AbstractDifferentialIdentity.h"

namespace iso24727
{
namespace acl
{

// Maps by ranges: 21 still belongs to the card application service and 22 starts named data. Codes
// below 6 or above 47, such as LoadApplet (50), fall through to "any service". The strings are
// static, so the returned reference outlives the call.
const std::string &serviceName(int action)
{
    static const std::string cardApplication("Card Application Service");
    static const std::string namedData("Named Data Service");
    static const std::string cryptographic("Cryptographic Service");
    static const std::string differentialIdentity("Differential-Identity Service");
    static const std::string authorization("Authorization Service");
    static const std::string any("any service");
    if (action >= 6 && action <= 21)
        return cardApplication;
    if (action >= 22 && action <= 30)
        return namedData;
    if (action >= 31 && action <= 37)
        return cryptographic;
    if (action >= 38 && action <= 45)
        return differentialIdentity;
    if (action == 46 || action == 47)
        return authorization;
    return any;
}

namespace
{

// Builds the access-control list of one aclList call. Every value lives in
// the encoder's own codec context and goes with it.
class ACREncoderImpl : public app::ISecurityConditionVisitor
{
public:
    explicit ACREncoderImpl(const AbstractAccessControlled &object)
        : m_context(ISO24727_ASN1::module(), true, 1024), m_object(object),
          m_list(m_context.allocate<asn1_AccessControlList_t>())
    {
        if (!m_list)
            ISO24727_ASN1::check(ISO24727_ASN1::OUT_OF_MEMORY, m_context);
    }

    // A rule granting 26, 30 and 44 yields two entries: "Differential-Identity Service" with 44
    // and "Named Data Service" with 26 and 30. A rule that grants nothing on this object yields no
    // group and so adds no entry.
    void addRule(const app::AccessControlRule &rule)
    {
        // Groups in ascending byte order of their service names, each keeping
        // the codes in the order they came.
        std::map<std::string, std::vector<int>> groups;
        for (int action : m_object.getAllowedActions(rule))
            groups[serviceName(action)].push_back(action);
        for (const auto &group : groups) {
            // Visited once per group, so that each entry gets a condition tree of its own; the
            // assignment to entry->condition below copies only the top node, and its subtrees stay
            // linked by pointer.
            rule.condition->accept(*this);
            auto *entry = allocate<asn1_AccessRule_t>();
            ISO24727_ASN1::check(m_context.setVisibleString(entry->serviceName, group.first.c_str()), m_context);
            for (int action : group.second) {
                auto *code = allocate<long>();
                *code = static_cast<std::uint16_t>(action);
                ISO24727_ASN1::check(m_context.append(entry->actions.list, code), m_context);
            }
            entry->condition = *m_current;
            // Entries go in at the front, so those of later rules stand before those of earlier
            // ones.
            ISO24727_ASN1::check(m_context.prepend(m_list->list, entry), m_context);
        }
    }

    qv::Buffer encode()
    {
        // Reached with no entries when none of the rules grants an action on this object; the
        // caller then gets an empty buffer instead of an encoded empty list.
        if (m_list->list.count == 0)
            return qv::Buffer();
        ISO24727_ASN1::Encoded encoded;
        ISO24727_ASN1::check(m_context.encode(ISO24727_ASN1::accessControlList_PDU, m_list, encoded), m_context);
        return qv::Buffer(encoded.value, encoded.length);
    }

    void visitAndSecurityCondition(const app::AndSecurityCondition &condition) override
    {
        // Kept in a local until the end because each sub-condition's visit overwrites m_current.
        // Only after the loop does m_current become this node, ready for the caller. The
        // sub-conditions are prepended, which reverses their order but not the meaning of the
        // conjunction.
        auto *node = allocate<asn1_SecurityCondition_t>();
        node->present = asn1_SecurityCondition_PR_and;
        for (const auto &sub : condition.conditions) {
            sub->accept(*this);
            ISO24727_ASN1::check(m_context.prepend(node->choice.And.list, m_current), m_context);
        }
        m_current = node;
    }

    void visitOrSecurityCondition(const app::OrSecurityCondition &condition) override
    {
        auto *node = allocate<asn1_SecurityCondition_t>();
        node->present = asn1_SecurityCondition_PR_or;
        for (const auto &sub : condition.conditions) {
            sub->accept(*this);
            ISO24727_ASN1::check(m_context.prepend(node->choice.Or.list, m_current), m_context);
        }
        m_current = node;
    }

    void visitNotSecurityCondition(const app::NotSecurityCondition &condition) override
    {
        // The operand is built first and is still in m_current when the new node takes its
        // address; setting m_current earlier would make the node point to itself.
        condition.condition->accept(*this);
        auto *node = allocate<asn1_SecurityCondition_t>();
        node->present = asn1_SecurityCondition_PR_not;
        node->choice.Not = m_current;
        m_current = node;
    }

    void visitAuthIdSecurityCondition(const app::AuthIdSecurityCondition &condition) override
    {
        auto *node = allocate<asn1_SecurityCondition_t>();
        node->present = asn1_SecurityCondition_PR_didAuthentication;
        asn1_DIDAuthenticationState_t &state = node->choice.didAuthentication;
        // The name under which the DID list shows that PIN.
        state.didName.present = asn1_DIDAuthenticationState__didName_PR_unbounded;
        const std::string name = application::didNameFromBuffer(condition.getAuthId());
        ISO24727_ASN1::check(m_context.setVisibleString(state.didName.choice.unbounded, name.c_str()), m_context);
        state.didScope.present = asn1_DIDAuthenticationState__didScope_PR_local;
        // The condition asks for the DID to be in the authenticated state.
        state.authenticated = 1;
        m_current = node;
    }

    void visitAlwaysSecurityCondition(const app::AlwaysSecurityCondition &) override
    {
        auto *node = allocate<asn1_SecurityCondition_t>();
        node->present = asn1_SecurityCondition_PR_always;
        node->choice.always = 1;
        m_current = node;
    }

    void visitNeverSecurityCondition(const app::NeverSecurityCondition &) override
    {
        auto *node = allocate<asn1_SecurityCondition_t>();
        node->present = asn1_SecurityCondition_PR_never;
        node->choice.never = 1;
        m_current = node;
    }

private:
    // Checks for a null result in one place, so the visits and addRule can fill in the value at
    // once.
    template <class T> T *allocate()
    {
        T *value = m_context.allocate<T>();
        if (!value)
            ISO24727_ASN1::check(ISO24727_ASN1::OUT_OF_MEMORY, m_context);
        return value;
    }

    // Must stay declared before m_list: members are initialised in declaration order, and m_list
    // is allocated from this context.
    ISO24727_ASN1::OSSC m_context;
    const AbstractAccessControlled &m_object;
    asn1_AccessControlList_t *m_list;
    // The result of the latest visit; null until the first condition has been visited.
    asn1_SecurityCondition_t *m_current = nullptr;
};

} // namespace

qv::Buffer AbstractAccessControlled::aclList() const
{
    // A copy, because getRules returns a const reference and the default rule below must not end
    // up in the object's own list.
    std::vector<app::AccessControlRule> rules = getRules();
    // An object without rules is open to every access.
    if (rules.empty())
        rules.emplace_back(15, boost::make_shared<app::AlwaysSecurityCondition>());
    ACREncoderImpl encoder(*this);
    for (const auto &rule : rules)
        encoder.addRule(rule);
    return encoder.encode();
}

void AbstractAccessControlled::aclModify(const qv::Buffer &)
{
    ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED));
}

// The order of the rules decides when several have the bit. For bit 2 the mask is 4: a rule with
// mode 3 is passed over, one with mode 5 matches. The bit must be less than the width of unsigned,
// as a larger shift is undefined.
boost::shared_ptr<app::ISecurityCondition>
AbstractAccessControlled::firstConditionWithBit(const std::vector<app::AccessControlRule> &rules, unsigned bit)
{
    for (const auto &rule : rules)
        if (rule.accessMode & (1u << bit))
            return rule.condition;
    return {};
}

} // namespace acl
} // namespace iso24727
