#ifndef TARVOPKCS11_ISOPATHLEAFREPRESENTATION_H
#define TARVOPKCS11_ISOPATHLEAFREPRESENTATION_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pkcs11
{

// A node of the card service's ISO/IEC 24727 tree that the module keeps: a
// reader slot or a card application, named by its path. A child holds its
// parent strongly and a parent its children weakly, so a slot leaf lives at
// least as long as the application leaves attached to it. Leaves are always
// held by std::shared_ptr.
class IsoPathLeafRepresentation : public std::enable_shared_from_this<IsoPathLeafRepresentation>
{
public:
    using Ptr = std::shared_ptr<IsoPathLeafRepresentation>;

    IsoPathLeafRepresentation(const IsoPathLeafRepresentation &) = delete;
    IsoPathLeafRepresentation &operator=(const IsoPathLeafRepresentation &) = delete;
    // Tells neither the parent nor the children.
    virtual ~IsoPathLeafRepresentation() = 0;

    // Attached children that still exist.
    virtual std::uint32_t getChildCount() const;
    // True when this call attached the child; it then becomes the child's parent.
    virtual bool addChild(const Ptr &child);
    // True when this call detached the child; it is then the child's parent no more.
    virtual bool removeChild(const Ptr &child);
    // Attached children that still exist, in order of addition.
    virtual std::vector<Ptr> getChildren() const;
    // Whether the leaf stands for the card-management application.
    virtual bool isPallixApplication() const = 0;

    // The other half of attaching and detaching. A new parent while another
    // is set moves the leaf: detached from the old one, attached to the new.
    bool setParent(const Ptr &parent);

    const std::string &getPath() const { return path_; }
    Ptr getParent() const;

protected:
    explicit IsoPathLeafRepresentation(const std::string &path);

private:
    // Drops the parent if it is still the given one: the old parent of a
    // move must not detach the leaf from the new one.
    void parentDetached(const IsoPathLeafRepresentation *former);
    void pruneLocked() const;
    std::vector<std::weak_ptr<IsoPathLeafRepresentation>>::iterator findLocked(const Ptr &child);

    mutable std::vector<std::weak_ptr<IsoPathLeafRepresentation>> children_;
    mutable std::recursive_mutex lock_;
    const std::string path_;
    Ptr parent_;
};

} // namespace pkcs11

#endif
