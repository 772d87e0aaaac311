#ifndef TARVOPKCS11_ISOHWSLOTREPRESENTATION_H
#define TARVOPKCS11_ISOHWSLOTREPRESENTATION_H

#include "IsoPathLeafRepresentation.h"

namespace pkcs11
{

// The leaf of a reader slot: it has no parent and takes the applications
// of the card in the slot as children.
class IsoHWSlotRepresentation : public IsoPathLeafRepresentation
{
public:
    explicit IsoHWSlotRepresentation(const std::string &path);
    ~IsoHWSlotRepresentation() override;

    bool isPallixApplication() const override;
};

} // namespace pkcs11

#endif
