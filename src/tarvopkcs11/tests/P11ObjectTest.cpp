#include "P11Object.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "HandleGenerator.h"
#include "Templates.h"
#include "TestTokens.h"

using p11test::rvOf;
using p11test::Template;
using pkcs11::HandleGenerator;
using pkcs11::P11Object;

namespace
{

constexpr CK_ULONG kNone = P11Object::kNoValue;

std::string textOf(const std::shared_ptr<pkcs11::P11Attribute> &a)
{
    if (!a || !a->hasValue())
        return "<none>";
    return std::string(reinterpret_cast<const char *>(a->getValue()), a->getLength());
}

std::vector<CK_ATTRIBUTE_TYPE> typesOf(const P11Object &o, const std::vector<CK_ATTRIBUTE_TYPE> &candidates)
{
    std::vector<CK_ATTRIBUTE_TYPE> present;
    for (CK_ATTRIBUTE_TYPE t : candidates)
        if (o.getAttribute(t))
            present.push_back(t);
    std::sort(present.begin(), present.end());
    return present;
}

std::shared_ptr<P11Object> objectFrom(Template t)
{
    auto o = std::make_shared<P11Object>();
    o->setAttributes(t.data(), t.size(), false);
    return o;
}

TEST(P11Object, SetAttributesTable)
{
    std::uint32_t narrowClass = CKO_DATA;
    struct Case {
        const char *name;
        Template tmpl;
        bool checkRequired;
        CK_RV rv;
        std::function<void(const P11Object &)> after;
    };
    auto none = [](const P11Object &) {};
    const Case cases[] = {
        {"data", p11test::dataObject(), true, CKR_OK, none},
        {"data, class only", Template().ulong(CKA_CLASS, CKO_DATA), true, CKR_OK, none},
        {"certificate", p11test::certificate(), true, CKR_OK, none},
        {"public key", p11test::publicKey(), true, CKR_OK, none},
        {"private key", p11test::privateKey(), true, CKR_OK, none},
        {"secret key", p11test::secretKey(), true, CKR_OK, none},
        {"certificate without value",
         Template().ulong(CKA_CLASS, CKO_CERTIFICATE).ulong(CKA_CERTIFICATE_TYPE, CKC_X_509), true,
         CKR_TEMPLATE_INCOMPLETE, none},
        {"public key without exponent",
         Template().ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_RSA).bytes(CKA_MODULUS, {1}), true,
         CKR_TEMPLATE_INCOMPLETE, none},
        {"private key with the public exponent only",
         Template()
             .ulong(CKA_CLASS, CKO_PRIVATE_KEY)
             .ulong(CKA_KEY_TYPE, CKK_RSA)
             .bytes(CKA_MODULUS, {1})
             .bytes(CKA_PUBLIC_EXPONENT, {3}),
         true, CKR_TEMPLATE_INCOMPLETE, none},
        {"secret key without key type", Template().ulong(CKA_CLASS, CKO_SECRET_KEY).bytes(CKA_VALUE, {1}), true,
         CKR_TEMPLATE_INCOMPLETE, none},
        {"no class", Template().text(CKA_LABEL, "x"), true, CKR_TEMPLATE_INCOMPLETE, none},
        {"class of four bytes", Template().bytes(CKA_CLASS, {0, 0, 0, 0}), true, CKR_TEMPLATE_INCOMPLETE, none},
        {"class of one byte", Template().bytes(CKA_CLASS, {0}), true, CKR_TEMPLATE_INCOMPLETE, none},
        {"hardware feature", Template().ulong(CKA_CLASS, CKO_HW_FEATURE), true, CKR_ATTRIBUTE_VALUE_INVALID, none},
        {"domain parameters", Template().ulong(CKA_CLASS, CKO_DOMAIN_PARAMETERS), true, CKR_ATTRIBUTE_VALUE_INVALID,
         none},
        {"mechanism", Template().ulong(CKA_CLASS, CKO_MECHANISM), true, CKR_ATTRIBUTE_VALUE_INVALID, none},
        {"class 8", Template().ulong(CKA_CLASS, 8), true, CKR_TEMPLATE_INCOMPLETE, none},
        {"vendor class", Template().ulong(CKA_CLASS, CKO_VENDOR_DEFINED), true, CKR_TEMPLATE_INCOMPLETE, none},
        {"no class, unchecked", Template().text(CKA_LABEL, "x"), false, CKR_OK, none},
        {"class 5, unchecked", Template().ulong(CKA_CLASS, CKO_HW_FEATURE), false, CKR_OK, none},
        {"last entry of a type wins", Template().text(CKA_LABEL, "first").ulong(CKA_CLASS, 0).text(CKA_LABEL, "last"),
         true, CKR_OK,
         [](const P11Object &o) {
             EXPECT_EQ("last", textOf(o.getAttribute(CKA_LABEL)));
             EXPECT_EQ(4u + sizeof(CK_ULONG), o.getSize());
         }},
        {"entries before a bad one stay", Template().text(CKA_LABEL, "kept").bytes(0x171, {1}).bytes(CKA_ID, {7}),
         false, CKR_ATTRIBUTE_TYPE_INVALID,
         [](const P11Object &o) {
             EXPECT_EQ("kept", textOf(o.getAttribute(CKA_LABEL)));
             EXPECT_FALSE(o.getAttribute(CKA_ID));
         }},
        {"empty value", Template().ulong(CKA_CLASS, 0).bytes(CKA_VALUE, {}), false, CKR_ATTRIBUTE_VALUE_INVALID, none},
        {"null value", Template().raw(CKA_VALUE, nullptr, 8), false, CKR_ARGUMENTS_BAD, none},
        {"output marker as length", Template().raw(CKA_LABEL, &narrowClass, CK_UNAVAILABLE_INFORMATION), false,
         CKR_ATTRIBUTE_VALUE_INVALID, none},
        {"vendor text", Template().ulong(CKA_CLASS, 0).text(0x80000008, "note"), true, CKR_OK, none},
    };
    for (const Case &c : cases) {
        P11Object o;
        Template earlier = Template().bytes(CKA_SUBJECT, {1, 2});
        o.setAttributes(earlier.data(), earlier.size(), false);
        Template t = c.tmpl;
        EXPECT_EQ(c.rv, rvOf([&] { o.setAttributes(t.data(), t.size(), c.checkRequired); })) << c.name;
        EXPECT_FALSE(o.getAttribute(CKA_SUBJECT)) << c.name << ": the map is emptied first";
        c.after(o);
    }
    P11Object o;
    Template one = p11test::dataObject();
    EXPECT_EQ(CKR_ARGUMENTS_BAD, rvOf([&] { o.setAttributes(nullptr, 1, true); }));
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, rvOf([&] { o.setAttributes(one.data(), 0, true); }));
}

