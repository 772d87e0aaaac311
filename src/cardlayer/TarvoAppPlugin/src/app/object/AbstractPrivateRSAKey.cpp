#include "app/object/AbstractPrivateRSAKey.h"

#include <cryptopp/integer.h>

namespace app
{
namespace object
{

void AbstractPrivateRSAKey::setCrtComponents(const qv::Buffer &p, const qv::Buffer &q, const qv::Buffer &dp,
                                             const qv::Buffer &dq, const qv::Buffer &pInv, const qv::Buffer &qInv)
{
    const CryptoPP::Integer bigP(p.data(), p.size(), CryptoPP::Integer::UNSIGNED);
    const CryptoPP::Integer bigQ(q.data(), q.size(), CryptoPP::Integer::UNSIGNED);
    const unsigned int bits = (bigP * bigQ).BitCount();
    if (!isModulusSize(bits))
        refuse("invalid modulus size", bits);
    m_p.set(p);
    m_q.set(q);
    m_dp.set(dp);
    m_dq.set(dq);
    m_pInv.set(pInv);
    m_qInv.set(qInv);
    m_modulusLength.set(static_cast<unsigned short>(bits));
}

} // namespace object
} // namespace app
