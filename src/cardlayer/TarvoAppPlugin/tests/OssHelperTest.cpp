// Access rules between their PKCS#15 form and the rules in memory.
#include "TestRecords.h"
#include "TestSupport.h"
#include "app/ApplicationException.h"

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <string>

using namespace app::pkcs15::oss;
using p15test::cat;
using p15test::hex;
using p15test::tlv;

namespace
{

using ConditionPtr = boost::shared_ptr<app::ISecurityCondition>;

ConditionPtr authId(unsigned char id)
{
    return ConditionPtr(new app::AuthIdSecurityCondition(qv::Buffer(&id, 1)));
}

// The rules of a data-object entry whose rules hold these TLVs, decoded.
std::vector<app::AccessControlRule> decodeEntryRules(const qv::Buffer &entry,
                                                     std::vector<app::AccessControlRule> out = {})
{
    ::oss::codec c;
    DataType *value = nullptr;
    std::size_t consumed = 0;
    c.check(c.decode(DataType_PDU, entry.data(), entry.size(), value, consumed));
    OssHelper().decodeAccessControlRules(value->choice.opaqueDO.commonObjectAttributes.accessControlRules, out);
    return out;
}

std::vector<app::AccessControlRule> decodeRules(const qv::Buffer &rules, std::vector<app::AccessControlRule> out = {})
{
    return decodeEntryRules(p15test::dataEntryWithRules(rules), std::move(out));
}

// The entry bytes of a data object carrying the rules.
std::string encodeRules(const std::vector<app::AccessControlRule> &rules)
{
    ::oss::codec c;
    const qv::Buffer empty = p15test::dataEntryWithRules(hex("3007030205A0040101"));
    DataType *value = nullptr;
    std::size_t consumed = 0;
    c.check(c.decode(DataType_PDU, empty.data(), empty.size(), value, consumed));
    auto *list = allocate<CommonObjectAttributes_accessControlRules>(c);
    OssHelper().encodeAccessControlRules(c, rules, list);
    value->choice.opaqueDO.commonObjectAttributes.accessControlRules = list;
    qv::Buffer out;
    c.check(c.encode(DataType_PDU, value, out));
    return out.toHex();
}

std::string rulesEntry(const std::string &rules)
{
    return p15test::dataEntryWithRules(hex(rules)).toHex();
}

// Runs f and answers the text and data details of the InvalidDataException
// it throws ("" when it throws none).
std::string refusal(const std::function<void()> &f, const unsigned int **data = nullptr)
{
    static unsigned int kept;
    try {
        f();
    } catch (const app::InvalidDataException &e) {
        if (data) {
            const unsigned int *d = boost::get_error_info<app::tag_error_data>(e);
            *data = d ? (kept = *d, &kept) : nullptr;
        }
        return *boost::get_error_info<app::tag_error_text>(e);
    }
    return "";
}

const char *const kModeText = "CommonObject::AccessRule::AccessMode not PKCS#15 conform";

} // namespace

TEST(OssHelper, AccessModeFromEntry)
{
    const struct {
        const char *mode;
        unsigned expected;
    } cases[] = {
        {"030205A0", 5}, // read and execute
        {"03020780", 4}, // read alone: the in-memory execute value
        {"03020520", 1}, // execute: the in-memory read value
        {"03020640", 2}, // update, two bits
        {"030205E0", 7}, {"030100", 0}, {"03020700", 0},
    };
    for (const auto &entry : cases) {
        const auto rules = decodeRules(tlv(0x30, cat({hex(entry.mode), hex("040101")})));
        ASSERT_EQ(1u, rules.size());
        EXPECT_EQ(entry.expected, rules[0].accessMode) << entry.mode;
    }
    EXPECT_EQ(kModeText, refusal([] { decodeRules(hex("3007030204F0040101")); }));
}

TEST(OssHelper, AccessModeToEntry)
{
    const struct {
        unsigned mode;
        const char *bits;
    } cases[] = {{5, "030205A0"},  {1, "03020520"}, {4, "03020580"}, {2, "03020540"},
                 {10, "03020540"}, {8, "03020500"}, {0, "03020500"}, {15, "030205E0"}};
    for (const auto &entry : cases) {
        EXPECT_EQ(rulesEntry("3007" + std::string(entry.bits) + "040101"),
                  encodeRules({app::AccessControlRule(static_cast<std::uint16_t>(entry.mode), authId(1))}))
            << entry.mode;
    }
    for (unsigned mode : {16u, 0xFFFFu}) {
        const unsigned int *data = nullptr;
        EXPECT_EQ(kModeText, refusal([mode] { encodeRules({app::AccessControlRule(mode, authId(1))}); }, &data));
        ASSERT_NE(nullptr, data);
        EXPECT_EQ(mode, *data);
    }
}

