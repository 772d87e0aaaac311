// Data sets and DSIs through the card-application connection on the card
// rig, over the generic card application that the node manager builds and
// the test application plug-in's objects on the simulator's card: a private
// data object behind the cached user PIN, the packed container list, the
// default container over the plug-in's key pairs and certificates, and the
// events of DSI changes. What reaches the card is read from the simulator's
// log.
#include <boost/optional/optional_io.hpp>

#include <gtest/gtest.h>

#include "../application/CardApplicationRig.h"
#include "app/object/IDataObject.h"
#include "isotest/Raised.h"

namespace
{

using namespace apprig;
using Names = std::vector<std::string>;
using Commands = std::vector<std::string>;

std::string certificatePath(const std::string &name)
{
    return std::string(DATASET_CERTS) + "/" + name + ".der";
}

std::string textOf(const qv::Buffer &bytes)
{
    return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

using isotest::Raised;
using isotest::raisedBy;

// A public and a private data object (the card guards the latter's file with
// the user PIN too); certificates named by the key identifiers K1 to K4 in
// files 5120 to 5123 (K2's has anyExtendedKeyUsage only); key pairs K1, K2,
// K4, and K3 with a public key only (its private key is K5); an information
// object of version 1, so that the application takes the certificates' usage
// from their values. New objects go to file 5124 onwards.
const std::string kObjects = "data=5110,5111"
                             "\ndata.5110.label=note\ndata.5110.flags=01\ndata.5110.value=" +
                             text("public note").toHex() +
                             "\ndata.5111.label=secret\ndata.5111.flags=03\ndata.5111.pin=81"
                             "\ndata.5111.rules=01:50494E;0A:50494E\ndata.5111.value=" +
                             text("private-secret-42").toHex() +
                             "\ncert=5120,5121,5122,5123"
                             "\ncert.5120.id=4B31\ncert.5120.flags=00\ncert.5120.file=" +
                             certificatePath("logon") +
                             "\ncert.5121.id=4B32\ncert.5121.flags=00\ncert.5121.file=" + certificatePath("anyeku") +
                             "\ncert.5122.id=4B33\ncert.5122.flags=00\ncert.5122.file=" + certificatePath("logon") +
                             "\ncert.5123.id=4B34\ncert.5123.flags=00\ncert.5123.file=" + certificatePath("logon") +
                             "\nkeys=4B31:30,4B32:31,4B35:32:4B33,4B34:33"
                             "\ninfo.version=1\ninfo.label=Rig Application\n";

class DataSetRigTest : public ::testing::Test, protected AppRig
{
protected:
    static void TearDownTestSuite() { leaveDefaultCard(); }
    void SetUp() override
    {
        ASSERT_EQ(start(kObjects), "");
        connection = connect(7, iso24727::sharedChannel);
        ASSERT_TRUE(connection);
        // The first listing reads the directory and completes the
        // certificates' usage.
        ASSERT_EQ(connection->getDataSetList().size(), 8u);
        newFull();
    }
    void TearDown() override
    {
        connection.reset();
        stop();
    }
    Commands newFull()
    {
        const auto all = qvtest::rigLoggedCommands(0);
        Commands fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end());
        seen_ = all.size();
        return fresh;
    }
    static std::size_t matching(const Commands &commands, const std::string &prefix)
    {
        return static_cast<std::size_t>(std::count_if(commands.begin(), commands.end(),
                                                      [&](const std::string &c) { return c.rfind(prefix, 0) == 0; }));
    }
    // SELECTs of one EF by its identifier.
    static std::size_t selects(const Commands &commands, const std::string &fid)
    {
        return matching(commands, "00A4020402" + fid);
    }
    static std::size_t instructions(const Commands &commands, const std::string &ins)
    {
        return static_cast<std::size_t>(std::count_if(commands.begin(), commands.end(),
                                                      [&](const std::string &c) { return c.substr(2, 2) == ins; }));
    }
    Names dsiList(CardApplicationConnection &on, const std::string &dataSet)
    {
        on.selectDataSet(dataSet);
        return on.getDSIList();
    }
    void cardReset() { ASSERT_EQ(rig("rig-card.sh' --reader 0 reset"), 0); }
    boost::shared_ptr<app::object::IDataObject> dataObject(const std::string &label)
    {
        const auto repository =
            boost::dynamic_pointer_cast<app::object::ICardObjectRepository>(application_->getApplication());
        for (const auto &object : repository->getDataObjects(*connection->getChannel()))
            if (object->getLabel() && *object->getLabel() == label)
                return object;
        return nullptr;
    }
    // The data objects on the card that keep no name of their own.
    std::size_t withoutKeptName()
    {
        const auto repository =
            boost::dynamic_pointer_cast<app::object::ICardObjectRepository>(application_->getApplication());
        std::size_t count = 0;
        for (const auto &object : repository->getDataObjects(*connection->getChannel()))
            count += object->getId().empty() ? 1 : 0;
        return count;
    }

    boost::shared_ptr<CardApplicationConnection> connection;
};

// DSIRead of a private object fails with 15 until DIDAuthenticate on a
// connection of the same channel; then one VERIFY of the cached PIN.
TEST_F(DataSetRigTest, PrivateDataNeedsTheCachedPinOnce)
{
    const auto reader = connect(7, iso24727::sharedChannel);
    const auto own = connect(7, iso24727::ownChannel);
    const auto stranger = connect(8, iso24727::sharedChannel);
    ASSERT_TRUE(reader && own && stranger);
    for (const auto &each : {reader, own, stranger})
        each->selectDataSet("private_data");
    EXPECT_EQ(reader->getDSIList(), Names{hexName("secret")});
    newFull();
    EXPECT_EQ(raisedBy([&] { reader->getDSIContents(hexName("secret")); }).code, API_SECURITY_CONDITION_NOT_SATISFIED);
    // Refused before the card is asked; an unknown name is 10, also before.
    EXPECT_EQ(raisedBy([&] { reader->getDSIContents(hexName("nothing")); }).code, API_NAMED_ENTITY_NOT_FOUND);
    Commands sent = newFull();
    EXPECT_EQ(sent.size(), 2u);
    EXPECT_EQ(matching(sent, "00A40400"), 2u);

    qv::Buffer response;
    ASSERT_TRUE(connection->authenticate(kPin, text("1234"), response));
    newFull();
    EXPECT_EQ(textOf(reader->getDSIContents(hexName("secret"))), "private-secret-42");
    sent = newFull();
    EXPECT_EQ(matching(sent, "0020008108"), 1u) << ::testing::PrintToString(sent);
    EXPECT_EQ(matching(sent, "0020FF81"), 1u) << ::testing::PrintToString(sent);
    EXPECT_EQ(selects(sent, "5111"), 1u);
    // Held now: the PIN's round trip and no read.
    EXPECT_EQ(textOf(reader->getDSIContents(hexName("secret"))), "private-secret-42");
    sent = newFull();
    EXPECT_EQ(matching(sent, "0020008108"), 1u);
    EXPECT_EQ(instructions(sent, "B0"), 0u);
    // Another channel or client has no cached PIN.
    EXPECT_EQ(raisedBy([&] { own->getDSIContents(hexName("secret")); }).code, API_SECURITY_CONDITION_NOT_SATISFIED);
    EXPECT_EQ(raisedBy([&] { stranger->getDSIContents(hexName("secret")); }).code,
              API_SECURITY_CONDITION_NOT_SATISFIED);
    EXPECT_EQ(instructions(newFull(), "20"), 0u);
}

// The packed container list: its first entry makes the data object (and,
// the first write to the directory, keeps the names of the data objects
// there before), each entry written writes that one object once, the card
// is read once per container, the last deletion takes the object off the
// card.
TEST_F(DataSetRigTest, PackedContainerListOnTheCard)
{
    const std::size_t unnamed = withoutKeptName();
    ASSERT_GT(unnamed, 0u);
    newFull();
    connection->selectDataSet("container_names");
    connection->createDSI(hexName("first"), text("K1"));
    Commands sent = newFull();
    EXPECT_EQ(selects(sent, "5124"), 1u);
    EXPECT_EQ(instructions(sent, "E0"), 2u + unnamed) << "the object's file and a new directory for each record";
    EXPECT_EQ(withoutKeptName(), 1u) << "the list's own object keeps none";
    newFull();
    const auto object = dataObject("container_names");
    ASSERT_TRUE(object);
    EXPECT_EQ(object->getFlags(), boost::optional<unsigned char>(1));
    EXPECT_TRUE(object->getAccessControlRules().empty());

    for (const std::string name : {"second", "third"}) {
        connection->createDSI(hexName(name), text("K2"));
        sent = newFull();
        // Only the container's file: selected once and written; the
        // directory is unchanged.
        EXPECT_EQ(selects(sent, "5124"), 1u) << name;
        EXPECT_EQ(selects(sent, "5100"), 0u) << name;
        EXPECT_GE(instructions(sent, "D6"), 1u) << name;
        EXPECT_EQ(instructions(sent, "B0"), 0u) << name;
    }
    connection->writeDSIContents(hexName("second"), text("K4"));
    EXPECT_EQ(selects(newFull(), "5124"), 1u);

    // Read afresh after a reset: once, however often it is used.
    cardReset();
    newFull();
    // The packed record holds the entries last written first.
    EXPECT_EQ(dsiList(*connection, "container_names"), (Names{hexName("third"), hexName("second"), hexName("first")}));
    EXPECT_EQ(textOf(connection->getDSIContents(hexName("second"))), "K4");
    EXPECT_EQ(textOf(connection->getDSIContents(hexName("third"))), "K2");
    EXPECT_EQ(dsiList(*connection, "default_container_name"), Names{hexName("second")});
    EXPECT_EQ(connection->getDIDList("").size(), 7u);
    sent = newFull();
    EXPECT_EQ(selects(sent, "5124"), 1u);

    connection->selectDataSet("container_names");
    for (const std::string name : {"first", "second", "third"})
        connection->deleteDSI(hexName(name));
    EXPECT_EQ(connection->getDSIList(), Names{});
    EXPECT_FALSE(dataObject("container_names"));
    EXPECT_EQ(send(*connection, "00A40204025124").getSW(), 0x6A82);
    cardReset();
    EXPECT_EQ(dsiList(*connection, "container_names"), Names{});
    EXPECT_FALSE(dataObject("container_names"));
}

// The default container follows container names, certificates and key
// pairs on the card; every DSI change reaches a watcher of the application
// with the data set's name and the DSI's.
TEST_F(DataSetRigTest, DefaultContainerOverTheRigsKeyPairsAndEvents)
{
    const auto watcher = watch(3);
    const auto defaults = connect(7, iso24727::sharedChannel);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(dsiList(*defaults, "default_container_name"), Names{});
    connection->selectDataSet("container_names");
    events_->take();

    struct Step {
        const char *container, *key;
        Names expected;
    } const steps[] = {
        // anyExtendedKeyUsage alone is no smart-card logon.
        {"container-2", "K2", {}},
        // A certificate whose key pair has no private key.
        {"container-3", "K3", {}},
        // A private key without certificate.
        {"container-5", "K5", {}},
        {"container-1", "K1", {"container-1"}},
        // The last-listed certificate wins.
        {"container-4", "K4", {"container-4"}},
    };
    for (const Step &step : steps) {
        SCOPED_TRACE(step.container);
        connection->createDSI(hexName(step.container), text(step.key));
        Names expected;
        for (const auto &name : step.expected)
            expected.push_back(hexName(name));
        EXPECT_EQ(defaults->getDSIList(), expected);
        EXPECT_EQ(events_->take(), Names{"2:0:container_names\\" + std::string(step.container)});
        EXPECT_EQ(AppRig::codes(*watcher), std::vector<int>{NOTIFY_DSI_CHANGED});
    }
    connection->deleteDSI(hexName("container-4"));
    EXPECT_EQ(defaults->getDSIList(), Names{hexName("container-1")});
    // container-1 now names K2's pair.
    connection->writeDSIContents(hexName("container-1"), text("K2"));
    EXPECT_EQ(defaults->getDSIList(), Names{});
    EXPECT_EQ(events_->take(), (Names{"2:1:container_names\\container-4", "2:2:container_names\\container-1"}));
    EXPECT_EQ(AppRig::codes(*watcher), (std::vector<int>{NOTIFY_DSI_CHANGED, NOTIFY_DSI_CHANGED}));

    // Refused or failed changes report nothing.
    EXPECT_EQ(raisedBy([&] { connection->createDSI(hexName("container-1"), text("K1")); }).code, API_NAME_EXISTS);
    EXPECT_EQ(raisedBy([&] { connection->deleteDSI(hexName("no-container")); }).code, API_NAMED_ENTITY_NOT_FOUND);
    connection->selectDataSet("private_data");
    EXPECT_EQ(raisedBy([&] { connection->writeDSIContents(hexName("secret"), text("x")); }).code,
              API_SECURITY_CONDITION_NOT_SATISFIED);
    EXPECT_EQ(events_->take(), Names{});
    EXPECT_EQ(AppRig::codes(*watcher), std::vector<int>{});
}

} // namespace
