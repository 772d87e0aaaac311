/*
 * Keeps the links of the framework's node tree and the lazily composed path. A first getPath calls
 * the subclass's getPathElement, which asks the parent's getPath in turn, so composing climbs
 * towards the root until it meets a cached path. Attaching is a separate step from construction:
 * the constructor fixes the parent, but the parent lists the node only after addChild.
 */
#include "iso24727/management/node/AbstractNode.h"

#include <algorithm>

#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"

namespace iso24727
{
namespace management
{
namespace node
{

// The parent is stored weakly because it owns its children strongly; a strong link back would keep
// both alive for ever.
AbstractNode::AbstractNode(std::uint8_t kind, const boost::shared_ptr<INode> &parent) : m_kind(kind), m_parent(parent)
{
}

AbstractNode::~AbstractNode() = default;

const std::string &AbstractNode::getPath() const
{
    // Simultaneous first callers wait for one composition. If it throws, the flag stays unset and
    // the next call tries again. Whatever it returns is final, even the "invalid path" that
    // subclasses give when the parent is already gone.
    std::call_once(m_pathOnce, [this] { m_path = getPathElement(); });
    return m_path;
}

bool AbstractNode::isLeaf() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_children.empty();
}

std::uint8_t AbstractNode::getKind() const
{
    return m_kind;
}

boost::shared_ptr<INode> AbstractNode::getParent()
{
    return m_parent.lock();
}

boost::shared_ptr<INode> AbstractNode::getParent() const
{
    return m_parent.lock();
}

std::vector<boost::shared_ptr<INode>> AbstractNode::getChildren() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_children;
}

void AbstractNode::addChild(const boost::shared_ptr<INode> &child)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // Duplicates are not filtered: a node added twice is listed twice and needs two removals.
    m_children.push_back(child);
}

void AbstractNode::removeChild(const boost::shared_ptr<INode> &child)
{
    boost::shared_ptr<INode> removed;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Compares pointers, not paths, so a different node object for the same card is not found.
        auto found = std::find(m_children.begin(), m_children.end(), child);
        if (found == m_children.end())
            return;
        removed = *found;
        m_children.erase(found);
    }
    // A subtree that loses its last holder here is destroyed outside the lock.
}

std::vector<std::string> AbstractNode::getSupportedAlgorithms()
{
    ISO24727_RAISE(FrameworkException(API_INCORRECT_PARAMETER) << tag_cause("node has no algorithms"));
}

} // namespace node
} // namespace management
} // namespace iso24727
