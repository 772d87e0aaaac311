#include "IsoAppRepresentation.h"

namespace pkcs11
{

IsoAppRepresentation::IsoAppRepresentation(const std::string &path) : IsoPathLeafRepresentation(path) {}

IsoAppRepresentation::~IsoAppRepresentation() = default;

std::uint32_t IsoAppRepresentation::getChildCount() const
{
    return 0;
}

bool IsoAppRepresentation::addChild(const Ptr &)
{
    return false;
}

bool IsoAppRepresentation::removeChild(const Ptr &)
{
    return false;
}

std::vector<IsoPathLeafRepresentation::Ptr> IsoAppRepresentation::getChildren() const
{
    return {};
}

bool IsoAppRepresentation::isPallixApplication() const
{
    return false;
}

} // namespace pkcs11
