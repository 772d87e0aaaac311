// The generic card application end to end on the card rig: the node manager
// builds it over the test application plug-in, whose data objects,
// certificates and information object live in files of the simulator's
// card; every operation goes through a card-application connection.
#include <regex>

#include <boost/optional/optional_io.hpp>

#include <gtest/gtest.h>

#include "../keypair/MarkerBuilder.h"
#include "CardApplicationRig.h"
#include "isotest/Raised.h"

namespace
{

using namespace apprig;
using Names = std::vector<std::string>;
using Commands = std::vector<std::string>;

const char kSha256WithRsa[] = "1.2.840.113549.1.1.11";
const std::string kSecret = "SECRET-CONTENT-4711";

const Names kEightSets = {
    "container_names",        "private_data", "private_data_attributes", "public_data",
    "public_data_attributes", "certificates", "certificate_attributes",  "default_container_name"};

std::string textOf(const qv::Buffer &bytes)
{
    return std::string(reinterpret_cast<const char *>(bytes.data()), bytes.size());
}

std::string certificatePath(const std::string &name)
{
    return std::string(DATASET_CERTS) + "/" + name + ".der";
}

qv::Buffer fileBytes(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text(bytes);
}

// Four data objects (a public one, a private one behind the user PIN on the
// card too, one without label, one without common flags), a certificate
// without usage attributes and an information object of version 1.
const std::string kObjects =
    "data=5110,5111,5112,5113"
    "\ndata.5110.label=greeting\ndata.5110.flags=01\ndata.5110.value=" +
    text("hello").toHex() +
    "\ndata.5111.label=secret\ndata.5111.flags=03\ndata.5111.pin=81"
    "\ndata.5111.rules=01:50494E;0A:50494E\ndata.5111.value=" +
    text("first secret").toHex() + "\ndata.5112.flags=01\ndata.5112.value=" + text("nameless").toHex() +
    "\ndata.5113.label=hidden\ndata.5113.value=" + text("no flags").toHex() +
    "\ncert=5120\ncert.5120.id=4341\ncert.5120.label=authority\ncert.5120.flags=00"
    "\ncert.5120.file=" +
    certificatePath("encipher") + "\ninfo.version=1\ninfo.label=Rig Application\ninfo.serial=0001\n";

// The configuration lines of one public, modifiable data object.
std::string data(const std::string &fid, const std::string &label, const std::string &value)
{
    return "data." + fid + ".labelhex=" + text(label).toHex() + "\ndata." + fid + ".flags=01\ndata." + fid +
           ".value=" + text(value).toHex() + "\n";
}

using isotest::Raised;
using isotest::raisedBy;

class CardApplicationRigTest : public ::testing::Test, protected AppRig
{
protected:
    static void TearDownTestSuite() { leaveDefaultCard(); }
    // The connection's channel comes from the plug-ins that stop() unloads.
    void TearDown() override
    {
        connection.reset();
        stop();
    }
    void begin(const std::string &objects)
    {
        const std::string failure = start(objects);
        ASSERT_EQ(failure, "");
        connection = connect(7, iso24727::sharedChannel);
        ASSERT_TRUE(connection);
        newFull();
    }
    // The full commands since the last call.
    Commands newFull()
    {
        const auto all = qvtest::rigLoggedCommands(0);
        Commands fresh(all.begin() + static_cast<std::ptrdiff_t>(std::min(seen_, all.size())), all.end());
        seen_ = all.size();
        return fresh;
    }
    // SELECTs of one EF of the application by its identifier.
    static std::size_t selects(const Commands &commands, const std::string &fid)
    {
        return static_cast<std::size_t>(std::count_if(commands.begin(), commands.end(), [&](const std::string &c) {
            return c.rfind("00A4020402" + fid, 0) == 0;
        }));
    }
    static std::size_t instructions(const Commands &commands, const std::string &ins)
    {
        return static_cast<std::size_t>(std::count_if(commands.begin(), commands.end(),
                                                      [&](const std::string &c) { return c.substr(2, 2) == ins; }));
    }
    Names dsiList(const std::string &dataSet)
    {
        connection->selectDataSet(dataSet);
        return connection->getDSIList();
    }
    std::string read(const std::string &name) { return textOf(connection->getDSIContents(hexName(name))); }
    void cardReset() { ASSERT_EQ(rig("rig-card.sh' --reader 0 reset"), 0); }

