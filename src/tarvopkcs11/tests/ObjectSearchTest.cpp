#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "TestContainer.h"

using namespace p11test;
using pkcs11::P11Object;
using pkcs11::P11ObjectSearchBase;

namespace
{

using Handles = std::vector<CK_OBJECT_HANDLE>;

// A container of named objects; handles are random, so the tests speak of
// names and of the order the container keeps: the order the objects went
// in, whatever their handles.
class ObjectSearch : public ::testing::Test
{
protected:
    void add(const std::string &name, Template attributes, const std::string &cardName = "")
    {
        auto object = objectFrom(attributes, cardName);
        objects[name] = object;
        container.addObject(object);
    }
    CK_OBJECT_HANDLE handleOf(const std::string &name) const { return objects.at(name)->getHandle(); }
    Handles handlesOf(const std::vector<std::string> &names) const
    {
        Handles handles;
        for (const auto &name : names)
            handles.push_back(handleOf(name));
        return handles;
    }
    // One findObjects call on the container's own search.
    Handles next(CK_ULONG maximum, bool hidePrivate = false)
    {
        Handles found(maximum + 1, CK_INVALID_HANDLE);
        CK_ULONG count = 99;
        container.findObjects(found.data(), maximum, &count, hidePrivate);
        EXPECT_EQ(found[maximum], CK_INVALID_HANDLE);
        found.resize(count);
        return found;
    }
    Handles all(Template wanted, bool hidePrivate = false)
    {
        container.findObjectsInit(wanted.size() ? wanted.data() : nullptr, wanted.size());
        Handles found = next(1000, hidePrivate);
        container.findObjectsFinal();
        return found;
    }

    void SetUp() override
    {
        add("data", Template().ulong(CKA_CLASS, CKO_DATA).text(CKA_LABEL, "a"));
        add("cert", Template().ulong(CKA_CLASS, CKO_CERTIFICATE).text(CKA_LABEL, "a"));
        add("private", Template().ulong(CKA_CLASS, CKO_DATA).text(CKA_LABEL, "b").bbool(CKA_PRIVATE, CK_TRUE));
        add("public", Template().ulong(CKA_CLASS, CKO_DATA).text(CKA_LABEL, "b").bbool(CKA_PRIVATE, CK_FALSE));
    }

    TestContainer container;
    std::map<std::string, std::shared_ptr<P11Object>> objects;
};

} // namespace

TEST_F(ObjectSearch, TemplatesSelectInTheOrderObjectsWentIn)
{
    struct Case {
        const char *what;
        Template wanted;
        bool hidePrivate;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"empty template", Template(), false, {"data", "cert", "private", "public"}},
        {"empty template, no user", Template(), true, {"data", "cert", "public"}},
        {"class", Template().ulong(CKA_CLASS, CKO_DATA), false, {"data", "private", "public"}},
        {"label", Template().text(CKA_LABEL, "a"), false, {"data", "cert"}},
        {"two attributes", Template().ulong(CKA_CLASS, CKO_DATA).text(CKA_LABEL, "b"), true, {"public"}},
        {"private wanted, no user", Template().bbool(CKA_PRIVATE, CK_TRUE), true, {}},
        {"private wanted", Template().bbool(CKA_PRIVATE, CK_TRUE), false, {"private"}},
        {"a longer value", Template().text(CKA_LABEL, "ab"), false, {}},
        {"a prefix of the class value", Template().bytes(CKA_CLASS, {0}), false, {}},
        {"an attribute no object has", Template().text(CKA_ID, "a"), false, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(all(c.wanted, c.hidePrivate), handlesOf(c.expected));
    }
    EXPECT_EQ(container.refreshes, 10);
    EXPECT_EQ(container.objectsSeenAtRefresh, 4u);
    EXPECT_FALSE(container.lastForce);
}

