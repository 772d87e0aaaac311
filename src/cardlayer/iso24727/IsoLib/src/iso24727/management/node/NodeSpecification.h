#ifndef ISO24727_MANAGEMENT_NODE_NODESPECIFICATION_H
#define ISO24727_MANAGEMENT_NODE_NODESPECIFICATION_H

#include <string>
#include <vector>

#include "iso24727/management/node/INode.h"

namespace iso24727
{
namespace management
{
namespace node
{

// A predicate by which the node repository selects nodes of the tree.
class QV_VISIBLE NodeSpecification
{
public:
    virtual ~NodeSpecification() = default;
    virtual bool matches(const boost::shared_ptr<INode> &node) const = 0;
};

// Nodes without children.
class LeafNodeSpecification : public NodeSpecification
{
public:
    bool matches(const boost::shared_ptr<INode> &node) const override;
};

// The node whose path equals the text exactly (case-sensitive).
class PathNodeSpecification : public NodeSpecification
{
public:
    explicit PathNodeSpecification(const std::string &path);
    bool matches(const boost::shared_ptr<INode> &node) const override;

private:
    const std::string m_path;
};

// Nodes whose path begins with one of the filters, tried in order. The test
// is a byte-wise prefix and knows nothing of path elements. An empty filter
// ends the search without a match.
class FilterNodeSpecification : public NodeSpecification
{
public:
    explicit FilterNodeSpecification(const std::vector<std::string> &filters);
    bool matches(const boost::shared_ptr<INode> &node) const override;

private:
    const std::vector<std::string> m_filters;
};

} // namespace node
} // namespace management
} // namespace iso24727

#endif
