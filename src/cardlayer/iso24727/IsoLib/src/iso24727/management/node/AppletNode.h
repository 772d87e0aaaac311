#ifndef ISO24727_MANAGEMENT_NODE_APPLETNODE_H
#define ISO24727_MANAGEMENT_NODE_APPLETNODE_H

#include <boost/shared_ptr.hpp>

#include "card/IApplet.h"
#include "iso24727/management/node/AbstractNode.h"
#include "plugin/IPlugin.h"

namespace iso24727
{
namespace management
{
namespace node
{

class CardNode;

// An applet on the card; it shares its card node's path.
class QV_VISIBLE AppletNode : public AbstractNode
{
public:
    // `plugin` is the applet plug-in that reported the applet; it is kept so
    // that the applet's code stays loaded while the applet lives.
    AppletNode(const boost::shared_ptr<CardNode> &parent, const boost::shared_ptr<card::IApplet> &applet,
               const boost::shared_ptr<::plugin::IPlugin> &plugin);
    ~AppletNode() override;

    // None: the card node answers for the path.
    std::unique_ptr<IObjectCapabilities> getObjectCapabilities(card::IChannel *channel) override;

    const boost::shared_ptr<card::IApplet> &getApplet() const { return m_applet; }

protected:
    std::string getPathElement() const override;

private:
    boost::shared_ptr<card::IApplet> m_applet;
    boost::shared_ptr<::plugin::IPlugin> m_plugin;
};

} // namespace node
} // namespace management
} // namespace iso24727

#endif
