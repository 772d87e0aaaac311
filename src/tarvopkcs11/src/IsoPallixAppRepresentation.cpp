#include "IsoPallixAppRepresentation.h"

namespace pkcs11
{

IsoPallixAppRepresentation::IsoPallixAppRepresentation(const std::string &path) : IsoPathLeafRepresentation(path) {}

IsoPallixAppRepresentation::~IsoPallixAppRepresentation() = default;

bool IsoPallixAppRepresentation::isPallixApplication() const
{
    return true;
}

} // namespace pkcs11
