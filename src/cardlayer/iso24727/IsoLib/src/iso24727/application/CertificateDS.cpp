/*
 * Fills a card-object container with the certificates handed over at construction, each under its
 * identifier bytes, and lets the base class serve them by content. Creation goes through the same
 * container and is then checked by looking the certificate up again.
 */
#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/application/DataSets.h"
#include "qv/Log.h"

namespace iso24727
{
namespace application
{

CertificateDS::CertificateDS(const boost::shared_ptr<app::IApplication> &application,
                             const std::vector<boost::shared_ptr<app::object::ICertificate>> &certificates)
    : ContainerDataSet(
          "certificates",
          boost::shared_ptr<CardObjectContainer>(new CardObjectContainer(application, CardObjectContainer::eIsCert)),
          CardObjectContainer::contentView),
      m_application(application)
{
    for (const auto &certificate : certificates) {
        if (!certificate)
            continue;
        // The identifier bytes are taken as they are, without conversion to text. All certificates
        // with an empty identifier share one fallback name, so only the first of them is listed.
        const qv::Buffer &id = certificate->getId();
        std::string name(reinterpret_cast<const char *>(id.data()), id.size());
        if (name.empty())
            name = "no name";
        try {
            // The null channel is allowed because create is false: an existing certificate is only
            // entered in the list.
            m_container->addDSIToList(nullptr, name, qv::Buffer(), certificate, false);
        } catch (const FrameworkException &e) {
            // A name taken twice hides only the later certificate, not the
            // whole data set.
            if (e.code != API_NAME_EXISTS)
                throw;
            qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
            log.error("certificate left out, its name is taken: " + name);
        }
    }
}

CertificateDS::~CertificateDS() = default;

void CertificateDS::createDSI(card::IChannel &channel, const std::string &name, const qv::Buffer &content) const
{
    m_container->dsiCreate(channel, name, content, CardObjectContainer::contentView);
    // The container reports no result, so the lookup is what proves that a certificate now stands
    // under the name.
    if (!m_container->getCertificate(name))
        ISO24727_RAISE(FrameworkException(API_NAMED_ENTITY_NOT_FOUND)
                       << tag_cause("could not find certificate in dsi list"));
}

} // namespace application
} // namespace iso24727
