#ifndef ISO24727_MANAGEMENT_NODE_NODEMANAGER_H
#define ISO24727_MANAGEMENT_NODE_NODEMANAGER_H

#include <functional>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "iso24727/event/EventBus.h"
#include "iso24727/management/ICardStateObserver.h"
#include "iso24727/management/node/INodeRepository.h"
#include "iso24727/management/plugin/IPluginRepository.h"
#include "qv-boost/Observer"

namespace iso24727
{
namespace management
{
namespace node
{
namespace detail
{
class NodeManagerImpl;
}

// Keeps the tree of slot, card, applet and application nodes in step with
// the reader layer and announces every change to its observers as a
// NodeManagerEvent naming the top node of what was added or removed.
class QV_VISIBLE NodeManager : public boost::observer::Observable<event::FrameworkEvents>
{
public:
    using RepositoryFactory = std::function<std::unique_ptr<plugin::IPluginRepository>()>;

    // Loads the plug-ins of the library directory; everything the reader
    // layer knows is a node when the constructor returns, and no observer has
    // heard of it.
    explicit NodeManager(const boost::shared_ptr<event::EventBus> &eventBus);
    // The same with the plug-ins of the repository that the factory makes.
    NodeManager(const boost::shared_ptr<event::EventBus> &eventBus, const RepositoryFactory &repositoryFactory);
    ~NodeManager() override;
    NodeManager(const NodeManager &) = delete;
    NodeManager &operator=(const NodeManager &) = delete;

    // Brings the tree in step with the reader layer first (failures are
    // swallowed). The node manager keeps ownership.
    INodeRepository *getRepository();
    boost::shared_ptr<ICardStateObserver> getCardStateObserver() const;

    // The worker, for tests that stop it or watch it after the owner is gone.
    const boost::shared_ptr<detail::NodeManagerImpl> &getImpl() const { return m_impl; }

private:
    boost::shared_ptr<detail::NodeManagerImpl> m_impl;
};

} // namespace node
} // namespace management
} // namespace iso24727

#endif