TEST(P11Object, TypedReadersTable)
{
    struct Case {
        const char *name;
        Template tmpl;
        CK_ULONG objectClass, keyType, certificateType;
        bool notOfClassPrivate, notOfKeyTypeRsa;
    };
    const Case cases[] = {
        {"CK_ULONG values",
         Template().ulong(CKA_CLASS, CKO_PRIVATE_KEY).ulong(CKA_KEY_TYPE, CKK_RSA).ulong(CKA_CERTIFICATE_TYPE, 0),
         CKO_PRIVATE_KEY, CKK_RSA, CKC_X_509, false, false},
        {"other values", Template().ulong(CKA_CLASS, CKO_PUBLIC_KEY).ulong(CKA_KEY_TYPE, CKK_EC), CKO_PUBLIC_KEY,
         CKK_EC, kNone, true, true},
        {"absent", Template().text(CKA_LABEL, "x"), kNone, kNone, kNone, false, false},
        {"four bytes",
         Template()
             .bytes(CKA_CLASS, {3, 0, 0, 0})
             .bytes(CKA_KEY_TYPE, {0, 0, 0, 0})
             .bytes(CKA_CERTIFICATE_TYPE, {0, 0, 0, 0}),
         kNone, kNone, kNone, true, true},
        {"one byte", Template().bytes(CKA_CLASS, {3}).bytes(CKA_KEY_TYPE, {0}), kNone, kNone, kNone, true, true},
        {"sixteen bytes", Template().bytes(CKA_CLASS, std::vector<CK_BYTE>(16, 0)), kNone, kNone, kNone, true, false},
        {"the sentinel itself", Template().ulong(CKA_CLASS, 0x80000000UL), 0x80000000UL, kNone, kNone, true, false},
    };
    for (const Case &c : cases) {
        auto o = objectFrom(c.tmpl);
        EXPECT_EQ(c.objectClass, o->getObjectClass()) << c.name;
        EXPECT_EQ(c.keyType, o->getKeyType()) << c.name;
        EXPECT_EQ(c.certificateType, o->getCertificateType()) << c.name;
        EXPECT_EQ(c.notOfClassPrivate, o->isNotOfClass(CKO_PRIVATE_KEY)) << c.name;
        EXPECT_EQ(c.notOfKeyTypeRsa, o->isNotOfKeyType(CKK_RSA)) << c.name;
    }
}

