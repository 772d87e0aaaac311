// The generic card application over an in-process plug-in application.

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <set>

#include <boost/make_shared.hpp>
#include <boost/optional/optional_io.hpp>
#include <gtest/gtest.h>

#include "DataSetFakes.h"
#include "ForeignInfo.h"
#include "app/IInterceptionContext.h"
#include "app/crypto/Engines.h"
#include "card/CardException.h"
#include "iso24727/application/CardApplication.h"
#include "iso24727/application/DataSets.h"
#include "iso24727/application/protocol/GenericCryptography.h"
#include "iso24727/application/protocol/PinCompare.h"
#include "isotest/DirectoryCard.h"
#include "qvtest/TestEnvironment.h"

using namespace iso24727::application;
using datasettest::codeOnly;
using datasettest::none;
using datasettest::raisedBy;
using datasettest::withCause;
using isotest::bytes;
using isotest::DirectoryCard;

namespace
{
// Binding the reference calls qvtest::environment() while this translation unit's statics are set
// up, so the test environment exists before a test body runs.
const qvtest::Environment &g_environment = qvtest::environment();

// These two strings select what readDids, getDids and createDid work on. Read with pinProtocol the
// application answers PinCompare objects, with keyProtocol GenericCryptography objects; the tests
// cast to those types, so swapping the strings would break the casts.
const char *const pinProtocol = "1.0.24727.3.0.0.7";
const char *const keyProtocol = "1.0.24727.3.0.0.2";

// A random source with a fixed answer, so a test can compare whole buffers: byte i holds i + 1,
// and a length of 3 gives 01 02 03. A length of 0 skips the loop and gives an empty buffer.
class FakeRandom : public app::crypto::IRandom
{
public:
    qv::Buffer generateRandom(card::IChannel &, std::size_t length) override
    {
        if (failure)
            failure();
        qv::Buffer answer(length);
        for (std::size_t i = 0; i < length; ++i)
            answer.data()[i] = static_cast<unsigned char>(i + 1);
        return answer;
    }
    // Empty means generateRandom succeeds. Set to a function that throws, it raises before a
    // buffer is made, which is how a test simulates a plug-in whose random source fails.
    std::function<void()> failure;
};

// An application plug-in's application over in-process objects.
struct Card {
    // One plug-in stands for the card's contents. It outlives the applications built over it, so
    // objects added or changed here are seen by the next application made, and its counters and
    // call list run on across them unless a test clears them.
    boost::shared_ptr<datasettest::StoringApplication> plugin = boost::make_shared<datasettest::StoringApplication>();
    isotest::NullChannel channel;

    // Each call builds a new application over the same plug-in. Whatever an earlier application
    // had cached is not carried over, so a test calls this again to get a fresh reading of the
    // same card.
    boost::shared_ptr<CardApplication> make() { return boost::make_shared<CardApplication>(plugin); }

    // Adds the object at the end of the plug-in's list, and that position matters: an object that
    // cannot be listed under its label is named after its place. The default flags of 0 make it
    // public, 0x02 makes it private, and boost::none keeps it out of both sets. The returned
    // pointer is the very object the plug-in holds, so later changes through it change the card.
    boost::shared_ptr<isotest::FakeDataObject> dataObject(const boost::optional<std::string> &label,
                                                          boost::optional<unsigned char> flags = 0)
    {
        auto object = boost::make_shared<isotest::FakeDataObject>();
        object->label = label;
        object->flags = flags;
        object->value = bytes("v");
        plugin->dataObjects.push_back(object);
        return object;
    }
    // Only makes the key. Unlike dataObject it does not store it, so the caller has to put it into
    // plugin->privateKeys or plugin->publicKeys, and decides the order there.
    template <class Key> boost::shared_ptr<Key> key(const std::string &id)
    {
        auto made = boost::make_shared<Key>();
        made->id = bytes(id);
        return made;
    }
};

// The card is a base class and not the fixture itself, so that a test can also create cards of its
// own, as BadCardContents does for each row. GoogleTest constructs a new fixture for each test, so
// no plug-in state passes from one test to another.
struct Fixture : public ::testing::Test, public Card {
};

std::vector<std::string> namesOf(const std::vector<boost::shared_ptr<IDataSet>> &sets)
{
    std::vector<std::string> names;
    for (const auto &set : sets)
        names.push_back(set->getName());
    return names;
}

std::vector<std::string> namesOf(const std::vector<boost::shared_ptr<IDifferentialIdentity>> &dids)
{
    std::vector<std::string> names;
    for (const auto &did : dids)
        names.push_back(did->getName());
    return names;
}

// Gives an empty pointer when no set has the name. Callers mostly dereference the answer at once,
// so they have to ask for one of the names in eightSets.
boost::shared_ptr<IDataSet> setNamed(const std::vector<boost::shared_ptr<IDataSet>> &sets, const std::string &name)
{
    for (const auto &set : sets)
        if (set->getName() == name)
            return set;
    return {};
}

// Compared as a whole vector, so the order is part of the expectation and not only the names.
// container_names has to come first: DataObjectNamesAndSets relies on sets.front() being the
// container names.
const std::vector<std::string> eightSets = {
    "container_names",        "private_data", "private_data_attributes", "public_data",
    "public_data_attributes", "certificates", "certificate_attributes",  "default_container_name"};
} // namespace

// Checks that construction is passive and that the simple calls go straight to the plug-in. The
// plug-in's call list is the evidence: it has to be empty after construction, and at the end it
// has to hold the four forwarded calls in order and nothing else.
TEST_F(Fixture, ConstructionNamesAndForwards)
{
    plugin->signatureAlgorithms = {"1.2.840.113549.1.1.11", "1.2.840.113549.1.1.5"};
    plugin->cipherAlgorithms = {"1.2.840.113549.1.1.1", "1.2.840.113549.1.1.11"};
    auto application = make();
    // The length 12 is given because the name contains zero bytes. Built from the literal alone,
    // the string would end after its first byte.
    EXPECT_EQ(application->getName(), std::string("\xA0\x00\x00\x00\x63\x50\x4B\x43\x53\x2D\x31\x35", 12));
    EXPECT_TRUE(plugin->calls.empty()) << "nothing read at construction";
    // Two signature and two cipher identifiers give three entries, because the one ending in
    // 1.1.11 is in both lists and may appear only once. The expected order is that of the
    // identifiers as text, where 1.1.11 comes before 1.1.5; it must not be read as numeric order.
    EXPECT_EQ(application->getSupportedAlgorithms(),
              (std::vector<std::string>{"1.2.840.113549.1.1.1", "1.2.840.113549.1.1.11", "1.2.840.113549.1.1.5"}));
    EXPECT_EQ(raisedBy([&] { application->init(channel, {}, {}, ""); }), codeOnly(6));
    EXPECT_TRUE(application->getApplicationList(channel).empty());

    application->reselect(channel);
    // Does nothing on purpose. The hooks need some context to be passed, and the test only looks
    // at whether each call reaches the plug-in.
    struct Context : app::IInterceptionContext {
        void setSecureMessagingParams(const boost::shared_ptr<app::ISecureMessagingParams> &) override {}
        void setCloseSecureMessaging(bool) override {}
        bool isCloseSecureMessaging() const override { return false; }
        void setAuxiliaryFlag(bool) override {}
        bool isSecureMessagingActive() const override { return false; }
    } context;
    application->interceptionHook1(context);
    application->interceptionHook2(context);
    application->interceptionHook3(context);
    // The whole list is compared, so this also shows that asking for the algorithms, the refused
    // init and the application list left no entry. reselect arrives at the plug-in under the name
    // select.
    EXPECT_EQ(plugin->calls,
              (std::vector<std::string>{"select", "interceptionHook1", "interceptionHook2", "interceptionHook3"}));
}

