#include "ISO24727_ASN1/OSSC.h"
#include "TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace ISO24727_ASN1;
using asn1test::bytes;
using asn1test::hex;

namespace
{

std::string encodeOk(OSSC &c, int pdu, const void *record)
{
    Encoded e;
    check(c.encode(pdu, record, e), c);
    return hex(e);
}

template <class T> T *decodeOk(OSSC &c, int pdu, const qv::Buffer &b)
{
    T *record = nullptr;
    check(c.decode(pdu, b.data(), b.size(), record), c);
    EXPECT_NE(nullptr, record);
    return record;
}

std::vector<std::string> names(const asn1_ContainerList_t &list)
{
    std::vector<std::string> result;
    for (int i = 0; i < list.list.count; ++i)
        result.push_back(OSSC::visibleText(list.list.array[i]->name));
    return result;
}

} // namespace

TEST(OSSC, RetryCounterBytes)
{
    qv::Buffer out = bytes("DEADBEEFDEADBEEFDEADBEEF");
    encodeRetryCounter(3, out);
    EXPECT_EQ("3003020103", out.toHex());
    encodeRetryCounter(0, out);
    EXPECT_EQ("3003020100", out.toHex());
    encodeRetryCounter(-1, out);
    EXPECT_EQ("30030201FF", out.toHex());
}

TEST(OSSC, ContainerListOfOneEntry)
{
    OSSC c(module(), true, 1024);
    auto *list = c.allocate<asn1_ContainerList_t>();
    auto *entry = c.allocate<asn1_ContainerEntry_t>();
    const unsigned char content = 0x01;
    check(c.setVisibleString(entry->name, "a"), c);
    check(c.setOctetString(entry->content, &content, 1), c);
    check(c.prepend(list->list, entry), c);
    EXPECT_EQ("310830061A0161040101", encodeOk(c, containerList_PDU, list));
}

TEST(OSSC, AttributeRecordWithOnlyTheClass)
{
    OSSC c(module(), true, 1024);
    auto *record = c.allocate<asn1_PKCS11_ATTRIBUTES_t>();
    record->Class = c.allocate<long>();
    *record->Class = 1;
    EXPECT_EQ("3005A003020101", encodeOk(c, pkcs11Attributes_PDU, record));

    // Read back, every other field stays absent.
    auto *read = decodeOk<asn1_PKCS11_ATTRIBUTES_t>(c, pkcs11Attributes_PDU, bytes("3005A003020101"));
    ASSERT_NE(nullptr, read->Class);
    EXPECT_EQ(1, *read->Class);
    EXPECT_EQ(nullptr, read->token);
    EXPECT_EQ(nullptr, read->Private);
    EXPECT_EQ(nullptr, read->label);
    EXPECT_EQ(nullptr, read->modifiable);
    EXPECT_EQ(nullptr, read->attribute94);
}

TEST(OSSC, HighTagNumbersAndBooleanTrue)
{
    OSSC c(module(), true, 1024);
    auto *record = c.allocate<asn1_PKCS11_ATTRIBUTES_t>();
    record->attribute94 = c.allocate<long>();
    *record->attribute94 = 1;
    record->token = c.allocate<BOOLEAN_t>();
    *record->token = 1;
    // [1] in the low form, [94] in the high-tag-number form; TRUE is FF.
    EXPECT_EQ("300BA1030101FFBF5E03020101", encodeOk(c, pkcs11Attributes_PDU, record));
}

