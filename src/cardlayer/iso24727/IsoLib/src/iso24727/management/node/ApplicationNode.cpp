/*
 * Lets a card application take part in the node tree by forwarding capability and algorithm
 * queries to the application object. Its path is the parent's path followed by the application
 * name in hex.
 */
#include "iso24727/management/node/ApplicationNode.h"

#include "iso24727/ApplicationCapabilities.h"
#include "iso24727/FrameworkException.h"
#include "qv/Buffer.h"

namespace iso24727
{
namespace management
{
namespace node
{

ApplicationNode::ApplicationNode(const boost::shared_ptr<INode> &parent,
                                 const boost::shared_ptr<application::ICardApplication> &application,
                                 const boost::shared_ptr<::plugin::IPlugin> &plugin)
    : AbstractNode(0, parent), m_application(application), m_plugin(plugin)
{
}

ApplicationNode::~ApplicationNode()
{
    // The application's code lives in its plug-in's library: it goes first.
    m_application.reset();
    // The explicit order matters: members are destroyed in reverse order of declaration, which by
    // itself would release the plug-in before the application.
    m_plugin.reset();
}

std::unique_ptr<IObjectCapabilities> ApplicationNode::getObjectCapabilities(card::IChannel *channel)
{
    // The interface allows a null channel, but the collector built below takes a reference, so
    // null is refused first.
    if (!channel)
        ISO24727_RAISE(FrameworkException(22));
    return std::unique_ptr<IObjectCapabilities>(new ApplicationCapabilities(m_application, *channel, getParent()));
}

std::vector<std::string> ApplicationNode::getSupportedAlgorithms()
{
    return m_application->getSupportedAlgorithms();
}

std::string ApplicationNode::getPathElement() const
{
    // The local pointer keeps the parent alive while its path is read.
    auto parent = getParent();
    if (!parent)
        return "invalid path";
    const std::string name = m_application->getName();
    // Hex keeps a backslash in the name from looking like a path separator. The name "12"
    // contributes the hex form of the bytes 0x31 and 0x32.
    qv::Buffer bytes(reinterpret_cast<const unsigned char *>(name.data()), name.size());
    return parent->getPath() + "\\" + bytes.toHex();
}

} // namespace node
} // namespace management
} // namespace iso24727
