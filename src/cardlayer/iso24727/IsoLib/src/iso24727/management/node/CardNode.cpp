/*
 * Represents a card in the node tree, answering capability and algorithm queries from the card
 * object and building its path from the parent's path and the card's ATR in hex. It also takes in
 * applet nodes, keeping the first one offered for an AID.
 */
#include "iso24727/management/node/CardNode.h"

#include <algorithm>

#include "iso24727/CardCapabilities.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/management/node/AppletNode.h"

namespace iso24727
{
namespace management
{
namespace node
{

CardNode::CardNode(const boost::shared_ptr<INode> &parent, const boost::shared_ptr<card::ICard> &card,
                   const boost::shared_ptr<::plugin::IPlugin> &plugin)
    : AbstractNode(0, parent), m_card(card), m_plugin(plugin)
{
}

CardNode::~CardNode()
{
    // The card's code lives in its plug-in's library: the card goes first.
    m_card.reset();
    // Released last by hand, because the default reverse order of declaration would drop the
    // plug-in before the card.
    m_plugin.reset();
}

std::unique_ptr<IObjectCapabilities> CardNode::getObjectCapabilities(card::IChannel *channel)
{
    if (!channel)
        ISO24727_RAISE(FrameworkException(22));
    return std::unique_ptr<IObjectCapabilities>(new CardCapabilities(m_card, *channel));
}

std::vector<std::string> CardNode::getSupportedAlgorithms()
{
    return m_card->getAlgorithms();
}

// A duplicate is ignored without notice: the first node stays attached, and the caller is not told
// that the new one was left out.
void CardNode::addAppletNode(const boost::shared_ptr<AppletNode> &applet)
{
    const qv::Buffer &aid = applet->getApplet()->getAID();
    for (const auto &child : getChildren()) {
        auto attached = boost::dynamic_pointer_cast<AppletNode>(child);
        if (!attached)
            continue;
        const qv::Buffer &other = attached->getApplet()->getAID();
        // The sizes are compared first because std::equal reads as many bytes from `other` as
        // `aid` has. A 5-byte AID thus never equals a 7-byte one that starts with the same bytes.
        if (other.size() == aid.size() && std::equal(aid.begin(), aid.end(), other.begin()))
            return;
    }
    addChild(applet);
}

std::string CardNode::getPathElement() const
{
    auto parent = getParent();
    if (!parent)
        return "invalid path";
    // Cards with equal ATRs are told apart only by the parent's part of the path.
    return parent->getPath() + "\\" + m_card->getATR().toHex();
}

} // namespace node
} // namespace management
} // namespace iso24727
