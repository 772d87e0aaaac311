/*
 * Adapts the process's Framework and its connections to the interfaces the entry points call.
 * processFramework() has the signature of a FrameworkGetter and wraps the framework in a
 * FrameworkView, whose getApplicationConnection() in turn wraps a connection in an
 * ApplicationConnectionView. The views forward calls and catch nothing, so exceptions travel up to
 * runFrame, which maps them to return codes. The wrapping also bridges two pointer kinds: the
 * framework hands out boost::shared_ptr, the entry points expect std::shared_ptr.
 */
#include "service/FrameworkBinding.h"

#include "iso24727/Framework.h"

namespace iso24727
{
namespace service
{

namespace
{

// A card-application connection as the entry points call it.
class ApplicationConnectionView final : public IEntryApplicationConnection
{
public:
    // The pointer arrives by value and is moved on, so the view holds its own share of the
    // connection.
    explicit ApplicationConnectionView(boost::shared_ptr<ICardApplicationConnection> connection)
        : m_connection(std::move(connection))
    {
    }
    std::vector<std::string> getApplicationList() override { return m_connection->getApplicationList(); }
    void initApplication(const qv::Buffer &name, const qv::Buffer &authenticationData,
                         const std::string &profile) override
    {
        m_connection->initApplication(name, authenticationData, profile);
    }
    void clearApplication(const qv::Buffer &name) override { m_connection->clearApplication(name); }

    // Data sets and their items.
    std::vector<std::string> getDataSetList() override { return m_connection->getDataSetList(); }
    // The selection must live behind m_connection and not in this view, because the next remote
    // call gets a new view and would not find it here.
    void selectDataSet(const std::string &name) override { m_connection->selectDataSet(name); }
    std::vector<std::string> getDSIList() override { return m_connection->getDSIList(); }
    void createDSI(const std::string &name, const qv::Buffer &content) override
    {
        m_connection->createDSI(name, content);
    }
    void deleteDSI(const std::string &name) override { m_connection->deleteDSI(name); }
    void writeDSIContents(const std::string &name, const qv::Buffer &content) override
    {
        m_connection->writeDSIContents(name, content);
    }
    qv::Buffer getDSIContents(const std::string &name) override { return m_connection->getDSIContents(name); }

    // DIDs and access rules.
    std::vector<std::string> getDIDList(const std::string &qualifier) override
    {
        return m_connection->getDIDList(qualifier);
    }
    // Markers come before the qualifier, unlike in P_DIDCreate; the differing types let the
    // compiler catch a mix-up of these two, but not one of name, protocol and qualifier.
    void createDID(const std::string &name, const std::string &protocol, const std::vector<qv::Buffer> &markers,
                   const std::string &qualifier, const qv::Buffer &attributes) override
    {
        m_connection->createDID(name, protocol, markers, qualifier, attributes);
    }
    // The last four parameters are results, filled by the connection through the references; the
    // view neither clears nor checks them.
    void getDIDContents(const std::string &name, std::string &protocol, qv::Buffer &marker, std::string &qualifier,
                        qv::Buffer &attributes) override
    {
        m_connection->getDIDContents(name, protocol, marker, qualifier, attributes);
    }
    void updateDID(const std::string &name, const std::vector<qv::Buffer> &markers,
                   const qv::Buffer &attributes) override
    {
        m_connection->updateDID(name, markers, attributes);
    }
    void deleteDID(const std::string &name) override { m_connection->deleteDID(name); }
    // Success is the returned bool, and answer is filled separately, so a caller has to look at
    // both; a false result raises nothing here.
    bool authenticate(const std::string &name, const qv::Buffer &data, qv::Buffer &answer) override
    {
        return m_connection->authenticate(name, data, answer);
    }
    void deauthenticate(const std::string &name) override { m_connection->deauthenticate(name); }
    qv::Buffer getACL(int targetType, const std::string &targetName) override
    {
        return m_connection->getACL(targetType, targetName);
    }

