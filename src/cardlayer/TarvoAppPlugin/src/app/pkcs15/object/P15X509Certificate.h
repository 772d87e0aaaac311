#ifndef APP_PKCS15_OBJECT_P15X509CERTIFICATE_H
#define APP_PKCS15_OBJECT_P15X509CERTIFICATE_H

#include <cstddef>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/object/AbstractCertificate.h"
#include "app/pkcs15/object/AbstractP15Object.h"
#include "app/pkcs15/oss/Records.h"

namespace app
{
namespace pkcs15
{
namespace fs
{
class CDF;
}
namespace object
{

// An X.509 certificate: its EF.CDF entry, keyed by the path of its value
// file, and the value file holding the DER certificate.
class P15X509Certificate : public AbstractP15Object, public virtual app::object::AbstractX509Certificate
{
public:
    // A new object (the factory).
    P15X509Certificate(const boost::shared_ptr<fs::CDF> &cdf, const std::vector<app::AccessControlRule> &rules);
    // A reading object over an entry of EF.CDF.
    P15X509Certificate(const qv::Buffer &bytes, const boost::shared_ptr<fs::CDF> &cdf);

    const std::vector<app::AccessControlRule> &getAccessControlRules() const override { return m_accessControlRules; }

    // Decodes the entry at the start of the encoded entry, keeps exactly
    // its bytes and returns their number.
    std::size_t decode();
    qv::Buffer encode() const;

    void read(card::IChannel &channel, const P15Application *application) const override;
    void write(card::IChannel &channel, const P15Application *application) const override;
    void remove(card::IChannel &channel, const P15Application *application) const override;

    bool isNew() const { return m_isNew; }

private:
    oss::CertificateType *encodeCertificateType(::oss::codec &codec) const;
    void decodeCertificateType(const oss::CertificateType &record);
    bool isEntryChanged() const;
    void clearEntryChanged() const;
    // Rewrites the entry recorded under key, probing for room first.
    void storeEntry(card::IChannel &channel, const P15Application &application, const qv::Buffer &key) const;
    void writeNew(card::IChannel &channel, const P15Application &application, const qv::Buffer &value) const;
    void changeLength(card::IChannel &channel, const P15Application &application, const qv::Buffer &value) const;
    void valueWritten(const qv::Buffer &value) const;

    mutable bool m_isNew;
    boost::shared_ptr<fs::CDF> m_cdf;
};

} // namespace object
} // namespace pkcs15
} // namespace app

#endif
