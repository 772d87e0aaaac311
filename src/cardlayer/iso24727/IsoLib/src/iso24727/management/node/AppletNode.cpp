#include "iso24727/management/node/AppletNode.h"

#include "iso24727/management/node/CardNode.h"

namespace iso24727
{
namespace management
{
namespace node
{

AppletNode::AppletNode(const boost::shared_ptr<CardNode> &parent, const boost::shared_ptr<card::IApplet> &applet,
                       const boost::shared_ptr<::plugin::IPlugin> &plugin)
    : AbstractNode(0, parent), m_applet(applet), m_plugin(plugin)
{
}

AppletNode::~AppletNode()
{
    // The applet's code lives in its plug-in's library: the applet goes first.
    m_applet.reset();
    m_plugin.reset();
}

std::unique_ptr<IObjectCapabilities> AppletNode::getObjectCapabilities(card::IChannel *)
{
    return nullptr;
}

std::string AppletNode::getPathElement() const
{
    auto parent = getParent();
    return parent ? parent->getPath() : "invalid path";
}

} // namespace node
} // namespace management
} // namespace iso24727