TEST(P11Object, BooleanReadersTable)
{
    struct Case {
        const char *name;
        Template tmpl;
        bool isTrue, isFalse;
    };
    const Case cases[] = {
        {"true", Template().bbool(CKA_TOKEN, CK_TRUE), true, false},
        {"false", Template().bbool(CKA_TOKEN, CK_FALSE), false, true},
        {"byte 2", Template().bbool(CKA_TOKEN, 2), false, false},
        {"CK_ULONG 1", Template().ulong(CKA_TOKEN, 1), false, false},
        {"CK_ULONG 0", Template().ulong(CKA_TOKEN, 0), false, false},
        {"absent", Template().text(CKA_LABEL, "x"), false, false},
    };
    for (const Case &c : cases) {
        auto o = objectFrom(c.tmpl);
        EXPECT_EQ(c.isTrue, o->isAttributeTrue(CKA_TOKEN)) << c.name;
        EXPECT_EQ(c.isFalse, o->isAttributeFalse(CKA_TOKEN)) << c.name;
    }
    auto freed = objectFrom(Template().bbool(CKA_TOKEN, CK_FALSE));
    freed->getAttribute(CKA_TOKEN)->freeValue();
    EXPECT_FALSE(freed->isAttributeFalse(CKA_TOKEN));
}

TEST(P11Object, FindAttributeSaveAndValidValueTable)
{
    auto o = objectFrom(Template()
                            .bytes(CKA_MODULUS, {1, 2, 3})
                            .ulong(CKA_MODULUS_BITS, 1024)
                            .bytes(CKA_VALUE_LEN, {16, 0, 0, 0})
                            .text(CKA_LABEL, "gone"));
    o->getAttribute(CKA_LABEL)->freeValue();
    struct Case {
        CK_ATTRIBUTE_TYPE type;
        CK_ULONG expected;
        CK_RV rv;
        bool found;
    };
    const Case cases[] = {
        {CKA_MODULUS, 0, CKR_OK, true},
        {CKA_MODULUS, 3, CKR_OK, true},
        {CKA_MODULUS, 4, CKR_ATTRIBUTE_VALUE_INVALID, false},
        {CKA_MODULUS_BITS, sizeof(CK_ULONG), CKR_OK, true},
        {CKA_VALUE_LEN, sizeof(CK_ULONG), CKR_ATTRIBUTE_VALUE_INVALID, false},
        {CKA_LABEL, 0, CKR_ATTRIBUTE_VALUE_INVALID, false},
        {CKA_PUBLIC_EXPONENT, 0, CKR_OK, false},
        {CKA_PUBLIC_EXPONENT, sizeof(CK_ULONG), CKR_OK, false},
    };
    for (const Case &c : cases) {
        std::shared_ptr<pkcs11::P11Attribute> a;
        EXPECT_EQ(c.rv, rvOf([&] { a = o->findAttributeSave(c.type, c.expected); })) << std::hex << c.type;
        EXPECT_EQ(c.found, bool(a)) << std::hex << c.type;
    }

    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, rvOf([&] { o->getValidValue(); }));
    auto withValue = objectFrom(Template().bytes(CKA_VALUE, {9, 9}));
    EXPECT_EQ(2u, withValue->getValidValue()->getLength());
    withValue->getAttribute(CKA_VALUE)->freeValue();
    EXPECT_EQ(CKR_TEMPLATE_INCONSISTENT, rvOf([&] { withValue->getValidValue(); }));
}

