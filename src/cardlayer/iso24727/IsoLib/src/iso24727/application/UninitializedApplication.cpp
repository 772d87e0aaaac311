#include "iso24727/application/UninitializedApplication.h"

#include <boost/make_shared.hpp>

#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/management/node/AppletNode.h"

namespace iso24727
{
namespace application
{
namespace
{

// Version 0, the applet's manufacturer and name, a fixed label; the serial
// number, manufacturer and name can be changed in memory.
class UninitializedApplicationInfo : public ICardApplicationInfo
{
public:
    UninitializedApplicationInfo(const std::string &manufacturer, const std::string &name)
        : m_manufacturer(manufacturer), m_name(name)
    {
    }
    boost::optional<std::int32_t> getVersion() const override { return 0; }
    boost::optional<std::string> getSerialNumber() const override { return m_serial; }
    boost::optional<std::string> getManufacturer() const override { return m_manufacturer; }
    boost::optional<std::uint8_t> getFlags() const override { return boost::none; }
    boost::optional<std::vector<std::string>> getAlgorithms() const override { return boost::none; }
    boost::optional<std::string> getIssuerId() const override { return boost::none; }
    boost::optional<std::string> getHolderId() const override { return boost::none; }
    boost::optional<std::string> getPreferredLanguage() const override { return boost::none; }
    boost::optional<std::string> getName() const override { return m_name; }
    boost::optional<std::string> getLabel() const override { return std::string("UninitializedApplet"); }
    void setSerialNumber(const std::string &value) override { m_serial = value; }
    void setManufacturer(const std::string &value) override { m_manufacturer = value; }
    void setFlags(std::uint8_t) override {}
    void setIssuerId(const std::string &) override {}
    void setHolderId(const std::string &) override {}
    void setPreferredLanguage(const std::string &) override {}
    void setName(const std::string &value) override { m_name = value; }

private:
    boost::optional<std::string> m_serial;
    std::string m_manufacturer;
    std::string m_name;
};

} // namespace

UninitializedApplication::UninitializedApplication(const boost::shared_ptr<management::ICardStateObserver> &observer,
                                                   const boost::shared_ptr<management::node::AppletNode> &applet)
    : m_observer(observer), m_applet(applet)
{
}

std::string UninitializedApplication::getName() const
{
    const qv::Buffer &aid = appletNode()->getApplet()->getAID();
    return std::string(reinterpret_cast<const char *>(aid.data()), aid.size());
}

std::vector<std::string> UninitializedApplication::getSupportedAlgorithms() const
{
    return {};
}

boost::shared_ptr<ICardApplicationInfo> UninitializedApplication::getInfo(card::IChannel &) const
{
    const auto &applet = appletNode()->getApplet();
    return boost::make_shared<UninitializedApplicationInfo>(applet->getManufacturer(), applet->getName());
}

void UninitializedApplication::reselect(card::IChannel &channel) const
{
    appletNode()->getApplet()->select(channel);
}

void UninitializedApplication::updateInfo(card::IChannel &, const boost::shared_ptr<ICardApplicationInfo> &) const
{
    ISO24727_RAISE(FrameworkException(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION));
}

void UninitializedApplication::deleteDid(card::IChannel &, const boost::shared_ptr<IDifferentialIdentity> &)
{
    ISO24727_RAISE(FrameworkException(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION));
}

boost::shared_ptr<IDifferentialIdentity> UninitializedApplication::createDid(const std::string &, const std::string &,
                                                                             const std::vector<qv::Buffer> &,
                                                                             const std::string &, const qv::Buffer &,
                                                                             card::IChannel &) const
{
    ISO24727_RAISE(FrameworkException(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION));
}

void UninitializedApplication::writeDid(card::IChannel &, const boost::shared_ptr<IDifferentialIdentity> &)
{
    ISO24727_RAISE(FrameworkException(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION));
}

void UninitializedApplication::init(card::IChannel &, const qv::Buffer &, const qv::Buffer &, const std::string &)
{
    ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED));
}

void UninitializedApplication::reset(card::IChannel &, const qv::Buffer &)
{
    ISO24727_RAISE(FrameworkException(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION));
}

void UninitializedApplication::loadApplet(card::IChannel &, const std::string &, const std::string &,
                                          const std::string &, const std::string &, const std::vector<std::string> &)
{
    ISO24727_RAISE(FrameworkException(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION));
}

void UninitializedApplication::deleteApplet(card::IChannel &, const std::string &, const std::string &,
                                            const std::string &)
{
    ISO24727_RAISE(FrameworkException(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION));
}

void UninitializedApplication::deleteMF(card::IChannel &)
{
    ISO24727_RAISE(FrameworkException(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION));
}

qv::Buffer UninitializedApplication::getRandom(card::IChannel &, unsigned short)
{
    ISO24727_RAISE(FrameworkException(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION));
}

boost::shared_ptr<management::node::AppletNode> UninitializedApplication::appletNode() const
{
    auto node = m_applet.lock();
    // The applet node is gone with its card.
    if (!node)
        ISO24727_RAISE(FrameworkException(4));
    return node;
}

} // namespace application
} // namespace iso24727
