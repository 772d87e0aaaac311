#ifndef ISO24727_MANAGEMENT_NODE_FINDANCESTORNODE_H
#define ISO24727_MANAGEMENT_NODE_FINDANCESTORNODE_H

#include <boost/pointer_cast.hpp>
#include <boost/shared_ptr.hpp>

#include "iso24727/management/node/INode.h"

namespace iso24727
{
namespace management
{
namespace node
{

// The node itself or its nearest ancestor of class T; empty when none.
template <typename T> boost::shared_ptr<T> findAncestorNode(boost::shared_ptr<INode> node)
{
    while (node) {
        if (auto found = boost::dynamic_pointer_cast<T>(node))
            return found;
        node = node->getParent();
    }
    return boost::shared_ptr<T>();
}

} // namespace node
} // namespace management
} // namespace iso24727

#endif
