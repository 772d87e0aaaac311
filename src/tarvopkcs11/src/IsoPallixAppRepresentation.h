#ifndef TARVOPKCS11_ISOPALLIXAPPREPRESENTATION_H
#define TARVOPKCS11_ISOPALLIXAPPREPRESENTATION_H

#include "IsoPathLeafRepresentation.h"

namespace pkcs11
{

// The path element that names the card-management application on a card.
inline constexpr char MANAGEMENT_APPLICATION_ELEMENT[] = "E82881C11702";

// The leaf of the maker's card-management application; it can take
// children like a slot leaf.
class IsoPallixAppRepresentation : public IsoPathLeafRepresentation
{
public:
    explicit IsoPallixAppRepresentation(const std::string &path);
    ~IsoPallixAppRepresentation() override;

    bool isPallixApplication() const override;
};

} // namespace pkcs11

#endif