TEST(OssHelper, ConditionTreesBothWays)
{
    // and of two authIds, in order
    const auto rules = decodeRules(hex("300C030205A0A106040101040102"));
    ASSERT_EQ(1u, rules.size());
    auto *all = dynamic_cast<app::AndSecurityCondition *>(rules[0].condition.get());
    ASSERT_NE(nullptr, all);
    ASSERT_EQ(2u, all->conditions.size());
    EXPECT_EQ("01", dynamic_cast<app::AuthIdSecurityCondition &>(*all->conditions[0]).getAuthId().toHex());
    EXPECT_EQ("02", dynamic_cast<app::AuthIdSecurityCondition &>(*all->conditions[1]).getAuthId().toHex());
    EXPECT_EQ(rulesEntry("300C030205A0A106040101040102"), encodeRules(rules));

    // not over an authId; or over not, an empty and, and an authId
    const std::vector<app::AccessControlRule> built = {
        {2, ConditionPtr(new app::NotSecurityCondition(authId(7)))},
        {1, ConditionPtr(new app::OrSecurityCondition({ConditionPtr(new app::NotSecurityCondition(authId(3))),
                                                       ConditionPtr(new app::AndSecurityCondition()), authId(4)}))},
    };
    const std::string bytes = "3009030205 40A003040107"
                              "3010030205 20A20AA0030401 03A1000401 04";
    std::string compactBytes;
    for (char ch : bytes)
        if (ch != ' ')
            compactBytes += ch;
    EXPECT_EQ(rulesEntry(compactBytes), encodeRules(built));
    const auto again = decodeRules(hex(compactBytes));
    ASSERT_EQ(2u, again.size());
    EXPECT_EQ(2, again[0].accessMode);
    auto *negation = dynamic_cast<app::NotSecurityCondition *>(again[0].condition.get());
    ASSERT_NE(nullptr, negation);
    EXPECT_EQ("07", dynamic_cast<app::AuthIdSecurityCondition &>(*negation->condition).getAuthId().toHex());
    auto *any = dynamic_cast<app::OrSecurityCondition *>(again[1].condition.get());
    ASSERT_NE(nullptr, any);
    ASSERT_EQ(3u, any->conditions.size());
    EXPECT_NE(nullptr, dynamic_cast<app::AndSecurityCondition *>(any->conditions[1].get()));
}

TEST(OssHelper, DecodedRulesAreAppended)
{
    std::vector<app::AccessControlRule> out = {{8, authId(9)}};
    out = decodeRules(hex("3007030205A00401013007030205200401023007030205400401"
                          "03"),
                      out);
    ASSERT_EQ(4u, out.size());
    EXPECT_EQ(8, out[0].accessMode);
    EXPECT_EQ(5, out[1].accessMode);
    EXPECT_EQ(1, out[2].accessMode);
    EXPECT_EQ(2, out[3].accessMode);
}

TEST(OssHelper, Refusals)
{
    EXPECT_EQ("decodeSecurityCondition: input parameter is null", refusal([] { decodeSecurityCondition(nullptr); }));
    EXPECT_EQ("decodeSecurityCondition: unknown SecurityCondition choice", refusal([] {
                  SecurityCondition nothing{};
                  decodeSecurityCondition(&nothing);
              }));

    // Conditions without a PKCS#15 form and rules without a condition: the
    // whole list is refused before anything is appended.
    const ConditionPtr always(new app::AlwaysSecurityCondition);
    const ConditionPtr never(new app::NeverSecurityCondition);
    const std::vector<std::vector<app::AccessControlRule>> refused = {
        {{1, authId(1)}, {1, always}},
        {{1, never}},
        {{1, ConditionPtr(new app::NotSecurityCondition(always))}},
        {{1, authId(1)}, {2, ConditionPtr()}},
        {{1, ConditionPtr(new app::AndSecurityCondition({authId(1), ConditionPtr()}))}},
    };
    for (const auto &rules : refused) {
        ::oss::codec c;
        auto *list = allocate<CommonObjectAttributes_accessControlRules>(c);
        EXPECT_NE("", refusal([&] { OssHelper().encodeAccessControlRules(c, rules, list); }));
        EXPECT_EQ(0, list->list.count);
    }
}

// In-memory trees deeper than the decoder's bound are refused; one within
// it is written and read back.
TEST(OssHelper, NestingBound)
{
    auto nested = [](int depth) {
        ConditionPtr condition = authId(1);
        for (int i = 1; i < depth; ++i)
            condition.reset(new app::NotSecurityCondition(condition));
        return condition;
    };
    ::oss::codec c;
    EXPECT_EQ("encodeSecurityCondition: conditions nested too deeply",
              refusal([&] { encodeSecurityCondition(c, nested(kMaxConditionDepth + 1)); }));
    const std::string bytes = encodeRules({{1, nested(kMaxConditionDepth)}});
    const auto rules = decodeEntryRules(hex(bytes));
    ASSERT_EQ(1u, rules.size());
}
