/*
 * Declares the tree node that pairs a card application with its plug-in, so that the application's
 * code stays loaded as long as the node holds it.
 */
#ifndef ISO24727_MANAGEMENT_NODE_APPLICATIONNODE_H
#define ISO24727_MANAGEMENT_NODE_APPLICATIONNODE_H

#include <boost/shared_ptr.hpp>

#include "iso24727/application/ICardApplication.h"
#include "iso24727/management/node/AbstractNode.h"
#include "plugin/IPlugin.h"

namespace iso24727
{
namespace management
{
namespace node
{

// A card application on the card or on an applet.
class QV_VISIBLE ApplicationNode : public AbstractNode
{
public:
    // `application` must not be empty, since the path and algorithm queries dereference it
    // unchecked. `parent` is held only weakly, so the caller must keep it alive.
    ApplicationNode(const boost::shared_ptr<INode> &parent,
                    const boost::shared_ptr<application::ICardApplication> &application,
                    const boost::shared_ptr<::plugin::IPlugin> &plugin);
    ~ApplicationNode() override;

    // Needs a channel: null raises FrameworkException 22.
    std::unique_ptr<IObjectCapabilities> getObjectCapabilities(card::IChannel *channel) override;
    std::vector<std::string> getSupportedAlgorithms() override;

    const boost::shared_ptr<application::ICardApplication> &getApplication() const { return m_application; }

protected:
    // Gives "invalid path" when the parent is gone.
    std::string getPathElement() const override;

private:
    boost::shared_ptr<application::ICardApplication> m_application;
    boost::shared_ptr<::plugin::IPlugin> m_plugin;
};

} // namespace node
} // namespace management
} // namespace iso24727

#endif
