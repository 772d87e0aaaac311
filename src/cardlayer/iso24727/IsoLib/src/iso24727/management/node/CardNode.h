#ifndef ISO24727_MANAGEMENT_NODE_CARDNODE_H
#define ISO24727_MANAGEMENT_NODE_CARDNODE_H

#include <boost/shared_ptr.hpp>

#include "card/ICard.h"
#include "iso24727/management/node/AbstractNode.h"
#include "plugin/IPlugin.h"

namespace iso24727
{
namespace management
{
namespace node
{

class AppletNode;

// The card in a slot; its parent is the slot node.
class QV_VISIBLE CardNode : public AbstractNode
{
public:
    // `plugin` is the card plug-in that made the card (empty for an unknown
    // card); it is kept so that the card's code stays loaded.
    CardNode(const boost::shared_ptr<INode> &parent, const boost::shared_ptr<card::ICard> &card,
             const boost::shared_ptr<::plugin::IPlugin> &plugin);
    ~CardNode() override;

    std::unique_ptr<IObjectCapabilities> getObjectCapabilities(card::IChannel *channel) override;
    std::vector<std::string> getSupportedAlgorithms() override;

    const boost::shared_ptr<card::ICard> &getCard() const { return m_card; }
    // Attaches the applet node unless one for an applet of the same AID is
    // attached already.
    void addAppletNode(const boost::shared_ptr<AppletNode> &applet);

protected:
    std::string getPathElement() const override;

private:
    boost::shared_ptr<card::ICard> m_card;
    boost::shared_ptr<::plugin::IPlugin> m_plugin;
};

} // namespace node
} // namespace management
} // namespace iso24727

#endif