// Rules are masks, while the argument is an action code. For code 8 the mask 0x07 lacks bit 3 and
// is passed over, 0x08 has it and gives the second condition, and 0x0F would match too but comes
// later in the list.
TEST_F(Fixture, SecurityConditionOnlyForClearByBitThree)
{
    auto first = boost::make_shared<app::AlwaysSecurityCondition>();
    auto second = boost::make_shared<app::AlwaysSecurityCondition>();
    plugin->rules = {app::AccessControlRule(0x07, first), app::AccessControlRule(0x08, second),
                     app::AccessControlRule(0x0F, first)};
    auto application = make();
    // Addresses are compared: the application hands out the plug-in's own rule list and no copy.
    // That is why the new rules assigned further down take effect without making another
    // application.
    EXPECT_EQ(&application->getRules(), &plugin->rules);
    EXPECT_EQ(application->getSecurityCondition(8), second);
    // The code is compared as a whole and not bit by bit. 9 is binary 1001 and contains bit 3, yet
    // it gets no condition, and 7 gets none although 0x07 and 0x0F cover its bits.
    for (int code : {0, 1, 7, 9, 33})
        EXPECT_FALSE(application->getSecurityCondition(code)) << code;
    plugin->rules = {app::AccessControlRule(0x07, first)};
    EXPECT_FALSE(application->getSecurityCondition(8));
    EXPECT_TRUE(application->getAllowedActions(plugin->rules.front()).empty());
}

TEST_F(Fixture, InformationRecordMapsTheObject)
{
    // A reference to the plug-in's own object. The checks after the setters read it again to see
    // that the record writes through to this object and keeps no separate copy.
    auto &info = *plugin->info;
    info.version = 3;
    info.serialNumber = "0042";
    info.manufacturerId = std::string("maker");
    // The upper half must not reach the record: 0xF5 is read back as 0x05. The same cut applies on
    // the way in, where setFlags(0xFA) leaves 0x0A in the object.
    info.tokenFlags = 0xF5;
    info.algorithms = std::vector<std::string>{"a", "b"};
    info.holderId = std::string("holder");
    info.label = std::string("token");
    info.applicationLabel = std::string("app label");
    auto application = make();
    auto record = application->getInfo(channel);
    EXPECT_EQ(record, application->getInfo(channel)) << "one cached record";
    EXPECT_EQ(record->getVersion(), 3);
    EXPECT_EQ(record->getSerialNumber(), std::string("0042"));
    EXPECT_EQ(record->getManufacturer(), std::string("maker"));
    EXPECT_EQ(record->getFlags(), std::uint8_t(0x05));
    EXPECT_TRUE(record->getAlgorithms() == (std::vector<std::string>{"a", "b"}));
    EXPECT_FALSE(record->getIssuerId());
    EXPECT_EQ(record->getHolderId(), std::string("holder"));
    EXPECT_FALSE(record->getPreferredLanguage());
    // The names cross over here: the record's name is the object's label, and the record's label
    // is the object's applicationLabel. setName therefore changes info.label, as checked below.
    EXPECT_EQ(record->getName(), std::string("token"));
    EXPECT_EQ(record->getLabel(), std::string("app label"));

    record->setFlags(0xFA);
    record->setSerialNumber("7");
    record->setManufacturer("m");
    record->setIssuerId("i");
    record->setHolderId("h");
    record->setPreferredLanguage("fi");
    record->setName("new");
    EXPECT_EQ(info.tokenFlags, 0x0A);
    EXPECT_EQ(info.serialNumber, "7");
    EXPECT_EQ(info.issuerId, std::string("i"));
    EXPECT_EQ(info.language, std::string("fi"));
    EXPECT_EQ(info.label, std::string("new"));
    EXPECT_EQ(plugin->writes, 0) << "setters stay in memory";

    application->updateInfo(channel, record);
    ASSERT_EQ(plugin->written.size(), 1u);
    // written holds base class pointers, so the plug-in's object is cast to that base before the
    // addresses are compared. Equality shows that the object itself went to the card and not a
    // copy of it.
    EXPECT_EQ(plugin->written.front(), static_cast<const app::object::ICardObject *>(plugin->info.get()));

    // A record this application did not make is refused and nothing written.
    auto foreign = boost::make_shared<detail::ForeignInfo>();
    // The refusal has to come before the write. The counter checked next stays at 1, the one write
    // of the accepted record above, and the cached record is still the same object afterwards.
    EXPECT_EQ(raisedBy([&] { application->updateInfo(channel, foreign); }).code, 2);
    EXPECT_EQ(plugin->writes, 1);
    EXPECT_EQ(application->getInfo(channel), record);
}

TEST_F(Fixture, InformationWriteFailures)
{
    // One application and one record serve the whole table, so a failed write must not spoil the
    // record for the next attempt. Only the out-of-memory failure keeps a code of its own, 7; the
    // other three end as 20 with their cause attached.
    auto application = make();
    auto record = application->getInfo(channel);
    const std::vector<std::pair<std::function<void()>, int>> table = {
        {datasettest::throwOutOfMemory, 7},
        {datasettest::throwApplication, 20},
        {datasettest::throwNotSupported, 20},
        {datasettest::throwCard, 20},
    };
    for (const auto &row : table) {
        // Stays set until the next row replaces it, so the failure meets whichever write
        // updateInfo makes.
        plugin->writeFailure = row.first;
        const auto raised = raisedBy([&] { application->updateInfo(channel, record); });
        EXPECT_EQ(raised.code, row.second);
        EXPECT_TRUE(raised.hasCause);
        EXPECT_FALSE(raised.cause.empty());
        // Only the card's lack of room is marked as the card's memory.
        EXPECT_EQ(raised.cardMemory, row.second == 7);
    }
}

TEST_F(Fixture, EightDataSetsEvenWithoutObjects)
{
    // The plug-in has no data objects, certificates or keys here. The sets have to exist all the
    // same, since callers select a set by name before they create the first item in it.
    auto application = make();
    EXPECT_EQ(namesOf(application->getDataSets(channel)), eightSets);
}

TEST_F(Fixture, DataObjectNamesAndSets)
{
    // The counter is the object's place among those counted. The first container_names is the
    // store and the second is ignored, so neither counts. That makes the places: empty label 1,
    // private named 2, no label 3, flagless 4, no label 5, second private named 6, the label
    // 0000000001 7. The last object would be 8 but keeps its label.
    dataObject(std::string(""));                      // 0000000001
    dataObject(std::string("named"), 0x02);           // private
    dataObject(std::string("container_names"));       // the store, no counter
    dataObject(boost::none);                          // 0000000003
    dataObject(std::string("container_names"));       // second store ignored
    dataObject(std::string("flagless"), boost::none); // counted, in no set
    dataObject(boost::none);                          // 0000000005
    dataObject(std::string("named"), 0x02);           // taken: its place, 0000000006
    dataObject(std::string("0000000001"));            // a counter's name: its place, 0000000007
    dataObject(std::string("named"));                 // public: its own set
    auto application = make();
    const auto sets = application->getDataSets(channel);
    EXPECT_EQ(namesOf(sets), eightSets);
    EXPECT_EQ(setNamed(sets, "public_data")->getDSIList(channel),
              (std::vector<std::string>{"0000000001", "0000000003", "0000000005", "0000000007", "named"}));
    // Names have to be unique within one set only. The second private "named" falls back to its
    // place, while the public object of the same label keeps it, because the private ones do not
    // count against it.
    EXPECT_EQ(setNamed(sets, "private_data")->getDSIList(channel),
              (std::vector<std::string>{"named", "0000000006"}));
    // Values and attributes of an object are paired by name across the two sets, so both have to
    // list the same names in the same order.
    EXPECT_EQ(setNamed(sets, "public_data_attributes")->getDSIList(channel),
              setNamed(sets, "public_data")->getDSIList(channel));
    EXPECT_TRUE(application->getContainerNames()->hasDataObject());
    EXPECT_EQ(sets.front(), application->getContainerNames());
}

