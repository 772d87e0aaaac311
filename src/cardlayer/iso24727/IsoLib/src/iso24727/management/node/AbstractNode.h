#ifndef ISO24727_MANAGEMENT_NODE_ABSTRACTNODE_H
#define ISO24727_MANAGEMENT_NODE_ABSTRACTNODE_H

#include <mutex>

#include <boost/weak_ptr.hpp>

#include "iso24727/management/node/INode.h"

namespace iso24727
{
namespace management
{
namespace node
{

// What every node shares: kind, parent, children and the cached path.
class QV_VISIBLE AbstractNode : public INode
{
public:
    AbstractNode(const AbstractNode &) = delete;
    AbstractNode &operator=(const AbstractNode &) = delete;
    ~AbstractNode() override;

    const std::string &getPath() const override;
    bool isLeaf() const override;
    std::uint8_t getKind() const override;
    boost::shared_ptr<INode> getParent() override;
    boost::shared_ptr<INode> getParent() const override;
    std::vector<boost::shared_ptr<INode>> getChildren() const override;
    void addChild(const boost::shared_ptr<INode> &child) override;
    // Removes the first entry of that node; nothing when it is no child.
    void removeChild(const boost::shared_ptr<INode> &child) override;
    // Nodes without algorithms of their own: FrameworkException 2.
    std::vector<std::string> getSupportedAlgorithms() override;

protected:
    AbstractNode(std::uint8_t kind, const boost::shared_ptr<INode> &parent);

    // The node's complete path: the parent's path composed with the node's
    // own element. Called once, by the first getPath.
    virtual std::string getPathElement() const = 0;

private:
    const std::uint8_t m_kind;
    const boost::weak_ptr<INode> m_parent;
    // Guards only the children; no other lock is taken while it is held.
    mutable std::mutex m_lock;
    std::vector<boost::shared_ptr<INode>> m_children;
    // Written once under its own flag: composing reads the parent's path, so
    // it must not run under m_lock.
    mutable std::once_flag m_pathOnce;
    mutable std::string m_path;
};

} // namespace node
} // namespace management
} // namespace iso24727

#endif