    boost::shared_ptr<CardApplicationConnection> connection;
};

TEST_F(CardApplicationRigTest, DataSetsComeFromTheCardObjects)
{
    begin(kObjects);
    // First listing: the directory and the certificate read once; the
    // certificate's completed usage written back once; no value of a data
    // object read.
    EXPECT_EQ(connection->getDataSetList(), kEightSets);
    Commands sent = newFull();
    EXPECT_EQ(selects(sent, "5120"), 1u);
    EXPECT_EQ(instructions(sent, "E0"), 1u);
    EXPECT_EQ(selects(sent, "5100"), 2u);
    for (const std::string fid : {"5110", "5111", "5112", "5113"})
        EXPECT_EQ(selects(sent, fid), 0u) << fid;
    // Later listings send only the reselection.
    EXPECT_EQ(connection->getDataSetList(), kEightSets);
    sent = newFull();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].substr(0, 8), "00A40400");

    // The unnamed object takes the counter; the object without flags
    // counts but is in no data set.
    EXPECT_EQ(dsiList("public_data"), (Names{hexName("greeting"), hexName("0000000003")}));
    EXPECT_EQ(dsiList("private_data"), (Names{hexName("secret")}));
    EXPECT_EQ(dsiList("certificates"), (Names{hexName("CA")}));
    EXPECT_EQ(dsiList("container_names"), Names{});
    EXPECT_EQ(dsiList("default_container_name"), Names{});

    const auto info = application_->getInfo(*connection->getChannel());
    EXPECT_EQ(info->getVersion(), 1);
    EXPECT_EQ(info->getName(), std::string("Rig Application"));
    EXPECT_EQ(info->getSerialNumber(), std::string("0001"));

    // A value is read from the card once, then held.
    newFull();
    connection->selectDataSet("public_data");
    EXPECT_EQ(read("greeting"), "hello");
    EXPECT_EQ(read("0000000003"), "nameless");
    sent = newFull();
    EXPECT_EQ(selects(sent, "5110"), 1u);
    EXPECT_EQ(read("greeting"), "hello");
    EXPECT_EQ(newFull().size(), 1u);

    // Write, create and delete, each with its event.
    const auto watcher = watch(3);
    events_->take();
    connection->writeDSIContents(hexName("greeting"), text("hello, card"));
    connection->createDSI(hexName("fresh"), text("new object"));
    EXPECT_EQ(read("fresh"), "new object");
    connection->deleteDSI(hexName("0000000003"));
    EXPECT_EQ(events_->take(),
              (Names{"2:2:public_data\\greeting", "2:0:public_data\\fresh", "2:1:public_data\\0000000003"}));
    EXPECT_EQ(codes(*watcher), (std::vector<int>{NOTIFY_DSI_CHANGED, NOTIFY_DSI_CHANGED, NOTIFY_DSI_CHANGED}));
    EXPECT_EQ(raisedBy([&] { connection->createDSI(hexName("fresh"), text("again")); }).code, API_NAME_EXISTS);
    EXPECT_EQ(raisedBy([&] { read("0000000003"); }).code, API_NAMED_ENTITY_NOT_FOUND);

    // After a card reset everything is read again from the card and shows
    // what was written; the certificate's usage is already complete.
    cardReset();
    newFull();
    EXPECT_EQ(dsiList("public_data"), (Names{hexName("greeting"), hexName("fresh")}));
    sent = newFull();
    EXPECT_EQ(selects(sent, "5100"), 1u);
    EXPECT_EQ(selects(sent, "5120"), 0u);
    EXPECT_EQ(instructions(sent, "E0") + instructions(sent, "D6"), 0u);
    EXPECT_EQ(read("greeting"), "hello, card");
    EXPECT_EQ(read("fresh"), "new object");
    EXPECT_EQ(dsiList("certificates"), (Names{hexName("CA")}));
}