TEST_F(ObjectSearch, ObjectsWithoutValueBytesMatchEveryTemplate)
{
    add("bare", Template());
    EXPECT_EQ(all(Template().text(CKA_LABEL, "nothing like it")), handlesOf({"bare"}));
    EXPECT_EQ(all(Template().ulong(CKA_CLASS, CKO_CERTIFICATE), true), handlesOf({"cert", "bare"}));
    // Attributes whose bytes were freed hold none, also the one the template
    // names; one attribute with bytes left makes the object an ordinary one.
    add("freed", Template().text(CKA_LABEL, "x").bbool(CKA_TOKEN, CK_TRUE));
    add("partly", Template().text(CKA_LABEL, "x").bbool(CKA_TOKEN, CK_TRUE));
    for (const char *name : {"freed", "partly"})
        objects[name]->getAttribute(CKA_LABEL)->freeValue();
    objects["freed"]->getAttribute(CKA_TOKEN)->freeValue();
    EXPECT_EQ(all(Template().text(CKA_LABEL, "a")), handlesOf({"data", "cert", "bare", "freed"}));
    EXPECT_EQ(all(Template().bbool(CKA_TOKEN, CK_TRUE)), handlesOf({"bare", "freed", "partly"}));
}

TEST_F(ObjectSearch, PagingOverSeveralCalls)
{
    const Handles data = handlesOf({"data", "private", "public"});
    Template wanted = Template().ulong(CKA_CLASS, CKO_DATA);
    container.findObjectsInit(wanted.data(), wanted.size());
    EXPECT_EQ(next(2), Handles(data.begin(), data.begin() + 2));
    EXPECT_EQ(next(2), Handles(data.begin() + 2, data.end()));
    EXPECT_EQ(next(2), Handles());
    EXPECT_EQ(next(2), Handles());
    // A new search without a final starts again from the first object.
    container.findObjectsInit(wanted.data(), wanted.size());
    EXPECT_EQ(next(1), Handles(data.begin(), data.begin() + 1));
    container.findObjectsInit(wanted.data(), wanted.size());
    EXPECT_EQ(next(3), data);
}

TEST_F(ObjectSearch, RemovingThePositionObjectEndsTheSearch)
{
    const Handles every = handlesOf({"data", "cert", "private", "public"});
    container.findObjectsInit(nullptr, 0);
    EXPECT_EQ(next(1), Handles(every.begin(), every.begin() + 1));
    // The second object is the position now.
    auto positionObject = container.findObject(every[1]);
    ASSERT_TRUE(positionObject);
    container.removeObject(positionObject);
    EXPECT_EQ(next(10), Handles());
    // Removing any other object keeps the walk going.
    container.findObjectsInit(nullptr, 0);
    EXPECT_EQ(next(1), Handles(every.begin(), every.begin() + 1));
    container.removeObject(container.findObject(every.back()));
    EXPECT_EQ(next(10), Handles(every.begin() + 2, every.end() - 1));
}