TEST(P11Object, SizeIsTheSumOfTheValueLengths)
{
    auto o = objectFrom(Template().text(CKA_LABEL, "hello").ulong(CKA_CLASS, CKO_DATA));
    EXPECT_EQ(5u + sizeof(CK_ULONG), o->getSize());
    o->getAttribute(CKA_LABEL)->freeValue();
    EXPECT_EQ(sizeof(CK_ULONG), o->getSize());
    EXPECT_EQ(0u, P11Object(P11Object::WithoutHandle()).getSize());
}

TEST(P11Object, MatchesTable)
{
    auto key = objectFrom(p11test::privateKey().text(CKA_LABEL, "k"));
    auto bare = objectFrom(Template().text(CKA_LABEL, "k"));
    auto empty = std::make_shared<P11Object>(P11Object::WithoutHandle());
    struct Case {
        const char *name;
        std::shared_ptr<P11Object> object;
        std::shared_ptr<P11Object> templ;
        bool result;
    };
    auto t = [](Template tm) {
        auto o = std::make_shared<P11Object>(P11Object::WithoutHandle());
        o->setAttributes(tm.data(), tm.size(), false);
        return o;
    };
    const Case cases[] = {
        {"empty template, key", key, empty, true},
        {"empty template, empty object", empty, empty, true},
        {"no template object", key, nullptr, true},
        {"class and label", key, t(Template().ulong(CKA_CLASS, CKO_PRIVATE_KEY).text(CKA_LABEL, "k")), true},
        {"the whole key", key, t(p11test::privateKey().text(CKA_LABEL, "k")), true},
        {"certificate class, key", key, t(Template().ulong(CKA_CLASS, CKO_CERTIFICATE)), false},
        {"certificate class, no class", bare, t(Template().ulong(CKA_CLASS, CKO_CERTIFICATE)), false},
        {"label prefix", key, t(Template().text(CKA_LABEL, "kk")), false},
        {"class of four bytes", key, t(Template().bytes(CKA_CLASS, {3, 0, 0, 0})), false},
        {"one more attribute", key, t(Template().text(CKA_LABEL, "k").bytes(CKA_ID, {1})), false},
        {"object against itself", key, key, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(c.result, c.object->matches(c.templ)) << c.name;
    }
}

TEST(P11Object, DefaultKeyAttributesTable)
{
    struct Case {
        bool generated, privateKey;
        std::vector<CK_ATTRIBUTE_TYPE> added;
    };
    const Case cases[] = {
        {false,
         true,
         {CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_DERIVE, CKA_SENSITIVE, CKA_EXTRACTABLE,
          CKA_MODIFIABLE}},
        {true,
         true,
         {CKA_DECRYPT, CKA_SIGN, CKA_SIGN_RECOVER, CKA_UNWRAP, CKA_DERIVE, CKA_SENSITIVE, CKA_ALWAYS_SENSITIVE,
          CKA_NEVER_EXTRACTABLE, CKA_LOCAL, CKA_MODIFIABLE}},
        {false, false, {CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP, CKA_EXTRACTABLE, CKA_MODIFIABLE}},
        {true,
         false,
         {CKA_ENCRYPT, CKA_VERIFY, CKA_VERIFY_RECOVER, CKA_WRAP, CKA_EXTRACTABLE, CKA_LOCAL, CKA_MODIFIABLE}},
    };
    const std::vector<CK_ATTRIBUTE_TYPE> all = {CKA_CLASS,
                                                CKA_ENCRYPT,
                                                CKA_DECRYPT,
                                                CKA_WRAP,
                                                CKA_UNWRAP,
                                                CKA_SIGN,
                                                CKA_SIGN_RECOVER,
                                                CKA_VERIFY,
                                                CKA_VERIFY_RECOVER,
                                                CKA_DERIVE,
                                                CKA_SENSITIVE,
                                                CKA_EXTRACTABLE,
                                                CKA_LOCAL,
                                                CKA_NEVER_EXTRACTABLE,
                                                CKA_ALWAYS_SENSITIVE,
                                                CKA_MODIFIABLE};
    for (const Case &c : cases) {
        // CKA_MODIFIABLE is given as CK_FALSE and keeps that value.
        auto o = objectFrom(Template().ulong(CKA_CLASS, CKO_DATA).bbool(CKA_MODIFIABLE, CK_FALSE));
        o->addDefaultKeyAttributes(c.generated, c.privateKey);
        std::vector<CK_ATTRIBUTE_TYPE> expected = c.added;
        expected.insert(expected.begin(), CKA_CLASS);
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, typesOf(*o, all)) << c.generated << c.privateKey;
        for (CK_ATTRIBUTE_TYPE type : c.added) {
            if (type != CKA_MODIFIABLE) {
                EXPECT_TRUE(o->isAttributeTrue(type)) << std::hex << type;
            }
        }
        EXPECT_TRUE(o->isAttributeFalse(CKA_MODIFIABLE));
    }
}

