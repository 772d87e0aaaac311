#include "IsoHWSlotRepresentation.h"

namespace pkcs11
{

IsoHWSlotRepresentation::IsoHWSlotRepresentation(const std::string &path) : IsoPathLeafRepresentation(path) {}

IsoHWSlotRepresentation::~IsoHWSlotRepresentation() = default;

bool IsoHWSlotRepresentation::isPallixApplication() const
{
    return false;
}

} // namespace pkcs11
