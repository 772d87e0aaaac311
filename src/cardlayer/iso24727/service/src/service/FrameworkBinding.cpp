#include "service/FrameworkBinding.h"

#include "iso24727/Framework.h"

namespace iso24727
{
namespace service
{

namespace
{

// A card-application connection as the entry points call it. Operations the
// connection does not offer yet answer 19; each becomes one call on
// m_connection once it does.
class ApplicationConnectionView final : public IEntryApplicationConnection
{
public:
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
    std::vector<std::string> getDataSetList() override { notYet(); }
    void selectDataSet(const std::string &) override { notYet(); }
    std::vector<std::string> getDSIList() override { notYet(); }
    void createDSI(const std::string &, const qv::Buffer &) override { notYet(); }
    void deleteDSI(const std::string &) override { notYet(); }
    void writeDSIContents(const std::string &, const qv::Buffer &) override { notYet(); }
    qv::Buffer getDSIContents(const std::string &) override { notYet(); }

    // DIDs and access rules.
    std::vector<std::string> getDIDList(const std::string &) override { notYet(); }
    void createDID(const std::string &, const std::string &, const std::vector<qv::Buffer> &, const std::string &,
                   const qv::Buffer &) override
    {
        notYet();
    }
    void getDIDContents(const std::string &, std::string &, qv::Buffer &, std::string &, qv::Buffer &) override
    {
        notYet();
    }
    void updateDID(const std::string &, const std::vector<qv::Buffer> &, const qv::Buffer &) override { notYet(); }
    void deleteDID(const std::string &) override { notYet(); }
    bool authenticate(const std::string &, const qv::Buffer &, qv::Buffer &) override { notYet(); }
    void deauthenticate(const std::string &) override { notYet(); }
    qv::Buffer getACL(int targetType, const std::string &targetName) override
    {
        return m_connection->getACL(targetType, targetName);
    }

    // Cryptography, the generic action, applets and the master file.
    qv::Buffer encipher(const std::string &, const qv::Buffer &) override { notYet(); }
    qv::Buffer decipher(const std::string &, const qv::Buffer &) override { notYet(); }
    qv::Buffer getRandom(unsigned short) override { notYet(); }
    qv::Buffer sign(const std::string &, const std::string &, const qv::Buffer &) override { notYet(); }
    bool verifySignature(const std::string &, const std::string &, const qv::Buffer &, const qv::Buffer &) override
    {
        notYet();
    }
    qv::Buffer executeAction(const std::string &, const std::string &, const qv::Buffer &) override { notYet(); }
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
    [[noreturn]] static void notYet() { ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED)); }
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
        return std::make_shared<ApplicationConnectionView>(m_framework->getApplicationConnection(process, handle));
    }
    std::vector<std::string> getSupportedAlgorithms(std::uint32_t process, const std::string &path) override
    {
        return m_framework->getSupportedAlgorithms(process, path);
    }
    std::unique_ptr<IObjectCapabilities> getObjectCapabilities(std::uint32_t process, const std::string &path) override
    {
        return m_framework->getObjectCapabilities(process, path);
    }

private:
    boost::shared_ptr<Framework> m_framework;
};

} // namespace

std::shared_ptr<IEntryFramework> processFramework(bool create)
{
    boost::shared_ptr<Framework> framework = Framework::getInstance(create);
    if (!framework)
        return nullptr;
    return std::make_shared<FrameworkView>(std::move(framework));
}

} // namespace service
} // namespace iso24727
