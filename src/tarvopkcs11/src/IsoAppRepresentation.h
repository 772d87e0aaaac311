#ifndef TARVOPKCS11_ISOAPPREPRESENTATION_H
#define TARVOPKCS11_ISOAPPREPRESENTATION_H

#include "IsoPathLeafRepresentation.h"

namespace pkcs11
{

// The leaf of an ordinary card application: a true leaf that never takes
// children.
class IsoAppRepresentation : public IsoPathLeafRepresentation
{
public:
    explicit IsoAppRepresentation(const std::string &path);
    ~IsoAppRepresentation() override;

    std::uint32_t getChildCount() const override;
    bool addChild(const Ptr &child) override;
    bool removeChild(const Ptr &child) override;
    std::vector<Ptr> getChildren() const override;
    bool isPallixApplication() const override;
};

} // namespace pkcs11

#endif
