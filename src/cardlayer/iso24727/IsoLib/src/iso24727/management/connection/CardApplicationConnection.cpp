#include "iso24727/management/connection/CardApplicationConnection.h"

#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"

namespace iso24727
{
namespace management
{
namespace connection
{

CardApplicationConnection::CardApplicationConnection(const boost::shared_ptr<ICardApplicationChannel> &channel,
                                                     const boost::shared_ptr<const node::ApplicationNode> &node,
                                                     const boost::shared_ptr<ICardStateObserver> &observer)
    : m_channel(channel), m_node(node), m_observer(observer)
{
}

CardApplicationConnection::~CardApplicationConnection() = default;

boost::shared_ptr<application::ICardApplication> CardApplicationConnection::getApplication() const
{
    const boost::shared_ptr<const node::ApplicationNode> node = m_node.lock();
    if (!node)
        ISO24727_RAISE(FrameworkException(API_COMMUNICATION_FAILURE));
    return node->getApplication();
}

} // namespace connection
} // namespace management
} // namespace iso24727
