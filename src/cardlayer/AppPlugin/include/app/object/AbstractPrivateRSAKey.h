#ifndef APP_OBJECT_ABSTRACTPRIVATERSAKEY_H
#define APP_OBJECT_ABSTRACTPRIVATERSAKEY_H

#include "app/object/AbstractKey.h"

namespace app
{
namespace object
{

// An RSA private key in memory: its entry attributes and the CRT parts to
// be imported. The setters refuse before anything changes.
class QV_VISIBLE AbstractPrivateRSAKey : public AbstractPrivateKey, public virtual IPrivateRSAKey
{
public:
    // The modulus length becomes the bit length of p x q, which must be
    // 1024, 1536 or 2048.
    void setCrtComponents(const qv::Buffer &p, const qv::Buffer &q, const qv::Buffer &dp, const qv::Buffer &dq,
                          const qv::Buffer &pInv, const qv::Buffer &qInv) override;
    const qv::Buffer &getP() const override { return m_p.get(); }
    const qv::Buffer &getQ() const override { return m_q.get(); }
    const qv::Buffer &getDp() const override { return m_dp.get(); }
    const qv::Buffer &getDq() const override { return m_dq.get(); }
    const qv::Buffer &getPInv() const override { return m_pInv.get(); }
    const qv::Buffer &getQInv() const override { return m_qInv.get(); }
    const qv::Buffer &getPath() const override { return m_path.get(); }
    const unsigned short &getModulusLength() const override { return m_modulusLength.get(); }
    void setModulusLength(unsigned short bits) override
    {
        if (!isModulusSize(bits))
            refuse("invalid modulus size", bits);
        m_modulusLength.set(bits);
    }
    const qv::Buffer &getPublicExponent() const override { return m_publicExponent.get(); }
    void setPublicExponent(const qv::Buffer &exponent) override
    {
        if (exponent.size() != 3)
            refuse("invalid public exponent size", static_cast<unsigned int>(exponent.size()));
        m_publicExponent.set(exponent);
    }

    const boost::optional<unsigned short> &getIndex() const { return m_index.get(); }
    const boost::optional<unsigned short> &getLength() const { return m_length.get(); }

protected:
    AbstractPrivateRSAKey() = default;

    bool isCrtChanged() const
    {
        return m_p.isChanged() || m_q.isChanged() || m_dp.isChanged() || m_dq.isChanged() || m_pInv.isChanged() ||
               m_qInv.isChanged();
    }
    void clearCrtChanged() const
    {
        for (const KeyValue *part : {&m_p, &m_q, &m_dp, &m_dq, &m_pInv, &m_qInv})
            part->clearChanged();
    }
    // Once the card holds them, the CRT parts leave host memory.
    void wipeCrt() const
    {
        for (const KeyValue *part : {&m_p, &m_q, &m_dp, &m_dq, &m_pInv, &m_qInv})
            part->wipe();
    }

    mutable DefaultedAttribute<unsigned short> m_modulusLength{0};
    mutable DefaultedAttribute<qv::Buffer> m_path;
    mutable OptionalAttribute<unsigned short> m_index;
    mutable OptionalAttribute<unsigned short> m_length;
    KeyValue m_publicExponent;
    KeyValue m_p;
    KeyValue m_q;
    KeyValue m_dp;
    KeyValue m_dq;
    KeyValue m_pInv;
    KeyValue m_qInv;
};

} // namespace object
} // namespace app

#endif