// Fields [57] to [94] decode with the types they are given.
TEST(OSSC, AttributeRecordWithTheUnnamedFields)
{
    // 'I' INTEGER, 'B' BOOLEAN, for [57] to [94].
    const std::string types = "IIIBIBBIIIBBBBBIBIIIIIBBIIIIIIIIIIIIII";
    ASSERT_EQ(38u, types.size());
    qv::Buffer content;
    for (int tag = 57; tag <= 94; ++tag) {
        const bool isBool = types[static_cast<std::size_t>(tag - 57)] == 'B';
        const unsigned char field[] = {0xBF, static_cast<unsigned char>(tag),
                                       0x03, static_cast<unsigned char>(isBool ? 0x01 : 0x02),
                                       0x01, static_cast<unsigned char>(isBool ? 0xFF : tag)};
        content.append(field, sizeof(field));
    }
    ASSERT_LT(content.size(), 256u);
    qv::Buffer record = bytes("3081");
    record.append(static_cast<unsigned char>(content.size()));
    record.append(content);

    OSSC c(module(), true, 1024);
    auto *read = decodeOk<asn1_PKCS11_ATTRIBUTES_t>(c, pkcs11Attributes_PDU, record);
    ASSERT_NE(nullptr, read->attribute57);
    EXPECT_EQ(57, *read->attribute57);
    ASSERT_NE(nullptr, read->attribute60);
    EXPECT_TRUE(*read->attribute60);
    ASSERT_NE(nullptr, read->attribute94);
    EXPECT_EQ(94, *read->attribute94);
    EXPECT_EQ(nullptr, read->Class);
    // And it comes out as it went in.
    EXPECT_EQ(record.toHex(), encodeOk(c, pkcs11Attributes_PDU, read));
}

TEST(OSSC, ListsComeOutReversedAndReverseAgain)
{
    OSSC c(module(), true, 1024);
    auto *list = asn1test::containerList(c, {"x", "y", "z"});
    Encoded first;
    check(c.encode(containerList_PDU, list, first), c);
    EXPECT_EQ("311830061A017A04017A30061A017904017930061A0178040178", hex(first));

    auto *read = decodeOk<asn1_ContainerList_t>(c, containerList_PDU, qv::Buffer(first.value, first.length));
    EXPECT_EQ((std::vector<std::string>{"z", "y", "x"}), names(*read));

    // A writer that copies the record it read visits z, y, x and so writes x, y, z.
    auto *copy = c.allocate<asn1_ContainerList_t>();
    for (int i = 0; i < read->list.count; ++i)
        check(c.prepend(copy->list, read->list.array[i]), c);
    auto *again = decodeOk<asn1_ContainerList_t>(c, containerList_PDU, bytes(encodeOk(c, containerList_PDU, copy)));
    EXPECT_EQ((std::vector<std::string>{"x", "y", "z"}), names(*again));

    // append keeps production order, for the one record that needs it.
    auto *kept = c.allocate<asn1_ContainerList_t>();
    for (int i = 0; i < read->list.count; ++i)
        check(c.append(kept->list, read->list.array[i]), c);
    EXPECT_EQ(hex(first), encodeOk(c, containerList_PDU, kept));
}

TEST(OSSC, AccessControlListTagsAreImplicit)
{
    OSSC c(module(), true, 1024);
    auto *acl = c.allocate<asn1_AccessControlList_t>();

    auto *rule = c.allocate<asn1_AccessRule_t>();
    check(c.setVisibleString(rule->serviceName, "S"), c);
    long *action = c.allocate<long>();
    *action = 1;
    check(c.prepend(rule->actions.list, action), c);
    rule->condition.present = asn1_SecurityCondition_PR_didAuthentication;
    asn1_DIDAuthenticationState_t &did = rule->condition.choice.didAuthentication;
    did.didName.present = asn1_DIDAuthenticationState__didName_PR_unbounded;
    check(c.setVisibleString(did.didName.choice.unbounded, "P"), c);
    did.didScope.present = asn1_DIDAuthenticationState__didScope_PR_local;
    did.authenticated = 1;
    check(c.prepend(acl->list, rule), c);
    EXPECT_EQ("311430121A01533103020101"
              "A10881015080000101FF",
              encodeOk(c, accessControlList_PDU, acl));

    // not (and {always, never}): the CHOICE under [4] is wrapped, the rest implicit.
    auto *always = c.allocate<asn1_SecurityCondition_t>();
    always->present = asn1_SecurityCondition_PR_always;
    always->choice.always = 1;
    auto *never = c.allocate<asn1_SecurityCondition_t>();
    never->present = asn1_SecurityCondition_PR_never;
    never->choice.never = 1;
    auto *both = c.allocate<asn1_SecurityCondition_t>();
    both->present = asn1_SecurityCondition_PR_and;
    check(c.prepend(both->choice.And.list, never), c);
    check(c.prepend(both->choice.And.list, always), c);
    rule->condition.present = asn1_SecurityCondition_PR_not;
    rule->condition.choice.Not = both;
    EXPECT_EQ("311430121A01533103020101"
              "A408A5068201FF8301FF",
              encodeOk(c, accessControlList_PDU, acl));
}

