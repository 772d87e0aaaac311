/*
 * Serves the certificates' attribute records through the container passed in: listing, reading,
 * writing and deleting come from the base class with the attribute view, and only creation is
 * refused, with API_NOT_IMPLEMENTED.
 */
#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/application/DataSets.h"

namespace iso24727
{
namespace application
{

CertAttributesDS::CertAttributesDS(const boost::shared_ptr<CardObjectContainer> &container)
    : ContainerDataSet("certificate_attributes", container, CardObjectContainer::attributeView)
{
}

CertAttributesDS::~CertAttributesDS() = default;

void CertAttributesDS::createDSI(card::IChannel &, const std::string &, const qv::Buffer &) const
{
    ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED) << tag_cause("object attributes cannot be created"));
}

} // namespace application
} // namespace iso24727
