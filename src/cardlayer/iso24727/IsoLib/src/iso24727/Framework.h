#ifndef ISO24727_FRAMEWORK_H
#define ISO24727_FRAMEWORK_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "iso24727/IFramework.h"
#include "iso24727/management/node/NodeManager.h"
#include "qv/Visibility.h"

namespace iso24727
{
namespace event
{
class EventBus;
}
namespace management
{
namespace connection
{
class HandlePool;
class NotificationConnectionManager;
class CardApplicationConnectionManager;
} // namespace connection
} // namespace management

// The one object behind the service entry points: the registry of client
// processes, the node tree and the connections. Created by the first
// Initialize, kept until process exit.
class QV_VISIBLE Framework : public IFramework
{
public:
    // With create false: the instance, or none before the first Initialize.
    // With create true: made when there is none (only Initialize asks so).
    // A caller keeps the framework alive while it holds its copy.
    static boost::shared_ptr<Framework> getInstance(bool create);
    // The exit hook: drops the stored instance once armed, so the framework
    // goes before the reader layer's own hook runs. Tests call it to start
    // afresh; the next getInstance(true) builds a new framework.
    static void destroyInstance();

    ~Framework() override;
    Framework(const Framework &) = delete;
    Framework &operator=(const Framework &) = delete;

    void releaseCurrentThread() override;
    unsigned long getClientCount() override;
    void allocateRessources(unsigned long processId, unsigned long threadId) override;
    void releaseRessources(unsigned long processId) override;
    std::vector<std::string> getCardApplicationPaths(unsigned long processId,
                                                     const std::vector<std::string> &filters) const override;
    unsigned long openNotificationConnection(unsigned long processId, const std::string path) override;
    void closeNotificationConnection(unsigned long processId, unsigned long handle) override;
    boost::shared_ptr<INotificationConnection> getNotificationConnection(unsigned long processId,
                                                                         unsigned long handle) override;
    unsigned long openApplicationConnection(unsigned long processId, const std::string path, bool flag,
                                            ConnectionShareability shareability) override;
    void closeApplicationConnection(unsigned long processId, unsigned long handle) override;
    boost::shared_ptr<ICardApplicationConnection> getApplicationConnection(unsigned long processId,
                                                                           unsigned long handle) const override;
    std::vector<std::string> getSupportedAlgorithms(unsigned long processId, const std::string path) const override;
    std::unique_ptr<IObjectCapabilities> getObjectCapabilities(unsigned long processId,
                                                               const std::string path) const override;

    bool isRegistered(unsigned long processId) const;

    // Test hooks, read when a framework is built or a query pauses: where
    // the node manager finds its plug-ins (none: the installed ones), the
    // pause between the passes of a filtered path query, and the function
    // that registers the exit hook (none: std::atexit).
    struct TestHooks {
        management::node::NodeManager::RepositoryFactory repositoryFactory;
        std::chrono::milliseconds pathPause{500};
        std::function<int(void (*)())> registerExit;
        // Added to the event bus after the managers (tests count node events).
        boost::shared_ptr<boost::observer::BaseObserver<event::FrameworkEvents>> busObserver;
    };
    static void setTestHooks(const TestHooks &hooks);

private:
    struct ClientThread {
        std::uint32_t clientThreadId;
        std::uint32_t serverThreadId;
        bool operator==(const ClientThread &other) const
        {
            return clientThreadId == other.clientThreadId && serverThreadId == other.serverThreadId;
        }
    };

    Framework();
    static boost::shared_ptr<Framework> createInstance();
    void dropParts();
    void innerReleaseRessources(unsigned long processId);
    void announceTermination(unsigned long processId);
    void requireRegistered(unsigned long processId) const;

    std::map<std::uint32_t, std::vector<ClientThread>> m_clients;
    mutable std::mutex m_lock;
    boost::shared_ptr<management::connection::HandlePool> m_handlePool;
    boost::shared_ptr<management::node::NodeManager> m_nodeManager;
    boost::shared_ptr<management::connection::NotificationConnectionManager> m_notificationManager;
    boost::shared_ptr<management::connection::CardApplicationConnectionManager> m_applicationManager;
    boost::shared_ptr<event::EventBus> m_eventBus;
};

} // namespace iso24727

#endif
