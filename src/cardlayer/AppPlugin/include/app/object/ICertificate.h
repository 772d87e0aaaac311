#ifndef APP_OBJECT_ICERTIFICATE_H
#define APP_OBJECT_ICERTIFICATE_H

#include <cstdint>
#include <string>
#include <vector>

#include "app/object/ICardObject.h"

namespace app
{
namespace object
{

class QV_VISIBLE ICertificate : public virtual ICardObject
{
public:
    // 0 is an X.509 certificate, the only kind.
    using CertificateType = std::uint32_t;

    // The trusted usage of a certificate.
    struct QV_VISIBLE Usage {
        // The nine X.509 key-usage bits, digitalSignature 0x100 down to
        // decipherOnly 0x001.
        boost::optional<unsigned short> keyUsage;
        // Dotted object identifiers, in order.
        boost::optional<std::vector<std::string>> extKeyUsage;

        bool operator==(const Usage &other) const
        {
            return keyUsage == other.keyUsage && extKeyUsage == other.extKeyUsage;
        }
        bool operator!=(const Usage &other) const { return !(*this == other); }
    };

    virtual CertificateType getCertificateType() const = 0;
    virtual const qv::Buffer &getId() const = 0;
    virtual void setId(const qv::Buffer &id) = 0;
    virtual bool isAuthority() const = 0;
    virtual void setAuthority(bool authority) = 0;
    // The DER certificate; empty until read.
    virtual const qv::Buffer &getValue() const = 0;
    virtual void setValue(const qv::Buffer &value) = 0;
    virtual const boost::optional<Usage> &getTrustedUsage() const = 0;
    virtual void setTrustedUsage(const Usage &usage) = 0;
    virtual const boost::optional<bool> &getImplicitTrust() const = 0;
    virtual void setImplicitTrust(bool implicitTrust) = 0;
};

class QV_VISIBLE IX509Certificate : public virtual ICertificate
{
public:
    // DER Names and the serial number's bytes.
    virtual const boost::optional<qv::Buffer> &getSubject() const = 0;
    virtual void setSubject(const qv::Buffer &subject) = 0;
    virtual const boost::optional<qv::Buffer> &getIssuer() const = 0;
    virtual void setIssuer(const qv::Buffer &issuer) = 0;
    virtual const boost::optional<qv::Buffer> &getSerialNumber() const = 0;
    virtual void setSerialNumber(const qv::Buffer &serialNumber) = 0;
    // The file identifier of the value file.
    virtual const qv::Buffer &getPath() const = 0;
};

} // namespace object
} // namespace app

#endif
