#ifndef TARVOPKCS11_P11ATTRIBUTE_H
#define TARVOPKCS11_P11ATTRIBUTE_H

#include <cstddef>

#include "Pkcs11Types.h"
#include "qv/Buffer.h"

namespace pkcs11
{

// One attribute of a PKCS#11 object: an accepted type and an owned copy of
// its bytes. The bytes live in wiping storage, since key material passes
// through attributes: they are overwritten with zeros whenever they are
// replaced, freed or destroyed.
class P11Attribute
{
public:
    // Type 0 (CKA_CLASS), no value.
    P11Attribute() = default;
    // Copies the other's bytes, then its type: an attribute without bytes
    // cannot be copied (CKR_ARGUMENTS_BAD).
    P11Attribute(const P11Attribute &other);
    P11Attribute &operator=(const P11Attribute &) = delete;
    virtual ~P11Attribute();

    virtual CK_ATTRIBUTE_TYPE getType() const;

    // Null pointer: CKR_ARGUMENTS_BAD; length 0 or CK_UNAVAILABLE_INFORMATION:
    // CKR_ATTRIBUTE_VALUE_INVALID; otherwise the bytes are copied in.
    void setValue(const void *pValue, CK_ULONG ulValueLen);
    // A type outside the accepted list: CKR_ATTRIBUTE_TYPE_INVALID.
    void setType(CK_ATTRIBUTE_TYPE type);
    // Takes a template entry: the value first, then the type. An empty
    // label, application, subject, ID or vendor text becomes one 0x00 byte.
    void assign(const CK_ATTRIBUTE &attribute);
    // Wipes and drops the bytes; the type stays.
    void freeValue();

    // Same type, same length, same bytes.
    bool operator==(const P11Attribute &other) const;
    bool operator!=(const P11Attribute &other) const { return !(*this == other); }
    // Whether both name the same object identifier: clients give either its
    // DER value or its content octets, so a DER value counts by its content.
    bool isSameObjectIdentifier(const P11Attribute &other) const;

    // Null when the attribute holds no value.
    const CK_BYTE *getValue() const { return value_.data(); }
    CK_ULONG getLength() const { return static_cast<CK_ULONG>(value_.size()); }
    bool hasValue() const { return !value_.empty(); }
    const qv::Buffer &getBuffer() const { return value_; }

    static bool isAcceptedType(CK_ATTRIBUTE_TYPE type);

private:
    CK_ATTRIBUTE_TYPE type_ = CKA_CLASS;
    qv::Buffer value_;
};

// The content octets of a DER value of the tag: true, with where they lie,
// when the bytes are exactly one such value.
bool derContent(const CK_BYTE *bytes, std::size_t length, CK_BYTE tag, std::size_t &offset, std::size_t &size);

// The vendor-defined text attribute of the card records.
constexpr CK_ATTRIBUTE_TYPE CKA_TARVO_TEXT = CKA_VENDOR_DEFINED + 8;

} // namespace pkcs11

#endif
