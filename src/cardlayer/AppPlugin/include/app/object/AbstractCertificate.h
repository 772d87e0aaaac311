#ifndef APP_OBJECT_ABSTRACTCERTIFICATE_H
#define APP_OBJECT_ABSTRACTCERTIFICATE_H

#include "app/object/AbstractCardObject.h"
#include "app/object/ICertificate.h"

namespace app
{
namespace object
{

// The attributes of a certificate in memory with their changed marks. A
// setter that leaves id, authority, trusted usage, implicit trust or value
// as they are does not mark them; the application's class reads and writes
// them on the card.
class QV_VISIBLE AbstractCertificate : public AbstractCardObject, public virtual ICertificate
{
public:
    ~AbstractCertificate() override = default;

    CertificateType getCertificateType() const override { return m_certificateType; }
    const qv::Buffer &getId() const override { return m_id.get(); }
    void setId(const qv::Buffer &id) override
    {
        if (!(id == m_id.get()))
            m_id.set(id);
    }
    bool isAuthority() const override { return m_authority.get(); }
    void setAuthority(bool authority) override
    {
        if (authority != m_authority.get())
            m_authority.set(authority);
    }
    const qv::Buffer &getValue() const override { return m_value.get(); }
    void setValue(const qv::Buffer &value) override
    {
        if (!(value == m_value.get()))
            m_value.set(value);
    }
    const boost::optional<Usage> &getTrustedUsage() const override { return m_trustedUsage.get(); }
    void setTrustedUsage(const Usage &usage) override
    {
        if (!m_trustedUsage.get() || *m_trustedUsage.get() != usage)
            m_trustedUsage.set(usage);
    }
    const boost::optional<bool> &getImplicitTrust() const override { return m_implicitTrust.get(); }
    void setImplicitTrust(bool implicitTrust) override
    {
        if (!m_implicitTrust.get() || *m_implicitTrust.get() != implicitTrust)
            m_implicitTrust.set(implicitTrust);
    }

protected:
    AbstractCertificate() = default;

    const CertificateType m_certificateType = 0;
    DefaultedAttribute<qv::Buffer> m_id;
    DefaultedAttribute<bool> m_authority{false};
    OptionalAttribute<Usage> m_trustedUsage;
    OptionalAttribute<bool> m_implicitTrust;
    ValueAttribute m_value;
};

// An X.509 certificate's attributes; subject, issuer and serial number are
// marked on every call.
class QV_VISIBLE AbstractX509Certificate : public AbstractCertificate, public virtual IX509Certificate
{
public:
    ~AbstractX509Certificate() override = default;

    const boost::optional<qv::Buffer> &getSubject() const override { return m_subject.get(); }
    void setSubject(const qv::Buffer &subject) override { m_subject.set(subject); }
    const boost::optional<qv::Buffer> &getIssuer() const override { return m_issuer.get(); }
    void setIssuer(const qv::Buffer &issuer) override { m_issuer.set(issuer); }
    const boost::optional<qv::Buffer> &getSerialNumber() const override { return m_serialNumber.get(); }
    void setSerialNumber(const qv::Buffer &serialNumber) override { m_serialNumber.set(serialNumber); }
    const qv::Buffer &getPath() const override { return m_path.get(); }

    const boost::optional<unsigned short> &getIndex() const { return m_index.get(); }
    const boost::optional<unsigned short> &getLength() const { return m_length.get(); }

protected:
    AbstractX509Certificate() = default;

    OptionalAttribute<qv::Buffer> m_subject;
    OptionalAttribute<qv::Buffer> m_issuer;
    OptionalAttribute<qv::Buffer> m_serialNumber;
    // Set by the write and by decoding only.
    mutable DefaultedAttribute<qv::Buffer> m_path;
    mutable OptionalAttribute<unsigned short> m_index;
    mutable OptionalAttribute<unsigned short> m_length;
};

} // namespace object
} // namespace app

#endif
