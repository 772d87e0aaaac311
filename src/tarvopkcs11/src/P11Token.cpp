#include "P11Token.h"

#include "P11Exception.h"

namespace pkcs11
{

P11Token::~P11Token() = default;

std::shared_ptr<P11Token> P11Token::getSharedToken()
{
    return weak_from_this().lock();
}

bool P11Token::supportsSign()
{
    return false;
}
bool P11Token::supportsSignRecover()
{
    return false;
}
bool P11Token::supportsVerify()
{
    return false;
}
bool P11Token::supportsVerifyRecover()
{
    return false;
}
bool P11Token::supportsKeyPairGen()
{
    return false;
}

// Without a card application bound there is nothing to ask.
void P11Token::generateRandom(CK_BYTE_PTR, CK_ULONG)
{
    P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
}

void P11Token::storeObjectAttributes(P11Object &, CK_ATTRIBUTE_PTR, CK_ULONG)
{
    P11_THROW(CKR_OPERATION_NOT_INITIALIZED);
}

} // namespace pkcs11
