#ifndef CARD_CRYPTO_SPEC_RSAPUBLICKEYSPEC_H
#define CARD_CRYPTO_SPEC_RSAPUBLICKEYSPEC_H

#include "card/crypto/spec/KeySpec.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{
namespace crypto
{
namespace spec
{

// An RSA public key, big-endian numbers.
class QV_VISIBLE RsaPublicKeySpec : public PublicKeySpec
{
public:
    RsaPublicKeySpec(const qv::Buffer &modulusBytes, const qv::Buffer &exponent)
        : modulus(modulusBytes), publicExponent(exponent)
    {
    }

    const qv::Buffer &getModulus() const { return modulus; }
    const qv::Buffer &getPublicExponent() const { return publicExponent; }

private:
    qv::Buffer modulus;
    qv::Buffer publicExponent;
};

} // namespace spec
} // namespace crypto
} // namespace card

#endif