TEST_F(CardApplicationRigTest, KeyPairContainerAndDefaultContainer)
{
    begin(kObjects);
    const auto watcher = watch(3);
    keypairtest::Marker marker;
    marker.didName = "K1";
    marker.info = keypairtest::Marker::GENERATE;
    marker.modulusBits = 1024;
    connection->createDID(hexName("K1"), kCryptoProtocol, {marker.encode()}, "", qv::Buffer());
    EXPECT_EQ(codes(*watcher), std::vector<int>{NOTIFY_DID_CHANGED});

    // The new key pair's container: a fresh UUID holding the key's name.
    const Names containers = dsiList("container_names");
    ASSERT_EQ(containers.size(), 1u);
    const std::string container = textOf(qv::Buffer::fromHex(containers[0]));
    EXPECT_TRUE(std::regex_match(container, std::regex("^[0-9a-f]{8}(-[0-9a-f]{4}){3}-[0-9a-f]{12}$"))) << container;
    EXPECT_EQ(read(container), "K1");
    EXPECT_EQ(connection->getDIDList(kCryptoProtocol), Names{hexName("K1")});

    // Signing needs the user PIN on the card.
    EXPECT_EQ(raisedBy([&] { connection->sign(hexName("K1"), kSha256WithRsa, text("data")); }).code,
              API_SECURITY_CONDITION_NOT_SATISFIED);
    qv::Buffer response;
    ASSERT_TRUE(connection->authenticate(kPin, text("1234"), response));
    const qv::Buffer signature = connection->sign(hexName("K1"), kSha256WithRsa, text("data"));
    EXPECT_EQ(signature.size(), 128u);
    EXPECT_TRUE(connection->verifySignature(hexName("K1"), kSha256WithRsa, text("data"), signature));

    // A smart-card-logon certificate under the key pair's name makes its
    // container the default one; one without logon does not.
    EXPECT_EQ(dsiList("default_container_name"), Names{});
    connection->selectDataSet("certificates");
    connection->createDSI(hexName("K1"), fileBytes(certificatePath("logon")));
    EXPECT_EQ(dsiList("default_container_name"), Names{hexName(container)});

    // After a card reset the lists come from the card again: the
    // directory once, the container list once, the keys from the plug-in.
    cardReset();
    newFull();
    EXPECT_EQ(connection->getDIDList(""), (Names{kPin, kSo, hexName("K1")}));
    Commands sent = newFull();
    EXPECT_EQ(selects(sent, "5100"), 1u);
    EXPECT_EQ(instructions(sent, "E0"), 0u);
    EXPECT_EQ(connection->getDIDList(""), (Names{kPin, kSo, hexName("K1")}));
    EXPECT_EQ(newFull().size(), 1u);
    EXPECT_EQ(dsiList("container_names"), containers);
    EXPECT_EQ(dsiList("default_container_name"), Names{hexName(container)});
    EXPECT_EQ(dsiList("certificates"), (Names{hexName("CA"), hexName("K1")}));
}

TEST_F(CardApplicationRigTest, ClearEmptiesTheApplicationAndBlocksTheUserPin)
{
    begin(kObjects);
    EXPECT_EQ(dsiList("public_data").size(), 2u);
    // Clear needs the user PIN.
    EXPECT_EQ(raisedBy([&] { connection->clearApplication(text("Cleared")); }).code,
              API_SECURITY_CONDITION_NOT_SATISFIED);
    qv::Buffer response;
    ASSERT_TRUE(connection->authenticate(kPin, text("1234"), response));
    const auto watcher = watch(3);
    newFull();
    connection->clearApplication(text("Cleared"));
    EXPECT_EQ(codes(*watcher), std::vector<int>{NOTIFY_APPLICATION_CLEARED});
    // No more verifications with other values than the PIN's tries (the
    // channel first presents the cached PIN).
    const Commands sent = newFull();
    const auto verifications = std::count_if(sent.begin(), sent.end(), [](const std::string &c) {
        return c.rfind("0020008108", 0) == 0 && c != "002000810831323334FFFFFFFF";
    });
    EXPECT_GE(verifications, 1);
    EXPECT_LE(verifications, 3);
    EXPECT_EQ(send(*connection, "00200081").getSW(), 0x6983);
    EXPECT_EQ(send(*connection, "00200082").getSW(), 0x63C3);

    // Gone from the card, also after a reset; the label was written.
    cardReset();
    for (const std::string dataSet : {"public_data", "private_data", "certificates", "container_names"})
        EXPECT_EQ(dsiList(dataSet), Names{}) << dataSet;
    EXPECT_EQ(application_->getInfo(*connection->getChannel())->getName(), std::string("Cleared"));
}