TEST_F(ObjectSearch, CallFailures)
{
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 7;
    EXPECT_EQ(rvOf([&] { container.findObjects(found, 4, &count, false); }), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(rvOf([&] { container.findObjectsInit(nullptr, 1); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(container.refreshes, 0);
    container.findObjectsInit(nullptr, 0);
    EXPECT_EQ(rvOf([&] { container.findObjects(found, 0, &count, false); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(rvOf([&] { container.findObjects(nullptr, 4, &count, false); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(rvOf([&] { container.findObjects(found, 4, nullptr, false); }), CKR_ARGUMENTS_BAD);
    // None of them moved the search.
    EXPECT_EQ(next(10).size(), 4u);
    container.findObjectsFinal();
    EXPECT_EQ(rvOf([&] { container.findObjects(found, 4, &count, false); }), CKR_OPERATION_NOT_INITIALIZED);
}

TEST_F(ObjectSearch, RefusedTemplateLeavesNoSearch)
{
    container.findObjectsInit(nullptr, 0);
    Template refused[] = {
        Template().raw(CKA_LABEL, nullptr, CK_UNAVAILABLE_INFORMATION),
        Template().text(CKA_LABEL, "a").raw(CKA_ID, nullptr, CK_UNAVAILABLE_INFORMATION),
    };
    for (Template &wanted : refused) {
        EXPECT_NE(rvOf([&] { container.findObjectsInit(wanted.data(), wanted.size()); }), CKR_OK);
        CK_OBJECT_HANDLE found[4];
        CK_ULONG count = 0;
        EXPECT_EQ(rvOf([&] { container.findObjects(found, 4, &count, false); }), CKR_OPERATION_NOT_INITIALIZED);
        container.findObjectsInit(nullptr, 0);
    }
}

TEST_F(ObjectSearch, EmptyContainerFindsNothing)
{
    TestContainer empty;
    empty.findObjectsInit(nullptr, 0);
    CK_OBJECT_HANDLE found[2];
    CK_ULONG count = 5;
    empty.findObjects(found, 2, &count, false);
    EXPECT_EQ(count, 0u);
    // An object added after the start of a search is not reached by it.
    auto late = objectFrom(Template().text(CKA_LABEL, "late"));
    empty.addObject(late);
    empty.findObjects(found, 2, &count, false);
    EXPECT_EQ(count, 0u);
    empty.findObjectsInit(nullptr, 0);
    empty.findObjects(found, 2, &count, false);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(found[0], late->getHandle());
}

TEST_F(ObjectSearch, LookUpByHandle)
{
    EXPECT_EQ(container.findObject(handleOf("cert")), objects["cert"]);
    EXPECT_EQ(container.findObject(CK_INVALID_HANDLE), nullptr);
    container.removeObject(objects["cert"]);
    EXPECT_EQ(container.findObject(handleOf("cert")), nullptr);
    EXPECT_EQ(container.getObjectCount(), 3u);
    // Handle-less objects (templates, scratch objects) never enter.
    auto scratch = std::make_shared<P11Object>(P11Object::WithoutHandle());
    EXPECT_EQ(rvOf([&] { container.addObject(scratch); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(container.getObjectCount(), 3u);
}

TEST_F(ObjectSearch, LookUpByCardNameComparesEveryByte)
{
    const std::string withZero("key\0one", 7), otherAfterZero("key\0two", 7);
    add("keyOne", Template().ulong(CKA_CLASS, CKO_PRIVATE_KEY), withZero);
    add("keyTwo", Template().ulong(CKA_CLASS, CKO_PRIVATE_KEY), otherAfterZero);
    add("certOne", Template().ulong(CKA_CLASS, CKO_CERTIFICATE), withZero);
    add("keyOneAgain", Template().ulong(CKA_CLASS, CKO_PRIVATE_KEY), withZero);
    struct Case {
        std::string name;
        CK_OBJECT_CLASS objectClass;
        std::vector<std::string> candidates;
    };
    const Case cases[] = {
        {withZero, CKO_PRIVATE_KEY, {"keyOne", "keyOneAgain"}},
        {otherAfterZero, CKO_PRIVATE_KEY, {"keyTwo"}},
        {withZero, CKO_CERTIFICATE, {"certOne"}},
        {"key", CKO_PRIVATE_KEY, {}},
        {withZero, CKO_PUBLIC_KEY, {}},
        {"", CKO_DATA, {"data", "private", "public"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name.size());
        auto found = container.findObjectByName(c.name, c.objectClass);
        if (c.candidates.empty()) {
            EXPECT_EQ(found, nullptr);
            continue;
        }
        // The first in the container's order.
        ASSERT_TRUE(found);
        EXPECT_EQ(found->getHandle(), handlesOf(c.candidates).front());
    }
}

TEST_F(ObjectSearch, SearchesTheCallersHoldAreIndependent)
{
    const Handles every = handlesOf({"data", "cert", "private", "public"});
    P11ObjectSearchBase::SearchState first, second;
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    EXPECT_EQ(rvOf([&] { container.findObjects(first, found, 4, &count, false); }), CKR_OPERATION_NOT_INITIALIZED);
    Template labelA = Template().text(CKA_LABEL, "a");
    container.findObjectsInit(first, nullptr, 0);
    container.findObjectsInit(second, labelA.data(), labelA.size());
    container.findObjectsInit(nullptr, 0);

    container.findObjects(first, found, 1, &count, false);
    EXPECT_EQ(Handles(found, found + count), Handles(every.begin(), every.begin() + 1));
    container.findObjects(second, found, 4, &count, false);
    EXPECT_EQ(Handles(found, found + count), handlesOf({"data", "cert"}));
    EXPECT_EQ(next(2), Handles(every.begin(), every.begin() + 2));
    // The rest of the first search, private objects held back.
    Handles rest(every.begin() + 1, every.end());
    rest.erase(std::remove(rest.begin(), rest.end(), handleOf("private")), rest.end());
    container.findObjects(first, found, 4, &count, true);
    EXPECT_EQ(Handles(found, found + count), rest);
    P11ObjectSearchBase::findObjectsFinal(first);
    EXPECT_EQ(rvOf([&] { container.findObjects(first, found, 4, &count, false); }), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(next(4), Handles(every.begin() + 2, every.end()));
    // A refused template ends only the caller's search.
    Template refused = Template().raw(CKA_LABEL, nullptr, CK_UNAVAILABLE_INFORMATION);
    container.findObjectsInit(second, nullptr, 0);
    EXPECT_NE(rvOf([&] { container.findObjectsInit(second, refused.data(), refused.size()); }), CKR_OK);
    EXPECT_FALSE(second.searchTemplate);
}

// Many objects in and out, their handles random: the walk, the look-ups and
// the paging keep the order they went in, a second add of a held object keeps
// one entry in its place and removing an object the container does not hold
// changes nothing.
TEST_F(ObjectSearch, ManyObjectsKeepTheOrderTheyWentIn)
{
    TestContainer many;
    std::vector<std::shared_ptr<P11Object>> held;
    for (int i = 0; i < 300; ++i) {
        held.push_back(objectFrom(Template().text(CKA_LABEL, i % 3 ? "other" : "third")));
        many.addObject(held.back());
    }
    many.addObject(held[7]);
    many.removeObject(objects["data"]);
    many.removeObject(nullptr);
    for (std::size_t i = 0; i < held.size(); i += 2)
        many.removeObject(held[i]);
    ASSERT_EQ(many.getObjectCount(), 150u);

    Handles odd, oddThirds;
    for (std::size_t i = 1; i < held.size(); i += 2) {
        odd.push_back(held[i]->getHandle());
        if (i % 3 == 0)
            oddThirds.push_back(held[i]->getHandle());
        EXPECT_EQ(many.findObject(held[i]->getHandle()), held[i]);
        EXPECT_EQ(many.findObject(held[i - 1]->getHandle()), nullptr);
    }
    struct Case {
        const char *what;
        Template wanted;
        const Handles &expected;
    };
    Case cases[] = {{"empty template", Template(), odd}, {"label", Template().text(CKA_LABEL, "third"), oddThirds}};
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        P11ObjectSearchBase::SearchState search;
        many.findObjectsInit(search, c.wanted.size() ? c.wanted.data() : nullptr, c.wanted.size());
        Handles found;
        CK_OBJECT_HANDLE page[7];
        CK_ULONG count = 0;
        do {
            many.findObjects(search, page, 7, &count, false);
            found.insert(found.end(), page, page + count);
        } while (count > 0);
        EXPECT_EQ(found, c.expected);
    }
}

// A container large enough that the walk asks for objects ahead of the one
// it checks. Attributes replaced, objects refilled and values freed after
// the objects went in must be seen as they are now, on every page.
TEST_F(ObjectSearch, LargeContainerSeesChangesMadeAfterAdding)
{
    struct Model {
        CK_OBJECT_CLASS objectClass;
        std::string label;
        bool isPrivate;
    };
    TestContainer many;
    std::vector<std::shared_ptr<P11Object>> held;
    std::vector<Model> model;
    for (int i = 0; i < 1200; ++i) {
        Model m{i % 2 ? CKO_CERTIFICATE : CKO_DATA, "L" + std::to_string(i % 5), i % 3 == 0};
        held.push_back(objectFrom(Template()
                                      .ulong(CKA_CLASS, m.objectClass)
                                      .text(CKA_LABEL, m.label)
                                      .bbool(CKA_PRIVATE, m.isPrivate ? CK_TRUE : CK_FALSE)));
        many.addObject(held.back());
        if (i % 7 == 0) {
            Template moved = Template().text(CKA_LABEL, "moved");
            held.back()->changeAttributes(moved.data(), moved.size());
            m.label = "moved";
        }
        if (i % 11 == 0) {
            Template refilled = Template().text(CKA_LABEL, "refilled").ulong(CKA_CLASS, CKO_DATA);
            held.back()->setAttributes(refilled.data(), refilled.size(), false);
            m = Model{CKO_DATA, "refilled", false};
        }
        if (i % 13 == 0) {
            if (auto isPrivate = held.back()->getAttribute(CKA_PRIVATE))
                isPrivate->freeValue();
            m.isPrivate = false;
        }
        model.push_back(m);
    }

    struct Case {
        const char *what;
        Template wanted;
        bool hidePrivate;
        std::function<bool(const Model &)> selects;
    };
    Case cases[] = {
        {"empty template, no user", Template(), true, [](const Model &m) { return !m.isPrivate; }},
        {"label", Template().text(CKA_LABEL, "L1"), false, [](const Model &m) { return m.label == "L1"; }},
        {"class and replaced label, no user", Template().ulong(CKA_CLASS, CKO_CERTIFICATE).text(CKA_LABEL, "moved"),
         true, [](const Model &m) { return m.objectClass == CKO_CERTIFICATE && m.label == "moved" && !m.isPrivate; }},
        {"refilled", Template().text(CKA_LABEL, "refilled"), true,
         [](const Model &m) { return m.label == "refilled"; }},
        {"private", Template().bbool(CKA_PRIVATE, CK_TRUE), false, [](const Model &m) { return m.isPrivate; }},
    };
    for (Case &c : cases) {
        SCOPED_TRACE(c.what);
        Handles expected;
        for (std::size_t i = 0; i < held.size(); ++i)
            if (c.selects(model[i]))
                expected.push_back(held[i]->getHandle());
        ASSERT_FALSE(expected.empty());

        P11ObjectSearchBase::SearchState search;
        many.findObjectsInit(search, c.wanted.size() ? c.wanted.data() : nullptr, c.wanted.size());
        Handles found;
        CK_OBJECT_HANDLE page[50];
        CK_ULONG count = 0;
        do {
            many.findObjects(search, page, 50, &count, c.hidePrivate);
            found.insert(found.end(), page, page + count);
        } while (count > 0);
        EXPECT_EQ(found, expected);
    }
}

// A container that follows another order (a token follows its card): an
// object placed before another or at the end, an order given whole. Objects
// already in that order keep their places, a new one goes right after the
// one before it, one out of order moves; objects the order leaves out stay
// where they are. However many go in between two others, and a search
// standing at an object that moves, every object is met once, in order.
TEST_F(ObjectSearch, ObjectsPlacedAndArranged)
{
    const auto names = [&] {
        std::vector<std::string> order;
        for (const auto &object : container.snapshot())
            for (const auto &entry : objects)
                if (entry.second == object)
                    order.push_back(entry.first);
        return order;
    };
    const auto made = [&](const std::string &name) {
        objects[name] = objectFrom(Template().ulong(CKA_CLASS, CKO_DATA).text(CKA_LABEL, name));
        return objects[name];
    };
    container.place(made("d"), objects["cert"].get());
    container.place(made("e"), nullptr);
    EXPECT_EQ(names(), (std::vector<std::string>{"data", "d", "cert", "private", "public", "e"}));
    // Placed again: it moves.
    container.place(objects["e"], objects["data"].get());
    EXPECT_EQ(names(), (std::vector<std::string>{"e", "data", "d", "cert", "private", "public"}));

    // A search standing at "cert" goes on from where "cert" stands after
    // the arrangement.
    container.findObjectsInit(nullptr, 0);
    EXPECT_EQ(next(3), handlesOf({"e", "data", "d"}));
    container.arrange({objects["private"], made("x"), objects["cert"], objects["data"]});
    EXPECT_EQ(names(), (std::vector<std::string>{"e", "d", "private", "x", "cert", "data", "public"}));
    EXPECT_EQ(next(10), handlesOf({"cert", "data", "public"}));
    // A new first object goes to the front.
    container.arrange({made("y"), objects["e"]});
    EXPECT_EQ(names().front(), "y");

    // Sixty objects between two neighbours, each right after the last:
    // more than the room between them, so the places are made anew.
    std::vector<std::shared_ptr<P11Object>> order = {objects["d"]};
    std::vector<std::string> expected = {"y", "e", "d"};
    for (int i = 0; i < 60; ++i) {
        const std::string name = "n" + std::to_string(i);
        order.push_back(made(name));
        expected.push_back(name);
        container.arrange(order);
    }
    for (const char *name : {"private", "x", "cert", "data", "public"})
        expected.push_back(name);
    EXPECT_EQ(names(), expected);
    EXPECT_EQ(all(Template()), handlesOf(expected));
    for (const auto &name : expected)
        EXPECT_EQ(container.findObject(handleOf(name)), objects[name]) << name;
    EXPECT_EQ(rvOf([&] { container.arrange({objects["d"], nullptr}); }), CKR_ARGUMENTS_BAD);
    EXPECT_EQ(names(), expected) << "a refused order changes nothing";
}

// A list of wanted attributes in any order gives the same answers as one in
// type order.
TEST_F(ObjectSearch, WantedAttributesInAnyOrder)
{
    Template wanted = Template().ulong(CKA_CLASS, CKO_DATA).text(CKA_LABEL, "b").bbool(CKA_PRIVATE, CK_FALSE);
    P11Object::AttributeList ordered = objectFrom(wanted)->getAttributeList();
    P11Object::AttributeList reversed(ordered.rbegin(), ordered.rend());
    P11Object::AttributeList repeated = {ordered[2], ordered[0], ordered[2], ordered[1]};
    for (const char *name : {"data", "cert", "private", "public"}) {
        SCOPED_TRACE(name);
        const bool expected = std::string(name) == "public";
        EXPECT_EQ(objects[name]->isFoundBy(ordered, false), expected);
        EXPECT_EQ(objects[name]->isFoundBy(reversed, false), expected);
        EXPECT_EQ(objects[name]->isFoundBy(repeated, false), expected);
    }
}

// A data object's identifier is found by its DER value and by its content
// octets, whichever form the object holds: clients of either PKCS#11
// version write and search in their own form.
TEST_F(ObjectSearch, ObjectIdentifierInEitherForm)
{
    const std::vector<CK_BYTE> content = {0x2A, 0x03, 0x04, 0x05}, der = {0x06, 0x04, 0x2A, 0x03, 0x04, 0x05};
    add("content", Template().ulong(CKA_CLASS, CKO_DATA).bytes(CKA_OBJECT_ID, content));
    add("der", Template().ulong(CKA_CLASS, CKO_DATA).bytes(CKA_OBJECT_ID, der));
    add("other", Template().ulong(CKA_CLASS, CKO_DATA).bytes(CKA_OBJECT_ID, {0x2A, 0x03, 0x04, 0x06}));
    const struct {
        const char *what;
        std::vector<CK_BYTE> wanted;
        std::vector<std::string> expected;
    } cases[] = {
        {"content octets", content, {"content", "der"}},
        {"DER", der, {"content", "der"}},
        {"DER of the other", {0x06, 0x04, 0x2A, 0x03, 0x04, 0x06}, {"other"}},
        {"a prefix", {0x2A, 0x03, 0x04}, {}},
        {"DER of a prefix", {0x06, 0x03, 0x2A, 0x03, 0x04}, {}},
        {"DER with a wrong length", {0x06, 0x05, 0x2A, 0x03, 0x04, 0x05}, {}},
        {"DER of another tag", {0x04, 0x04, 0x2A, 0x03, 0x04, 0x05}, {}},
        {"DER wrapped twice", {0x06, 0x06, 0x06, 0x04, 0x2A, 0x03, 0x04, 0x05}, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(all(Template().bytes(CKA_OBJECT_ID, c.wanted)), handlesOf(c.expected));
        // The other attributes of the template still count.
        EXPECT_EQ(all(Template().ulong(CKA_CLASS, CKO_CERTIFICATE).bytes(CKA_OBJECT_ID, c.wanted)), Handles{});
    }
    // Other attributes compare byte for byte.
    add("labelled", Template().ulong(CKA_CLASS, CKO_DATA).bytes(CKA_LABEL, content));
    EXPECT_EQ(all(Template().bytes(CKA_LABEL, der)), Handles{});
}

// A search that goes on past removed objects meets every object that stays
// throughout it exactly once, and an object added during it at most once,
// however many others go in before or after its place: also when so many go
// into one gap that the container gives every object a new place. Given
// cases, then random runs of adds (at the end, before an object, many into
// one gap), removals (the next object among them) and pages of any size.
TEST(ResumedSearch, MeetsEveryObjectThatStaysOnce)
{
    struct Run {
        TestContainer container;
        P11ObjectSearchBase::SearchState search;
        std::vector<std::shared_ptr<P11Object>> held, removed;
        std::vector<std::shared_ptr<P11Object>> atStart;
        Handles met;

        std::shared_ptr<P11Object> add(const P11Object *before)
        {
            auto object = objectFrom(Template().ulong(CKA_CLASS, CKO_DATA));
            if (before)
                container.place(object, before);
            else
                container.addObject(object);
            held.push_back(object);
            return object;
        }
        void remove(std::size_t index)
        {
            container.removeObject(held[index]);
            removed.push_back(held[index]);
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(index));
        }
        void start()
        {
            atStart = held;
            container.findObjectsInit(search, nullptr, 0);
            search.resume = true;
        }
        // One page; false once the search is over.
        bool page(CK_ULONG size)
        {
            Handles found(size);
            CK_ULONG count = 0;
            container.findObjects(search, found.data(), size, &count, false);
            met.insert(met.end(), found.begin(), found.begin() + count);
            return search.position != 0;
        }
        void finish()
        {
            for (int i = 0; i < 10000 && page(3); ++i) {
            }
        }
        std::string check() const
        {
            std::string faults;
            std::map<CK_OBJECT_HANDLE, int> times;
            for (const CK_OBJECT_HANDLE handle : met)
                ++times[handle];
            for (const auto &object : atStart)
                if (std::find(removed.begin(), removed.end(), object) == removed.end() &&
                    times[object->getHandle()] != 1)
                    faults +=
                        " an object that stayed was met " + std::to_string(times[object->getHandle()]) + " times;";
            for (const auto &entry : times)
                if (entry.second > 1)
                    faults += " an object was met " + std::to_string(entry.second) + " times;";
            return faults;
        }
    };

    // Six objects, two met; the next one and the first removed, then
    // `added` objects into the gap before the second.
    for (const int added : {1, 19, 25, 60}) {
        SCOPED_TRACE("added into one gap: " + std::to_string(added));
        Run run;
        for (int i = 0; i < 6; ++i)
            run.add(nullptr);
        run.start();
        ASSERT_TRUE(run.page(2));
        const auto second = run.held[1];
        run.remove(2);
        run.remove(0);
        for (int i = 0; i < added; ++i)
            run.add(second.get());
        run.finish();
        EXPECT_EQ(run.check(), "");
    }

    for (unsigned seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const auto below = [&](std::size_t n) { return static_cast<std::size_t>(random() % n); };
        Run run;
        for (std::size_t i = 0, n = 1 + below(12); i < n; ++i)
            run.add(nullptr);
        run.start();
        bool going = true;
        for (int step = 0; step < 60 && going; ++step) {
            switch (below(6)) {
            case 0:
            case 1:
                going = run.page(static_cast<CK_ULONG>(1 + below(3)));
                break;
            case 2:
                if (!run.held.empty()) {
                    // The search's next object when it is held, else any.
                    std::size_t index = below(run.held.size());
                    for (std::size_t i = 0; i < run.held.size(); ++i)
                        if (run.held[i]->getHandle() == run.search.position && below(2) == 0)
                            index = i;
                    run.remove(index);
                }
                break;
            case 3: {
                const P11Object *before = run.held.empty() ? nullptr : run.held[below(run.held.size())].get();
                for (std::size_t i = 0, n = 5 + below(40); i < n; ++i)
                    run.add(before);
                break;
            }
            default:
                run.add(run.held.empty() || below(2) == 0 ? nullptr : run.held[below(run.held.size())].get());
                break;
            }
        }
        run.finish();
        EXPECT_EQ(run.check(), "");
    }
}
