#ifndef ISO24727_MANAGEMENT_ICARDSTATEOBSERVER_H
#define ISO24727_MANAGEMENT_ICARDSTATEOBSERVER_H

#include "iso24727/management/node/INode.h"

namespace iso24727
{
namespace management
{

// Through this, card applications and connections tell the node manager that
// a card's content changed. Each report names the channel the change
// happened on and the node it concerns.
class QV_VISIBLE ICardStateObserver
{
public:
    virtual ~ICardStateObserver() = default;
    // Applets were loaded or installed under the card node.
    virtual void cardContentChanged(card::IChannel &channel, const boost::shared_ptr<node::INode> &node) = 0;
    // The node (an applet) was deleted.
    virtual void nodeRemoved(card::IChannel &channel, const boost::shared_ptr<node::INode> &node) = 0;
    // The node's application was initialised.
    virtual void applicationChanged(card::IChannel &channel, const boost::shared_ptr<node::INode> &node) = 0;
    // The card was emptied.
    virtual void cardEmptied(card::IChannel &channel, const boost::shared_ptr<node::INode> &node) = 0;
    // Applications were created under the node.
    virtual void applicationsAdded(card::IChannel &channel, const boost::shared_ptr<node::INode> &node) = 0;
};

} // namespace management
} // namespace iso24727

#endif