// Data objects under the names they keep on the card, whatever their
// labels: two of one label stay apart through a new reading of the card,
// objects written before names were kept are listed under their labels as
// before (a second of one label under its place in the list), and such an
// object written again keeps the name it is listed under.
TEST_F(Fixture, DataObjectsKeepTheirNames)
{
    // An object whose id holds its kept name. That name wins over the label, so objects may share
    // a label, and a container_names label on such an object does not turn it into the store.
    const auto identified = [&](const std::string &id, const std::string &label) {
        auto object = dataObject(label);
        object->id = bytes(id);
        return object;
    };
    dataObject(std::string("tarv_2")); // an earlier label that is a kept name: 0000000001
    identified("tarv_1", "dup");
    identified("tarv_2", "dup");
    dataObject(std::string("dup"));                      // written before names were kept
    dataObject(std::string("dup"));                      // its label taken: 0000000005
    identified("tarv_3", "container_names");             // a caller's object, not the store
    auto application = make();
    auto sets = application->getDataSets(channel);
    // The kept names must be known before labels are given out. The first object has the label
    // tarv_2, but a later object keeps that name, so the first is listed by its place, 1. The
    // first plain dup, at place 4, can use its label; the second, at place 5, finds it taken and
    // becomes 0000000005.
    EXPECT_EQ(setNamed(sets, "public_data")->getDSIList(channel),
              (std::vector<std::string>{"0000000001", "tarv_1", "tarv_2", "dup", "0000000005", "tarv_3"}));
    EXPECT_FALSE(application->getContainerNames()->hasDataObject());

    // A new object takes its DSI name along; the record gives the label.
    auto values = setNamed(sets, "public_data");
    auto records = setNamed(sets, "public_data_attributes");
    // Used to encode a record: getAttributes turns a model object into the bytes that writeDSI of
    // the attributes set accepts. The models carry a label and nothing else of interest.
    CardObjectContainer &container = *boost::dynamic_pointer_cast<DataObjectDS>(values)->getContainer();
    isotest::FakeDataObject model;
    model.label = std::string("dup");
    values->createDSI(channel, "tarv_4", bytes("A"));
    records->writeDSI(channel, "tarv_4", container.getAttributes(model));
    model.label = std::string("renamed");
    records->writeDSI(channel, "dup", container.getAttributes(model));

    // The card read anew: what the plug-in holds, as a new listing finds it.
    std::vector<boost::shared_ptr<app::object::IDataObject>> reread;
    // Guards against taking an object twice. An object read from the card and then written again
    // is in dataObjects and also in written, possibly several times, and a second copy would look
    // like another object on the card.
    std::vector<const app::object::ICardObject *> seen;
    const auto copy = [&](const app::object::ICardObject *held) {
        // Skips what is not a data object, since written takes card objects of other kinds too.
        const auto *object = dynamic_cast<const isotest::FakeDataObject *>(held);
        if (!object || std::find(seen.begin(), seen.end(), held) != seen.end())
            return;
        seen.push_back(held);
        // A copy, so that the new application starts from the stored fields and shares no object
        // with the old one.
        auto again = boost::make_shared<isotest::FakeDataObject>(*object);
        reread.push_back(again);
    };
    // The held objects go first to keep their places, then the newly created one from written.
    // Hence reread[3] is the first plain dup and reread[6] is tarv_4. The copying has to be
    // finished before the application is replaced below: written holds plain pointers, which do
    // not keep their objects alive.
    for (const auto &object : plugin->dataObjects)
        copy(object.get());
    for (const auto *object : plugin->written)
        copy(object);
    plugin->dataObjects = reread;
    application = make();
    sets = application->getDataSets(channel);
    EXPECT_EQ(setNamed(sets, "public_data")->getDSIList(channel),
              (std::vector<std::string>{"0000000001", "tarv_1", "tarv_2", "dup", "0000000005", "tarv_3", "tarv_4"}));
    EXPECT_EQ(reread[3]->getLabel(), std::string("renamed"));
    EXPECT_EQ(reread[6]->getLabel(), std::string("dup"));
    EXPECT_EQ(setNamed(sets, "public_data")->readDSI(channel, "tarv_4"), bytes("A"));
}

// An item is listed under the name it was created with, on every later
// reading of the card too; an empty name reads back as another (a data
// object's place, a certificate's "no name"), so its creator would no
// longer find it. No entry creates a data object or certificate under the
// empty name or renames one to it (a certificate's record names it by its
// identifier), and nothing reaches the card. (The key containers' list
// keeps an empty name as given: CardObjectContainer.PackedBadInput.)
TEST_F(Fixture, AnEmptyItemNameIsRefusedWhereverAnItemIsNamed)
{
    const qv::Buffer der = datasettest::certificateFile("logon");
    auto certificate = boost::make_shared<isotest::FakeCertificate>();
    certificate->id = bytes("c1");
    certificate->value = der;
    plugin->certificates.push_back(certificate);
    auto application = make();
    const auto sets = application->getDataSets(channel);
    const auto set = [&](const char *name) { return setNamed(sets, name); };
    // A certificate's record carries its identifier, so writing a record with another id renames
    // the certificate. The record is encoded by the certificates' own container and only the id of
    // the model varies.
    const auto certificateRecord = [&](const qv::Buffer &id) {
        isotest::FakeCertificate model;
        model.id = id;
        return boost::dynamic_pointer_cast<ContainerDataSet>(set("certificates"))->getContainer()->getAttributes(model);
    };
    const datasettest::Raised refused = withCause(2, "an item needs a name");
    struct Case {
        const char *what;
        std::function<void(const std::string &)> call;
        std::string named;
    };
    // Each call is run twice, first with an empty name, which must be refused, then with the value
    // in named, which must be taken. The second run shows that the refusal was due to the name and
    // not to the rest of the call.
    const Case cases[] = {
        {"public data object",
         [&](const std::string &name) { set("public_data")->createDSI(channel, name, bytes("v")); }, "n"},
        {"private data object",
         [&](const std::string &name) { set("private_data")->createDSI(channel, name, bytes("v")); }, "n"},
        {"certificate", [&](const std::string &name) { set("certificates")->createDSI(channel, name, der); }, "c2"},
        {"a certificate's record",
         [&](const std::string &name) {
             set("certificate_attributes")->writeDSI(channel, "c1", certificateRecord(bytes(name)));
         },
         "c3"},
        {"a certificate's record, one zero byte",
         [&](const std::string &name) {
             set("certificate_attributes")
                 ->writeDSI(channel, "c1", certificateRecord(name.empty() ? bytes(std::string(1, '\0')) : bytes(name)));
         },
         "c4"},
    };
    // The rows share one application and build on each other. After the fourth row the
    // certificate's id is c3, yet the fifth still writes under c1: within one reading the item
    // keeps the name it was first listed under.
    for (const Case &row : cases) {
        SCOPED_TRACE(row.what);
        const int writes = plugin->writes;
        const qv::Buffer id = certificate->id;
        std::map<std::string, std::vector<std::string>> listed;
        // A snapshot of the lists and the id before the refused call. Comparing them afterwards
        // shows that the refusal changed nothing in the service's memory either, besides writing
        // nothing to the card.
        for (const char *name : {"public_data", "private_data", "certificates"})
            listed[name] = set(name)->getDSIList(channel);
        EXPECT_EQ(raisedBy([&] { row.call(""); }), refused);
        EXPECT_EQ(plugin->writes, writes) << "nothing written";
        for (const auto &entry : listed)
            EXPECT_EQ(set(entry.first.c_str())->getDSIList(channel), entry.second) << entry.first;
        EXPECT_EQ(certificate->id, id);
        // A name is taken.
        EXPECT_EQ(raisedBy([&] { row.call(row.named); }), none());
        EXPECT_GT(plugin->writes, writes);
    }
    EXPECT_EQ(certificate->id, bytes("c4"));
}

