// The attribute forms, the common object base and the entry codec, shown
// through the smallest PKCS#15 kind.
#include "TestDataObject.h"
#include "TestSupport.h"

#include "ScriptedChannel.h"

#include <boost/exception/get_error_info.hpp>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

using p15test::hex;
using p15test::MemoryFile;
using p15test::TestDataObject;

namespace
{

// Entries made by pyasn1 (pyasn1/make_common.py).
const std::map<std::string, std::string> kEntries = {
#include "common.inc"
};

qv::Buffer entry(const std::string &name)
{
    return hex(kEntries.at(name));
}

template <class E> std::string refusal(const std::function<void()> &f)
{
    try {
        f();
    } catch (const E &e) {
        const char *const *text = boost::get_error_info<app::tag_error_text>(e);
        return text ? *text : "(no text)";
    }
    return "";
}

app::SecurityConditionPtr authId(unsigned char id)
{
    return app::SecurityConditionPtr(new app::AuthIdSecurityCondition(qv::Buffer(&id, 1)));
}

struct ObjectBase : ::testing::Test {
    MemoryFile file;
    card::testing::ScriptedChannel channel; // no card command is expected
};

} // namespace

TEST(Attributes, OptionalAttribute)
{
    app::object::OptionalAttribute<std::string> a;
    EXPECT_FALSE(a.get());
    EXPECT_FALSE(a.isChanged());
    a.load("decoded");
    EXPECT_EQ("decoded", *a.get());
    EXPECT_FALSE(a.isChanged());
    a.set("decoded");
    EXPECT_TRUE(a.isChanged());
    a.clearChanged();
    EXPECT_FALSE(a.isChanged());
    EXPECT_EQ("decoded", *a.get());
}

TEST(Attributes, DefaultedAttribute)
{
    app::object::DefaultedAttribute<unsigned short> a(6);
    EXPECT_EQ(6, a.get());
    EXPECT_FALSE(a.isPresent());
    a.load(0);
    EXPECT_EQ(0, a.get());
    EXPECT_TRUE(a.isPresent());
    EXPECT_FALSE(a.isChanged());
    EXPECT_EQ(6, a.getDefault());
    a.set(0);
    EXPECT_TRUE(a.isChanged());

    app::object::DefaultedAttribute<qv::Buffer> b;
    EXPECT_TRUE(b.get().empty());
    b.set(hex("4501"));
    EXPECT_EQ(hex("4501"), b.get());
    EXPECT_TRUE(b.getDefault().empty());
}

TEST(Attributes, ValueAttribute)
{
    const app::object::ValueAttribute a;
    EXPECT_TRUE(a.get().empty());
    EXPECT_EQ(0u, a.getPreviousLength());
    // read stores what the card holds through a const object.
    a.load(hex("300100"));
    a.setPreviousLength(0x100000000ull);
    EXPECT_EQ(hex("300100"), a.get());
    EXPECT_EQ(0x100000000ull, a.getPreviousLength());
    EXPECT_FALSE(a.isChanged());

    app::object::ValueAttribute b;
    b.set(qv::Buffer());
    EXPECT_TRUE(b.isChanged());
    b.clearChanged();
    EXPECT_FALSE(b.isChanged());
}

TEST_F(ObjectBase, SettersMarkAlsoAnUnchangedValue)
{
    TestDataObject object(file, entry("full"));
    object.decode();
    ASSERT_FALSE(object.isCommonChanged());
    const std::function<void(TestDataObject &)> setters[] = {
        [](TestDataObject &o) { o.setLabel(*o.getLabel()); },
        [](TestDataObject &o) { o.setFlags(*o.getFlags()); },
        [](TestDataObject &o) { o.setAuthId(*o.getAuthId()); },
    };
    for (const auto &set : setters) {
        set(object);
        EXPECT_TRUE(object.isCommonChanged());
        object.clearCommonChanged();
    }
    object.setLabel("");
    EXPECT_TRUE(object.labelAttribute().isChanged());
    EXPECT_FALSE(object.flagsAttribute().isChanged());
    EXPECT_FALSE(object.authIdAttribute().isChanged());
}

