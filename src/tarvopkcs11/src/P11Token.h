#ifndef TARVOPKCS11_P11TOKEN_H
#define TARVOPKCS11_P11TOKEN_H

#include "Pkcs11Types.h"

namespace pkcs11
{

class P11Object;

// The token of a slot: the card application that a slot's sessions work
// with. For now it holds what the host-side classes ask of it; its binding
// to the card application comes with the token itself.
class P11Token
{
public:
    P11Token() = default;
    P11Token(const P11Token &) = delete;
    P11Token &operator=(const P11Token &) = delete;
    virtual ~P11Token();

    // Fills the buffer with length random bytes from the card.
    virtual void generateRandom(CK_BYTE_PTR buffer, CK_ULONG length);

    // Writes the changed attributes of a token object to the card.
    virtual void storeObjectAttributes(P11Object &object, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count);
};

} // namespace pkcs11

#endif
