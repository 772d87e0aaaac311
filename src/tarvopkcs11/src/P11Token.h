#ifndef TARVOPKCS11_P11TOKEN_H
#define TARVOPKCS11_P11TOKEN_H

#include <memory>

#include "P11TokenMechBase.h"
#include "Pkcs11Types.h"

namespace pkcs11
{

class P11Object;

// The token of a slot: the card application that a slot's sessions work
// with. For now it holds what the host-side classes ask of it; its binding
// to the card application comes with the token itself. It offers the host
// mechanisms only: the kinds that need the card are answered with false.
class P11Token : public P11TokenMechBase, public std::enable_shared_from_this<P11Token>
{
public:
    P11Token() = default;
    P11Token(const P11Token &) = delete;
    P11Token &operator=(const P11Token &) = delete;
    ~P11Token() override;

    std::shared_ptr<P11Token> getSharedToken() override;

    bool supportsSign() override;
    bool supportsSignRecover() override;
    bool supportsVerify() override;
    bool supportsVerifyRecover() override;
    bool supportsKeyPairGen() override;

    // Fills the buffer with length random bytes from the card.
    void generateRandom(CK_BYTE_PTR buffer, CK_ULONG length) override;

    // Writes the changed attributes of a token object to the card.
    virtual void storeObjectAttributes(P11Object &object, CK_ATTRIBUTE_PTR pTemplate, CK_ULONG count);
};

} // namespace pkcs11

#endif