namespace
{

// The data objects a reading of the data sets shows: each value with the
// set and name it is listed under. A name listed twice, a value read twice
// or a name that cannot be read shows as a failure.
struct Listed {
    // Keyed by value and not by name, because the tests ask whether an object keeps its name. This
    // needs a different value for each object on a card; a repeated value is reported as a
    // failure.
    std::map<std::string, std::pair<std::string, std::string>> byValue;
    std::vector<std::string> failures;
};

// Collects problems and does not stop at the first, so one failing run shows the whole picture. It
// looks at the public and private data sets only, so an object without flags does not appear.
Listed listed(const std::vector<boost::shared_ptr<IDataSet>> &sets, card::IChannel &channel)
{
    Listed answer;
    for (const char *setName : {"public_data", "private_data"}) {
        const auto set = setNamed(sets, setName);
        std::set<std::string> names;
        for (const std::string &name : set->getDSIList(channel)) {
            if (!names.insert(name).second)
                answer.failures.push_back(std::string(setName) + " lists " + name + " twice");
            qv::Buffer value;
            if (raisedBy([&] { value = set->readDSI(channel, name); }).code != 0) {
                answer.failures.push_back(std::string(setName) + " " + name + " unreadable");
                continue;
            }
            const std::string text(value.begin(), value.end());
            if (!answer.byValue.emplace(text, std::make_pair(std::string(setName), name)).second)
                answer.failures.push_back(text + " listed twice");
        }
    }
    return answer;
}

// The form a place takes as a name: ten digits with leading zeros, so placeName(3) gives
// 0000000003. It must stay the same as the names the application makes up, or the collisions built
// with it would no longer collide.
std::string placeName(unsigned place)
{
    char text[16];
    std::snprintf(text, sizeof text, "%010u", place);
    return text;
}

} // namespace

// Cards written by the module before names were kept: objects of one label,
// objects without a label, and beside them an object whose kept name (a
// user's CKA_ID) looks like a place in the list. After a rename, a value
// change, the delete of an earlier object or a new object named like a
// place, in this reading and after a card pull, every object is listed once
// with its own value, under the name it had once the service wrote to the
// card, and each is then deleted alone.
TEST(DataObjectNames, OldCardsKeepEveryObject)
{
    // The object changed is the record at `changed`.
    struct Case {
        const char *name;
        // An index into the card's records. It must not be 0, because the first record is the one
        // deleted in each step.
        std::size_t changed;
        std::function<void(DirectoryCard &)> fill;
    };
    // The cards are chosen so that names depend on places. In the first, a is at place 1 and dup-1
    // takes the label, while dup-2 and dup-3 are listed as 0000000003 and 0000000004. With a gone
    // they would move up to 2 and 3 unless their names had been stored.
    const std::vector<Case> cases = {
        {"one label", 2,
         [](DirectoryCard &card) {
             card.put(std::string("a"), "a");
             for (const char *value : {"dup-1", "dup-2", "dup-3"})
                 card.put(std::string("dup"), value);
         }},
        {"empty labels", 1,
         [](DirectoryCard &card) {
             card.put(std::string(), "e1");
             card.put(boost::none, "e2");
             card.put(std::string(), "e3");
             card.put(std::string(), "p4", 0x02);
         }},
        {"a kept name like a place", 1,
         [](DirectoryCard &card) {
             // e1 has no label and stands at place 1, but 0000000001 is the kept name of the third
             // object. The name 0000000003 is likewise held by the last object, so names made from
             // places have to avoid both.
             card.put(std::string(), "e1");
             card.put(std::string(), "e2");
             card.put(std::string("mine"), "mine", 0, placeName(1));
             card.put(std::string("mine"), "other", 0, placeName(3));
         }},
    };
    enum Step { rename, valueChange, deleteEarlier, newObject };
    for (const Case &row : cases) {
        for (const Step step : {rename, valueChange, deleteEarlier, newObject}) {
            SCOPED_TRACE(std::string(row.name) + ", step " + std::to_string(step));
            auto card = boost::make_shared<DirectoryCard>();
            isotest::NullChannel channel;
            row.fill(*card);
            // A pull followed by a new application is how the test reads the card again. Both are
            // needed, since either one could still hold objects of the earlier reading.
            card->pull();
            auto application = boost::make_shared<CardApplication>(card);
            auto sets = application->getDataSets(channel);
            Listed before = listed(sets, channel);
            EXPECT_TRUE(before.failures.empty()) << ::testing::PrintToString(before.failures);
            std::set<std::string> values;
            for (const auto &entry : before.byValue)
                values.insert(entry.first);
            // Ensures that the reading shows each record of the card. Without this an object
            // missing from the start would also be missing from the expectation, and the later
            // comparisons would pass without it.
            ASSERT_EQ(values.size(), card->records.size());

            // The first object of the card and the one changed, as this
            // reading lists them.
            const auto setOf = [&](const std::string &value) { return setNamed(sets, before.byValue[value].first); };
            const auto recordsOf = [&](const std::string &value) {
                return setNamed(sets, before.byValue[value].first + "_attributes");
            };
            // The values of the two objects are copied into strings before anything is changed,
            // since the write and the delete below alter the very records they are taken from.
            const std::string first(card->records[0].stored.value.begin(), card->records[0].stored.value.end());
            const auto &changed = card->records[row.changed].stored.value;
            const std::string other(changed.begin(), changed.end());
            CardObjectContainer &container =
                *boost::dynamic_pointer_cast<DataObjectDS>(setNamed(sets, "public_data"))->getContainer();
            isotest::FakeDataObject model;
            switch (step) {
            case rename:
                // Only the label changes. The expectation in before is left as it is: the object
                // must go on being listed under its old name.
                model.label = std::string("renamed");
                recordsOf(other)->writeDSI(channel, before.byValue[other].second, container.getAttributes(model));
                break;
            case valueChange:
                setOf(other)->writeDSI(channel, before.byValue[other].second, bytes(other + "+"));
                // The object is tracked by its value, so its entry moves to the new key while set
                // and name are carried over unchanged.
                values.erase(other);
                values.insert(other + "+");
                before.byValue[other + "+"] = before.byValue[other];
                before.byValue.erase(other);
                break;
            default:
                break;
            }
            // The earlier object deleted alone.
            setOf(first)->deleteDSI(channel, before.byValue[first].second);
            // The deletion happens in each of the four steps, and from here on the first object
            // must not be seen again. deleteEarlier is the step with nothing else around it.
            values.erase(first);
            before.byValue.erase(first);
            if (step == newObject) {
                // A new object under the first name like a place that is free.
                std::set<std::string> taken;
                for (const auto &entry : before.byValue)
                    taken.insert(entry.second.second);
                // Looks for the lowest free place. On the card with one label the names left are
                // dup, 0000000003 and 0000000004, so the new object is called 0000000001, a name
                // that the application could also make up for an object at place 1.
                unsigned place = 1;
                while (taken.count(placeName(place)) != 0)
                    ++place;
                auto publicData = setNamed(sets, "public_data");
                publicData->createDSI(channel, placeName(place), bytes("new"));
                // With an empty label only the kept name tells this object from one that is named
                // by its place, which is the hard case for the next reading.
                model.label = std::string("");
                setNamed(sets, "public_data_attributes")
                    ->writeDSI(channel, placeName(place), container.getAttributes(model));
                values.insert("new");
                before.byValue["new"] = std::make_pair(std::string("public_data"), placeName(place));
            }
            Listed now = listed(sets, channel);
            EXPECT_TRUE(now.failures.empty()) << ::testing::PrintToString(now.failures);
            EXPECT_EQ(now.byValue, before.byValue) << "this reading";

            // Each object deleted alone, the card pulled before and after:
            // the others stay under their names with their values.
            while (!values.empty()) {
                card->pull();
                application = boost::make_shared<CardApplication>(card);
                sets = application->getDataSets(channel);
                now = listed(sets, channel);
                EXPECT_TRUE(now.failures.empty()) << ::testing::PrintToString(now.failures);
                EXPECT_EQ(now.byValue, before.byValue) << "after a pull";
                // Deletes in the order of the values and not of the card, so objects vanish from
                // the middle of the list too, and the remaining places shift differently from case
                // to case.
                const std::string gone = *values.begin();
                const auto where = now.byValue.find(gone);
                // The comparison above has already reported the missing object. Going on would
                // dereference the end iterator, and as the value would never leave the set, the
                // loop could not end.
                if (where == now.byValue.end())
                    break;
                setNamed(sets, where->second.first)->deleteDSI(channel, where->second.second);
                values.erase(gone);
                before.byValue.erase(gone);
            }
            // Both sides are checked at the end: a new reading lists nothing, and the card has no
            // record left that the listing fails to show.
            card->pull();
            application = boost::make_shared<CardApplication>(card);
            EXPECT_TRUE(listed(application->getDataSets(channel), channel).byValue.empty());
            EXPECT_TRUE(card->records.empty());
        }
    }
}

