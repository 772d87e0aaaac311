#ifndef ISOLIB_TESTS_APPLICATION_CARDAPPLICATIONRIG_H
#define ISOLIB_TESTS_APPLICATION_CARDAPPLICATIONRIG_H

// The card rig with the generic card application that the node manager
// builds over the test application plug-in: pcscd with the simulator's
// profile iso7816 (user PIN 81 "1234", officer PIN 82 "87654321", three tries
// each), the detection plug-ins, and the plug-in's objects on the card
// (directory EF 5100) as the test configures them. Connections go to the
// detected node itself. Needs RIG_SCRIPTS and DETECTION_PLUGIN_DIR.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "../dids/DidRig.h"
#include "iso24727/event/FrameworkEvents.h"

namespace apprig
{

using namespace didrig;

const std::string kCryptoProtocol = "1.0.24727.3.0.0.2";

// The PINs as PIN-compare DIDs (authentication and change free for the
// user's PIN), CardApplicationClear and private DSI creation behind the
// user's PIN, the objects' directory in EF 5100.
const std::string kBaseConfiguration = "card=" + kAid +
                                       "\npins=50494E:81:3,534F:82:3:so"
                                       "\npinrules.50494E=04:always;01:always"
                                       "\npinrules.534F=04:always"
                                       "\nrules=08:50494E;40:50494E"
                                       "\nobjects=5100\n";

// The hex form of a name as the connection's operations take and give it.
inline std::string hexName(const std::string &name)
{
    return text(name).toHex();
}

// Keeps the object events the application raises.
class EventRecorder : public boost::observer::BaseObserver<iso24727::event::FrameworkEvents>
{
public:
    void handle(const event_type &event) override
    {
        if (const auto *m = std::get_if<iso24727::event::ApplicationObjectModificationEvent>(&event)) {
            const boost::lock_guard<boost::mutex> lock(m_lock);
            m_events.push_back(std::to_string(m->objectType) + ":" + std::to_string(m->modification) + ":" +
                               m->objectName);
        }
    }
    // "<object type>:<modification>:<name>" of each event since the last
    // call.
    std::vector<std::string> take()
    {
        const boost::lock_guard<boost::mutex> lock(m_lock);
        std::vector<std::string> all;
        all.swap(m_events);
        return all;
    }

private:
    boost::mutex m_lock;
    std::vector<std::string> m_events;
};

class AppRig : public ManagerRig
{
public:
    // Starts the rig with the base configuration and the given lines;
    // answers what failed, or nothing.
    std::string start(const std::string &objects)
    {
        const std::string failed = startManager(kBaseConfiguration + objects);
        if (!failed.empty())
            return failed;
        node_ = detectedNode();
        if (!node_)
            return "the application was not detected";
        application_ = boost::dynamic_pointer_cast<iso24727::application::CardApplication>(node_->getApplication());
        if (!application_)
            return "the detected application is no generic card application";
        events_ = boost::make_shared<EventRecorder>();
        application_->addObserver(events_);
        return "";
    }
    void stop()
    {
        events_.reset();
        connections_.reset();
        notifications_.reset();
        application_.reset();
        stopManager();
    }
    // A notification connection on the application's path.
    boost::shared_ptr<NotificationConnection> watch(unsigned long client)
    {
        const unsigned long handle = notifications_->createConnection(client, node_->getPath(), {});
        return boost::dynamic_pointer_cast<NotificationConnection>(notifications_->getConnection(client, handle));
    }
    // The codes a watcher received until a quiet spell.
    static std::vector<int> codes(NotificationConnection &watch)
    {
        std::vector<int> all;
        for (;;) {
            NotificationEntry entry;
            watch.getNextEvent(300, entry);
            if (entry.code == NOTIFY_TIME_OUT)
                return all;
            all.push_back(entry.code);
        }
    }
    // The instruction bytes of the commands the simulator received since
    // the last call ("A4", "B0", ...).
    std::vector<std::string> newCommands()
    {
        const auto all = qvtest::rigLoggedCommands(0);
        std::vector<std::string> fresh;
        for (std::size_t i = std::min(seen_, all.size()); i < all.size(); ++i)
            fresh.push_back(all[i].size() >= 4 ? all[i].substr(2, 2) : all[i]);
        seen_ = all.size();
        return fresh;
    }
    static std::size_t count(const std::vector<std::string> &commands, const std::string &ins)
    {
        return static_cast<std::size_t>(std::count(commands.begin(), commands.end(), ins));
    }
    // The simulator's answer to a command sent through a connection's
    // channel.
    static card::Response send(const CardApplicationConnection &connection, const std::string &hex)
    {
        return *connection.getChannel() << card::Apdu(qv::Buffer::fromHex(hex));
    }

    boost::shared_ptr<iso24727::application::CardApplication> application_;
    boost::shared_ptr<EventRecorder> events_;
    std::size_t seen_ = 0;
};

} // namespace apprig

#endif
