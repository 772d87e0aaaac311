#include "IsoPathLeafRepresentation.h"

#include <algorithm>

namespace pkcs11
{

IsoPathLeafRepresentation::IsoPathLeafRepresentation(const std::string &path) : path_(path) {}

IsoPathLeafRepresentation::~IsoPathLeafRepresentation() = default;

// Entries whose leaf is gone can no longer be designated; they go, so that
// the count a slot bases its token on is that of living applications.
void IsoPathLeafRepresentation::pruneLocked() const
{
    children_.erase(std::remove_if(children_.begin(), children_.end(),
                                   [](const std::weak_ptr<IsoPathLeafRepresentation> &w) { return w.expired(); }),
                    children_.end());
}

std::vector<std::weak_ptr<IsoPathLeafRepresentation>>::iterator IsoPathLeafRepresentation::findLocked(const Ptr &child)
{
    return std::find_if(children_.begin(), children_.end(),
                        [&child](const std::weak_ptr<IsoPathLeafRepresentation> &w) { return w.lock() == child; });
}

std::uint32_t IsoPathLeafRepresentation::getChildCount() const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    pruneLocked();
    return static_cast<std::uint32_t>(children_.size());
}

bool IsoPathLeafRepresentation::addChild(const Ptr &child)
{
    if (!child || child.get() == this)
        return false;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        pruneLocked();
        if (findLocked(child) != children_.end())
            return false;
        children_.push_back(child);
    }
    child->setParent(shared_from_this());
    return true;
}

bool IsoPathLeafRepresentation::removeChild(const Ptr &child)
{
    if (!child)
        return false;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        pruneLocked();
        auto found = findLocked(child);
        if (found == children_.end())
            return false;
        children_.erase(found);
    }
    child->parentDetached(this);
    return true;
}

std::vector<IsoPathLeafRepresentation::Ptr> IsoPathLeafRepresentation::getChildren() const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    pruneLocked();
    std::vector<Ptr> living;
    for (const auto &w : children_)
        if (Ptr child = w.lock())
            living.push_back(std::move(child));
    return living;
}

bool IsoPathLeafRepresentation::setParent(const Ptr &parent)
{
    Ptr former;
    {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        if (parent == parent_)
            return false;
        former = parent_;
        parent_ = parent;
    }
    // No lock is held while the other leaves are called.
    Ptr self = shared_from_this();
    if (former)
        former->removeChild(self);
    if (Ptr current = getParent())
        current->addChild(self);
    return true;
}

void IsoPathLeafRepresentation::parentDetached(const IsoPathLeafRepresentation *former)
{
    Ptr dropped;
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (parent_.get() == former)
        dropped.swap(parent_); // released after the lock, with the guard gone first
}

IsoPathLeafRepresentation::Ptr IsoPathLeafRepresentation::getParent() const
{
    std::lock_guard<std::recursive_mutex> guard(lock_);
    return parent_;
}

} // namespace pkcs11