namespace
{

// How a call ended: "ok", the code it raised, or what else it let out.
std::string outcome(const std::function<void()> &call)
{
    // The handlers go from special to general. std::bad_alloc derives from std::exception, so it
    // has to be caught before it, or host memory would be reported as "other". The strings are
    // compared with the deleteAnswer column of the failure table.
    try {
        call();
        return "ok";
    } catch (const iso24727::FrameworkException &e) {
        return "code " + std::to_string(e.code);
    } catch (const card::ChannelException &) {
        return "lost channel";
    } catch (const std::bad_alloc &) {
        return "host memory";
    } catch (const std::exception &e) {
        return std::string("other: ") + e.what();
    }
}

// The name each value is listed under (set and name) after a pull.
std::map<std::string, std::pair<std::string, std::string>> pulled(const boost::shared_ptr<DirectoryCard> &card,
                                                                  card::IChannel &channel)
{
    // The application made here is local, so its caches end with the call and a test's own
    // application is not replaced. Naming problems are reported here, and callers only compare the
    // map.
    card->pull();
    const auto application = boost::make_shared<CardApplication>(card);
    const Listed answer = listed(application->getDataSets(channel), channel);
    EXPECT_TRUE(answer.failures.empty()) << ::testing::PrintToString(answer.failures);
    return answer.byValue;
}

} // namespace

// A card written before names were kept, and the pass that gives its
// objects their kept names failing at one of them: its record refused (by
// the card, the application, a full card), the channel lost, a reader
// error, another failure, the host's memory. A rename or a new object
// answers as the card holds it (stored: success), and the service holds
// what the card holds. A delete goes ahead only once every object it would
// list under another name keeps the name it has; else it answers the
// failure and nothing is deleted. No object is listed under another name
// after a pull, and once the failure is gone the delete succeeds.
TEST(DataObjectNames, AFailureWhileNamesAreKeptMovesNoName)
{
    const auto cardError = [] { BOOST_THROW_EXCEPTION(card::CardException() << card::tag_status_code(0x6982)); };
    const auto readerError = [] {
        BOOST_THROW_EXCEPTION(card::ChannelException() << card::tag_cause("SCardTransmit: the reader is unavailable"));
    };
    // deleteAnswer applies to the delete step alone, since a rename and a new object have to
    // answer "ok" under each of these failures. A channel error gives the same answer with or
    // without a cause attached, and the last two rows show exceptions passing through
    // untranslated.
    const struct {
        const char *what;
        std::function<void()> raise;
        std::string deleteAnswer;
    } failures[] = {
        {"card error", cardError, "code 14"},
        {"application error", datasettest::throwApplication, "code 13"},
        {"card full", datasettest::throwOutOfMemory, "code 7"},
        {"card pulled", [] { BOOST_THROW_EXCEPTION(card::ChannelException()); }, "lost channel"},
        {"reader error", readerError, "lost channel"},
        {"another failure", [] { throw std::logic_error("unexpected"); }, "other: unexpected"},
        {"host memory", [] { throw std::bad_alloc(); }, "host memory"},
    };
    enum Step { rename, newObject, deleteEarlier };
    for (const auto &failure : failures) {
        for (const Step step : {rename, newObject, deleteEarlier}) {
            SCOPED_TRACE(std::string(failure.what) + ", step " + std::to_string(step));
            auto card = boost::make_shared<DirectoryCard>();
            isotest::NullChannel channel;
            card->put(std::string("a"), "a");
            for (const char *value : {"dup-1", "dup-2", "dup-3"})
                card->put(std::string("dup"), value);
            card->put(std::string(), "e");
            card->put(std::string("dup"), "p", 0x02);
            const auto before = pulled(card, channel);
            ASSERT_EQ(before.size(), 6u);
            // Fixes the starting point: a, dup-1, dup-2, dup-3 are places 1 to 4, so dup-3 goes by
            // place 4. Deleting a without a kept name would turn it into 0000000003, the very
            // shift this test watches for.
            EXPECT_EQ(before.at("dup-3").second, "0000000004");

            auto application = boost::make_shared<CardApplication>(card);
            const auto sets = application->getDataSets(channel);
            const auto publicData = setNamed(sets, "public_data");
            // The pass meets the failure at dup-3's record.
            card->beforeWrite = [&](const isotest::FakeDataObject &object) {
                if (object.value == bytes("dup-3")) {
                    card->beforeWrite = nullptr;
                    failure.raise();
                }
            };
            // The default expectation is that nothing changes. Only the new object adds an entry,
            // and the rename adds none because it touches a label and not a name.
            auto expected = before;
            std::string answer;
            switch (step) {
            case rename: {
                isotest::FakeDataObject model;
                model.label = std::string("renamed");
                CardObjectContainer &container = *boost::dynamic_pointer_cast<DataObjectDS>(publicData)->getContainer();
                answer = outcome([&] {
                    setNamed(sets, "public_data_attributes")
                        ->writeDSI(channel, before.at("dup-2").second, container.getAttributes(model));
                });
                EXPECT_EQ(answer, "ok");
                // Record 2 is dup-2. Its label is on the card although the write of dup-3's record
                // failed, which is why answering success is right here.
                EXPECT_EQ(card->records[2].stored.label, std::string("renamed"));
                break;
            }
            case newObject:
                answer = outcome([&] { publicData->createDSI(channel, "n", bytes("new")); });
                EXPECT_EQ(answer, "ok");
                expected["new"] = std::make_pair(std::string("public_data"), std::string("n"));
                break;
            case deleteEarlier:
                answer = outcome([&] { publicData->deleteDSI(channel, "a"); });
                // The delete has to store the other objects' names first, since they depend on the
                // places it is about to shift. When that fails it must stop before the card loses
                // anything, and "a" stays readable in this very reading.
                EXPECT_EQ(answer, failure.deleteAnswer);
                EXPECT_EQ(card->records.size(), 6u) << "nothing deleted";
                EXPECT_EQ(outcome([&] { EXPECT_EQ(publicData->readDSI(channel, "a"), bytes("a")); }), "ok");
                break;
            }
            // Shows that the failing write was attempted in each step. Without this check a step
            // that never touched dup-3's record would pass while testing nothing.
            EXPECT_FALSE(card->beforeWrite) << "the failure was met";
            // The service holds what the card holds: the objects of before
            // (a new one is held by the service alone, and seen in its
            // listing below).
            for (const auto &record : card->records) {
                // The live pointer is only compared here. It is dereferenced further down, after
                // it has been found among the objects the card holds.
                if (std::none_of(card->dataObjects.begin(), card->dataObjects.end(),
                                 [&](const auto &held) { return held.get() == record.live; }))
                    continue;
                const auto *live = dynamic_cast<const isotest::FakeDataObject *>(record.live);
                ASSERT_TRUE(live);
                EXPECT_EQ(live->label, record.stored.label);
                EXPECT_EQ(live->value, record.stored.value);
            }
            // Compared twice, first through the sets the failed operation used, then through a new
            // reading. Memory and card could otherwise disagree without being noticed until the
            // next pull.
            EXPECT_EQ(listed(sets, channel).byValue, expected) << "this reading";
            EXPECT_EQ(pulled(card, channel), expected) << "after a pull";

            // Without the failure the delete goes ahead; the others stay.
            application = boost::make_shared<CardApplication>(card);
            EXPECT_EQ(
                outcome([&] { setNamed(application->getDataSets(channel), "public_data")->deleteDSI(channel, "a"); }),
                "ok");
            // The rest of the expectation stays, so dup-3 must still be listed as 0000000004
            // although only two records now stand before it.
            expected.erase("a");
            EXPECT_EQ(pulled(card, channel), expected) << "after the delete and a pull";
        }
    }
}