TEST(OSSC, SizeBoundsHoldBothWays)
{
    OSSC c(module(), true, 1024);
    const std::string longest(256, 'n');
    const std::string tooLong(257, 'n');

    auto *list = asn1test::containerList(c, {longest.c_str()});
    Encoded e;
    ASSERT_EQ(OK, c.encode(containerList_PDU, list, e));
    // The same record with one more character, made by hand.
    qv::Buffer bad = bytes("3182010C308201081A820101");
    bad.append(tooLong.data(), tooLong.size());
    bad.append(bytes("04016E"));
    void *record = nullptr;
    EXPECT_EQ(CONSTRAINT_VIOLATED, c.decode(containerList_PDU, bad.data(), bad.size(), record));
    EXPECT_FALSE(c.errorText().empty());
    check(c.setVisibleString(list->list.array[0]->name, tooLong.c_str()), c);
    EXPECT_EQ(CONSTRAINT_VIOLATED, c.encode(containerList_PDU, list, e));

    // and/or hold at most 255 conditions.
    auto *acl = c.allocate<asn1_AccessControlList_t>();
    auto *rule = c.allocate<asn1_AccessRule_t>();
    check(c.setVisibleString(rule->serviceName, "any service"), c);
    rule->condition.present = asn1_SecurityCondition_PR_or;
    check(c.prepend(acl->list, rule), c);
    for (int i = 0; i < 255; ++i) {
        auto *never = c.allocate<asn1_SecurityCondition_t>();
        never->present = asn1_SecurityCondition_PR_never;
        never->choice.never = 1;
        check(c.prepend(rule->condition.choice.Or.list, never), c);
    }
    Encoded full;
    ASSERT_EQ(OK, c.encode(accessControlList_PDU, acl, full));
    const qv::Buffer fullBytes(full.value, full.length);
    asn1_AccessControlList_t *read = nullptr;
    ASSERT_EQ(OK, c.decode(accessControlList_PDU, fullBytes.data(), fullBytes.size(), read));
    EXPECT_EQ(255, read->list.array[0]->condition.choice.Or.list.count);

    check(c.prepend(rule->condition.choice.Or.list, rule->condition.choice.Or.list.array[0]), c);
    EXPECT_EQ(CONSTRAINT_VIOLATED, c.encode(accessControlList_PDU, acl, e));
    // 256 conditions by hand: the or's length grows by three octets.
    qv::Buffer over = fullBytes;
    const std::size_t orAt = over.size() - 3 * 255 - 4; // A6 82 LL LL
    ASSERT_EQ(0xA6, over[orAt]);
    over.append(bytes("8301FF"));
    auto bump = [&](std::size_t at) {
        const unsigned value = (over[at] << 8 | over[at + 1]) + 3;
        over[at] = static_cast<unsigned char>(value >> 8);
        over[at + 1] = static_cast<unsigned char>(value & 0xFF);
    };
    bump(orAt + 2);
    bump(2); // the list
    bump(6); // the rule
    EXPECT_EQ(CONSTRAINT_VIOLATED, c.decode(accessControlList_PDU, over.data(), over.size(), read));
}

