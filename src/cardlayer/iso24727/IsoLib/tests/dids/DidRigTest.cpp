// A user's PIN end to end on the card rig: connection, PIN-compare DID, the
// test application plug-in's PIN object, pcscd and the simulator's ISO
// 7816-4 PIN (profile iso7816: user PIN 81 "1234", officer PIN 82
// "87654321", three tries each). The node manager names the card and its
// application with its detection test plug-ins; the card application under
// test reads its PIN DIDs from the plug-in's PIN objects.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include <boost/exception/get_error_info.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include "app/object/ICardObjectRepository.h"
#include "app/object/IPin.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/acl/ActionCodes.h"
#include "iso24727/application/CardApplication.h"
#include "iso24727/application/protocol/PinCompare.h"
#include "iso24727/management/connection/CardApplicationConnection.h"
#include "iso24727/management/connection/CardApplicationConnectionManager.h"
#include "iso24727/management/connection/NotificationConnection.h"
#include "iso24727/management/connection/NotificationConnectionManager.h"
#include "iso24727/management/node/ApplicationNode.h"
#include "iso24727/management/node/NodeManager.h"
#include "iso24727/management/plugin/PluginRepository.h"
#include "qvtest/Rig.h"

namespace
{

namespace fs = boost::filesystem;
using namespace iso24727::management::connection;
using namespace iso24727::management::node;
using iso24727::NotificationEntry;
using iso24727::event::EventBus;
using iso24727::management::plugin::IPluginRepository;
using iso24727::management::plugin::PluginRepository;

const qvtest::Environment &g_environment = qvtest::environment();
const std::string kSlot = "\\\\localhost\\" + qvtest::rigReaderName(0) + "\\1";
const std::string kAid = "A000000001515649534F";
// PIN DIDs are named by their PIN objects' identifiers: "PIN" and "SO".
const std::string kPin = "50494E";
const std::string kSo = "534F";
const std::string kPinProtocol = "1.0.24727.3.0.0.7";

int rig(const std::string &arguments)
{
    return qvtest::rig(arguments, true);
}

qv::Buffer text(const std::string &value)
{
    return qv::Buffer(reinterpret_cast<const unsigned char *>(value.data()), value.size());
}

// The retry counter of a retry-counter record, as pyasn1 decodes it.
std::string retryCounter(const qv::Buffer &record)
{
    const std::string command = "python3 '" DID_RECORDS_SCRIPT "' " + record.toHex();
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

// The card application of the plug-in's application with its PIN objects
// as PIN-compare DIDs; the application's rule bit 0 grants DIDList.
class RigCardApplication : public iso24727::application::CardApplication
{
public:
    explicit RigCardApplication(const boost::shared_ptr<app::IApplication> &application)
        : CardApplication(application),
          m_repository(boost::dynamic_pointer_cast<app::object::ICardObjectRepository>(application))
    {
    }
    const std::vector<app::AccessControlRule> &getRules() const override
    {
        return getApplication()->getAccessControlRules();
    }
    std::vector<int> getAllowedActions(const app::AccessControlRule &rule) const override
    {
        if (rule.accessMode & 0x01)
            return {iso24727::acl::DIDList};
        return {};
    }
    boost::shared_ptr<app::ISecurityCondition> getSecurityCondition(int action) const override
    {
        if (action != iso24727::acl::DIDList)
            return nullptr;
        if (listFree)
            return boost::make_shared<app::AlwaysSecurityCondition>();
        return firstConditionWithBit(getRules(), 0);
    }
    // DIDList needs no PIN.
    bool listFree = false;
    void interceptionHook1(app::IInterceptionContext &context) const override
    {
        getApplication()->interceptionHook1(context);
    }
    std::vector<boost::shared_ptr<iso24727::application::IDifferentialIdentity>>
    readDids(card::IChannel &channel, const std::string &protocol) const override
    {
        std::vector<boost::shared_ptr<iso24727::application::IDifferentialIdentity>> dids;
        if (!m_repository || !(protocol.empty() || protocol == kPinProtocol))
            return dids;
        for (const auto &pin : m_repository->getPins(channel))
            dids.push_back(boost::make_shared<iso24727::application::protocol::PinCompare>(m_repository, pin));
        return dids;
    }
    void writeDid(card::IChannel &channel,
                  const boost::shared_ptr<iso24727::application::IDifferentialIdentity> &did) override
    {
        AbstractCardApplication::writeDid(channel, did);
    }

private:
    boost::shared_ptr<app::object::ICardObjectRepository> m_repository;
};

class Repositories : public IPluginRepository
{
public:
    std::vector<boost::shared_ptr<::plugin::IPlugin>> getPlugins(const std::string &type) override
    {
        std::vector<boost::shared_ptr<::plugin::IPlugin>> all;
        for (const auto &repository : repositories) {
            const auto some = repository->getPlugins(type);
            all.insert(all.end(), some.begin(), some.end());
        }
        return all;
    }
    std::vector<std::unique_ptr<PluginRepository>> repositories;
};

struct Raised {
    int code = -1;
};

Raised raisedBy(const std::function<void()> &call)
{
    Raised raised;
    try {
        call();
        ADD_FAILURE() << "nothing thrown";
    } catch (const iso24727::FrameworkException &e) {
        raised.code = e.code;
    }
    return raised;
}

class DidRigTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        qvtest::useRigReaders();
        ASSERT_EQ(rig("rig-pcscd.sh' start"), 0);
        rig("rig-card.sh' --reader 0 remove");
        ASSERT_EQ(rig("rig-card.sh' --reader 0 insert iso7816"), 0);
        for (const char *name : {"detection_card_b", "detection_application"}) {
            dirs_.emplace_back(new qvtest::TempDir);
            const std::string dir = dirs_.back()->path();
            const std::string type = name == std::string("detection_card_b") ? "card" : "application";
            fs::copy_file(std::string(DETECTION_PLUGIN_DIR) + "/" + name + ".so", dir + "/" + name + ".so");
            std::ofstream(dir + "/" + name + ".plugin")
                << "<qvplugin type=\"" << type << "\" file_name=\"" << name
                << "\" entry_point=\"QueryPlugin\" config_file=\"" << name << ".conf\"/>\n";
        }
        configure("detection_card_b", "answer=Test Card\n");
        // The user PIN: authentication free, a change (two markers) free,
        // a set (one marker) and flag updates only with the officer's PIN.
        // DIDList needs the user PIN.
        configure("detection_application", "card=" + kAid +
                                               "\npins=50494E:81:3,534F:82:3:so"
                                               "\npinrules.50494E=04:always;01:always;10:534F;0200:534F"
                                               "\npinrules.534F=04:always"
                                               "\nrules=01:50494E\n");

        bus_ = boost::make_shared<EventBus>();
        std::vector<std::string> directories;
        for (const auto &dir : dirs_)
            directories.push_back(dir->path());
        manager_ = std::make_unique<NodeManager>(bus_, [directories] {
            auto repositories = std::make_unique<Repositories>();
            for (const auto &directory : directories)
                repositories->repositories.emplace_back(new PluginRepository(directory));
            return std::unique_ptr<IPluginRepository>(std::move(repositories));
        });
        manager_->addObserver(bus_);
        auto pool = boost::make_shared<HandlePool>();
        notifications_ = boost::make_shared<NotificationConnectionManager>(pool);
        connections_ = boost::make_shared<CardApplicationConnectionManager>(pool);
        bus_->addObserver(notifications_);
        bus_->addObserver(connections_);

        const auto detected = detectedNode();
        ASSERT_TRUE(detected);
        const auto plain =
            boost::dynamic_pointer_cast<iso24727::application::CardApplication>(detected->getApplication());
        ASSERT_TRUE(plain);
        application_ = boost::make_shared<RigCardApplication>(plain->getApplication());
        application_->addObserver(bus_);
        node_ = boost::make_shared<ApplicationNode>(detected->getParent(), application_, nullptr);
        ASSERT_EQ(node_->getPath(), detected->getPath());
    }
    void TearDown() override
    {
        connections_.reset();
        notifications_.reset();
        node_.reset();
        application_.reset();
        manager_.reset();
        ifd::IFDContext::releaseInstance();
        for (const char *name : {"detection_card_b", "detection_application"})
            std::remove((g_environment.userConfigDir() + "/" + name + ".conf").c_str());
        rig("rig-card.sh' --reader 0 remove");
        rig("rig-card.sh' --reader 0 insert");
    }
    void configure(const std::string &name, const std::string &content)
    {
        std::ofstream(g_environment.userConfigDir() + "/" + name + ".conf", std::ios::trunc) << content;
    }
    boost::shared_ptr<ApplicationNode> detectedNode()
    {
        for (int i = 0; i < 200; ++i) {
            for (const auto &leaf : manager_->getRepository()->find(LeafNodeSpecification())) {
                const std::string &path = leaf->getPath();
                if (path.compare(0, kSlot.size(), kSlot) == 0 && path.find(kAid) != std::string::npos)
                    return boost::dynamic_pointer_cast<ApplicationNode>(leaf);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return nullptr;
    }
    boost::shared_ptr<CardApplicationConnection> connect(unsigned long client,
                                                         iso24727::ConnectionShareability shareability)
    {
        const unsigned long handle =
            connections_->createConnection(client, manager_->getCardStateObserver(), node_, shareability);
        return boost::dynamic_pointer_cast<CardApplicationConnection>(connections_->getConnection(client, handle));
    }
    // The commands the simulator received since the last call, by INS and
    // P1 ("A4", "20", "20FF", ...).
    std::vector<std::string> newCommands()
    {
        const auto all = qvtest::rigLoggedCommands(0);
        std::vector<std::string> fresh;
        for (std::size_t i = std::min(seen_, all.size()); i < all.size(); ++i) {
            const std::string &c = all[i];
            std::string ins = c.size() >= 6 ? c.substr(2, 2) : c;
            if (ins == "20" && c.substr(4, 2) == "FF")
                ins = "20FF";
            else if (ins == "20" && c.size() == 8)
                ins = "20?";
            fresh.push_back(ins);
        }
        seen_ = all.size();
        return fresh;
    }
    // The simulator's answer to a bare command, sent through a connection's
    // channel.
    std::uint16_t bare(const CardApplicationConnection &connection, const std::string &hex)
    {
        return (*connection.getChannel() << card::Apdu(qv::Buffer::fromHex(hex))).getSW();
    }

    std::vector<std::unique_ptr<qvtest::TempDir>> dirs_;
    boost::shared_ptr<EventBus> bus_;
    std::unique_ptr<NodeManager> manager_;
    boost::shared_ptr<NotificationConnectionManager> notifications_;
    boost::shared_ptr<CardApplicationConnectionManager> connections_;
    boost::shared_ptr<RigCardApplication> application_;
    boost::shared_ptr<ApplicationNode> node_;
    std::size_t seen_ = 0;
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

    const std::string log = qvtest::Environment::log();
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