// With information version 1, listing the data sets fills in missing certificate usage and writes
// it back. The five certificates differ in what they lack, and the read and write counters tell
// which ones were touched.
TEST_F(Fixture, CertificateAttributesCompletedForVersionOne)
{
    const auto logon = datasettest::certificateFile("logon");
    const auto encipher = datasettest::certificateFile("encipher");
    auto make_certificate = [&](const std::string &id, const qv::Buffer &value) {
        auto certificate = boost::make_shared<isotest::FakeCertificate>();
        certificate->id = bytes(id);
        certificate->value = value;
        plugin->certificates.push_back(certificate);
        return certificate;
    };
    auto withLogon = make_certificate("c1", logon);
    auto without = make_certificate("c2", encipher);
    auto broken = make_certificate("c3", bytes("not a certificate"));
    auto complete = make_certificate("c4", logon);
    // Both parts are present, and an empty list of extended usages counts as present. This
    // certificate is complete and must be neither read nor written.
    app::object::ICertificate::Usage done;
    done.keyUsage = 0x01;
    done.extKeyUsage = std::vector<std::string>();
    complete->usage = done;
    auto halfDone = make_certificate("c5", logon);
    // Only the key usage is set. One missing part is enough for the certificate to be processed
    // like one without usage.
    app::object::ICertificate::Usage half;
    half.keyUsage = 0x01;
    halfDone->usage = half;

    // Other versions: nothing read, nothing written.
    plugin->info->version = 0;
    // A separate application for this version, so that its data sets cannot be reused when the
    // version is 1.
    EXPECT_EQ(namesOf(make()->getDataSets(channel)), eightSets);
    EXPECT_EQ(plugin->reads + plugin->writes, 0);
    EXPECT_FALSE(withLogon->usage);

    plugin->info->version = 1;
    EXPECT_EQ(namesOf(make()->getDataSets(channel)), eightSets);
    // The four are c1, c2, c3 and c5; c4 is complete and left out. c3 cannot be decoded and stays
    // without usage, yet it is among the four writes, so the write does not depend on a successful
    // decoding.
    EXPECT_EQ(plugin->reads, 4);
    EXPECT_EQ(plugin->writes, 4);
    EXPECT_EQ(std::count(plugin->written.begin(), plugin->written.end(),
                         static_cast<const app::object::ICardObject *>(complete.get())),
              0);
    ASSERT_TRUE(withLogon->usage);
    EXPECT_TRUE(withLogon->usage->extKeyUsage == (std::vector<std::string>{"1.3.6.1.4.1.311.20.2.2"}));
    EXPECT_TRUE(withLogon->usage->keyUsage && (*withLogon->usage->keyUsage & 0x100));
    ASSERT_TRUE(without->usage);
    // An empty list and not a missing one: it records that the certificate was looked at and has
    // no extended usage.
    EXPECT_TRUE(without->usage->extKeyUsage == std::vector<std::string>());
    EXPECT_FALSE(broken->usage) << "undecodable: unchanged, still written";
    EXPECT_TRUE(complete->usage == done);
    EXPECT_TRUE(halfDone->usage->extKeyUsage == (std::vector<std::string>{"1.3.6.1.4.1.311.20.2.2"}));
}

// Private and public keys are joined into one key pair when their identifiers are equal. The test
// covers a full pair, halves of both kinds, and identifiers that are empty, contain a zero byte or
// only begin alike.
TEST_F(Fixture, KeyPairsAndPinDids)
{
    plugin->privateKeys = {key<isotest::FakePrivateKey>("A"), key<isotest::FakePrivateKey>("B"),
                           key<isotest::FakePrivateKey>(std::string("\x01\x00", 2)), key<isotest::FakePrivateKey>("")};
    plugin->publicKeys = {key<isotest::FakePublicKey>("C"), key<isotest::FakePublicKey>("A"),
                          key<isotest::FakePublicKey>("Bx")};
    plugin->pins = {boost::make_shared<isotest::FakePin>(), boost::make_shared<isotest::FakePin>(bytes("\x02"))};
    auto application = make();
    qvtest::Environment::clearLog();
    const auto keys = application->readDids(channel, keyProtocol);
    // Private keys come first in their own order, each taking its public key along, then the
    // public keys left over. B and Bx stay apart: a common beginning is no match. Of four private
    // and three public keys one pair is joined, which leaves six names.
    EXPECT_EQ(namesOf(keys), (std::vector<std::string>{"A", "B", std::string("\x01\x00", 2), "", "C", "Bx"}));
    const auto &pair = dynamic_cast<const protocol::GenericCryptography &>(*keys[0]);
    EXPECT_EQ(pair.privateKey(), plugin->privateKeys[0]);
    EXPECT_EQ(pair.publicKey(), plugin->publicKeys[1]);
    EXPECT_FALSE(dynamic_cast<const protocol::GenericCryptography &>(*keys[1]).publicKey());
    EXPECT_FALSE(dynamic_cast<const protocol::GenericCryptography &>(*keys[4]).privateKey());
    const std::string log = qvtest::Environment::log();
    EXPECT_NE(log.find("readKeyPairs"), std::string::npos);
    // The log shows identifiers in a readable form while the names keep the raw bytes: 01 00
    // appears as "0100" and the empty identifier as "noname".
    for (const char *text : {"\"A\"", "\"0100\"", "\"noname\"", "\"Bx\""})
        EXPECT_NE(log.find(text), std::string::npos) << text;

    const auto pins = application->readDids(channel, pinProtocol);
    ASSERT_EQ(pins.size(), 2u);
    EXPECT_EQ(dynamic_cast<const protocol::PinCompare &>(*pins[1]).getPin(), plugin->pins[1]);
    // An empty protocol means no filter, so the six key pairs and two PINs come together. A
    // protocol the application does not know gives an empty list and no error.
    EXPECT_EQ(application->readDids(channel, "").size(), 8u);
    EXPECT_TRUE(application->readDids(channel, "1.0.24727.3.0.0.9").empty());
}

