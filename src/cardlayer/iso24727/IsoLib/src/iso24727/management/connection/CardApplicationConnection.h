#ifndef ISO24727_MANAGEMENT_CONNECTION_CARDAPPLICATIONCONNECTION_H
#define ISO24727_MANAGEMENT_CONNECTION_CARDAPPLICATIONCONNECTION_H

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "iso24727/ICardApplicationConnection.h"
#include "iso24727/application/ICardApplication.h"
#include "iso24727/management/ICardStateObserver.h"
#include "iso24727/management/connection/ICardApplicationChannel.h"
#include "iso24727/management/connection/IConnection.h"
#include "iso24727/management/node/ApplicationNode.h"

namespace iso24727
{
namespace management
{
namespace connection
{

// One client's connection to the card application of one node. It keeps its
// channel alive but not the node or the node manager: once the node has left
// the tree the connection has nothing left to work on.
class QV_VISIBLE CardApplicationConnection : public ICardApplicationConnection, public IConnection
{
public:
    CardApplicationConnection(const boost::shared_ptr<ICardApplicationChannel> &channel,
                              const boost::shared_ptr<const node::ApplicationNode> &node,
                              const boost::shared_ptr<ICardStateObserver> &observer);
    ~CardApplicationConnection() override;

    // The node's card application; FrameworkException 4 once the node is
    // gone.
    boost::shared_ptr<application::ICardApplication> getApplication() const;

    const boost::shared_ptr<ICardApplicationChannel> &getChannel() const { return m_channel; }

private:
    const boost::shared_ptr<ICardApplicationChannel> m_channel;
    const boost::weak_ptr<const node::ApplicationNode> m_node;
    const boost::weak_ptr<ICardStateObserver> m_observer;
};

} // namespace connection
} // namespace management
} // namespace iso24727

#endif