// Card contents the plug-in hands over as they are: each case ends with the
// eight data sets and its DIDs, never in a failed listing.
TEST_F(CardApplicationRigTest, BadCardContents)
{
    struct Row {
        const char *what;
        std::string objects;
        Names publicNames;
    };
    const std::string longLabel(300, 'x');
    const std::vector<Row> rows = {
        {"label with a zero byte",
         "data=5110\n" + data("5110", std::string("a\0b", 3), "v"),
         {hexName(std::string("a\0b", 3))}},
        {"label above 7F", "data=5110\n" + data("5110", "\xC3\xA4\xFF", "v"), {hexName("\xC3\xA4\xFF")}},
        {"label of 300 bytes", "data=5110\n" + data("5110", longLabel, "v"), {hexName(longLabel)}},
        // A name taken already: the later object under its place in the list.
        {"duplicate labels",
         "data=5110,5111,5112\n" + data("5110", "same", "1") + data("5111", "same", "2") + data("5112", "other", "3"),
         {hexName("same"), hexName("0000000002"), hexName("other")}},
        {"label equal to a counter name",
         "data=5110,5111\ndata.5110.flags=01\ndata.5110.value=00\n" + data("5111", "0000000001", "2"),
         {hexName("0000000001"), hexName("0000000002")}},
        {"container names that are no packed list",
         "data=5110,5111\n" + data("5110", "container_names", "\x30\x03\x01") + data("5111", "kept", "v"),
         {hexName("kept")}},
        {"key identifiers empty and with a zero byte", "keys=:21,0001:22\n", {}},
        {"public key of another identifier of the same length", "keys=4142:23:4143\n", {}},
        {"certificate that does not decode",
         "cert=5120\ncert.5120.id=63\ncert.5120.value=3082FFFF\ninfo.version=1\ninfo.serial=1\n",
         {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.what);
        begin(row.objects);
        Names sets;
        EXPECT_EQ(raisedBy([&] { sets = connection->getDataSetList(); }).code, isotest::kNothingRaised);
        EXPECT_EQ(sets, kEightSets);
        Names names;
        EXPECT_EQ(raisedBy([&] { names = dsiList("public_data"); }).code, isotest::kNothingRaised);
        EXPECT_EQ(names, row.publicNames);
        Names dids;
        EXPECT_EQ(raisedBy([&] { dids = connection->getDIDList(""); }).code, isotest::kNothingRaised);
        EXPECT_GE(dids.size(), 2u);
        connection.reset();
        stop();
        seen_ = 0;
    }
}

// Container names on the card that are no container list start empty; the
// next change writes a sound list over them.
TEST_F(CardApplicationRigTest, UnreadableContainerNamesGiveWayToTheNextList)
{
    begin("data=5110\n" + data("5110", "container_names", "\x30\x03\x01"));
    EXPECT_EQ(dsiList("container_names"), Names{});
    connection->createDSI(hexName("box"), text("K9"));
    cardReset();
    EXPECT_EQ(dsiList("container_names"), Names{hexName("box")});
    EXPECT_EQ(read("box"), "K9");
    EXPECT_EQ(dsiList("public_data"), Names{});
}

// With tracing on, neither a PIN, nor a private data object's content, nor
// the values that block the PIN reach the log.
TEST_F(CardApplicationRigTest, SecretsNeverTraced)
{
    begin(kObjects);
    qvtest::Environment::clearLog();
    qv::Buffer response;
    EXPECT_FALSE(connection->authenticate(kPin, text("9753"), response));
    ASSERT_TRUE(connection->authenticate(kPin, text("1234"), response));
    connection->selectDataSet("private_data");
    EXPECT_EQ(read("secret"), "first secret");
    connection->writeDSIContents(hexName("secret"), text(kSecret));
    connection->createDSI(hexName("another"), text(kSecret + "-2"));
    EXPECT_EQ(read("another"), kSecret + "-2");
    newFull();
    connection->clearApplication(qv::Buffer());

    // The blocking values as the simulator received them.
    std::vector<std::string> values = {"1234", "9753", "first secret", kSecret};
    for (const std::string &command : newFull())
        if (command.rfind("0020008108", 0) == 0 && command != "002000810831323334FFFFFFFF")
            values.push_back(textOf(qv::Buffer::fromHex(command.substr(10, 16))));
    ASSERT_GT(values.size(), 4u);
    const std::string log = qvtest::Environment::logMessages();
    ASSERT_NE(log.find("readDids"), std::string::npos) << "tracing is off";
    for (const std::string &value : values) {
        const qv::Buffer bytes = text(value);
        std::string lower = bytes.toHex();
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        for (const std::string &form : {value, bytes.toHex(), lower, bytes.toHex(" ")})
            EXPECT_EQ(log.find(form), std::string::npos) << form;
    }
}

} // namespace