TEST(P11Object, CopyHasItsOwnHandleValuesAndTheSameLinks)
{
    auto token = p11test::makeToken();
    auto partner = std::make_shared<P11Object>();
    auto source = objectFrom(p11test::secretKey().text(CKA_LABEL, "src"));
    source->setOwningToken(token);
    source->setPartnerKey(partner);
    source->setCardName("DID_1");
    source->setCardContainer("1.0.24727.3.0.0.2");
    CK_OBJECT_HANDLE sourceHandle = source->getHandle();
    {
        P11Object copy(*source);
        EXPECT_NE(CK_INVALID_HANDLE, copy.getHandle());
        EXPECT_NE(sourceHandle, copy.getHandle());
        EXPECT_EQ(token, copy.getOwningToken().lock());
        EXPECT_EQ(partner, copy.getPartnerKey().lock());
        EXPECT_EQ("DID_1", copy.getCardName());
        EXPECT_EQ("1.0.24727.3.0.0.2", copy.getCardContainer());
        EXPECT_EQ(source->getSize(), copy.getSize());
        auto mine = copy.getAttribute(CKA_VALUE);
        auto theirs = source->getAttribute(CKA_VALUE);
        EXPECT_TRUE(*mine == *theirs);
        EXPECT_NE(mine, theirs);
        EXPECT_NE(mine->getValue(), theirs->getValue());
        theirs->freeValue();
        EXPECT_EQ(16u, mine->getLength());
        EXPECT_TRUE(HandleGenerator::instance().isInUse(copy.getHandle()));
    }
    EXPECT_TRUE(HandleGenerator::instance().isInUse(sourceHandle));
    // An attribute without bytes cannot be copied, and the copy draws nothing.
    size_t issued = HandleGenerator::instance().issuedCount();
    EXPECT_EQ(CKR_ARGUMENTS_BAD, rvOf([&] { P11Object again(*source); }));
    EXPECT_EQ(issued, HandleGenerator::instance().issuedCount());
}

TEST(P11Object, HandlesLiveAsLongAsTheirObjects)
{
    CK_OBJECT_HANDLE handle;
    {
        P11Object o;
        handle = o.getHandle();
        EXPECT_TRUE(HandleGenerator::instance().isInUse(handle));
    }
    EXPECT_FALSE(HandleGenerator::instance().isInUse(handle));

    // Templates and scratch objects draw none.
    auto nonModifiable = objectFrom(
        Template().ulong(CKA_CLASS, CKO_SECRET_KEY).bbool(CKA_MODIFIABLE, CK_FALSE).bbool(CKA_SENSITIVE, CK_TRUE));
    size_t issued = HandleGenerator::instance().issuedCount();
    P11Object scratch{P11Object::WithoutHandle()};
    EXPECT_EQ(CK_INVALID_HANDLE, scratch.getHandle());
    Template label = Template().text(CKA_LABEL, "x");
    nonModifiable->checkGivenAttributesLogical(label.data(), label.size());
    EXPECT_EQ(issued, HandleGenerator::instance().issuedCount());
}

struct ChangeCase {
    const char *name;
    Template object;   // the object's attributes
    bool ownedByToken; // the token link is set
    bool tokenAlive;   // and the token still exists
    CK_RV storeResult; // what the write-back answers
    Template change;
    CK_RV rv;
    size_t storeCalls;
    std::string labelAfter;
};

