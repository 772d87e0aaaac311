#ifndef ISO24727_MANAGEMENT_NODE_INODEREPOSITORY_H
#define ISO24727_MANAGEMENT_NODE_INODEREPOSITORY_H

#include <vector>

#include "iso24727/management/node/INode.h"
#include "iso24727/management/node/NodeSpecification.h"

namespace iso24727
{
namespace management
{
namespace node
{

// The node manager's search over the tree, as the rest of the framework sees it.
class QV_VISIBLE INodeRepository
{
public:
    virtual ~INodeRepository() = default;
    // Every node that the given predicate matches.
    virtual std::vector<boost::shared_ptr<INode>> find(const NodeSpecification &specification) = 0;
};

} // namespace node
} // namespace management
} // namespace iso24727

#endif
