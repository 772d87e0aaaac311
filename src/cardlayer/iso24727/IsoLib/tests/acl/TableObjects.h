/*
 * Builds access-controlled objects whose behaviour comes from data, for the tests and the dump
 * program. A KindTable says which action codes a mode bit grants and which bit guards a code;
 * TableObject answers its base class's questions from that table and its own rules. Listing goes
 * from a rule's mode bits to codes, while a condition query goes from a code to its guarding bit
 * and then to the rules. The tables are function-local statics, so references held by objects and
 * cases stay valid.
 */
#ifndef ACLTEST_TABLEOBJECTS_H
#define ACLTEST_TABLEOBJECTS_H

#include <atomic>
#include <map>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "iso24727/acl/AbstractAccessControlled.h"

namespace acltest
{

// The mode bits an object kind maps, each with the codes it grants, in the
// kind's column order; and the bit whose first rule guards each code.
struct KindTable {
    // Pairs of bit number and codes. A vector rather than a map, because the column order, not the
    // bit order, decides the order of the codes.
    std::vector<std::pair<unsigned, std::vector<int>>> grants;
    // Kept apart from the grants because the guarding bit can differ from the granting one; a code
    // missing here has no condition at all.
    std::map<int, unsigned> guards;
};

inline const KindTable &cardManagementTable()
{
    // Column 3 stands before column 2, so mode 0x0C yields 25, 15, 19, 21, 33. Sorting the columns
    // would change that order.
    static const KindTable table{
        {{0, {13, 16, 22, 24, 38, 20}}, {1, {17, 18, 14, 23}}, {3, {25, 15, 19}}, {2, {21, 33}}},
        {{13, 0},
         {16, 0},
         {20, 0},
         {22, 0},
         {24, 0},
         {38, 0},
         {14, 1},
         {17, 1},
         {18, 1},
         {23, 1},
         {15, 3},
         {19, 3},
         {25, 3},
         {21, 2},
         {33, 2}}};
    return table;
}

inline const KindTable &pinCompareTable()
{
    // Mode 0x02 grants 41 but does not answer a condition query for it; mode 0x200 does the
    // reverse, as bit 9 has no grant column.
    static const KindTable table{{{0, {40}}, {1, {41}}, {4, {42}}, {2, {44, 45}}},
                                 {{40, 0}, {41, 9}, {42, 4}, {44, 2}, {45, 2}}};
    return table;
}

// A generic-cryptography DID over a key of kind 3.
inline const KindTable &genericCryptographyTable()
{
    // Codes 39 and 41 are granted by bit 1 but guarded by bit 8, so mode 0x0F lists both while a
    // condition query for either finds no rule.
    static const KindTable table{{{0, {40}}, {1, {39, 41}}, {3, {43}}, {2, {32, 35}}},
                                 {{32, 2}, {35, 2}, {39, 8}, {40, 0}, {41, 8}, {43, 3}}};
    return table;
}

inline const KindTable &dsiTable()
{
    static const KindTable table{{{0, {30}}, {1, {29}}, {3, {28}}}, {{28, 3}, {29, 1}, {30, 0}}};
    return table;
}

// A generic card application: no code for any rule, code 8 guarded by bit 3.
inline const KindTable &cardApplicationTable()
{
    static const KindTable table{{}, {{8, 3}}};
    return table;
}

// An access-controlled object carrying one kind's tables.
class TableObject : public iso24727::acl::AbstractAccessControlled
{
public:
    // Keeps a reference to the table, which must outlive the object, but owns its rules.
    TableObject(const KindTable &table, std::vector<app::AccessControlRule> objectRules)
        : m_table(table), rules(std::move(objectRules))
    {
    }

    const std::vector<app::AccessControlRule> &getRules() const override
    {
        // Counts calls, not rules, so that a test can show a query was answered without reading
        // them.
        ++ruleReads;
        return rules;
    }