TEST_F(Fixture, CreateDidRefusals)
{
    // The arguments are checked in the application, and the cause is compared as exact text. Its
    // spelling in the second case is part of the expectation and must match the application's
    // string letter for letter.
    auto application = make();
    EXPECT_EQ(raisedBy([&] { application->createDid("k", keyProtocol, {}, "", {}, channel); }),
              withCause(2, "Marker list can't be empty"));
    EXPECT_EQ(raisedBy([&] { application->createDid("k", pinProtocol, {bytes("m")}, "", {}, channel); }),
              withCause(14, "unknown or not supported did protcol for this application type"));
}

// In the container names set the item's name is the container and its value is the name of the
// key. Creation goes from key to container, and the later lookups search the values for the key's
// name.
TEST_F(Fixture, ContainerNames)
{
    plugin->privateKeys = {key<isotest::FakePrivateKey>("K1"), key<isotest::FakePrivateKey>("K2")};
    auto application = make();
    auto names = application->getContainerNames();
    // A null name and an empty one are treated alike: both get a generated name. A name that is
    // given, as for K3, is used as it is.
    application->createContainerName(channel, "K1", nullptr);
    application->createContainerName(channel, "K2", "");
    application->createContainerName(channel, "K3", "given");
    const auto list = names->getDSIList(channel);
    ASSERT_EQ(list.size(), 3u);
    // The generated form is lower-case hexadecimal in groups of 8, 4, 4, 4 and 12 digits; the
    // repeated part of the expression covers the three groups of four.
    const std::regex uuid("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$");
    EXPECT_TRUE(std::regex_match(list[0], uuid)) << list[0];
    EXPECT_TRUE(std::regex_match(list[1], uuid)) << list[1];
    EXPECT_NE(list[0], list[1]);
    EXPECT_EQ(names->readDSI(channel, list[0]), bytes("K1"));
    EXPECT_EQ(names->readDSI(channel, "given"), bytes("K3"));

    // The key pair finds its container by the key's name.
    const auto dids = application->getDids(channel, keyProtocol);
    ASSERT_EQ(dids.size(), 2u);
    EXPECT_EQ(dynamic_cast<const protocol::GenericCryptography &>(*dids[0]).containerName(), list[0]);

    // Renaming the key changes the value and leaves the container's own name, so "given" now leads
    // to K4. Deleting also goes by the key's name, and a key without a container raises 10 in both
    // calls.
    application->adjustContainerName(channel, "K3", "K4");
    EXPECT_EQ(names->readDSI(channel, "given"), bytes("K4"));
    application->deleteContainerName(channel, "K4");
    EXPECT_EQ(names->getDSIList(channel).size(), 2u);
    EXPECT_EQ(raisedBy([&] { application->deleteContainerName(channel, "K9"); }).code, 10);
    EXPECT_EQ(raisedBy([&] { application->adjustContainerName(channel, "K9", "K8"); }).code, 10);

    plugin->calls.clear();
    application->clearCache();
    // names still holds the old set, so its address cannot be reused and the comparison is
    // meaningful. The list created above was never part of the plug-in's data objects, so the new
    // set has none.
    EXPECT_NE(application->getContainerNames(), names);
    EXPECT_FALSE(application->getContainerNames()->hasDataObject());
    // Exactly one entry: clearing the cache is passed on once, and asking for the container names
    // afterwards does not go to the plug-in.
    EXPECT_EQ(plugin->calls, std::vector<std::string>{"clearCache"});
}

TEST_F(Fixture, ResetBlocksUserPinsOnly)
{
    auto user = boost::make_shared<isotest::FakePin>(bytes("\x01"), bytes("1234"), 3);
    // The user PIN lacks the 0x010 that the officer's flags have, and that decides which of the
    // two is blocked. After the reset 0x080 is gone from the user's flags and 0x800 is kept, while
    // the officer still has 0x090 and received no call at all.
    user->pinFlags = 0x080 | 0x800;
    auto officer = boost::make_shared<isotest::FakePin>(bytes("\x02"), bytes("87654321"), 3);
    officer->pinFlags = 0x080 | 0x010;
    plugin->pins = {user, officer};
    auto application = make();
    application->createContainerName(channel, "K1", "box");
    qvtest::Environment::clearLog();
    plugin->calls.clear();
    application->reset(channel, bytes("New label"));
    EXPECT_EQ(plugin->calls.front(), std::string("wipe")) << "wiped first";
    EXPECT_TRUE(application->getContainerNames()->getDSIList(channel).empty());
    EXPECT_FALSE(application->getContainerNames()->hasDataObject());
    EXPECT_EQ(plugin->info->label, std::string("New label"));
    EXPECT_EQ(user->triesLeft, 0);
    EXPECT_EQ(user->pinFlags, 0x800) << "not initialised any more";
    const auto userCalls = user->callNames();
    // With a maximum of three tries the bound is four, one more than the maximum.
    // ResetVerificationsAreBounded shows the same limit being reached.
    EXPECT_LE(std::count(userCalls.begin(), userCalls.end(), "authenticate"), 4);
    EXPECT_EQ(officer->triesLeft, 3);
    EXPECT_EQ(officer->pinFlags, 0x090);
    EXPECT_TRUE(officer->calls.empty());
    for (const auto &call : user->calls)
        if (call.name == "authenticate") {
            // The reset blocks the PIN by presenting wrong values of eight bytes, and none of them
            // may show up in the log in hexadecimal form.
            EXPECT_EQ(call.first.size(), 8u);
            EXPECT_EQ(qvtest::Environment::log().find(call.first.toHex("")), std::string::npos);
        }

    // An empty label leaves the token label alone.
    plugin->info->label = std::string("kept");
    // The first reset left the counter at 0. It has to be filled again, or the last check would
    // hold even if the second reset presented nothing.
    user->triesLeft = 3;
    application->reset(channel, {});
    EXPECT_EQ(plugin->info->label, std::string("kept"));
    EXPECT_EQ(user->triesLeft, 0);
}

namespace
{
// A plug-in that reads its information object from the card on every call,
// as the PKCS#15 plug-in does: each answer is a new object, and the one
// written is what the next reading gives.
class ReadingInfoApplication : public datasettest::StoringApplication
{
public:
    boost::shared_ptr<app::object::IApplicationInfo> getApplicationInfo(card::IChannel &) const override
    {
        // A new copy on each call, so changing an object handed out earlier has no effect on the
        // card until it is written. With the shared object of the base class a stale record would
        // go unnoticed.
        return boost::make_shared<isotest::FakeApplicationInfo>(*info);
    }
    void writeCardObject(card::IChannel &channel, const app::object::ICardObject &object) const override
    {
        // The base class goes first: if it raises, info keeps its old content, as a card would
        // after a failed write. The method is const, but the object behind the info pointer can
        // still be changed.
        StoringApplication::writeCardObject(channel, object);
        if (const auto *stored = dynamic_cast<const isotest::FakeApplicationInfo *>(&object))
            *info = *stored;
    }
};
} // namespace

// After the clearing the information record shows the label the clearing
// wrote, not the one read before it.
TEST(CardApplicationReset, InformationRecordShowsTheNewLabel)
{
    auto plugin = boost::make_shared<ReadingInfoApplication>();
    plugin->info->label = std::string("first");
    isotest::NullChannel channel;
    auto application = boost::make_shared<CardApplication>(plugin);
    // This reading also puts a record with the old label into the application's cache. Without it
    // the reset would have nothing outdated to drop, and the test would prove nothing.
    ASSERT_EQ(application->getInfo(channel)->getName(), std::string("first"));
    application->reset(channel, bytes("second"));
    EXPECT_EQ(plugin->info->label, std::string("second"));
    EXPECT_EQ(application->getInfo(channel)->getName(), std::string("second"));
    // A clearing without a label shows what the card holds.
    plugin->info->label = std::string("on the card");
    application->reset(channel, {});
    EXPECT_EQ(application->getInfo(channel)->getName(), std::string("on the card"));
}

