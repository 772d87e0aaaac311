#ifndef CARD_CRYPTO_SPEC_RSAPRIVATECRTKEYSPEC_H
#define CARD_CRYPTO_SPEC_RSAPRIVATECRTKEYSPEC_H

#include "card/crypto/spec/KeySpec.h"
#include "qv/Buffer.h"
#include "qv/Visibility.h"

namespace card
{
namespace crypto
{
namespace spec
{

// An RSA private key in CRT form, big-endian numbers in wiping buffers.
class QV_VISIBLE RsaPrivateCrtKeySpec : public PrivateKeySpec
{
public:
    // Refuses an empty component with InvalidDataException, tested in the
    // order of the parameters.
    RsaPrivateCrtKeySpec(const qv::Buffer &p, const qv::Buffer &q, const qv::Buffer &qInv, const qv::Buffer &dp,
                         const qv::Buffer &dq, const qv::Buffer &pInv, const qv::Buffer &publicExponent);

    const qv::Buffer &getP() const { return p; }
    const qv::Buffer &getQ() const { return q; }
    // q to the power -1 mod p.
    const qv::Buffer &getQInv() const { return qInv; }
    const qv::Buffer &getDp() const { return dp; }
    const qv::Buffer &getDq() const { return dq; }
    // p to the power -1 mod q.
    const qv::Buffer &getPInv() const { return pInv; }
    const qv::Buffer &getPublicExponent() const { return publicExponent; }

private:
    qv::Buffer p;
    qv::Buffer q;
    qv::Buffer qInv;
    qv::Buffer dp;
    qv::Buffer dq;
    qv::Buffer pInv;
    qv::Buffer publicExponent;
};

} // namespace spec
} // namespace crypto
} // namespace card

#endif