    // Cryptography, the generic action, applets and the master file.
    qv::Buffer encipher(const std::string &name, const qv::Buffer &data) override
    {
        return m_connection->encipher(name, data);
    }
    qv::Buffer decipher(const std::string &name, const qv::Buffer &data) override
    {
        return m_connection->decipher(name, data);
    }
    qv::Buffer getRandom(unsigned short length) override { return m_connection->getRandom(length); }
    qv::Buffer sign(const std::string &name, const std::string &objectIdentifier, const qv::Buffer &message) override
    {
        return m_connection->sign(name, objectIdentifier, message);
    }
    // The remote call carries the signature before the digest; the
    // connection takes the signed data first.
    bool verifySignature(const std::string &name, const std::string &objectIdentifier, const qv::Buffer &signature,
                         const qv::Buffer &digest) override
    {
        // A call with signature S and digest D arrives as (S, D) and leaves as (D, S). Both are
        // qv::Buffer, so undoing the exchange would compile and hand the connection its operands
        // the wrong way round.
        return m_connection->verifySignature(name, objectIdentifier, digest, signature);
    }
    qv::Buffer executeAction(const std::string &serviceName, const std::string &actionName,
                             const qv::Buffer &request) override
    {
        return m_connection->executeAction(serviceName, actionName, request);
    }
    void loadApplet(const std::string &capFileName, const std::string &keyFileName,
                    const std::string &securityDomainAid, const std::string &classAid,
                    const std::vector<std::string> &aidList) override
    {
        m_connection->loadApplet(capFileName, keyFileName, securityDomainAid, classAid, aidList);
    }
    void deleteApplet(const std::string &cardApplicationName, const std::string &keyFileName,
                      const std::string &packageAid) override
    {
        m_connection->deleteApplet(cardApplicationName, keyFileName, packageAid);
    }
    void deleteMF() override { m_connection->deleteMF(); }

private:
    // Shared ownership: the connection object cannot be destroyed while a call still holds this
    // view, even if other owners let go of it meanwhile.
    boost::shared_ptr<ICardApplicationConnection> m_connection;
};

// The process's framework behind the entry points' interface; holds it for
// as long as the call holds this view.
class FrameworkView final : public IEntryFramework
{
public:
    explicit FrameworkView(boost::shared_ptr<Framework> framework) : m_framework(std::move(framework)) {}

    void allocateRessources(std::uint32_t process, std::uint32_t thread) override
    {
        m_framework->allocateRessources(process, thread);
    }
    // Takes the process without a thread, unlike allocateRessources, so the release cannot be
    // limited to one thread of a client.
    void releaseRessources(std::uint32_t process) override { m_framework->releaseRessources(process); }
    std::vector<std::string> getCardApplicationPaths(std::uint32_t process,
                                                     const std::vector<std::string> &requests) override
    {
        return m_framework->getCardApplicationPaths(process, requests);
    }
    unsigned long openNotificationConnection(std::uint32_t process, const std::string &path) override
    {
        return m_framework->openNotificationConnection(process, path);
    }
    void closeNotificationConnection(std::uint32_t process, unsigned long handle) override
    {
        m_framework->closeNotificationConnection(process, handle);
    }
    std::shared_ptr<INotificationConnection> getNotificationConnection(std::uint32_t process,
                                                                       unsigned long handle) override
    {
        boost::shared_ptr<INotificationConnection> connection = m_framework->getNotificationConnection(process, handle);
        INotificationConnection *raw = connection.get();
        // A std::shared_ptr cannot take over a boost reference count, so the deleter captures a
        // copy of the boost pointer and does nothing when called. That copy keeps the object alive
        // as long as the std pointer's control block exists. When the framework answers an empty
        // pointer, raw is null and the result also tests as empty, which requireConnection relies
        // on.
        return std::shared_ptr<INotificationConnection>(raw, [connection](INotificationConnection *) {});
    }
    unsigned long openApplicationConnection(std::uint32_t process, const std::string &path, bool exclusive,
                                            ConnectionShareability shareability) override
    {
        return m_framework->openApplicationConnection(process, path, exclusive, shareability);
    }
    void closeApplicationConnection(std::uint32_t process, unsigned long handle) override
    {
        m_framework->closeApplicationConnection(process, handle);
    }
    std::shared_ptr<IEntryApplicationConnection> getApplicationConnection(std::uint32_t process,
                                                                          unsigned long handle) override
    {
        // Each lookup makes a new view, so two lookups of one handle give different pointers;
        // comparing them says nothing about whether the connection is the same.
        return std::make_shared<ApplicationConnectionView>(m_framework->getApplicationConnection(process, handle));
    }
    std::vector<std::string> getSupportedAlgorithms(std::uint32_t process, const std::string &path) override
    {
        return m_framework->getSupportedAlgorithms(process, path);
    }
    std::unique_ptr<IObjectCapabilities> getObjectCapabilities(std::uint32_t process, const std::string &path) override
    {
        // Ownership of the capabilities object passes to the caller through the unique_ptr; the
        // view keeps nothing of it.
        return m_framework->getObjectCapabilities(process, path);
    }

private:
    // Keeps the framework alive through the call: runFrame holds the view until the body has
    // returned, and the view holds this pointer.
    boost::shared_ptr<Framework> m_framework;
};

} // namespace

// The entry to this binding; the view classes are local to this source, so callers see only
// IEntryFramework. With create false the result may be null, and runFrame turns that into
// API_NOT_INITIALIZED.
std::shared_ptr<IEntryFramework> processFramework(bool create)
{
    boost::shared_ptr<Framework> framework = Framework::getInstance(create);
    // Must be tested before wrapping: a FrameworkView around an empty pointer would itself be
    // non-null, pass runFrame's check and fail at the first forwarded call.
    if (!framework)
        return nullptr;
    // A new view per call is cheap and stateless; what lasts between calls is the Framework that
    // all views share.
    return std::make_shared<FrameworkView>(std::move(framework));
}

} // namespace service
} // namespace iso24727
