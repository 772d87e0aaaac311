/*
 * Tests a single node against one criterion per class, leaving the walk through the tree to the
 * caller. The node is dereferenced unchecked, so it must not be null.
 */
#include "iso24727/management/node/NodeSpecification.h"

namespace iso24727
{
namespace management
{
namespace node
{

bool LeafNodeSpecification::matches(const boost::shared_ptr<INode> &node) const
{
    return node->isLeaf();
}

PathNodeSpecification::PathNodeSpecification(const std::string &path) : m_path(path) {}

bool PathNodeSpecification::matches(const boost::shared_ptr<INode> &node) const
{
    return node->getPath() == m_path;
}

FilterNodeSpecification::FilterNodeSpecification(const std::vector<std::string> &filters) : m_filters(filters) {}

bool FilterNodeSpecification::matches(const boost::shared_ptr<INode> &node) const
{
    const std::string &path = node->getPath();
    for (const std::string &filter : m_filters) {
        if (filter.empty())
            return false;
        // A filter ending in \1 also takes a path that goes on as \10. With the filters "a", ""
        // and "b", path "b1" fails at the empty one.
        if (filter.size() <= path.size() && path.compare(0, filter.size(), filter) == 0)
            return true;
    }
    return false;
}

} // namespace node
} // namespace management
} // namespace iso24727
