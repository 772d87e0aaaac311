#ifndef ISO24727_MANAGEMENT_CONNECTION_CARDAPPLICATIONCONNECTIONMANAGER_H
#define ISO24727_MANAGEMENT_CONNECTION_CARDAPPLICATIONCONNECTIONMANAGER_H

#include <memory>

#include <boost/shared_ptr.hpp>

#include "iso24727/ConnectionShareability.h"
#include "iso24727/application/ICardApplication.h"
#include "iso24727/management/ICardStateObserver.h"
#include "iso24727/management/connection/CardApplicationChannelRepository.h"
#include "iso24727/management/connection/ConnectionManager.h"
#include "iso24727/management/node/ApplicationNode.h"

namespace iso24727
{
namespace management
{
namespace connection
{

// The clients' card-application connections. A connection is detached, not
// closed, when its application leaves the tree: the client's handle stays
// valid, answering no connection, until the client closes it.
class QV_VISIBLE CardApplicationConnectionManager : public ConnectionManager
{
public:
    using ConnectionManager::handle;

    explicit CardApplicationConnectionManager(const boost::shared_ptr<HandlePool> &handlePool);
    ~CardApplicationConnectionManager() override;

    // A connection to the node's application over a channel of the card
    // above it; FrameworkException 19 for an unknown shareability (and no
    // handle is issued).
    unsigned long createConnection(unsigned long client, const boost::shared_ptr<ICardStateObserver> &observer,
                                   const boost::shared_ptr<const node::ApplicationNode> &node,
                                   ConnectionShareability shareability);

    void handle(const event::NodeManagerEvent &event) override;

private:
    // Detaches the connections to every application at the leaves below the
    // node.
    void dropNodeConnections(const boost::shared_ptr<node::INode> &node);
    void dropConnections(const boost::shared_ptr<application::ICardApplication> &application);

    std::unique_ptr<CardApplicationChannelRepository> m_repository;
};

} // namespace connection
} // namespace management
} // namespace iso24727

#endif
