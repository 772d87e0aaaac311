// A user's PIN end to end on the card rig: connection, PIN-compare DID, the
// test application plug-in's PIN object, pcscd and the simulator's ISO
// 7816-4 PIN (profile iso7816: user PIN 81 "1234", officer PIN 82
// "87654321", three tries each). The node manager names the card and its
// application with its detection test plug-ins; the card application under
// test reads its PIN DIDs from the plug-in's PIN objects.
#include <algorithm>
#include <cstdio>
#include <functional>

#include <gtest/gtest.h>

#include "DidRig.h"
#include "isotest/Raised.h"

namespace
{

using namespace didrig;

// The retry counter of a retry-counter record, as pyasn1 decodes it.
std::string retryCounter(const qv::Buffer &record)
{
    const std::string command = "/usr/bin/python3 '" DID_RECORDS_SCRIPT "' " + record.toHex();
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return "no python";
    char line[32] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    std::string answer = read ? line : "";
    while (!answer.empty() && answer.back() == '\n')
        answer.pop_back();
    return answer;
}

// A PIN DID's markers are the PIN values themselves.
qv::Buffer marker(const std::string &value)
{
    return text(value);
}

using isotest::Raised;

// Every call given here must raise.
Raised raisedBy(const std::function<void()> &call)
{
    return isotest::raisedBy(call, true);
}

class DidRigTest : public ::testing::Test, protected DidRig
{
protected:
    static void TearDownTestSuite() { leaveDefaultCard(); }
    void SetUp() override
    {
        const std::string failure = start();
        ASSERT_EQ(failure, "");
    }
    void TearDown() override { stop(); }
    // The simulator's answer to a bare command, sent through a connection's
    // channel.
    std::uint16_t bare(const CardApplicationConnection &connection, const std::string &hex)
    {
        return (*connection.getChannel() << card::Apdu(qv::Buffer::fromHex(hex))).getSW();
    }
};

using Commands = std::vector<std::string>;

TEST_F(DidRigTest, AuthenticateVerdictsCountersAndApdus)
{
    const auto connection = connect(7, iso24727::sharedChannel);
    ASSERT_TRUE(connection);
    newCommands();
    qv::Buffer response;
    ASSERT_TRUE(connection->authenticate(kPin, text("1234"), response));
    // Reselection, VERIFY, the tries read once, the backup's deauthentication.
    EXPECT_EQ(newCommands(), (Commands{"A4", "20", "20?", "20FF"}));
    EXPECT_EQ(retryCounter(response), "3");
    // The channel's backup took the PIN off the card.
    EXPECT_EQ(bare(*connection, "00200081"), 0x63C3);
    newCommands();
    ASSERT_TRUE(connection->authenticate(kPin, text("1234"), response));
    EXPECT_EQ(newCommands(), (Commands{"A4", "20", "20FF"}));
    EXPECT_EQ(bare(*connection, "00200081"), 0x63C3);

    EXPECT_FALSE(connection->authenticate(kPin, text("9999"), response));
    EXPECT_EQ(retryCounter(response), "2");
    EXPECT_EQ(bare(*connection, "00200081"), 0x63C2);
    EXPECT_FALSE(connection->authenticate(kPin, text("9999"), response));
    EXPECT_FALSE(connection->authenticate(kPin, text("9999"), response));
    EXPECT_EQ(retryCounter(response), "0");
    EXPECT_EQ(bare(*connection, "00200081"), 0x6983);
    // Blocked: even the right value is refused, with no tries left.
    EXPECT_FALSE(connection->authenticate(kPin, text("1234"), response));
    EXPECT_EQ(retryCounter(response), "0");
}

TEST_F(DidRigTest, UnguardedListOfCachedDidsSendsOnlyTheReselection)
{
    application_->listFree = true;
    const auto connection = connect(7, iso24727::sharedChannel);
    ASSERT_TRUE(connection);
    EXPECT_EQ(connection->getDIDList(""), (std::vector<std::string>{kPin, kSo}));
    newCommands();
    EXPECT_EQ(connection->getDIDList(kPinProtocol), (std::vector<std::string>{kPin, kSo}));
    EXPECT_EQ(newCommands(), (Commands{"A4"}));
}

TEST_F(DidRigTest, CachedPinServesTheClientsSharedChannelOnly)
{
    const auto first = connect(7, iso24727::sharedChannel);
    const auto shared = connect(7, iso24727::sharedChannel);
    const auto own = connect(7, iso24727::ownChannel);
    const auto stranger = connect(8, iso24727::sharedChannel);
    ASSERT_TRUE(first && shared && own && stranger);
    EXPECT_EQ(raisedBy([&] { shared->getDIDList(""); }).code, API_SECURITY_CONDITION_NOT_SATISFIED);

    qv::Buffer response;
    ASSERT_TRUE(first->authenticate(kPin, text("1234"), response));
    newCommands();
    EXPECT_EQ(shared->getDIDList(""), (std::vector<std::string>{kPin, kSo}));
    // Its own reselection, then one VERIFY of the cached PIN and one
    // deauthentication.
    EXPECT_EQ(newCommands(), (Commands{"A4", "20", "20FF"}));
    EXPECT_EQ(raisedBy([&] { own->getDIDList(""); }).code, API_SECURITY_CONDITION_NOT_SATISFIED);
    EXPECT_EQ(raisedBy([&] { stranger->getDIDList(""); }).code, API_SECURITY_CONDITION_NOT_SATISFIED);
    for (const auto &command : newCommands())
        EXPECT_EQ(command, "A4");

    // A reset drops the cache until the next DIDAuthenticate.
    ASSERT_EQ(rig("rig-card.sh' --reader 0 reset"), 0);
    EXPECT_EQ(raisedBy([&] { shared->getDIDList(""); }).code, API_SECURITY_CONDITION_NOT_SATISFIED);
    ASSERT_TRUE(first->authenticate(kPin, text("1234"), response));
    EXPECT_EQ(shared->getDIDList(""), (std::vector<std::string>{kPin, kSo}));
}

TEST_F(DidRigTest, UpdateSetsAndChangesThePinAndEventsReachTheApplicationsWatchers)
{
    const unsigned long watchHandle = notifications_->createConnection(1, node_->getPath(), {});
    const auto watch =
        boost::dynamic_pointer_cast<NotificationConnection>(notifications_->getConnection(1, watchHandle));
    ASSERT_TRUE(watch);
    const auto connection = connect(7, iso24727::sharedChannel);
    qv::Buffer response;
    // The DID events that reached the watcher since the last call.
    const auto events = [&] {
        int count = 0;
        for (;;) {
            NotificationEntry entry;
            watch->getNextEvent(300, entry);
            if (entry.code == NOTIFY_TIME_OUT)
                break;
            EXPECT_EQ(entry.code, NOTIFY_DID_CHANGED);
            EXPECT_EQ(entry.path, node_->getPath());
            ++count;
        }
        return count;
    };

    // Change: the current value, then the new one.
    connection->updateDID(kPin, {marker("1234"), marker("4321")}, qv::Buffer());
    EXPECT_EQ(events(), 1);
    EXPECT_FALSE(connection->authenticate(kPin, text("1234"), response));
    EXPECT_EQ(events(), 1);
    EXPECT_TRUE(connection->authenticate(kPin, text("4321"), response));
    EXPECT_EQ(events(), 0);
    // A change with a wrong current value fails and still reports: the
    // card's counter moved.
    EXPECT_EQ(raisedBy([&] {
                  connection->updateDID(kPin, {marker("0000"), marker("5555")}, qv::Buffer());
              }).code,
              API_SECURITY_CONDITION_NOT_SATISFIED);
    EXPECT_EQ(events(), 1);
    EXPECT_EQ(bare(*connection, "00200081"), 0x63C2);

    // Set (unblock) needs the officer: refused without, done with.
    EXPECT_EQ(raisedBy([&] { connection->updateDID(kPin, {marker("2468")}, qv::Buffer()); }).code,
              API_SECURITY_CONDITION_NOT_SATISFIED);
    EXPECT_EQ(events(), 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_FALSE(connection->authenticate(kPin, text("0000"), response));
    EXPECT_EQ(events(), 3);
    EXPECT_EQ(bare(*connection, "00200081"), 0x6983);
    ASSERT_TRUE(connection->authenticate(kSo, text("87654321"), response));
    connection->updateDID(kPin, {marker("2468")}, qv::Buffer());
    EXPECT_EQ(events(), 1);
    EXPECT_EQ(bare(*connection, "00200081"), 0x63C3);
    EXPECT_TRUE(connection->authenticate(kPin, text("2468"), response));
    // A card reset drops the officer's cached PIN: setting is refused again.
    ASSERT_EQ(rig("rig-card.sh' --reader 0 reset"), 0);
    EXPECT_EQ(raisedBy([&] { connection->updateDID(kPin, {marker("1357")}, qv::Buffer()); }).code,
              API_SECURITY_CONDITION_NOT_SATISFIED);
}

// With tracing on, no PIN value reaches the log, in plain or hex form.
TEST_F(DidRigTest, PinValuesNeverTraced)
{
    qvtest::Environment::clearLog();
    const auto first = connect(7, iso24727::sharedChannel);
    const auto shared = connect(7, iso24727::sharedChannel);
    qv::Buffer response;
    EXPECT_TRUE(first->authenticate(kPin, text("1234"), response));
    EXPECT_FALSE(first->authenticate(kPin, text("9753"), response));
    first->updateDID(kPin, {marker("1234"), marker("8642")}, qv::Buffer());
    EXPECT_TRUE(first->authenticate(kSo, text("87654321"), response));
    first->updateDID(kPin, {marker("5791")}, qv::Buffer());
    EXPECT_TRUE(first->authenticate(kPin, text("5791"), response));
    EXPECT_EQ(shared->getDIDList("").size(), 2u);

    const std::string log = qvtest::Environment::logMessages();
    ASSERT_NE(log.find("getDids"), std::string::npos) << "tracing is off";
    for (const std::string value : {"1234", "9753", "8642", "87654321", "5791"}) {
        EXPECT_EQ(log.find(value), std::string::npos) << value;
        for (const std::string separator : {"", " ", ":"}) {
            std::string upper = text(value).toHex(separator), lower = upper;
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            for (const std::string &form : {upper, lower}) {
                const std::string trimmed = separator.empty() ? form : form.substr(0, form.size() - 1);
                EXPECT_EQ(log.find(trimmed), std::string::npos) << value << " as " << trimmed;
            }
        }
    }
}

} // namespace

// The generic card application the node manager built over the plug-in:
// CardApplicationClear blocks the user PIN on the card with no more
// verifications than its tries and leaves the officer's PIN alone.
TEST_F(DidRigTest, GenericApplicationClearBlocksTheUserPinOnly)
{
    const auto connection = connect(7, iso24727::sharedChannel);
    ASSERT_TRUE(connection);
    const auto generic =
        boost::dynamic_pointer_cast<iso24727::application::CardApplication>(detectedNode()->getApplication());
    ASSERT_TRUE(generic);
    const qv::Buffer aid = qv::Buffer::fromHex(kAid);
    EXPECT_EQ(generic->getName(), std::string(reinterpret_cast<const char *>(aid.data()), aid.size()));
    EXPECT_EQ(generic->getRandom(*connection->getChannel(), 8).size(), 8u);
    EXPECT_EQ(generic->getDids(*connection->getChannel(), kPinProtocol).size(), 2u);
    EXPECT_EQ(generic->getDataSets(*connection->getChannel()).size(), 8u);
    newCommands();
    generic->reset(*connection->getChannel(), qv::Buffer());
    const auto commands = newCommands();
    EXPECT_LE(std::count(commands.begin(), commands.end(), std::string("20")), 3);
    EXPECT_EQ(bare(*connection, "00200081"), 0x6983);
    EXPECT_EQ(bare(*connection, "00200082"), 0x63C3);
}