// Texts are not checked against an alphabet: any non-zero byte passes.
TEST(OSSC, VisibleStringsTakeAnyNonZeroByte)
{
    OSSC c(module(), true, 1024);
    const char name[] = {'\x01', '\x7F', '\xC3', '\xA9', '\n', 0};
    auto *list = asn1test::containerList(c, {name});
    const std::string encoded = encodeOk(c, containerList_PDU, list);
    auto *read = decodeOk<asn1_ContainerList_t>(c, containerList_PDU, bytes(encoded));
    EXPECT_EQ(std::string(name), OSSC::visibleText(read->list.array[0]->name));
}

TEST(OSSC, DecodingFailures)
{
    OSSC c(module(), true, 1024);
    struct Case {
        const char *what;
        int pdu;
        std::string bytes;
    };
    const Case cases[] = {
        {"empty", pkcs11Attributes_PDU, ""},
        {"retry counter", pkcs11Attributes_PDU, "3003020103"},
        {"container list", pkcs11Attributes_PDU, "310830061A0161040101"},
        {"truncated", pkcs11Attributes_PDU, "3005A00302"},
        {"content too short for its length", retryCounter_PDU, "3004020103"},
        {"wrong type in a field", pkcs11Attributes_PDU, "3005A003040101"},
        {"unknown PDU", 25, "3003020103"},
        {"PDU zero", 0, "3003020103"},
    };
    for (const Case &k : cases) {
        const qv::Buffer b = bytes(k.bytes);
        void *record = reinterpret_cast<void *>(1);
        const int rc = c.decode(k.pdu, b.data(), b.size(), record);
        EXPECT_NE(OK, rc) << k.what;
        EXPECT_EQ(nullptr, record) << k.what;
        try {
            check(rc, c);
            ADD_FAILURE() << k.what;
        } catch (const OSSException &e) {
            EXPECT_EQ(rc, e.code()) << k.what;
            EXPECT_STRNE("", e.what()) << k.what;
        }
    }
}

// Any BER: indefinite lengths, long-form lengths and bytes after the record.
TEST(OSSC, DecodersAcceptAnyBerForm)
{
    const std::string definite = "3111"
                                 "30061A017A04017A"
                                 "30071A0179040201FF";
    const char *forms[] = {
        "3180"
        "30801A017A04017A0000"
        "30801A0179040201FF0000"
        "0000",
        "318400000016"
        "3084000000071A81017A04017A"
        "30071A0179040201FF",
        "3111"
        "30061A017A04017A"
        "30071A0179040201FF"
        "0000",
        "3111"
        "30061A017A04017A"
        "30071A0179040201FF"
        "FFFF",
        "3180"
        "30061A017A04017A"
        "30071A0179040201FF"
        "0000"
        "FFFFFFFF",
    };
    OSSC c(module(), true, 1024);
    for (const char *form : forms) {
        auto *read = decodeOk<asn1_ContainerList_t>(c, containerList_PDU, bytes(form));
        EXPECT_EQ(definite, encodeOk(c, containerList_PDU, read)) << form;
    }
}