// Every pyasn1 entry decodes to the attributes named; those that the writer
// reproduces also come out byte for byte from an object built by setters
// and from the decoded object itself.
TEST_F(ObjectBase, CommonAttributesAgainstPyasn1)
{
    const struct {
        const char *name;
        const char *label; // null: absent
        int flags;         // -1: absent
        const char *authId;
        bool written;
    } cases[] = {
        {"none", nullptr, -1, nullptr, true},
        {"label", "Data set", -1, nullptr, true},
        {"utf8label", "Schl\xC3\xBCssel \xE2\x82\xAC", -1, nullptr, true},
        {"emptylabel", "", -1, nullptr, true},
        {"flags0", nullptr, 0, nullptr, true},
        {"flags1", nullptr, 1, nullptr, true},
        {"flags2", nullptr, 2, nullptr, true},
        {"flags3", nullptr, 3, nullptr, true},
        {"authid", nullptr, -1, "0102", true},
        {"onerule", nullptr, -1, nullptr, true},
        {"labelx", "x", -1, nullptr, true},
        {"full", "Signing data", 3, "01", true},
        {"userconsent", "x", -1, nullptr, false},
        {"flags1bit", nullptr, 2, nullptr, false},
        {"flagsempty", nullptr, 0, nullptr, false},
        {"subclass", "y", -1, nullptr, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const qv::Buffer bytes = entry(c.name);
        TestDataObject decoded(file, bytes);
        EXPECT_EQ(bytes.size(), decoded.decode());
        EXPECT_EQ(bool(c.label), bool(decoded.getLabel()));
        if (c.label && decoded.getLabel()) {
            EXPECT_EQ(c.label, *decoded.getLabel());
        }
        EXPECT_EQ(c.flags >= 0, bool(decoded.getFlags()));
        if (c.flags >= 0 && decoded.getFlags()) {
            EXPECT_EQ(c.flags, *decoded.getFlags());
        }
        EXPECT_EQ(bool(c.authId), bool(decoded.getAuthId()));
        if (c.authId && decoded.getAuthId()) {
            EXPECT_EQ(hex(c.authId), *decoded.getAuthId());
        }
        EXPECT_EQ(hex("4501"), decoded.getPath());
        EXPECT_FALSE(decoded.isEntryChanged());

        if (!c.written)
            continue;
        EXPECT_EQ(bytes, decoded.encode());
        TestDataObject built(file, decoded.getAccessControlRules());
        if (c.label)
            built.setLabel(c.label);
        if (c.flags >= 0)
            built.setFlags(static_cast<unsigned char>(c.flags));
        if (c.authId)
            built.setAuthId(hex(c.authId));
        built.setPath(hex("4501"));
        EXPECT_EQ(bytes, built.encode());
    }
}

// userConsent and subClassAttributes are read over and never written; the
// flags always go out as two bits.
TEST_F(ObjectBase, WhatTheWriterLeavesOut)
{
    const struct {
        const char *name;
        const char *written;
    } cases[] = {
        {"userconsent", "labelx"},
        {"subclass", "labely"},
        {"flags1bit", "flags2"},
        {"flagsempty", "flags0"},
    };
    for (const auto &c : cases) {
        TestDataObject object(file, entry(c.name));
        object.decode();
        EXPECT_EQ(entry(c.written), object.encode()) << c.name;
    }
}

TEST_F(ObjectBase, DecodedRulesGrantDeleteWithUpdate)
{
    TestDataObject object(file, entry("full"));
    object.decode();
    const auto &rules = object.getAccessControlRules();
    ASSERT_EQ(4u, rules.size());
    const unsigned expected[] = {2 | 8, 5, 7 | 8, 1};
    for (std::size_t i = 0; i < 4; ++i)
        EXPECT_EQ(expected[i], rules[i].accessMode) << i;
    // The delete bit has no place in the entry: the rules write back as read.
    EXPECT_EQ(entry("full"), object.encode());
}

TEST_F(ObjectBase, RulesOnlyWhenThereAreAny)
{
    TestDataObject none(file, std::vector<app::AccessControlRule>{});
    none.setPath(hex("4501"));
    EXPECT_EQ(entry("none"), none.encode());
    TestDataObject one(file, {{app::AccessControlRule::READ, authId(7)}});
    one.setPath(hex("4501"));
    // The entry's execute bit is the in-memory read value.
    EXPECT_EQ(entry("onerule"), one.encode());
}

TEST_F(ObjectBase, FlagRefusals)
{
    TestDataObject object(file, entry("flags3bits"));
    EXPECT_EQ("CommonObject Flags not PKCS#15 conform", refusal<app::InvalidDataException>([&] { object.decode(); }));
    EXPECT_EQ(entry("flags3bits"), object.getEncodedEntry());
    EXPECT_FALSE(object.getFlags());

    for (unsigned char flags : {4, 0x80, 0xFF}) {
        TestDataObject fresh(file, std::vector<app::AccessControlRule>{});
        fresh.setFlags(flags);
        EXPECT_EQ("Common Object flags not PKCS#15 conform",
                  refusal<app::InvalidDataException>([&] { fresh.write(channel, nullptr); }));
        EXPECT_TRUE(fresh.getEncodedEntry().empty());
    }
    EXPECT_TRUE(file.entries.empty());
}

TEST_F(ObjectBase, EncodingSizeLimit)
{
    // 22 bytes of frame around a label of more than 255 bytes.
    TestDataObject object(file, std::vector<app::AccessControlRule>{});
    object.setPath(hex("4501"));
    object.setLabel(std::string(65513, 'a'));
    EXPECT_EQ(65535u, object.encode().size());
    object.write(channel, nullptr);
    const qv::Buffer stored = object.getEncodedEntry();
    ASSERT_EQ(65535u, stored.size());

    object.setLabel(std::string(65514, 'a'));
    EXPECT_EQ("encoded data object size exceeds 65535 bytes",
              refusal<app::ApplicationException>([&] { object.write(channel, nullptr); }));
    EXPECT_EQ(stored, object.getEncodedEntry());
    EXPECT_EQ(1u, file.entries.size());
    EXPECT_TRUE(object.isEntryChanged());
}

TEST_F(ObjectBase, DecodeKeepsTheFirstOfTwoEntries)
{
    const qv::Buffer first = entry("full");
    TestDataObject object(file, p15test::cat({first, entry("label")}));
    EXPECT_EQ(first.size(), object.decode());
    EXPECT_EQ(first, object.getEncodedEntry());
    EXPECT_EQ("Signing data", *object.getLabel());

    // The reader goes on with the rest.
    TestDataObject second(file, entry("label"));
    EXPECT_EQ(entry("label").size(), second.decode());
}

TEST_F(ObjectBase, CodecFailuresKeepTheEntry)
{
    const struct {
        const char *bytes;
        int code;
    } cases[] = {
        {"", ::oss::INCOMPLETE},
        {"300C30003000A1063004040245", ::oss::INCOMPLETE},
        {"040100", ::oss::CONSTRAINT_VIOLATED}, // no alternative of the CHOICE
    };
    for (const auto &c : cases) {
        TestDataObject object(file, hex(c.bytes));
        try {
            object.decode();
            ADD_FAILURE() << c.bytes;
        } catch (const ::oss::oss_error &e) {
            EXPECT_EQ(c.code, e.code()) << c.bytes << ": " << e.what();
        }
        EXPECT_EQ(hex(c.bytes), object.getEncodedEntry());
    }
    // A rule the entry has no form for: nothing is written.
    TestDataObject object(file, {{1, app::SecurityConditionPtr(new app::AlwaysSecurityCondition)}});
    EXPECT_NE("", refusal<app::InvalidDataException>([&] { object.write(channel, nullptr); }));
    EXPECT_TRUE(file.entries.empty());
}

TEST_F(ObjectBase, OnlyChangedObjectsAreRewritten)
{
    TestDataObject object(file, entry("full"));
    object.decode();
    object.write(channel, nullptr);
    EXPECT_TRUE(file.entries.empty());

    object.setLabel("Signing data"); // the same value
    EXPECT_TRUE(object.labelAttribute().isChanged());
    object.write(channel, nullptr);
    ASSERT_EQ(1u, file.entries.size());
    EXPECT_EQ(entry("full"), file.entries[0]);
    EXPECT_FALSE(object.isEntryChanged());
    object.write(channel, nullptr);
    EXPECT_EQ(1u, file.entries.size());

    object.setFlags(1);
    object.write(channel, nullptr);
    ASSERT_EQ(2u, file.entries.size());
    EXPECT_EQ(file.entries[1], object.getEncodedEntry());

    // A new object is written once even without changes.
    TestDataObject fresh(file, std::vector<app::AccessControlRule>{});
    fresh.setPath(hex("4501"));
    fresh.write(channel, nullptr);
    fresh.write(channel, nullptr);
    EXPECT_EQ(3u, file.entries.size());
    EXPECT_EQ(entry("none"), file.entries[2]);
    EXPECT_TRUE(channel.finished());
    EXPECT_TRUE(channel.sent().empty());
}
