#include "service/FrameworkBinding.h"

#include "iso24727/Framework.h"

namespace iso24727
{
namespace service
{

namespace
{

// A card-application connection as the entry points call it. Its card
// operations are not offered by the connection yet: they answer 19.
class ApplicationConnectionView final : public IEntryApplicationConnection
{
public:
    explicit ApplicationConnectionView(boost::shared_ptr<ICardApplicationConnection> connection)
        : m_connection(std::move(connection))
    {
    }
    std::vector<std::string> getApplicationList() override { notYet(); }
    void initApplication(const qv::Buffer &, const qv::Buffer &, const std::string &) override { notYet(); }
    void clearApplication(const qv::Buffer &) override { notYet(); }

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
