#ifndef ISO24727_MANAGEMENT_NODE_INODE_H
#define ISO24727_MANAGEMENT_NODE_INODE_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "iso24727/IObjectCapabilities.h"
#include "qv/Visibility.h"

namespace card
{
class IChannel;
}

namespace iso24727
{
namespace management
{
namespace node
{

// One node of the framework's tree of readers and cards. Nodes are shared:
// a node holds its children strongly and its parent weakly.
class QV_VISIBLE INode
{
public:
    typedef boost::shared_ptr<INode> Ptr;

    virtual ~INode() = default;

    // The card-application path; composed on the first call, then cached.
    virtual const std::string &getPath() const = 0;
    virtual bool isLeaf() const = 0;
    // 1 for a slot node, 0 for card, applet and application nodes.
    virtual std::uint8_t getKind() const = 0;
    // Empty when there is no parent or it is gone.
    virtual boost::shared_ptr<INode> getParent() = 0;
    virtual boost::shared_ptr<INode> getParent() const = 0;
    // A copy, in the order the children were added.
    virtual std::vector<boost::shared_ptr<INode>> getChildren() const = 0;
    virtual void addChild(const boost::shared_ptr<INode> &child) = 0;
    virtual void removeChild(const boost::shared_ptr<INode> &child) = 0;
    // A new record collector that the caller owns alone; `channel` may be null.
    virtual std::unique_ptr<IObjectCapabilities> getObjectCapabilities(card::IChannel *channel) = 0;
    virtual std::vector<std::string> getSupportedAlgorithms() = 0;
};

} // namespace node
} // namespace management
} // namespace iso24727

#endif