    // Collects the codes of each column whose bit is set: on a PIN DID, mode 0x12 has bits 1 and 4
    // and gives 41, 42. Nothing removes duplicates, so a code belongs in one column only.
    std::vector<int> getAllowedActions(const app::AccessControlRule &rule) const override
    {
        std::vector<int> codes;
        for (const auto &column : m_table.grants)
            if (rule.accessMode & (1u << column.first))
                codes.insert(codes.end(), column.second.begin(), column.second.end());
        return codes;
    }

    boost::shared_ptr<app::ISecurityCondition> getSecurityCondition(int action) const override
    {
        // The guard lookup must come before getRules: an unguarded code has to leave ruleReads
        // untouched.
        auto guard = m_table.guards.find(action);
        if (guard == m_table.guards.end())
            return {};
        // Passes a bit number, not a mask: 9 for code 41 on a PIN DID, where the rule's mode holds
        // 0x200.
        return firstConditionWithBit(getRules(), guard->second);
    }

private:
    const KindTable &m_table;

public:
    std::vector<app::AccessControlRule> rules;
    // Counted atomically: several threads list one object.
    mutable std::atomic<int> ruleReads{0};
};

inline app::SecurityConditionPtr always()
{
    return boost::make_shared<app::AlwaysSecurityCondition>();
}
inline app::SecurityConditionPtr never()
{
    return boost::make_shared<app::NeverSecurityCondition>();
}
inline app::SecurityConditionPtr authId(const std::string &id)
{
    // The size comes from the string, so ids may hold zero bytes if the caller builds the string
    // with an explicit length.
    return boost::make_shared<app::AuthIdSecurityCondition>(qv::Buffer(id.data(), id.size()));
}
inline app::SecurityConditionPtr notOf(app::SecurityConditionPtr condition)
{
    return boost::make_shared<app::NotSecurityCondition>(std::move(condition));
}
inline app::SecurityConditionPtr andOf(std::vector<app::SecurityConditionPtr> conditions)
{
    return boost::make_shared<app::AndSecurityCondition>(std::move(conditions));
}
inline app::SecurityConditionPtr orOf(std::vector<app::SecurityConditionPtr> conditions)
{
    return boost::make_shared<app::OrSecurityCondition>(std::move(conditions));
}

// An object granting codes of every service, for the grouping.
inline const KindTable &mixedTable()
{
    // One bit grants all five codes in unsorted order; with no guards, each condition query
    // answers empty.
    static const KindTable table{{{0, {50, 7, 46, 48, 3}}}, {}};
    return table;
}

// The cases that acl_records.py decodes, each name with its object.
struct Case {
    const char *name;
    const KindTable &table;
    std::vector<app::AccessControlRule> rules;
};

inline std::vector<Case> cases()
{
    using R = app::AccessControlRule;
    // Some rules grant nothing on purpose: 0x200 in pin_rules, 0x1E8 in unmapped_bits and 0xFFFF
    // in generic_application. The names begin the dump's output lines, so they contain no blanks.
    return {
        {"card_management_no_rules", cardManagementTable(), {}},
        {"card_management_two_rules", cardManagementTable(), {R(7, always()), R(8, never())}},
        {"pin_rules",
         pinCompareTable(),
         {R(0x01, authId("\x01")), R(0x12, orOf({authId("\x01"), authId("SO")})),
          R(0x04, andOf({authId("\x01"), notOf(never())})), R(0x200, authId("\x01"))}},
        {"generic_cryptography", genericCryptographyTable(), {R(0x0F, authId("K1"))}},
        {"dsi", dsiTable(), {R(0x01, always()), R(0x02, authId(std::string("\x01\x00", 2))), R(0x08, never())}},
        {"mixed_services", mixedTable(), {R(0x01, always())}},
        {"nested",
         pinCompareTable(),
         {R(0x04, orOf({authId("A"), andOf({authId("B"), authId("C"), always()}), notOf(authId(""))}))}},
        {"generic_application", cardApplicationTable(), {R(0xFFFF, always())}},
        {"unmapped_bits", pinCompareTable(), {R(0x1E8, always())}},
    };
}

} // namespace acltest

#endif