TEST(P11Object, ChangeAttributesTable)
{
    auto tokenKey = [] { return p11test::secretKey().bbool(CKA_TOKEN, CK_TRUE).text(CKA_LABEL, "old"); };
    const ChangeCase cases[] = {
        {"session object", p11test::dataObject().text(CKA_LABEL, "old"), false, false, CKR_OK,
         Template().text(CKA_LABEL, "new"), CKR_OK, 0, "new"},
        {"token object", tokenKey(), true, true, CKR_OK, Template().text(CKA_LABEL, "new").bytes(CKA_ID, {1}), CKR_OK,
         1, "new"},
        {"token object of a gone token", tokenKey(), true, false, CKR_OK, Template().text(CKA_LABEL, "new"), CKR_OK, 0,
         "new"},
        {"token object without token link", tokenKey(), false, false, CKR_OK, Template().text(CKA_LABEL, "new"), CKR_OK,
         0, "new"},
        {"CKA_TOKEN as CK_ULONG", p11test::dataObject().ulong(CKA_TOKEN, 1).text(CKA_LABEL, "old"), true, true, CKR_OK,
         Template().text(CKA_LABEL, "new"), CKR_OK, 0, "new"},
        {"failing write-back", tokenKey(), true, true, CKR_DEVICE_ERROR,
         Template().text(CKA_LABEL, "new").bytes(CKA_ID, {1}), CKR_DEVICE_ERROR, 1, "old"},
        {"write-back refused", tokenKey(), true, true, CKR_TOKEN_WRITE_PROTECTED, Template().text(CKA_LABEL, "new"),
         CKR_TOKEN_WRITE_PROTECTED, 1, "old"},
        {"label of a non-modifiable object", tokenKey().bbool(CKA_MODIFIABLE, CK_FALSE), true, true, CKR_OK,
         Template().text(CKA_LABEL, "new"), CKR_OK, 1, "new"},
        {"value of a non-modifiable object", tokenKey().bbool(CKA_MODIFIABLE, CK_FALSE), true, true, CKR_OK,
         Template().text(CKA_LABEL, "new").bytes(CKA_VALUE, {1}), CKR_TEMPLATE_INCONSISTENT, 0, "old"},
        {"sensitive secret key made non-sensitive", tokenKey().bbool(CKA_SENSITIVE, CK_TRUE), true, true, CKR_OK,
         Template().text(CKA_LABEL, "new").bbool(CKA_SENSITIVE, CK_FALSE), CKR_TEMPLATE_INCONSISTENT, 0, "old"},
        {"sensitive private key made non-sensitive",
         p11test::privateKey().bbool(CKA_SENSITIVE, CK_TRUE).text(CKA_LABEL, "old"), false, false, CKR_OK,
         Template().text(CKA_LABEL, "new").bbool(CKA_SENSITIVE, CK_FALSE), CKR_OK, 0, "new"},
        {"bad entry after a good one", tokenKey(), true, true, CKR_OK,
         Template().text(CKA_LABEL, "new").bytes(0x80000001, {1}), CKR_ATTRIBUTE_TYPE_INVALID, 0, "old"},
        {"empty value after a good one", tokenKey(), true, true, CKR_OK,
         Template().text(CKA_LABEL, "new").bytes(CKA_VALUE, {}), CKR_ATTRIBUTE_VALUE_INVALID, 0, "old"},
        {"empty label", tokenKey(), true, true, CKR_OK, Template().bytes(CKA_LABEL, {}), CKR_OK, 1,
         std::string(1, '\0')},
    };
    for (const ChangeCase &c : cases) {
        auto token = p11test::makeToken();
        token->failStoreWith(c.storeResult);
        auto object = objectFrom(c.object);
        if (c.ownedByToken)
            object->setOwningToken(token);
        if (!c.tokenAlive)
            token.reset();
        CK_ULONG sizeBefore = object->getSize();
        auto idBefore = object->getAttribute(CKA_ID);
        Template change = c.change;
        EXPECT_EQ(c.rv, rvOf([&] { object->changeAttributes(change.data(), change.size()); })) << c.name;
        EXPECT_EQ(c.labelAfter, textOf(object->getAttribute(CKA_LABEL))) << c.name;
        if (token) {
            auto calls = token->storeCalls();
            ASSERT_EQ(c.storeCalls, calls.size()) << c.name;
            if (!calls.empty()) {
                EXPECT_EQ(object.get(), calls[0].object) << c.name;
                EXPECT_EQ(change.size(), calls[0].types.size()) << c.name;
            }
        }
        if (c.rv != CKR_OK) {
            EXPECT_EQ(sizeBefore, object->getSize()) << c.name;
            EXPECT_EQ(idBefore, object->getAttribute(CKA_ID)) << c.name;
        }
    }
    P11Object o;
    Template one = Template().text(CKA_LABEL, "x");
    EXPECT_EQ(CKR_ARGUMENTS_BAD, rvOf([&] { o.changeAttributes(nullptr, 1); }));
    EXPECT_EQ(CKR_TEMPLATE_INCOMPLETE, rvOf([&] { o.changeAttributes(one.data(), 0); }));
}

