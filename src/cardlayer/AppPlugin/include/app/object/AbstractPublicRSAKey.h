#ifndef APP_OBJECT_ABSTRACTPUBLICRSAKEY_H
#define APP_OBJECT_ABSTRACTPUBLICRSAKEY_H

#include "app/object/AbstractKey.h"

namespace app
{
namespace object
{

// An RSA public key in memory: its entry attributes, modulus and exponent.
class QV_VISIBLE AbstractPublicRSAKey : public AbstractPublicKey, public virtual IPublicRSAKey
{
public:
    const qv::Buffer &getPath() const override { return m_path.get(); }
    const unsigned short &getModulusLength() const override { return m_modulusLength.get(); }
    void setModulusLength(unsigned short bits) override
    {
        if (!isModulusSize(bits))
            refuse("invalid modulus size", bits);
        m_modulusLength.set(bits);
    }
    const qv::Buffer &getModulus() const override { return m_modulus.get(); }
    // Leading zero bytes count: the length is 8 x the byte count.
    void setModulus(const qv::Buffer &modulus) override
    {
        const std::size_t bits = modulus.size() * 8;
        if (!isModulusSize(static_cast<unsigned int>(bits)))
            refuse("invalid modulus size", static_cast<unsigned int>(bits));
        m_modulus.set(modulus);
        setModulusLength(static_cast<unsigned short>(bits));
    }
    const qv::Buffer &getPublicExponent() const override { return m_publicExponent.get(); }
    void setPublicExponent(const qv::Buffer &exponent) override { m_publicExponent.set(exponent); }

    const boost::optional<unsigned short> &getIndex() const { return m_index.get(); }
    const boost::optional<unsigned short> &getLength() const { return m_length.get(); }

protected:
    AbstractPublicRSAKey() = default;

    mutable DefaultedAttribute<unsigned short> m_modulusLength{0};
    mutable DefaultedAttribute<qv::Buffer> m_path;
    mutable OptionalAttribute<unsigned short> m_index;
    mutable OptionalAttribute<unsigned short> m_length;
    KeyValue m_modulus;
    KeyValue m_publicExponent;
};

} // namespace object
} // namespace app

#endif
