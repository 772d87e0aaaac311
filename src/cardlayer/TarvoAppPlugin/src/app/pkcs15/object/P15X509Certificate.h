#ifndef APP_PKCS15_OBJECT_P15X509CERTIFICATE_H
#define APP_PKCS15_OBJECT_P15X509CERTIFICATE_H

#include <cstddef>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "app/object/AbstractCertificate.h"
#include "app/pkcs15/object/AbstractValueFileObject.h"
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
class P15X509Certificate : public AbstractValueFileObject, public virtual app::object::AbstractX509Certificate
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
    qv::Buffer encode() const override;

    void read(card::IChannel &channel, const P15Application *application) const override;

private:
    oss::CertificateType *encodeCertificateType(::oss::codec &codec) const;
    void decodeCertificateType(const oss::CertificateType &record);
    bool isEntryChanged() const override;
    void clearEntryChanged() const override;
    ValueReference valueReference() const override;
    void readDirectory(card::IChannel &channel, const card::service::IFileAccessService &files) const override;
    qv::Buffer freeFileId(card::IChannel &channel, const card::service::IFileAccessService &files) const override;

    boost::shared_ptr<fs::CDF> m_cdf;
};

} // namespace object
} // namespace pkcs15
} // namespace app

#endif