namespace
{
// A card whose counter never reaches zero.
class StubbornPin : public isotest::FakePin
{
public:
    // Reports two tries left on each call, however often it is called, so a reset that loops until
    // the counter is zero would never end.
    void authenticate(card::IChannel &, const qv::Buffer &) const override
    {
        ++attempts;
        BOOST_THROW_EXCEPTION(card::VerificationException(2));
    }
    // mutable because authenticate is const in the base class and still has to count.
    mutable int attempts = 0;
};
} // namespace

TEST_F(Fixture, ResetVerificationsAreBounded)
{
    auto pin = boost::make_shared<StubbornPin>();
    plugin->pins = {pin};
    auto application = make();
    // The limit ends in an error and not in silence: a PIN that could not be blocked makes the
    // whole reset answer 20.
    const auto raised = raisedBy([&] { application->reset(channel, {}); });
    EXPECT_EQ(raised.code, 20);
    EXPECT_EQ(pin->attempts, 4) << "maximum tries plus one";
    // A maximum of 0 gives no usable limit, and maximum plus one would stop after a single try.
    // The application then uses a fixed bound of 16. The counter is set back so that the four
    // attempts before are not added.
    pin->maxTries = 0;
    pin->attempts = 0;
    EXPECT_EQ(raisedBy([&] { application->reset(channel, {}); }).code, 20);
    EXPECT_EQ(pin->attempts, 16) << "16 in all without a maximum";
}

TEST_F(Fixture, ResetFailures)
{
    auto application = make();
    const std::vector<std::pair<std::function<void()>, int>> table = {
        {datasettest::throwOutOfMemory, 7},
        {datasettest::throwApplication, 20},
        {datasettest::throwCard, 20},
    };
    for (const auto &row : table) {
        // The label is not empty, so the reset has to write the information object and meets the
        // failure. The codes are those of updateInfo: 7 marked as the card's memory for lack of
        // room, 20 for the other two.
        plugin->writeFailure = row.first;
        const auto raised = raisedBy([&] { application->reset(channel, bytes("label")); });
        EXPECT_EQ(raised.code, row.second);
        EXPECT_TRUE(raised.hasCause);
        EXPECT_EQ(raised.cardMemory, row.second == 7);
    }
}

TEST_F(Fixture, RandomFromThePlugin)
{
    auto application = make();
    // Without a random source the call is refused with code 6 and no cause. The same application
    // works once the plug-in has a source, so it asks for the source at each call and does not
    // remember that there was none.
    EXPECT_EQ(raisedBy([&] { application->getRandom(channel, 4); }), codeOnly(6));
    auto random = boost::make_shared<FakeRandom>();
    plugin->random = random;
    EXPECT_EQ(application->getRandom(channel, 3), bytes("\x01\x02\x03"));
    EXPECT_EQ(application->getRandom(channel, 0).size(), 0u);
    // An application exception from the source also becomes 6, but with its cause, which tells it
    // from the missing source. A card exception is not translated and reaches the caller as it is.
    random->failure = datasettest::throwApplication;
    const auto raised = raisedBy([&] { application->getRandom(channel, 4); });
    EXPECT_EQ(raised.code, 6);
    EXPECT_TRUE(raised.hasCause);
    random->failure = datasettest::throwCard;
    EXPECT_THROW(application->getRandom(channel, 4), card::CardException);
}

TEST_F(Fixture, PluginWithoutInformationObject)
{
    plugin->info.reset();
    auto application = make();
    // A record is handed out even though nothing stands behind it. Its getters are empty and its
    // setters have no effect, so callers need no null check; only the attempts to write, through
    // updateInfo or a reset with a label, fail with 20.
    auto record = application->getInfo(channel);
    EXPECT_FALSE(record->getVersion());
    EXPECT_FALSE(record->getSerialNumber());
    EXPECT_FALSE(record->getFlags());
    record->setName("ignored");
    EXPECT_FALSE(record->getName());
    EXPECT_EQ(raisedBy([&] { application->updateInfo(channel, record); }).code, 20);
    EXPECT_EQ(namesOf(application->getDataSets(channel)), eightSets);
    EXPECT_EQ(raisedBy([&] { application->reset(channel, bytes("label")); }).code, 20);
    EXPECT_EQ(plugin->writes, 0);
}

// Each row puts one kind of odd content on a card. Listing the data sets and reading the DIDs must
// raise nothing, whatever the content.
TEST_F(Fixture, BadCardContents)
{
    struct Row {
        const char *what;
        std::function<void(Card &)> fill;
    };
    const std::vector<Row> rows = {
        {"label with a zero byte", [](Card &f) { f.dataObject(std::string("a\0b", 3)); }},
        {"label above 7F", [](Card &f) { f.dataObject(std::string("\xC3\xA4\xFF")); }},
        {"label of 300 bytes", [](Card &f) { f.dataObject(std::string(300, 'x')); }},
        {"duplicate labels",
         [](Card &f) {
             f.dataObject(std::string("same"));
             f.dataObject(std::string("same"));
         }},
        {"container names that are no packed list",
         [](Card &f) { f.dataObject(std::string("container_names"))->value = bytes("\x30\x03\x01"); }},
        {"key identifiers empty and with a zero byte",
         [](Card &f) {
             f.plugin->privateKeys = {f.key<isotest::FakePrivateKey>(""),
                                      f.key<isotest::FakePrivateKey>(std::string("\0\x01", 2))};
         }},
        {"public key of another identifier of the same length",
         [](Card &f) {
             // AB and AC have the same length but differ, so they must not be joined to a pair.
             // The final count expects two DIDs, one for each half.
             f.plugin->privateKeys = {f.key<isotest::FakePrivateKey>("AB")};
             f.plugin->publicKeys = {f.key<isotest::FakePublicKey>("AC")};
         }},
        {"certificate that does not decode",
         [](Card &f) {
             auto certificate = boost::make_shared<isotest::FakeCertificate>();
             certificate->id = bytes("c");
             certificate->value = bytes("\x30\x82\xFF\xFF");
             f.plugin->certificates.push_back(certificate);
             // Needed for the row to test anything: with version 1 the listing completes
             // certificate usage and so has to look into the certificate's bytes.
             f.plugin->info->version = 1;
         }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        // A new card for each row, since the plug-in keeps what is added to it and the rows would
        // otherwise mix.
        Card fixture;
        row.fill(fixture);
        auto application = fixture.make();
        std::vector<boost::shared_ptr<IDataSet>> sets;
        const auto raised = raisedBy([&] { sets = application->getDataSets(fixture.channel); });
        EXPECT_EQ(raised.code, 0) << raised;
        EXPECT_EQ(namesOf(sets), eightSets);
        // Reading a single set is allowed to raise, so the result is dropped on purpose; only the
        // listing of the sets itself has to succeed.
        for (const auto &set : sets)
            (void)raisedBy([&] { set->getDSIList(fixture.channel); });
        std::vector<boost::shared_ptr<IDifferentialIdentity>> dids;
        EXPECT_EQ(raisedBy([&] { dids = application->getDids(fixture.channel, ""); }).code, 0);
        // The rows contain no PIN and no matching key pair, so each key gives one DID and the sum
        // of both lists is exact.
        EXPECT_EQ(dids.size(), fixture.plugin->privateKeys.size() + fixture.plugin->publicKeys.size());
    }
}