// A change builds new attributes: one that a reader holds keeps its bytes.
TEST(P11Object, ChangeLeavesHeldAttributesAlone)
{
    auto o = objectFrom(Template().text(CKA_LABEL, "before"));
    auto held = o->getAttribute(CKA_LABEL);
    Template change = Template().text(CKA_LABEL, "after");
    o->changeAttributes(change.data(), change.size());
    EXPECT_EQ("before", textOf(held));
    EXPECT_EQ("after", textOf(o->getAttribute(CKA_LABEL)));
}

// One table of every bad argument of the object operations and its code.
TEST(P11Object, BadArgumentsTable)
{
    CK_BYTE byte = 1;
    struct Case {
        const char *name;
        std::function<void()> call;
        CK_RV rv;
    };
    auto create = [](Template t) {
        return [t]() mutable {
            P11Object o{P11Object::WithoutHandle()};
            o.setAttributes(t.data(), t.size(), true);
        };
    };
    auto change = [](Template object, Template t) {
        return [object, t]() mutable {
            auto o = objectFrom(object);
            o->changeAttributes(t.data(), t.size());
        };
    };
    const Case cases[] = {
        {"null template", [] { P11Object().setAttributes(nullptr, 3, false); }, CKR_ARGUMENTS_BAD},
        {"count 0",
         [] {
             Template t = Template().ulong(CKA_CLASS, 0);
             P11Object().setAttributes(t.data(), 0, false);
         },
         CKR_TEMPLATE_INCOMPLETE},
        {"null value", create(Template().raw(CKA_CLASS, nullptr, sizeof(CK_ULONG))), CKR_ARGUMENTS_BAD},
        {"empty value", create(Template().bytes(CKA_CLASS, {})), CKR_ATTRIBUTE_VALUE_INVALID},
        {"output marker length", create(Template().raw(CKA_LABEL, &byte, CK_UNAVAILABLE_INFORMATION)),
         CKR_ATTRIBUTE_VALUE_INVALID},
        {"unlisted type", create(Template().ulong(CKA_CLASS, 0).bbool(0x171, 1)), CKR_ATTRIBUTE_TYPE_INVALID},
        {"missing class", create(Template().text(CKA_LABEL, "x")), CKR_TEMPLATE_INCOMPLETE},
        {"mis-sized class", create(Template().bytes(CKA_CLASS, {0, 0, 0, 0})), CKR_TEMPLATE_INCOMPLETE},
        {"refused class", create(Template().ulong(CKA_CLASS, CKO_DOMAIN_PARAMETERS)), CKR_ATTRIBUTE_VALUE_INVALID},
        {"missing required", create(Template().ulong(CKA_CLASS, CKO_SECRET_KEY).ulong(CKA_KEY_TYPE, CKK_AES)),
         CKR_TEMPLATE_INCOMPLETE},
        {"inconsistent change", change(Template().bbool(CKA_MODIFIABLE, CK_FALSE), Template().bytes(CKA_VALUE, {1})),
         CKR_TEMPLATE_INCONSISTENT},
        {"null change", change(Template().text(CKA_LABEL, "x"), Template().raw(CKA_ID, nullptr, 1)), CKR_ARGUMENTS_BAD},
        {"no valid value", [] { P11Object().getValidValue(); }, CKR_TEMPLATE_INCONSISTENT},
        {"mis-sized read",
         [] {
             objectFrom(Template().bytes(CKA_MODULUS_BITS, {1}))->findAttributeSave(CKA_MODULUS_BITS, sizeof(CK_ULONG));
         },
         CKR_ATTRIBUTE_VALUE_INVALID},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.rv, rvOf(c.call)) << c.name;
}

} // namespace
