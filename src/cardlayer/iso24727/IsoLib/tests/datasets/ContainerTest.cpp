#include <boost/make_shared.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "DataSetFakes.h"
#include "ISO24727_ASN1/OSSC.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/acl/ActionCodes.h"
#include "iso24727/application/CardObjectContainer.h"

namespace
{

using namespace datasettest;
using iso24727::application::CardObjectContainer;
using Ctx = CardObjectContainer::Context;

// Contexts are bit sets. Adding eStructured is what makes the container keep its entries together
// in one object, and a public data set is marked only by the absence of ePrivate, so the constants
// must be combined with OR and tested bit by bit.
const int packed = CardObjectContainer::eStructured | CardObjectContainer::eIsData;
const int privateData = CardObjectContainer::ePrivate | CardObjectContainer::eIsData;
const int certificates = CardObjectContainer::eIsCert;
const int publicData = CardObjectContainer::eIsData;
const int attributes = CardObjectContainer::attributeView;
const int content = CardObjectContainer::contentView;

// Members are constructed in the order they are declared, so the application has to stay above the
// container, whose constructor takes it. Tests keep both ends in reach: they act on the container
// and then look at what arrived in the application.
struct Fixture {
    boost::shared_ptr<StoringApplication> application = boost::make_shared<StoringApplication>();
    isotest::NullChannel channel;
    CardObjectContainer container;
    explicit Fixture(int context) : container(application, context) {}
};

// Turns a condition into text that an expectation can compare. A null condition also ends as "?",
// because dynamic_cast of a null pointer gives null, so a missing condition shows up as a failed
// comparison instead of a crash.
std::string authIdOf(const app::SecurityConditionPtr &condition)
{
    const auto *id = dynamic_cast<const app::AuthIdSecurityCondition *>(condition.get());
    if (!id)
        return "?";
    // The identifier is raw bytes without a terminator, so the length has to be passed along.
    return std::string(reinterpret_cast<const char *>(id->getAuthId().data()), id->getAuthId().size());
}

// The entries of a PDU 4 value, in stored order.
std::vector<std::pair<std::string, std::string>> decodedList(const qv::Buffer &value)
{
    // The value is decoded independently of the container, so the tests see the bytes that would
    // lie on the card and not the container's own idea of its list.
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    asn1_ContainerList_t *list = nullptr;
    ISO24727_ASN1::check(context.decode(ISO24727_ASN1::containerList_PDU, value.data(), value.size(), list), context);
    // Names and contents are copied by length, which keeps embedded zero bytes and leaves the
    // result independent of the decoding context, which ends with this function.
    std::vector<std::pair<std::string, std::string>> entries;
    for (int i = 0; i < list->list.count; ++i)
        entries.emplace_back(
            std::string(reinterpret_cast<const char *>(list->list.array[i]->name.buf), list->list.array[i]->name.size),
            std::string(reinterpret_cast<const char *>(list->list.array[i]->content.buf),
                        list->list.array[i]->content.size));
    return entries;
}

TEST(CardObjectContainer, AddDSIToListTable)
{
    // One attempt to add a second entry. The first entry, "taken", is put in before each attempt,
    // so a listed count of 1 means that the attempt left no trace and 2 means that it was
    // accepted.
    struct Case {
        const char *what;
        int context;
        bool create;
        bool withChannel;
        bool nullPin;
        Raised expected;
        std::size_t listed;
    };
    // Read together, the rows show when a channel is needed: only a private entry that is to be
    // created on the card asks for one. The same private entry without creation, and a public
    // creation, pass with a null channel.
    const Case cases[] = {
        {"name exists, packed", packed, false, true, false, withCause(API_NAME_EXISTS, "dsi exists"), 1},
        {"name exists, certificates", certificates, false, true, false, withCause(API_NAME_EXISTS, "dsi exists"), 1},
        {"name exists, private", privateData, true, true, false, withCause(API_NAME_EXISTS, "dsi exists"), 1},
        {"private creation without channel", privateData, true, false, false,
         withCause(API_INTERNAL_ERROR, "pChannel is NULL_PTR even if data is to be written to the card"), 1},
        {"public creation without channel", publicData, true, false, false, none(), 2},
        {"authentication object no PIN", privateData, true, true, true,
         withCause(API_INTERNAL_ERROR, "authentication object must always be a pin"), 1},
        {"existing object, private, no channel", privateData, false, false, false, none(), 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(c.context);
        // Seeding passes false for creation, so this step needs nothing from the pins or the card,
        // and it works alike in the contexts of the table.
        f.container.addDSIToList(&f.channel, "taken", bytes("x"), boost::make_shared<isotest::FakeDataObject>(), false);
        // The null entry stands for an authentication object that is not a pin. It only matters to
        // the private creation that follows, which derives its access rules from the pins.
        if (c.nullPin)
            f.application->pins.push_back(nullptr);
        // The name follows from the expected result: a row that expects API_NAME_EXISTS collides
        // with "taken", while the others use a free name so that they get past the duplicate
        // check.
        const std::string name = c.expected.code == API_NAME_EXISTS ? "taken" : "new";
        EXPECT_EQ(raisedBy([&] {
                      f.container.addDSIToList(c.withChannel ? &f.channel : nullptr, name, bytes("y"),
                                               boost::make_shared<isotest::FakeDataObject>(), c.create);
                  }),
                  c.expected);
        // Checked after failures as well: a refused entry must not stay in the list.
        EXPECT_EQ(f.container.getDSIList(f.channel, content).size(), c.listed);
    }
}

TEST(CardObjectContainer, PrivateObjectRulesFromPins)
{
    // The private context makes dsiCreate derive the new object's rules from the application's
    // pins. With pins U, S and V, the flag 0x10 marks S as the SO pin, and the two others count as
    // user pins.
    Fixture f(privateData);
    auto user = boost::make_shared<isotest::FakePin>(bytes("U"));
    auto so = boost::make_shared<isotest::FakePin>(bytes("S"));
    so->pinFlags = 0x10;
    auto laterUser = boost::make_shared<isotest::FakePin>(bytes("V"));
    // Two user pins are listed on purpose. V comes after U and replaces it, so U must appear in
    // none of the conditions below.
    f.application->pins = {user, so, laterUser};
    f.container.dsiCreate(f.channel, "obj", bytes("secret"), content);
    const auto access = f.container.getDSIAccessControlled("obj");
    // update and delete: SO or user; read: user (the last one listed wins).
    const auto update = access->getSecurityCondition(iso24727::acl::DSIWrite);
    const auto *either = dynamic_cast<const app::OrSecurityCondition *>(update.get());
    ASSERT_NE(either, nullptr);
    // The size is asserted before the elements are indexed, since a shorter vector would make the
    // next two lines read past its end.
    ASSERT_EQ(either->conditions.size(), 2u);
    EXPECT_EQ(authIdOf(either->conditions[0]), "S");
    EXPECT_EQ(authIdOf(either->conditions[1]), "V");
    // Comparing the pointers shows that both actions are answered by the same rule, the one with
    // access mode 10, and not by two equal conditions.
    EXPECT_EQ(access->getSecurityCondition(iso24727::acl::DSIDelete), update);
    EXPECT_EQ(authIdOf(access->getSecurityCondition(iso24727::acl::DSIRead)), "V");
    // Creation is a question for the data set, not for an entry that exists, so the object's
    // access answers with no condition.
    EXPECT_FALSE(access->getSecurityCondition(iso24727::acl::DSICreate));
    // The new object: private and modifiable, labelled by its name, written once.
    ASSERT_EQ(f.application->dataObjects.size(), 0u);
    ASSERT_EQ(f.application->written.size(), 1u);
    const auto *object = dynamic_cast<const isotest::FakeDataObject *>(f.application->written[0]);
    ASSERT_NE(object, nullptr);
    // Flag bit 0x02 means private and 0x01 modifiable, so a private object that may be changed
    // carries 2 + 1 = 3.
    EXPECT_EQ(object->flags, boost::optional<unsigned char>(3));
    EXPECT_EQ(object->label, std::string("obj"));
    EXPECT_EQ(object->value, bytes("secret"));
    EXPECT_EQ(object->rules.size(), 2u);
    // Access modes are bit sets too: 10 is 0x02 for writing plus 0x08 for deleting, and 1 is 0x01
    // for reading. That gives one rule for SO or user and one for the user alone.
    EXPECT_EQ(object->rules[0].accessMode, 10);
    EXPECT_EQ(object->rules[1].accessMode, 1);
}

TEST(CardObjectContainer, DSIAccessObjectGrants)
{
    Fixture f(publicData);
    auto object = boost::make_shared<isotest::FakeDataObject>();
    // The two conditions serve only as distinguishable pointers here; whether they would be met
    // plays no part.
    const app::SecurityConditionPtr a(new app::AlwaysSecurityCondition), b(new app::NeverSecurityCondition);
    // Both rules name the read bit 0x01. The first rule in the vector that covers an action
    // decides it, so reading yields a, as does deleting through 0x08, while writing is covered by
    // the second rule alone and yields b. Reversing the rules would change the answer for reading.
    object->rules = {app::AccessControlRule(0x01 | 0x08, a), app::AccessControlRule(0x02 | 0x01, b)};
    f.container.addDSIToList(&f.channel, "d", {}, object, false);
    const auto access = f.container.getDSIAccessControlled("d");
    EXPECT_EQ(access->getSecurityCondition(iso24727::acl::DSIRead), a);
    EXPECT_EQ(access->getSecurityCondition(iso24727::acl::DSIDelete), a);
    EXPECT_EQ(access->getSecurityCondition(iso24727::acl::DSIWrite), b);
    // No rule bit stands for listing, so the condition is null. Callers have to expect a null
    // condition and not just one that is never met.
    EXPECT_FALSE(access->getSecurityCondition(iso24727::acl::DSIList));
    EXPECT_FALSE(access->aclList().empty());
    // An unknown name raises an error and does not return an empty access object.
    EXPECT_EQ(raisedBy([&] { f.container.getDSIAccessControlled("e"); }), codeOnly(API_NAMED_ENTITY_NOT_FOUND));
}

// A data object without a write rule of its own is written with the data
// set's creation condition offered: a new value may take a new file, which
// the card guards as a creation; the condition is met without it.
TEST(CardObjectContainer, WriteOffersTheCreationCondition)
{
    const app::SecurityConditionPtr create(new app::NeverSecurityCondition), own(new app::AlwaysSecurityCondition);
    // Covers the three contexts with and without a write rule, which makes six combinations, each
    // with its own Fixture so that no rule carries over.
    for (const int context : {publicData, privateData, certificates}) {
        for (const bool ruled : {false, true}) {
            SCOPED_TRACE(std::to_string(context) + (ruled ? ", own rule" : ", no rule"));
            Fixture f(context);
            // The mode 0x60 joins 0x40, which guards creation in a private data set, with 0x20,
            // which guards it in a public one. One rule thus supplies the creation condition
            // whichever of the two contexts is running.
            f.application->rules = {app::AccessControlRule(0x60, create)};
            std::vector<app::AccessControlRule> rules;
            if (ruled)
                rules = {app::AccessControlRule(0x02, own)};
            boost::shared_ptr<app::object::ICardObject> object;
            if (context == certificates) {
                auto certificate = boost::make_shared<isotest::FakeCertificate>();
                certificate->rules = rules;
                object = certificate;
            } else {
                auto dataObject = boost::make_shared<isotest::FakeDataObject>();
                dataObject->rules = rules;
                object = dataObject;
            }
            f.container.addDSIToList(&f.channel, "d", {}, object, false);
            // The object's own rules are looked at first. With a rule for 0x02 its condition comes
            // back unchanged, and the creation condition is not mixed in.
            const auto write = f.container.getDSIAccessControlled("d")->getSecurityCondition(iso24727::acl::DSIWrite);
            if (ruled) {
                EXPECT_EQ(write, own);
            } else if (context == certificates) {
                // Certificates get no such offer: without a rule of their own the write condition
                // stays null.
                EXPECT_FALSE(write);
            } else {
                const auto *offered = dynamic_cast<const app::OrSecurityCondition *>(write.get());
                ASSERT_NE(offered, nullptr);
                ASSERT_EQ(offered->conditions.size(), 2u);
                // The order inside the alternative counts: the creation condition comes first, so
                // that it is offered before the branch that is met by anyone.
                EXPECT_EQ(offered->conditions[0], create);
                // This second branch keeps a plain overwrite possible. Without it a caller who
                // cannot meet the creation condition, here one that is never met, could not write
                // to an existing file either.
                EXPECT_NE(dynamic_cast<const app::AlwaysSecurityCondition *>(offered->conditions[1].get()), nullptr);
            }
        }
    }
}

TEST(CardObjectContainer, CreateConditionOfTheDataSet)
{
    const app::SecurityConditionPtr five(new app::AlwaysSecurityCondition), six(new app::NeverSecurityCondition);
    for (const int context : {publicData, privateData, certificates}) {
        Fixture f(context);
        // The rule for private creation is put first, so a container that simply took the first
        // rule would fail in the public and certificate contexts. The choice has to follow the
        // mode bit: 0x40 picks six, 0x20 picks five.
        f.application->rules = {app::AccessControlRule(0x40, six), app::AccessControlRule(0x20, five)};
        EXPECT_EQ(f.container.getSecurityCondition(iso24727::acl::DSICreate),
                  (context & CardObjectContainer::ePrivate) ? six : five);
        // The data set answers for creation only; the write condition has to be asked of the
        // single DSI.
        EXPECT_FALSE(f.container.getSecurityCondition(iso24727::acl::DSIWrite));
    }
}

TEST(CardObjectContainer, WriteReadDeleteFailureTable)
{
    using Op = std::function<void(Fixture &)>;
    const Op write = [](Fixture &f) { f.container.dsiWrite(f.channel, "e", bytes("v"), content); };
    const Op writeAttributes = [](Fixture &f) {
        // The bytes 30 00 are an empty SEQUENCE, a valid record that changes no attribute. The
        // length is given because the second byte is zero and would otherwise end the string.
        f.container.dsiWrite(f.channel, "e", bytes(std::string("\x30\x00", 2)), attributes);
    };
    const Op read = [](Fixture &f) { f.container.dsiRead(f.channel, "e", content); };
    const Op remove = [](Fixture &f) { f.container.dsiDelete(f.channel, "e", content); };
    const Op find = [](Fixture &f) { f.container.dsiFindValue(f.channel, bytes("zz")); };
    // These are the states an entry can be in: not listed at all, listed without a card object,
    // listed with an object that already holds a value, or listed with one whose value is empty,
    // so that reading has to go to the card.
    enum Object { noEntry, noObject, dataObject, certificate, emptyData, emptyCertificate };
    struct Case {
        const char *what;
        int context;
        Object object;
        Op op;
        // Prepares the application for the failure and runs after seeding. An empty function means
        // that the error has to come from the container's own checks.
        std::function<void(StoringApplication &)> failure;
        Raised expected;
    };
    // Each helper wraps a throwing function so that it is installed as the hook for one kind of
    // card access. The function is captured by value, since the returned lambda outlives the call
    // that made it.
    const auto failWrite = [](std::function<void()> f) { return [f](StoringApplication &a) { a.writeFailure = f; }; };
    const auto failRead = [](std::function<void()> f) { return [f](StoringApplication &a) { a.readFailure = f; }; };
    const auto failDelete = [](std::function<void()> f) { return [f](StoringApplication &a) { a.deleteFailure = f; }; };
    // The same failure gets a different code depending on the operation. A card error while
    // writing becomes API_PREREQUISITE_NOT_SATISFIED, while deleting it becomes
    // API_PROTOCOL_NOT_RECOGNIZED, and in the packed context API_INTERNAL_ERROR. Running out of
    // card memory is reported the same way in all of them, so it must be caught before the more
    // general errors.
    const Case cases[] = {
        {"write, no entry", publicData, noEntry, write, {}, withCause(API_NAMED_ENTITY_NOT_FOUND, "dsi not found")},
        {"read, no entry", certificates, noEntry, read, {}, withCause(API_NAMED_ENTITY_NOT_FOUND, "dsi not found")},
        {"delete, no entry", packed, noEntry, remove, {}, withCause(API_NAMED_ENTITY_NOT_FOUND, "dsi not found")},
        {"find, no match", publicData, dataObject, find, {}, withCause(API_NAMED_ENTITY_NOT_FOUND, "dsi not found")},
        {"write, no object", publicData, noObject, write, {}, codeOnly(API_COMMUNICATION_FAILURE)},
        {"delete, no object",
         publicData,
         noObject,
         remove,
         {},
         withCause(API_COMMUNICATION_FAILURE, "could not get object")},
        {"read, no object", publicData, noObject, read, {}, none()},
        {"attribute record refused",
         certificates,
         certificate,
         [](Fixture &f) {
             // A SEQUENCE of five bytes whose one field, tagged 7, holds the INTEGER 1. The record
             // can be decoded but its content is refused, and the write reports that refusal as an
             // incorrect parameter.
             f.container.dsiWrite(f.channel, "e", bytes(std::string("\x30\x05\xA7\x03\x02\x01\x01", 7)), attributes);
         },
         {},
         withCause(API_INCORRECT_PARAMETER, "setCertificateAttributes failed")},
        {"write cert into data object",
         certificates,
         dataObject,
         write,
         {},
         withCause(API_INTERNAL_ERROR, "cardobject must always be of type cert if context_ = eIsCert")},
        {"write data into cert",
         publicData,
         certificate,
         write,
         {},
         withCause(API_INTERNAL_ERROR, "cardobject must always be of type data object")},
        {"read cert from data object",
         certificates,
         dataObject,
         read,
         {},
         withCause(API_INTERNAL_ERROR, "cardobject must always be of type cert if context_ = eIsCert")},
        {"read data from cert",
         privateData,
         certificate,
         read,
         {},
         withCause(API_INTERNAL_ERROR, "cardobject must always be of type data object")},
        {"write, out of memory", publicData, dataObject, write, failWrite(throwOutOfMemory), cardMemoryFull("no room")},
        {"write, application", publicData, dataObject, write, failWrite(throwApplication),
         withCause(API_PREREQUISITE_NOT_SATISFIED, "refused by the application")},
        {"write, card", certificates, certificate, write, failWrite(throwCard),
         withCause(API_PREREQUISITE_NOT_SATISFIED, "card said no")},
        {"write attributes, card", certificates, certificate, writeAttributes, failWrite(throwCard),
         withCause(API_PREREQUISITE_NOT_SATISFIED, "card said no")},
        {"read unread cert fails", certificates, emptyCertificate, read, failRead(throwCard),
         withCause(API_COMMUNICATION_FAILURE, "could not read certificate data object")},
        {"read unread data fails", publicData, emptyData, read, failRead(throwApplication),
         withCause(API_COMMUNICATION_FAILURE, "could not read data object")},
        {"delete not supported", publicData, dataObject, remove, failDelete(throwNotSupported),
         withCause(API_PROTOCOL_NOT_RECOGNIZED, "not supported")},
        {"delete, card", certificates, certificate, remove, failDelete(throwCard),
         withCause(API_PROTOCOL_NOT_RECOGNIZED, "card said no")},
        {"delete, application", publicData, dataObject, remove, failDelete(throwApplication),
         withCause(API_PREREQUISITE_NOT_SATISFIED, "refused by the application")},
        {"delete, out of memory", publicData, dataObject, remove, failDelete(throwOutOfMemory),
         cardMemoryFull("no room")},
        {"packed write, application", packed, noObject, write, failWrite(throwApplication),
         withCause(API_INTERNAL_ERROR, "refused by the application")},
        {"packed write, out of memory", packed, noObject, write, failWrite(throwOutOfMemory),
         cardMemoryFull("no room")},
        {"packed delete, card", packed, noObject, remove, failWrite(throwCard),
         withCause(API_INTERNAL_ERROR, "card said no")},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(c.context);
        boost::shared_ptr<app::object::ICardObject> object;
        // The object stays null for noObject. For the two empty kinds it is made without a value,
        // which is what sends the read rows to the card and into the failing hook.
        if (c.object == dataObject || c.object == emptyData) {
            auto made = boost::make_shared<isotest::FakeDataObject>();
            if (c.object == dataObject)
                made->value = bytes("held");
            object = made;
        } else if (c.object == certificate || c.object == emptyCertificate) {
            auto made = boost::make_shared<isotest::FakeCertificate>();
            if (c.object == certificate)
                made->value = bytes("held");
            object = made;
        }
        if (c.object != noEntry)
            f.container.addDSIToList(&f.channel, "e", bytes("old"), object, false);
        // A packed delete of one entry out of two writes the shortened list and deletes nothing on
        // the card. That is why the packed delete row installs a write failure and not a delete
        // failure.
        if (c.context == packed && c.object != noEntry) {
            // Two entries on the card, so that the delete writes the rest.
            f.container.addDSIToList(&f.channel, "other", bytes("o"), {}, false);
            f.container.write(f.channel);
        }
        // Taken after seeding, because the packed rows have already written their list once by
        // now.
        const int writesBefore = f.application->writes;
        if (c.failure)
            c.failure(*f.application);
        EXPECT_EQ(raisedBy([&] { c.op(f); }), c.expected);
        if (c.context == packed && c.object != noEntry) {
            // The mend: memory follows the card, which kept the old list.
            EXPECT_EQ(f.container.getDSIList(f.channel, content), (std::vector<std::string>{"e", "other"}));
            // The failed write had offered "v" and the failed delete had dropped "e"; both must be
            // undone in memory, so the value seeded at first is read again.
            EXPECT_EQ(f.container.dsiRead(f.channel, "e", content), bytes("old"));
            // The count rises by one over the whole operation, so handling the failure must not
            // add further writes to the card.
            EXPECT_EQ(f.application->writes, writesBefore + 1);
        }
    }
}

TEST(CardObjectContainer, PackedListOnTheCard)
{
    Fixture f(packed);
    f.container.dsiCreate(f.channel, "a", bytes("key-a"), content);
    ASSERT_EQ(f.application->written.size(), 1u);
    const auto *object = dynamic_cast<const isotest::FakeDataObject *>(f.application->written[0]);
    ASSERT_NE(object, nullptr);
    // Kept for comparing addresses only. It shows below that later writes reuse the same object,
    // and at the end which object was deleted.
    const app::object::ICardObject *const stored = f.application->written[0];
    EXPECT_EQ(object->label, std::string("container_names"));
    // The value 1 is the modifiable bit alone: the list object of a public data set is not
    // private, and it gets no rules of its own.
    EXPECT_EQ(object->flags, boost::optional<unsigned char>(1));
    EXPECT_TRUE(object->rules.empty());
    // The order of the calls is fixed: the object is created in the application first and written
    // afterwards with its value filled in.
    EXPECT_EQ(f.application->calls, (std::vector<std::string>{"createDataObject", "write"}));
    f.container.dsiCreate(f.channel, "b", bytes("key-b"), content);
    EXPECT_EQ(f.application->writes, 2);
    // The second entry goes into the object that the first one made. Were a new object made for
    // each entry, the address would differ.
    EXPECT_EQ(f.application->written[1], stored);
    // Stored in reverse of their writing order.
    EXPECT_EQ(decodedList(object->value),
              (std::vector<std::pair<std::string, std::string>>{{"b", "key-b"}, {"a", "key-a"}}));

    // One write of the one object per entry written.
    f.container.dsiWrite(f.channel, "a", bytes("new-a"), content);
    EXPECT_EQ(f.application->writes, 3);
    EXPECT_EQ(f.container.dsiRead(f.channel, "a", content), bytes("new-a"));
    EXPECT_EQ(f.container.dsiFindValue(f.channel, bytes("key-b")), "b");

    // A new container reads the card once and lists b, a.
    auto copy = boost::make_shared<isotest::FakeDataObject>();
    // The copy's own value is left empty and the encoded list is placed on the fake card under the
    // copy's address, so that the new container has to read it from there.
    f.application->card[copy.get()] = object->value;
    CardObjectContainer again(f.application, packed);
    const int readsBefore = f.application->reads;
    again.setDataObject(copy, f.channel);
    EXPECT_EQ(again.getDSIList(f.channel, content), (std::vector<std::string>{"b", "a"}));
    EXPECT_EQ(again.dsiRead(f.channel, "a", content), bytes("new-a"));
    again.getDSIList(f.channel, content);
    // Four calls that need the list cause one read, made by setDataObject or on first use, and the
    // rest is answered from memory. The count is taken relative to readsBefore since both
    // containers share the application.
    EXPECT_EQ(f.application->reads, readsBefore + 1);

    // The last deletion takes the object off the card.
    f.container.dsiDelete(f.channel, "a", content);
    EXPECT_TRUE(f.container.hasDataObject());
    f.container.dsiDelete(f.channel, "b", content);
    EXPECT_FALSE(f.container.hasDataObject());
    ASSERT_EQ(f.application->deleted.size(), 1u);
    EXPECT_EQ(f.application->deleted[0], stored);
    EXPECT_EQ(raisedBy([&] { f.container.setDataObject(nullptr, f.channel); }),
              withCause(API_INTERNAL_ERROR, "containerData object is NULL"));
}

TEST(CardObjectContainer, PackedCreateFailureLeavesNothing)
{
    Fixture f(packed);
    // The hook is used up by the first write: the second dsiCreate below succeeds although nothing
    // clears it here.
    f.application->writeFailure = throwCard;
    EXPECT_EQ(raisedBy([&] { f.container.dsiCreate(f.channel, "a", bytes("v"), content); }).code, API_INTERNAL_ERROR);
    EXPECT_TRUE(f.container.getDSIList(f.channel, content).empty());
    // After the failed creation neither the entry nor the list object may remain. Otherwise the
    // second attempt with the same name would be refused as a duplicate.
    EXPECT_FALSE(f.container.hasDataObject());
    f.container.dsiCreate(f.channel, "a", bytes("v"), content);
    EXPECT_EQ(f.container.getDSIList(f.channel, content), std::vector<std::string>{"a"});
}

// Tries names at the edges of what the packed list can hold. The limit is 256 bytes, and within it
// any tested byte is kept as it is, including zero and values above 7F.
TEST(CardObjectContainer, PackedBadInput)
{
    struct Case {
        const char *what;
        std::string name;
        bool stored;
    };
    const Case cases[] = {
        {"256 characters", std::string(256, 'n'), true},
        {"257 characters", std::string(257, 'n'), false},
        {"empty", std::string(), true},
        {"zero byte", std::string("a\0b", 3), true},
        {"bytes above 7F", std::string("\xC3\xA9t\xE9"), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(packed);
        if (c.stored) {
            f.container.dsiCreate(f.channel, c.name, bytes("v"), content);
            const auto *object = dynamic_cast<const isotest::FakeDataObject *>(f.application->written.at(0));
            EXPECT_EQ(decodedList(object->value).at(0).first, c.name);
            EXPECT_EQ(f.container.getDSIList(f.channel, content), std::vector<std::string>{c.name});
        } else {
            // The encoder refuses the name, and its exception reaches the caller without being
            // turned into an API code. As encoding precedes the card access, there is no write,
            // and the entry is taken out of memory again.
            EXPECT_THROW(f.container.dsiCreate(f.channel, c.name, bytes("v"), content), ISO24727_ASN1::OSSException);
            EXPECT_TRUE(f.container.getDSIList(f.channel, content).empty());
            EXPECT_EQ(f.application->writes, 0);
        }
    }
    // A new object's label takes the name with the top bits cleared.
    Fixture f(publicData);
    f.container.dsiCreate(f.channel, std::string("\xC3\xA9t\xE9"), bytes("v"), content);
    const auto *object = dynamic_cast<const isotest::FakeDataObject *>(f.application->written.at(0));
    // Clearing the top bit turns C3 into 43, A9 into 29 and E9 into 69, while "t" stays as it is.
    // In the packed list above the same bytes are stored unchanged, so the two paths must not
    // share this step.
    EXPECT_EQ(object->label, std::string("\x43\x29t\x69"));
}

TEST(CardObjectContainer, CorruptPackedValue)
{
    Fixture f(packed);
    auto stored = boost::make_shared<isotest::FakeDataObject>();
    // These bytes can be read from the card but do not decode as a list, which is reported as an
    // internal error and not as a failed read.
    f.application->card[stored.get()] = bytes("\x31\x05garbage");
    EXPECT_EQ(raisedBy([&] { f.container.setDataObject(stored, f.channel); }).code, API_INTERNAL_ERROR);
    Fixture g(packed);
    auto unreadable = boost::make_shared<isotest::FakeDataObject>();
    g.application->readFailure = throwCard;
    EXPECT_EQ(raisedBy([&] { g.container.setDataObject(unreadable, g.channel); }),
              withCause(API_NAMED_ENTITY_NOT_FOUND, "card said no"));
    // The earlier failure leaves the object in place and its list unread, so getDSIList tries the
    // card again and meets this second hook. The code differs from the one above because another
    // error is raised and another method reports it.
    g.application->readFailure = throwApplication;
    EXPECT_EQ(raisedBy([&] { g.container.getDSIList(g.channel, content); }),
              withCause(API_PREREQUISITE_NOT_SATISFIED, "refused by the application"));
}

TEST(CardObjectContainer, ReadsTheCardOnlyForEmptyValues)
{
    Fixture f(publicData);
    auto held = boost::make_shared<isotest::FakeDataObject>();
    // A value that came with the object counts as current, so reading it needs no card access. An
    // empty value means not read yet.
    held->value = bytes("public");
    auto unread = boost::make_shared<isotest::FakeDataObject>();
    f.application->card[unread.get()] = bytes("from card");
    f.container.addDSIToList(&f.channel, "held", {}, held, false);
    f.container.addDSIToList(&f.channel, "unread", {}, unread, false);
    EXPECT_EQ(f.container.dsiRead(f.channel, "held", content), bytes("public"));
    EXPECT_EQ(f.application->reads, 0);
    EXPECT_EQ(f.container.dsiRead(f.channel, "unread", content), bytes("from card"));
    // Repeated on purpose: the first read stores the value in memory, so the total below stays at
    // one.
    EXPECT_EQ(f.container.dsiRead(f.channel, "unread", content), bytes("from card"));
    EXPECT_EQ(f.application->reads, 1);
}

TEST(CardObjectContainer, GetCertificate)
{
    Fixture data(publicData);
    data.container.addDSIToList(&data.channel, "c", {}, boost::make_shared<isotest::FakeCertificate>(), false);
    // The context decides before the object does: in a data set of plain data even a real
    // certificate object is not handed out, and the answer is null and not an error.
    EXPECT_FALSE(data.container.getCertificate("c"));
    Fixture f(certificates);
    auto certificate = boost::make_shared<isotest::FakeCertificate>();
    f.container.addDSIToList(&f.channel, "c", {}, certificate, false);
    f.container.addDSIToList(&f.channel, "d", {}, boost::make_shared<isotest::FakeDataObject>(), false);
    EXPECT_EQ(f.container.getCertificate("c"), certificate);
    // In the certificate context an object of another type gives null as well, while an unknown
    // name raises an error. Callers have to handle both.
    EXPECT_FALSE(f.container.getCertificate("d"));
    EXPECT_EQ(raisedBy([&] { f.container.getCertificate("x"); }), codeOnly(API_NAMED_ENTITY_NOT_FOUND));
}

TEST(CardObjectContainer, CertificateUsageFromValue)
{
    using Usage = app::object::ICertificate::Usage;
    const std::vector<std::string> logon{"1.3.6.1.4.1.311.20.2.2"};
    // Each case writes a certificate value over an object with the given earlier usage. The key
    // usage word comes from the new value and replaces the old one, while the extended usages of
    // the new value are added to those already there.
    struct Case {
        const char *file;
        boost::optional<Usage> before;
        unsigned short word;
        std::vector<std::string> list;
    };
    Usage earlier;
    earlier.keyUsage = 0x20;
    earlier.extKeyUsage = std::vector<std::string>{"1.2.3"};
    Usage earlierLogon;
    earlierLogon.extKeyUsage = logon;
    // In the third row the earlier word 0x20 gives way to 0x100, and "1.2.3" is kept with the new
    // identifier behind it. In the second row the identifier is already present and is not listed
    // twice. The rows with "nocert" take nothing from the value: an earlier usage stays, and
    // without one the word is 0 and the list empty.
    const Case cases[] = {
        {"logon", boost::none, 0x100, logon},
        {"logon", earlierLogon, 0x100, logon},
        {"logon", earlier, 0x100, {"1.2.3", "1.3.6.1.4.1.311.20.2.2"}},
        {"encipher", boost::none, 0x40 | 0x20, {}},
        {"anyeku", boost::none, 0x100, {}},
        {"decipheronly", boost::none, 0x10 | 0x01, {}},
        {"nocert", earlier, 0x20, {"1.2.3"}},
        {"nocert", boost::none, 0, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file);
        Fixture f(certificates);
        auto certificate = boost::make_shared<isotest::FakeCertificate>();
        certificate->usage = c.before;
        f.container.addDSIToList(&f.channel, "cert", {}, certificate, false);
        const qv::Buffer value = certificateFile(c.file);
        f.container.dsiWrite(f.channel, "cert", value, content);
        // The usage is filled in even where there was none before, so it is asserted before it is
        // dereferenced.
        ASSERT_TRUE(certificate->usage);
        EXPECT_EQ(certificate->usage->keyUsage, boost::optional<unsigned short>(c.word));
        ASSERT_TRUE(certificate->usage->extKeyUsage);
        EXPECT_EQ(*certificate->usage->extKeyUsage, c.list);
        // The object started without an identifier here; writing gives it the name of the DSI.
        EXPECT_EQ(certificate->id, bytes("cert"));
        // The bytes are stored exactly as given, also when no usage could be taken from them.
        EXPECT_EQ(certificate->value, value);
        // Writing it again adds nothing twice.
        f.container.dsiWrite(f.channel, "cert", value, content);
        EXPECT_EQ(*certificate->usage->extKeyUsage, c.list);
        EXPECT_EQ(f.application->writes, 2);
    }
}

// A PDU 1 record with the given fields.
struct RecordBuilder {
    // Has to be declared before the record, which is allocated from it while the members are
    // initialised. The optional fields are pointers into the same context, and a field left null
    // is absent from the encoded record, so a test sets just what it wants to send.
    ISO24727_ASN1::OSSC context{ISO24727_ASN1::module(), true, 1024};
    asn1_PKCS11_ATTRIBUTES_t *record = context.allocate<asn1_PKCS11_ATTRIBUTES_t>();
    BOOLEAN_t *boolean(bool value)
    {
        auto *b = context.allocate<BOOLEAN_t>();
        *b = value;
        return b;
    }
    OCTET_STRING_t *octets(const std::string &text)
    {
        auto *o = context.allocate<OCTET_STRING_t>();
        // The length is passed explicitly, so an empty text and a text holding a zero byte can
        // both be put into a record.
        ISO24727_ASN1::check(context.setOctetString(*o, text.data(), text.size()), context);
        return o;
    }
    qv::Buffer encoded()
    {
        ISO24727_ASN1::Encoded out;
        ISO24727_ASN1::check(context.encode(ISO24727_ASN1::pkcs11Attributes_PDU, record, out), context);
        return qv::Buffer(out.value, out.length);
    }
};

TEST(CardObjectContainer, SetAttributesTable)
{
    // The certificate starts with flags 3, label "old" and identifier "id". The fields after the
    // expected error tell what it must hold afterwards, which for a refused record is exactly that
    // starting state.
    struct Case {
        const char *what;
        std::function<void(RecordBuilder &)> fill;
        Raised expected;
        bool answer;
        unsigned char flags;
        std::string label;
        std::string id;
    };
    // Several refused records also carry a valid label. If attributes were set one by one while
    // the record was checked, the label would already read "new" when the refusal came, so all
    // checks have to come before the first change. The flags are changed by single bits: Private
    // false takes 2 from 3 and leaves 1, and modifiable false takes away the 1 as well.
    const Case cases[] = {
        {"label only keeps the flags", [](RecordBuilder &r) { r.record->label = r.octets("new"); }, none(), true, 3,
         "new", "id"},
        {"private false clears one bit", [](RecordBuilder &r) { r.record->Private = r.boolean(false); }, none(), true,
         1, "old", "id"},
        {"both given",
         [](RecordBuilder &r) {
             r.record->Private = r.boolean(false);
             r.record->modifiable = r.boolean(false);
         },
         none(), true, 0, "old", "id"},
        {"type 1 refused, nothing changed",
         [](RecordBuilder &r) {
             r.record->label = r.octets("new");
             r.record->Private = r.boolean(false);
             r.record->certificateType = r.context.allocate<long>();
             *r.record->certificateType = 1;
         },
         none(), false, 3, "old", "id"},
        {"start date refused, nothing changed",
         [](RecordBuilder &r) {
             r.record->label = r.octets("new");
             r.record->startDate = r.context.allocate<GeneralizedTime_t>();
             ISO24727_ASN1::Date d{2020, 1, 1, 0, 0, 0};
             r.context.setGeneralizedTime(*r.record->startDate, d);
         },
         withCause(API_INCORRECT_PARAMETER, "attribute start date is not supported by PKCS#15"), false, 3, "old", "id"},
        {"end date refused without cause",
         [](RecordBuilder &r) {
             r.record->label = r.octets("new");
             r.record->endDate = r.context.allocate<GeneralizedTime_t>();
             ISO24727_ASN1::Date d{2030, 1, 1, 0, 0, 0};
             r.context.setGeneralizedTime(*r.record->endDate, d);
         },
         codeOnly(API_INCORRECT_PARAMETER), false, 3, "old", "id"},
        // The identifier names the certificate at the next reading: none
        // would read as another name.
        {"one zero byte refused", [](RecordBuilder &r) { r.record->id = r.octets(std::string(1, '\0')); },
         withCause(API_INCORRECT_PARAMETER, "an item needs a name"), false, 3, "old", "id"},
        {"empty refused",
         [](RecordBuilder &r) {
             r.record->label = r.octets("new");
             r.record->id = r.octets("");
         },
         withCause(API_INCORRECT_PARAMETER, "an item needs a name"), false, 3, "old", "id"},
        {"new id", [](RecordBuilder &r) { r.record->id = r.octets("ab"); }, none(), true, 3, "old", "ab"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Fixture f(certificates);
        isotest::FakeCertificate certificate;
        certificate.flags = 3;
        certificate.label = std::string("old");
        certificate.id = bytes("id");
        RecordBuilder r;
        c.fill(r);
        // Starts as false, so a row whose call raises leaves it untouched and expects false. The
        // row with type 1 expects false too, but there it is the method's own answer, given
        // without an error.
        bool answer = false;
        EXPECT_EQ(raisedBy([&] { answer = f.container.setAttributes(r.encoded(), certificate); }), c.expected);
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(certificate.flags, boost::optional<unsigned char>(c.flags));
        EXPECT_EQ(certificate.label, c.label);
        EXPECT_EQ(certificate.id, bytes(c.id));
    }
    Fixture f(publicData);
    isotest::FakeDataObject object;
    // An OCTET STRING header that promises one byte which does not follow. It fails at decoding,
    // before any attribute is looked at.
    EXPECT_EQ(raisedBy([&] { f.container.setAttributes(bytes("\x04\x01"), object); }).code, API_INCORRECT_PARAMETER);
}

TEST(CardObjectContainer, AttributeViewRoundTrip)
{
    Fixture f(certificates);
    auto certificate = boost::make_shared<isotest::FakeCertificate>();
    // Only the private bit 0x02 is set, so the two flags must come out differently below; with 3
    // or 0 a mix-up of the two bits would go unnoticed.
    certificate->flags = 2;
    certificate->label = std::string("my cert");
    certificate->id = bytes("\x01\x02");
    certificate->subject = bytes("subject");
    certificate->serialNumber = bytes("\x05");
    f.container.addDSIToList(&f.channel, "c", {}, certificate, false);
    const qv::Buffer record = f.container.dsiRead(f.channel, "c", attributes);
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    asn1_PKCS11_ATTRIBUTES_t *decoded = nullptr;
    ISO24727_ASN1::check(context.decode(ISO24727_ASN1::pkcs11Attributes_PDU, record.data(), record.size(), decoded),
                         context);
    // Optional fields decode to null pointers when absent, so they are asserted before being
    // dereferenced.
    ASSERT_TRUE(decoded->Private && decoded->modifiable && decoded->certificateType && decoded->id);
    EXPECT_TRUE(*decoded->Private);
    EXPECT_FALSE(*decoded->modifiable);
    EXPECT_EQ(*decoded->certificateType, 0);
    // The certificate was given no issuer, and an attribute that is not held is left out of the
    // record instead of being sent empty.
    EXPECT_FALSE(decoded->issuer);
    EXPECT_TRUE(decoded->subject && decoded->serialNumber && decoded->label);
    EXPECT_FALSE(decoded->startDate || decoded->endDate);
    // The same record written back changes nothing and writes the object.
    f.container.dsiWrite(f.channel, "c", record, attributes);
    // The object is written even though no attribute differs. The record has to be accepted as
    // read, including the certificate type 0, the subject and the serial number.
    EXPECT_EQ(f.application->writes, 1);
    EXPECT_EQ(f.container.dsiRead(f.channel, "c", attributes), record);
}

} // namespace

namespace
{

// A data object's application name and identifier travel with its record
// both ways; an identifier the card cannot hold is refused before anything
// changes.
TEST(CardObjectContainer, DataObjectApplicationBothWays)
{
    Fixture f(publicData);
    auto object = boost::make_shared<isotest::FakeDataObject>();
    object->label = std::string("old");
    f.container.addDSIToList(&f.channel, "d", {}, object, false);

    RecordBuilder r;
    r.record->label = r.octets("p15 data");
    r.record->application = r.octets("p15 app");
    r.record->objectId = r.context.allocate<OBJECT_IDENTIFIER_t>();
    // The identifier goes in as dotted text and is encoded by the helper, so it must come back as
    // the same text both in the object and in the record read later.
    ISO24727_ASN1::check(r.context.setObjectIdentifier(*r.record->objectId, "1.2.3.4.5"), r.context);
    f.container.dsiWrite(f.channel, "d", r.encoded(), attributes);
    EXPECT_EQ(f.application->writes, 1);
    EXPECT_EQ(object->label, std::string("p15 data"));
    EXPECT_EQ(object->applicationName, std::string("p15 app"));
    EXPECT_EQ(object->applicationOid, std::string("1.2.3.4.5"));

    const qv::Buffer record = f.container.dsiRead(f.channel, "d", attributes);
    ISO24727_ASN1::OSSC context(ISO24727_ASN1::module(), true, 1024);
    asn1_PKCS11_ATTRIBUTES_t *decoded = nullptr;
    ISO24727_ASN1::check(context.decode(ISO24727_ASN1::pkcs11Attributes_PDU, record.data(), record.size(), decoded),
                         context);
    ASSERT_TRUE(decoded->application && decoded->objectId);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(decoded->application->buf),
                          static_cast<std::size_t>(decoded->application->size)),
              "p15 app");
    EXPECT_EQ(ISO24727_ASN1::OSSC::objectIdentifierText(*decoded->objectId), "1.2.3.4.5");
    // Certificates hold neither.
    EXPECT_FALSE(decoded->certificateType || decoded->id);

    // The content octets of no identifier: a last byte with its high bit.
    RecordBuilder bad;
    bad.record->label = bad.octets("other");
    bad.record->application = bad.octets("other app");
    bad.record->objectId = bad.context.allocate<OBJECT_IDENTIFIER_t>();
    // In the base-128 form of an object identifier a set high bit says that another byte follows.
    // With 0x83 at the end the last number is incomplete. The bytes are set by hand because
    // setObjectIdentifier starts from text.
    const unsigned char broken[] = {0x2A, 0x83};
    bad.record->objectId->buf = bad.context.copy(broken, sizeof broken);
    bad.record->objectId->size = sizeof broken;
    EXPECT_EQ(raisedBy([&] { f.container.dsiWrite(f.channel, "d", bad.encoded(), attributes); }).code,
              API_INCORRECT_PARAMETER);
    // The count is still that of the first write, and the valid label and application name in the
    // same record have not been taken over either.
    EXPECT_EQ(f.application->writes, 1);
    EXPECT_EQ(object->label, std::string("p15 data"));
    EXPECT_EQ(object->applicationName, std::string("p15 app"));
    EXPECT_EQ(object->applicationOid, std::string("1.2.3.4.5"));
}

} // namespace

namespace
{

// A record of a data object with the label and application name.
qv::Buffer dataRecord(const std::string &label, const std::string &application)
{
    RecordBuilder r;
    r.record->label = r.octets(label);
    r.record->application = r.octets(application);
    return r.encoded();
}

// A write the card refuses, of the value or of the record, at each kind of
// failure: every later read shows what the card holds, and the next write
// goes on from there.
TEST(CardObjectContainer, RefusedWriteLeavesWhatTheCardHolds)
{
    const std::vector<std::pair<const char *, std::function<void()>>> failures = {
        {"card", throwCard}, {"application", throwApplication}, {"out of memory", throwOutOfMemory}};
    // In the rows below, content names the view constant of the enclosing namespace, while the
    // member of the same name holds the bytes to write. Values longer and shorter than the held
    // one are both tried, since they can differ in how they fit the existing file.
    const struct {
        const char *what;
        int view;
        qv::Buffer content;
    } writes[] = {
        {"longer value", content, bytes("a longer value than held")},
        {"shorter value", content, bytes("h")},
        {"record", attributes, dataRecord("new label", "new app")},
    };
    // Two contexts, three writes and three failures give eighteen runs, each with a fresh Fixture.
    for (const int context : {publicData, privateData}) {
        for (const auto &write : writes) {
            for (const auto &failure : failures) {
                SCOPED_TRACE(std::string(write.what) + ", " + failure.first +
                             (context == privateData ? ", private" : ", public"));
                Fixture f(context);
                auto object = boost::make_shared<isotest::FakeDataObject>();
                object->value = bytes("held");
                object->label = std::string("old label");
                object->applicationName = std::string("old app");
                object->flags = (context == privateData) ? 3 : 1;
                object->id = bytes("e");
                // The card gets the same value as the object in memory, so a container that drops
                // its value after a failure and reads again still finds "held".
                f.application->card[object.get()] = bytes("held");
                f.container.addDSIToList(&f.channel, "e", {}, object, false);
                // The record is taken before the failure and compared as a whole afterwards, which
                // covers each attribute in it and not just the label.
                const qv::Buffer record = f.container.dsiRead(f.channel, "e", attributes);
                f.application->writeFailure = failure.second;
                // The code depends on the kind of failure and is checked in the failure table
                // above; here it only matters that the write did not pass as a success.
                EXPECT_NE(raisedBy([&] { f.container.dsiWrite(f.channel, "e", write.content, write.view); }).code, 0);
                EXPECT_EQ(f.container.dsiRead(f.channel, "e", content), bytes("held"));
                EXPECT_EQ(f.container.dsiRead(f.channel, "e", attributes), record);
                EXPECT_EQ(object->label, std::string("old label"));
                // Then the card takes it.
                EXPECT_EQ(raisedBy([&] { f.container.dsiWrite(f.channel, "e", write.content, write.view); }), none());
                if (write.view == content)
                    EXPECT_EQ(f.container.dsiRead(f.channel, "e", content), write.content);
                else
                    EXPECT_EQ(object->label, std::string("new label"));
            }
        }
    }
    // A certificate's record alike.
    Fixture f(certificates);
    auto certificate = boost::make_shared<isotest::FakeCertificate>();
    certificate->label = std::string("cert");
    certificate->id = bytes("c");
    certificate->value = bytes("der");
    f.container.addDSIToList(&f.channel, "c", {}, certificate, false);
    const qv::Buffer record = f.container.dsiRead(f.channel, "c", attributes);
    RecordBuilder changed;
    changed.record->label = changed.octets("other");
    // The identifier is changed as well as the label, so both have to be put back after the
    // refusal.
    changed.record->id = changed.octets("d");
    f.application->writeFailure = throwCard;
    EXPECT_NE(raisedBy([&] { f.container.dsiWrite(f.channel, "c", changed.encoded(), attributes); }).code, 0);
    EXPECT_EQ(f.container.dsiRead(f.channel, "c", attributes), record);
}

// The label of the service's own container list, which an older service
// takes any data object of for its list, is given to no caller's data
// object: neither by the name of a new DSI (its first label, each byte's
// top bit cleared) nor by a record. A certificate may carry it, and an
// object that has it already is read, written and deleted as any other.
TEST(CardObjectContainer, ContainerListLabelReservedForTheService)
{
    const std::string reserved = "container_names";
    std::string highBits = reserved;
    // The letter "c" is 0x63 and becomes 0xE3. The name then differs from the reserved label, but
    // clearing the top bits for the label makes it equal again, so the comparison has to be made
    // on the label and not on the name.
    highBits[0] = static_cast<char>(highBits[0] | 0x80);
    const Raised refused = withCause(API_INCORRECT_PARAMETER, "the label \"container_names\" is reserved for the service");
    const struct {
        const char *what;
        int context;
        std::string name;
        Raised expected;
    } creations[] = {
        {"public", publicData, reserved, refused},
        {"private", privateData, reserved, refused},
        {"top bits set", publicData, highBits, refused},
        {"longer", publicData, reserved + "2", none()},
        {"certificate", certificates, reserved, none()},
    };
    for (const auto &c : creations) {
        SCOPED_TRACE(c.what);
        Fixture f(c.context);
        EXPECT_EQ(raisedBy([&] { f.container.dsiCreate(f.channel, c.name, bytes("v"), content); }), c.expected);
        const bool made = c.expected == none();
        // A refused creation must stop before the card is touched and must leave no entry behind.
        EXPECT_EQ(f.application->writes, made ? 1 : 0);
        EXPECT_EQ(f.container.getDSIList(f.channel, content).size(), made ? 1u : 0u);
    }

    // A record giving it to an object of another label.
    for (const int context : {publicData, privateData}) {
        Fixture f(context);
        auto object = boost::make_shared<isotest::FakeDataObject>();
        object->label = std::string("mine");
        object->id = bytes("m");
        object->value = bytes("v");
        f.container.addDSIToList(&f.channel, "m", {}, object, false);
        EXPECT_EQ(raisedBy([&] { f.container.dsiWrite(f.channel, "m", dataRecord(reserved, "app"), attributes); }),
                  refused);
        // The record also holds an application name, yet the object keeps its label and nothing is
        // written: the refusal comes before the first change.
        EXPECT_EQ(object->label, std::string("mine"));
        EXPECT_EQ(f.application->writes, 0);
    }

    // An object without a label keeps none: the record is refused before it
    // changes the object, which could not drop a label again.
    {
        Fixture f(publicData);
        auto bare = boost::make_shared<isotest::FakeDataObject>();
        bare->id = bytes("b");
        bare->value = bytes("v");
        f.container.addDSIToList(&f.channel, "b", {}, bare, false);
        EXPECT_EQ(raisedBy([&] { f.container.dsiWrite(f.channel, "b", dataRecord(reserved, "app"), attributes); }),
                  refused);
        // The label has to stay absent, which is not the same as empty.
        EXPECT_FALSE(bare->label);
        EXPECT_FALSE(bare->applicationName);
        EXPECT_EQ(f.application->writes, 0);
    }

    // An object of an earlier write that has it keeps working.
    Fixture f(publicData);
    auto kept = boost::make_shared<isotest::FakeDataObject>();
    // The label is set directly on the object, as if it had been read from a card that already had
    // it.
    kept->label = reserved;
    kept->id = bytes("k");
    kept->value = bytes("v");
    f.container.addDSIToList(&f.channel, "k", {}, kept, false);
    EXPECT_EQ(f.container.getDSIList(f.channel, content), std::vector<std::string>{"k"});
    EXPECT_EQ(f.container.dsiRead(f.channel, "k", content), bytes("v"));
    EXPECT_EQ(raisedBy([&] { f.container.dsiWrite(f.channel, "k", bytes("longer value"), content); }), none());
    // The same record is refused for the objects above. It is accepted here because it leaves the
    // label as it was, and the application name in it is taken over, so such an object can still
    // have its other attributes changed.
    EXPECT_EQ(raisedBy([&] { f.container.dsiWrite(f.channel, "k", dataRecord(reserved, "app"), attributes); }),
              none());
    EXPECT_EQ(kept->applicationName, std::string("app"));
    EXPECT_EQ(raisedBy([&] { f.container.dsiDelete(f.channel, "k", content); }), none());
    EXPECT_TRUE(f.container.getDSIList(f.channel, content).empty());
}

} // namespace
