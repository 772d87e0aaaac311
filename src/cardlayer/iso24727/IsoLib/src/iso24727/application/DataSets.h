#ifndef ISO24727_APPLICATION_DATASETS_H
#define ISO24727_APPLICATION_DATASETS_H

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/thread/mutex.hpp>

#include "iso24727/acl/AbstractAccessControlled.h"
#include "iso24727/application/CardObjectContainer.h"
#include "iso24727/application/IDataSet.h"

namespace iso24727
{
namespace application
{

class AbstractCardApplication;

// Base of the data sets: holds the name and refuses every DSI operation
// with code 19 until a data set offers it.
class QV_VISIBLE AbstractDataSet : public acl::AbstractAccessControlled, public IDataSet
{
public:
    ~AbstractDataSet() override;

    std::vector<std::string> getDSIList(card::IChannel &channel) const override;
    void createDSI(card::IChannel &channel, const std::string &name, const qv::Buffer &content) const override;
    void deleteDSI(card::IChannel &channel, const std::string &name) override;
    void writeDSI(card::IChannel &channel, const std::string &name, const qv::Buffer &content) override;
    qv::Buffer readDSI(card::IChannel &channel, const std::string &name) override;
    const std::string &getName() const override { return m_name; }

protected:
    explicit AbstractDataSet(const std::string &name) : m_name(name) {}

private:
    const std::string m_name;
};

// A data set whose items live in a card-object container, seen through one
// view (content or attribute record). Grants no action code; guards
// DSICreate by the container's condition.
class QV_VISIBLE ContainerDataSet : public AbstractDataSet
{
public:
    ~ContainerDataSet() override;

    std::vector<std::string> getDSIList(card::IChannel &channel) const override;
    void createDSI(card::IChannel &channel, const std::string &name, const qv::Buffer &content) const override;
    void deleteDSI(card::IChannel &channel, const std::string &name) override;
    void writeDSI(card::IChannel &channel, const std::string &name, const qv::Buffer &content) override;
    qv::Buffer readDSI(card::IChannel &channel, const std::string &name) override;
    boost::shared_ptr<acl::IAccessControlled> getDSIAccessControlled(const std::string &name) const override;

    const std::vector<app::AccessControlRule> &getRules() const override;
    std::vector<int> getAllowedActions(const app::AccessControlRule &rule) const override;
    boost::shared_ptr<app::ISecurityCondition> getSecurityCondition(int action) const override;

    const boost::shared_ptr<CardObjectContainer> &getContainer() const { return m_container; }

protected:
    ContainerDataSet(const std::string &name, const boost::shared_ptr<CardObjectContainer> &container, int view);

    const boost::shared_ptr<CardObjectContainer> m_container;
    const int m_view;
};

// "container_names": one packed entry per key container, its content the
// name of the key pair it belongs to.
class QV_VISIBLE ContainerNamesDS : public ContainerDataSet
{
public:
    explicit ContainerNamesDS(const boost::shared_ptr<app::IApplication> &application);
    ~ContainerNamesDS() override;

    void setDataObject(const boost::shared_ptr<app::object::IDataObject> &dataObject, card::IChannel &channel);
    bool hasDataObject() const;
    std::string dsiFindValue(card::IChannel &channel, const qv::Buffer &value) const;
    void releaseDataObject();
    void clearDSIs();
};

// "public_data" and "private_data": the application's data objects.
class QV_VISIBLE DataObjectDS : public ContainerDataSet
{
public:
    ~DataObjectDS() override;
    // Enters an existing (create false) or new object under the name.
    void addObject(card::IChannel &channel, const std::string &name,
                   const boost::shared_ptr<app::object::ICardObject> &object, const qv::Buffer &content, bool create);

protected:
    DataObjectDS(const std::string &name, const boost::shared_ptr<app::IApplication> &application, int context);
};

class QV_VISIBLE PublicDataDS : public DataObjectDS
{
public:
    explicit PublicDataDS(const boost::shared_ptr<app::IApplication> &application);
    ~PublicDataDS() override;
};

class QV_VISIBLE PrivateDataDS : public DataObjectDS
{
public:
    explicit PrivateDataDS(const boost::shared_ptr<app::IApplication> &application);
    ~PrivateDataDS() override;
};

// The attribute records of the data objects of "public_data" or
// "private_data"; creating an item does nothing.
class QV_VISIBLE DataAttributesDS : public ContainerDataSet
{
public:
    ~DataAttributesDS() override;
    void createDSI(card::IChannel &channel, const std::string &name, const qv::Buffer &content) const override;

protected:
    DataAttributesDS(const std::string &name, const boost::shared_ptr<CardObjectContainer> &container);
};

class QV_VISIBLE PubDataAttrDS : public DataAttributesDS
{
public:
    explicit PubDataAttrDS(const boost::shared_ptr<CardObjectContainer> &container);
    ~PubDataAttrDS() override;
};

class QV_VISIBLE PrivDataAttrDS : public DataAttributesDS
{
public:
    explicit PrivDataAttrDS(const boost::shared_ptr<CardObjectContainer> &container);
    ~PrivDataAttrDS() override;
};

// "certificates": the application's certificates, named by their
// identifiers ("no name" when empty).
class QV_VISIBLE CertificateDS : public ContainerDataSet
{
public:
    CertificateDS(const boost::shared_ptr<app::IApplication> &application,
                  const std::vector<boost::shared_ptr<app::object::ICertificate>> &certificates);
    ~CertificateDS() override;
    void createDSI(card::IChannel &channel, const std::string &name, const qv::Buffer &content) const override;

private:
    const boost::shared_ptr<app::IApplication> m_application;
};

// "certificate_attributes": the attribute records of the certificates;
// they cannot be created.
class QV_VISIBLE CertAttributesDS : public ContainerDataSet
{
public:
    explicit CertAttributesDS(const boost::shared_ptr<CardObjectContainer> &container);
    ~CertAttributesDS() override;
    void createDSI(card::IChannel &channel, const std::string &name, const qv::Buffer &content) const override;
};

// "default_container_name": at most one item, computed at every listing:
// the container name of the key pair of the last-listed smart-card-logon
// certificate with digital signature whose key pair has a private key.
class QV_VISIBLE DefaultContainerDS : public AbstractDataSet
{
public:
    DefaultContainerDS(const CertificateDS &certificates, const ContainerNamesDS &containerNames,
                       AbstractCardApplication &application);
    ~DefaultContainerDS() override;

    std::vector<std::string> getDSIList(card::IChannel &channel) const override;
    void deleteDSI(card::IChannel &channel, const std::string &name) override;
    void writeDSI(card::IChannel &channel, const std::string &name, const qv::Buffer &content) override;
    qv::Buffer readDSI(card::IChannel &channel, const std::string &name) override;
    boost::shared_ptr<acl::IAccessControlled> getDSIAccessControlled(const std::string &name) const override;

    const std::vector<app::AccessControlRule> &getRules() const override { return m_rules; }
    std::vector<int> getAllowedActions(const app::AccessControlRule &) const override { return {}; }
    boost::shared_ptr<app::ISecurityCondition> getSecurityCondition(int) const override { return {}; }

private:
    const CertificateDS &m_certificates;
    const ContainerNamesDS &m_containerNames;
    AbstractCardApplication &m_application;
    const std::vector<app::AccessControlRule> m_rules;
    // The answer of the last listing, replaced whole under its own lock.
    mutable boost::mutex m_namesLock;
    mutable std::vector<std::string> m_names;
};

} // namespace application
} // namespace iso24727

#endif
