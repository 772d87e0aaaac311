/*
 * Forwards the data-set operations to a card-object container that holds the items, adding only
 * the choice of view and the container's context flags. A content data set and an attribute data
 * set can share one container, so both list the same names, while reads and writes differ by the
 * view fixed at construction. The constructors of the concrete sets settle name, context and view;
 * the packed set also passes on the handling of the data object behind its entries.
 */
#include "iso24727/application/DataSets.h"

namespace iso24727
{
namespace application
{

ContainerDataSet::ContainerDataSet(const std::string &name, const boost::shared_ptr<CardObjectContainer> &container,
                                   int view)
    : AbstractDataSet(name), m_container(container), m_view(view)
{
}

ContainerDataSet::~ContainerDataSet() = default;

std::vector<std::string> ContainerDataSet::getDSIList(card::IChannel &channel) const
{
    // The names are asked for with the content view whatever m_view is, so an attribute data set
    // lists the objects themselves.
    return m_container->getDSIList(channel, CardObjectContainer::contentView);
}

void ContainerDataSet::createDSI(card::IChannel &channel, const std::string &name, const qv::Buffer &content) const
{
    m_container->dsiCreate(channel, name, content, CardObjectContainer::contentView);
}

void ContainerDataSet::deleteDSI(card::IChannel &channel, const std::string &name)
{
    // Deletion also ignores m_view: called on an attribute data set, it is passed on as a deletion
    // in the content view, not as one of the record alone.
    m_container->dsiDelete(channel, name, CardObjectContainer::contentView);
}

void ContainerDataSet::writeDSI(card::IChannel &channel, const std::string &name, const qv::Buffer &content)
{
    // Here m_view decides: the same name reaches the object's content in one data set and its
    // attribute record in another.
    m_container->dsiWrite(channel, name, content, m_view);
}

qv::Buffer ContainerDataSet::readDSI(card::IChannel &channel, const std::string &name)
{
    return m_container->dsiRead(channel, name, m_view);
}

boost::shared_ptr<acl::IAccessControlled> ContainerDataSet::getDSIAccessControlled(const std::string &name) const
{
    return m_container->getDSIAccessControlled(name);
}

const std::vector<app::AccessControlRule> &ContainerDataSet::getRules() const
{
    return m_container->getRules();
}

std::vector<int> ContainerDataSet::getAllowedActions(const app::AccessControlRule &) const
{
    // No rule yields an action code here; the condition for an action comes from
    // getSecurityCondition instead.
    return {};
}

boost::shared_ptr<app::ISecurityCondition> ContainerDataSet::getSecurityCondition(int action) const
{
    return m_container->getSecurityCondition(action);
}

// The flags combine to 0x101: data, packed as entries into one data object. This set creates its
// own container, which starts without a data object until setDataObject supplies one.
ContainerNamesDS::ContainerNamesDS(const boost::shared_ptr<app::IApplication> &application)
    : ContainerDataSet("container_names",
                       boost::shared_ptr<CardObjectContainer>(new CardObjectContainer(
                           application, CardObjectContainer::eStructured | CardObjectContainer::eIsData)),
                       CardObjectContainer::contentView)
{
}

ContainerNamesDS::~ContainerNamesDS() = default;

void ContainerNamesDS::setDataObject(const boost::shared_ptr<app::object::IDataObject> &dataObject,
                                     card::IChannel &channel)
{
    m_container->setDataObject(dataObject, channel);
}

bool ContainerNamesDS::hasDataObject() const
{
    return m_container->hasDataObject();
}

// Searches by value and returns the entry's name, the reverse of readDSI. It raises code 10 when
// no entry matches, so callers that can do without a match must catch that.
std::string ContainerNamesDS::dsiFindValue(card::IChannel &channel, const qv::Buffer &value) const
{
    return m_container->dsiFindValue(channel, value);
}

void ContainerNamesDS::releaseDataObject()
{
    m_container->releaseDataObject();
}

// Empties the list in memory only; releaseDataObject is the separate step that lets go of the data
// object.
void ContainerNamesDS::clearDSIs()
{
    m_container->clear();
}

DataObjectDS::DataObjectDS(const std::string &name, const boost::shared_ptr<app::IApplication> &application,
                           int context)
    : ContainerDataSet(name, boost::shared_ptr<CardObjectContainer>(new CardObjectContainer(application, context)),
                       CardObjectContainer::contentView)
{
}

DataObjectDS::~DataObjectDS() = default;

void DataObjectDS::addObject(card::IChannel &channel, const std::string &name,
                             const boost::shared_ptr<app::object::ICardObject> &object, const qv::Buffer &content,
                             bool create)
{
    // The create flag is passed through unchanged, so the caller decides whether the object is
    // entered as an existing one or stored as new.
    m_container->dsiCreate(channel, name, object, content, create, CardObjectContainer::contentView);
}

PublicDataDS::PublicDataDS(const boost::shared_ptr<app::IApplication> &application)
    : DataObjectDS("public_data", application, CardObjectContainer::eIsData)
{
}

PublicDataDS::~PublicDataDS() = default;

// The flags combine to 0x201, so the container can tell private data from the public set's 0x001.
PrivateDataDS::PrivateDataDS(const boost::shared_ptr<app::IApplication> &application)
    : DataObjectDS("private_data", application, CardObjectContainer::ePrivate | CardObjectContainer::eIsData)
{
}

PrivateDataDS::~PrivateDataDS() = default;

DataAttributesDS::DataAttributesDS(const std::string &name, const boost::shared_ptr<CardObjectContainer> &container)
    : ContainerDataSet(name, container, CardObjectContainer::attributeView)
{
}

DataAttributesDS::~DataAttributesDS() = default;

// Returns normally without storing anything, whereas the certificate attribute set raises an error
// for the same call.
void DataAttributesDS::createDSI(card::IChannel &, const std::string &, const qv::Buffer &) const {}

PubDataAttrDS::PubDataAttrDS(const boost::shared_ptr<CardObjectContainer> &container)
    : DataAttributesDS("public_data_attributes", container)
{
}

PubDataAttrDS::~PubDataAttrDS() = default;

PrivDataAttrDS::PrivDataAttrDS(const boost::shared_ptr<CardObjectContainer> &container)
    : DataAttributesDS("private_data_attributes", container)
{
}

PrivDataAttrDS::~PrivDataAttrDS() = default;

} // namespace application
} // namespace iso24727