// Conditions nest without limit in the type: a record nested a hundred
// thousand levels deep fails instead of overflowing the stack.
TEST(OSSC, DeepNestingFailsCleanly)
{
    const std::size_t depth = 100000;
    // A list of one rule "S", no actions, condition not (not (... always)).
    std::vector<unsigned char> open = {0x31, 0x80, 0x30, 0x80, 0x1A, 0x01, 0x53, 0x31, 0x00};
    for (std::size_t i = 0; i < depth; ++i)
        open.insert(open.end(), {0xA4, 0x80});
    open.insert(open.end(), {0x82, 0x01, 0xFF});
    open.resize(open.size() + 2 * depth + 4, 0);
    const qv::Buffer indefinite(open.data(), open.size());

    // The same nesting with definite lengths, four length octets each.
    auto length4 = [](qv::Buffer &b, std::size_t n) {
        for (int shift = 24; shift >= 0; shift -= 8)
            b.append(static_cast<unsigned char>(n >> shift));
    };
    const std::size_t conditions = 6 * depth + 3;
    qv::Buffer definite = bytes("3184");
    length4(definite, conditions + 5 + 6);
    definite.append(bytes("3084"));
    length4(definite, conditions + 5);
    definite.append(bytes("1A01533100"));
    std::vector<unsigned char> nested(conditions);
    for (std::size_t i = 0; i < depth; ++i) {
        unsigned char *at = &nested[6 * i];
        const std::size_t n = conditions - 6 * (i + 1);
        at[0] = 0xA4;
        at[1] = 0x84;
        for (int k = 0; k < 4; ++k)
            at[2 + k] = static_cast<unsigned char>(n >> (24 - 8 * k));
    }
    nested[6 * depth] = 0x82;
    nested[6 * depth + 1] = 0x01;
    nested[6 * depth + 2] = 0xFF;
    definite.append(nested.data(), nested.size());

    OSSC c(module(), true, 1024);
    void *record = nullptr;
    for (const qv::Buffer *input : {&indefinite, static_cast<const qv::Buffer *>(&definite)}) {
        EXPECT_EQ(DECODE_FAILED, c.decode(accessControlList_PDU, input->data(), input->size(), record));
        EXPECT_THROW(check(DECODE_FAILED, c), OSSException);
    }

    // Two hundred levels still decode, and encode again in time: asn1c's
    // tagged CHOICE once measured its member twice per level.
    qv::Buffer deep = bytes("318030801A01533100");
    const qv::Buffer level = bytes("A480");
    for (int i = 0; i < 200; ++i)
        deep.append(level);
    deep.append(bytes("8201FF"));
    deep.resize(deep.size() + 2 * 200 + 4, 0);
    asn1_AccessControlList_t *read = nullptr;
    ASSERT_EQ(OK, c.decode(accessControlList_PDU, deep.data(), deep.size(), read)) << c.errorText();
    Encoded again;
    ASSERT_EQ(OK, c.encode(accessControlList_PDU, read, again)) << c.errorText();
    const qv::Buffer once(again.value, again.length);
    ASSERT_EQ(OK, c.decode(accessControlList_PDU, once.data(), once.size(), read));
    EXPECT_EQ(once.toHex(), encodeOk(c, accessControlList_PDU, read));
}

TEST(OSSC, ObjectIdentifiers)
{
    OSSC c(module(), true, 1024);
    const struct {
        const char *text;
        const char *content;
    } good[] = {
        {"1.2.840.113549.1.1.1", "2A864886F70D010101"},
        {"1.0.24727.3.0.0.7", "2881C11703000007"},
        {"0.39", "27"},
        {"2.999.3", "883703"},
        {"2.5.4.3", "550403"},
        {"1.3.6.1.4.1.18446744073709551615", "2B0601040181FFFFFFFFFFFFFFFF7F"},
    };
    for (const auto &g : good) {
        Encoded content;
        ASSERT_EQ(OK, c.objectIdentifierContent(g.text, content)) << g.text;
        std::string expected = g.content;
        expected.erase(std::remove(expected.begin(), expected.end(), ' '), expected.end());
        EXPECT_EQ(expected, hex(content)) << g.text;
        OBJECT_IDENTIFIER_t oid{};
        ASSERT_EQ(OK, c.setObjectIdentifier(oid, g.text));
        EXPECT_EQ(g.text, OSSC::objectIdentifierText(oid));
    }
    const char *bad[] = {"",
                         "1",
                         "1.",
                         ".1",
                         "1..2",
                         "3.1",
                         "1.40",
                         "a.b",
                         "1.2.-3",
                         "01.2",
                         "1.2 ",
                         " 1.2",
                         "1.2.18446744073709551616",
                         "1,2"};
    for (const char *text : bad) {
        Encoded content;
        EXPECT_EQ(BAD_OBJECT_IDENTIFIER, c.objectIdentifierContent(text, content)) << text;
        EXPECT_EQ(nullptr, content.value);
        OBJECT_IDENTIFIER_t oid{};
        EXPECT_EQ(BAD_OBJECT_IDENTIFIER, c.setObjectIdentifier(oid, text)) << text;
        check(OK, c);
    }
    EXPECT_EQ(BAD_OBJECT_IDENTIFIER, c.setObjectIdentifier(*c.allocate<OBJECT_IDENTIFIER_t>(), nullptr));
    // Content that is no object identifier reads as no text.
    for (const char *content : {"", "2A86", "2A8001", "8001"}) {
        qv::Buffer b = bytes(content);
        OBJECT_IDENTIFIER_t oid{b.data(), static_cast<int>(b.size())};
        EXPECT_EQ("", OSSC::objectIdentifierText(oid)) << content;
    }
}

