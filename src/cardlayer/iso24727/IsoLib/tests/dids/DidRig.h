#ifndef ISOLIB_TESTS_DIDS_DIDRIG_H
#define ISOLIB_TESTS_DIDS_DIDRIG_H

// The card rig set up for a user's PIN end to end (shared by the rig test and
// the benchmark): pcscd with the simulator's profile iso7816 (user PIN 81
// "1234", officer PIN 82 "87654321", three tries each), the node manager with
// its detection test plug-ins, and a card application whose PIN DIDs are the
// plug-in's PIN objects, on a node beside the detected one. Needs RIG_SCRIPTS
// and DETECTION_PLUGIN_DIR.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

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
#include "qvtest/CopyFile.h"
#include "qvtest/Rig.h"

namespace didrig
{

namespace fs = boost::filesystem;
using namespace iso24727::management::connection;
using namespace iso24727::management::node;
using iso24727::NotificationEntry;
using iso24727::event::EventBus;
using iso24727::management::plugin::IPluginRepository;
using iso24727::management::plugin::PluginRepository;

inline const qvtest::Environment &g_environment = qvtest::environment();
const std::string kSlot = "\\\\localhost\\" + qvtest::rigReaderName(0) + "\\1";
const std::string kAid = "A000000001515649534F";
// PIN DIDs are named by their PIN objects' identifiers: "PIN" and "SO".
const std::string kPin = "50494E";
const std::string kSo = "534F";
const std::string kPinProtocol = "1.0.24727.3.0.0.7";

inline qvtest::RigResult rig(const std::string &arguments)
{
    return qvtest::rig(arguments, true);
}

inline qv::Buffer text(const std::string &value)
{
    return qv::Buffer(reinterpret_cast<const unsigned char *>(value.data()), value.size());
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

// The rig with its node manager over the detection test plug-ins, and the
// connection managers the tests open connections with. startManager() puts
// `card` (a simulator profile or "scripted:<file>") into reader 0 and answers
// what failed, or nothing; a subclass or test finds its node.
class ManagerRig
{
public:
    std::string startManager(const std::string &applicationSettings, const std::string &card = "iso7816")
    {
        qvtest::useRigReaders();
        if (rig("rig-pcscd.sh' start") != 0)
            return "pcscd did not start";
        // The insert takes the old card out first and waits until pcscd has
        // seen it go.
        if (rig("rig-card.sh' --reader 0 insert " + card) != 0)
            return "no card inserted: " + card;
        for (const char *name : {"detection_card_b", "detection_application"}) {
            dirs_.emplace_back(new qvtest::TempDir);
            const std::string dir = dirs_.back()->path();
            const std::string type = name == std::string("detection_card_b") ? "card" : "application";
            qvtest::copyFile(std::string(DETECTION_PLUGIN_DIR) + "/" + name + ".so", dir + "/" + name + ".so");
            std::ofstream(dir + "/" + name + ".plugin")
                << "<qvplugin type=\"" << type << "\" file_name=\"" << name
                << "\" entry_point=\"QueryPlugin\" config_file=\"" << name << ".conf\"/>\n";
        }
        configure("detection_card_b", "answer=Test Card\n");
        configure("detection_application", applicationSettings);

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
        return "";
    }
    // After the subclass let go of its node and application.
    void stopManager()
    {
        connections_.reset();
        notifications_.reset();
        node_.reset();
        manager_.reset();
        ifd::IFDContext::releaseInstance();
        for (const char *name : {"detection_card_b", "detection_application"})
            std::remove((g_environment.userConfigDir() + "/" + name + ".conf").c_str());
        dirs_.clear();
    }
    // Every start inserts a fresh card of its own: a fixture puts the rig's
    // default card back once, after its last test.
    static void leaveDefaultCard() { rig("rig-card.sh' --reader 0 insert iso7816"); }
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

    std::vector<std::unique_ptr<qvtest::TempDir>> dirs_;
    boost::shared_ptr<EventBus> bus_;
    std::unique_ptr<NodeManager> manager_;
    boost::shared_ptr<NotificationConnectionManager> notifications_;
    boost::shared_ptr<CardApplicationConnectionManager> connections_;
    // The node connections go to.
    boost::shared_ptr<ApplicationNode> node_;
};

// The card application under test wraps the detected one's plug-in
// application, on a node beside the detected one.
class DidRig : public ManagerRig
{
public:
    std::string start()
    {
        // The user PIN: authentication free, a change (two markers) free,
        // a set (one marker) and flag updates only with the officer's PIN.
        // DIDList needs the user PIN.
        const std::string failed = startManager("card=" + kAid +
                                                "\npins=50494E:81:3,534F:82:3:so"
                                                "\npinrules.50494E=04:always;01:always;10:534F;0200:534F"
                                                "\npinrules.534F=04:always"
                                                "\nrules=01:50494E\n" +
                                                extraSettings);
        if (!failed.empty())
            return failed;
        const auto detected = detectedNode();
        if (!detected)
            return "the application was not detected";
        const auto plain =
            boost::dynamic_pointer_cast<iso24727::application::CardApplication>(detected->getApplication());
        if (!plain)
            return "the detected application is no card application";
        application_ = boost::make_shared<RigCardApplication>(plain->getApplication());
        application_->addObserver(bus_);
        node_ = boost::make_shared<ApplicationNode>(detected->getParent(), application_, nullptr);
        if (node_->getPath() != detected->getPath())
            return "the node's path differs from the detected one";
        return "";
    }
    void stop()
    {
        connections_.reset();
        notifications_.reset();
        node_.reset();
        application_.reset();
        stopManager();
    }
    // The commands the simulator received since the last call, by INS ("A4",
    // "20", ...), a VERIFY without data as "20?" and a deauthentication as
    // "20FF".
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
    // More lines of the application plug-in's settings (keys and the like),
    // set before start().
    std::string extraSettings;
    boost::shared_ptr<RigCardApplication> application_;

private:
    std::size_t seen_ = 0;
};

} // namespace didrig

#endif
