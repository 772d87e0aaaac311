/*
 * Stands for an applet on the card that still has to be initialised, and offers its description,
 * its selection and the initialisation itself. Calls lock the weak applet node first and fail with
 * API_INTERNAL_ERROR once it is gone. init takes the serial number from the parent card node, lets
 * the applet initialise itself and then tells the observer that the application changed. Requests
 * to update the record, create a DID or reset are refused.
 */
#include "iso24727/application/UninitializedApplication.h"

#include <boost/make_shared.hpp>

#include "card/InitSpec.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/management/node/AppletNode.h"
#include "iso24727/management/node/CardNode.h"

namespace iso24727
{
namespace application
{
namespace
{

// Version 0, the applet's manufacturer and name, a fixed label; the serial
// number, manufacturer and name can be changed in this record only.
class UninitializedApplicationInfo : public ICardApplicationInfo
{
public:
    UninitializedApplicationInfo(const std::string &manufacturer, const std::string &name)
        : m_manufacturer(manufacturer), m_name(name)
    {
    }
    // A known version of 0, which differs from the empty result of getters such as getFlags.
    boost::optional<std::int32_t> getVersion() const override { return 0; }
    // Empty until setSerialNumber is called on this record; manufacturer and name, in contrast,
    // are always present, if perhaps as empty strings.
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

[[noreturn]] void fail(int code)
{
    ISO24727_RAISE(FrameworkException(code));
}

// A free function, because it runs for the base class initialiser, before any member exists. It
// returns the raw AID bytes, not hexadecimal text, so the result may contain zero bytes. Without a
// node or applet the name is empty and construction goes on; for a null node, later calls fail in
// appletNode.
std::string aidOf(const boost::shared_ptr<management::node::AppletNode> &node)
{
    if (!node || !node->getApplet())
        return {};
    const qv::Buffer &aid = node->getApplet()->getAID();
    return std::string(reinterpret_cast<const char *>(aid.data()), aid.size());
}

} // namespace

UninitializedApplication::UninitializedApplication(const boost::shared_ptr<management::ICardStateObserver> &observer,
                                                   const boost::shared_ptr<management::node::AppletNode> &applet)
    : AbstractCardApplication(aidOf(applet)), m_observer(observer), m_applet(applet)
{
}

UninitializedApplication::~UninitializedApplication() = default;

std::vector<std::string> UninitializedApplication::getSupportedAlgorithms() const
{
    return {};
}

boost::shared_ptr<ICardApplicationInfo> UninitializedApplication::getInfo(card::IChannel &) const
{
    const auto node = appletNode();
    const auto &applet = node->getApplet();
    return boost::make_shared<UninitializedApplicationInfo>(applet->getManufacturer(), applet->getName());
}

// The local node keeps the applet's node alive while the selection runs.
void UninitializedApplication::reselect(card::IChannel &channel) const
{
    const auto node = appletNode();
    node->getApplet()->select(channel);
}

void UninitializedApplication::updateInfo(card::IChannel &, const boost::shared_ptr<ICardApplicationInfo> &) const
{
    fail(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION);
}

boost::shared_ptr<IDifferentialIdentity> UninitializedApplication::createDid(const std::string &, const std::string &,
                                                                             const std::vector<qv::Buffer> &,
                                                                             const std::string &, const qv::Buffer &,
                                                                             card::IChannel &) const
{
    fail(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION);
}

// Makes all its checks before the applet is touched, so a lost node, observer or card leaves the
// applet as it was.
void UninitializedApplication::init(card::IChannel &channel, const qv::Buffer &first, const qv::Buffer &second,
                                    const std::string &)
{
    const auto node = appletNode();
    // Held to the end, so that an initialised applet is always reported.
    const auto observer = m_observer.lock();
    if (!observer)
        fail(API_INTERNAL_ERROR);
    // The applet must hang directly below a card node. Kind and type are both tested, since the
    // cast result is used for the serial number.
    const auto parent = node->getParent();
    if (!parent || parent->getKind() != 0)
        fail(API_INTERNAL_ERROR);
    const auto cardNode = boost::dynamic_pointer_cast<management::node::CardNode>(parent);
    if (!cardNode)
        fail(API_INTERNAL_ERROR);
    // The InitSpec wipes both byte strings when it goes, also when the applet
    // fails.
    card::InitSpec spec(second, first, 4, 15, 3, cardNode->getCard()->getSerialNumber());
    // An exception from here skips the report below, so the observer hears only of a finished
    // initialisation. The spec was given second before first, the same order of authentication
    // data and name as in PallixCardApplication::init, but with 15 where that one has 8.
    node->getApplet()->initialize(channel, spec);
    // Wiped now and not only at the end of the scope, so the secrets are gone before the observer
    // gets control.
    spec.wipe();
    observer->applicationChanged(channel, node);
}

void UninitializedApplication::reset(card::IChannel &, const qv::Buffer &)
{
    fail(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION);
}

// Never returns null. The weak reference does not keep the node alive, so each caller holds the
// returned pointer until its work on the applet is done.
boost::shared_ptr<management::node::AppletNode> UninitializedApplication::appletNode() const
{
    auto node = m_applet.lock();
    if (!node)
        fail(API_INTERNAL_ERROR);
    return node;
}

} // namespace application
} // namespace iso24727