TEST(OSSC, GeneralizedTime)
{
    OSSC c(module(), true, 1024);
    GeneralizedTime_t t{};
    Date date;
    date.year = 2024;
    date.month = 2;
    date.day = 29;
    ASSERT_EQ(OK, c.setGeneralizedTime(t, date));
    EXPECT_EQ("20240229000000Z", std::string(reinterpret_cast<const char *>(t.buf), t.size));
    const Date *back = c.getGeneralizedTime(t);
    ASSERT_NE(nullptr, back);
    EXPECT_EQ(2024, back->year);
    EXPECT_EQ(2, back->month);
    EXPECT_EQ(29, back->day);

    Date bad = date;
    bad.year = 2023; // no 29 February
    EXPECT_EQ(BAD_TIME, c.setGeneralizedTime(t, bad));
    bad = date;
    bad.hour = 24;
    EXPECT_EQ(BAD_TIME, c.setGeneralizedTime(t, bad));

    const struct {
        const char *text;
        int values[6];
    } good[] = {
        {"20240131235960Z", {2024, 1, 31, 23, 59, 60}},     {"19991231120000", {1999, 12, 31, 12, 0, 0}},
        {"202401311230Z", {2024, 1, 31, 12, 30, 0}},        {"2024013112Z", {2024, 1, 31, 12, 0, 0}},
        {"20240131123456.789Z", {2024, 1, 31, 12, 34, 56}},
    };
    for (const auto &g : good) {
        const Date *d = c.parseGeneralizedTime(g.text);
        ASSERT_NE(nullptr, d) << g.text;
        const int got[6] = {d->year, d->month, d->day, d->hour, d->minute, d->second};
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(g.values[i], got[i]) << g.text;
    }
    for (const char *text :
         {"", "2024", "20241301000000Z", "20240230000000Z", "20240131250000Z", "20240131006000Z", "20240131000000+0100",
          "2024013100000Z", "20240131000000ZZ", "20240131000000.Z", "2024-01-31T00:00:00Z"})
        EXPECT_EQ(nullptr, c.parseGeneralizedTime(text)) << text;
    EXPECT_EQ(nullptr, c.parseGeneralizedTime(nullptr));
}

TEST(OSSC, SetUpFailuresThrow)
{
    try {
        OSSC c(nullptr, true, 1024);
        FAIL();
    } catch (const OSSException &e) {
        EXPECT_EQ(INIT_FAILED, e.code());
        EXPECT_STRNE("", e.what());
    }
    try {
        OSSC c(module(), true, 0);
        FAIL();
    } catch (const OSSException &e) {
        EXPECT_EQ(-1, e.code());
    }
}

TEST(OSSC, ErrorTextIsThatOfTheLastFailure)
{
    OSSC c(module(), true, 1024);
    EXPECT_EQ("", c.errorText());
    Encoded e;
    EXPECT_EQ(BAD_ARGUMENT, c.encode(retryCounter_PDU, nullptr, e));
    EXPECT_EQ(PDU_RANGE, c.encode(99, c.allocate<asn1_RetryCounter_t>(), e));
    EXPECT_NE(std::string::npos, c.errorText().find("99"));
}

TEST(OSSException, IsACopyableStandardException)
{
    const OSSException original(-7, "the text");
    OSSException copy = original;
    const std::exception &base = copy;
    EXPECT_STREQ("the text", base.what());
    EXPECT_EQ(-7, copy.code());
    copy = OSSException(4, "other");
    EXPECT_EQ(4, copy.code());
    EXPECT_STREQ("the text", original.what());
}
