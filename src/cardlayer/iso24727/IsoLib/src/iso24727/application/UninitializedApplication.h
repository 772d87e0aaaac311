#ifndef ISO24727_APPLICATION_UNINITIALIZEDAPPLICATION_H
#define ISO24727_APPLICATION_UNINITIALIZEDAPPLICATION_H

#include <boost/weak_ptr.hpp>

#include "iso24727/application/AbstractCardApplication.h"
#include "iso24727/management/ICardStateObserver.h"

namespace iso24727
{
namespace management
{
namespace node
{
class AppletNode;
}
} // namespace management

namespace application
{

// The card application of an applet that is not initialised yet, through
// which a client initialises it. The observer and the applet node are kept
// weakly. It offers no data sets and no DIDs, its rules grant nothing, and
// every card operation but initialisation is refused (code 6). Without its
// applet node, getInfo, reselect and init fail with code 20.
class QV_VISIBLE UninitializedApplication : public AbstractCardApplication
{
public:
    // The name is the applet's AID bytes, taken here.
    UninitializedApplication(const boost::shared_ptr<management::ICardStateObserver> &observer,
                             const boost::shared_ptr<management::node::AppletNode> &applet);
    ~UninitializedApplication() override;

    std::vector<std::string> getSupportedAlgorithms() const override;
    // A new record at every call, from the applet.
    boost::shared_ptr<ICardApplicationInfo> getInfo(card::IChannel &channel) const override;
    // Selects the applet.
    void reselect(card::IChannel &channel) const override;

    const std::vector<app::AccessControlRule> &getRules() const override { return m_rules; }
    std::vector<int> getAllowedActions(const app::AccessControlRule &) const override { return {}; }
    boost::shared_ptr<app::ISecurityCondition> getSecurityCondition(int) const override { return {}; }

    void onLoadApplet(app::IInterceptionContext &) const override {}
    void onDeleteApplet(app::IInterceptionContext &) const override {}
    void onDeleteMF(app::IInterceptionContext &) const override {}
    void interceptionHook1(app::IInterceptionContext &) const override {}
    void interceptionHook2(app::IInterceptionContext &) const override {}
    void interceptionHook3(app::IInterceptionContext &) const override {}
    void updateInfo(card::IChannel &channel, const boost::shared_ptr<ICardApplicationInfo> &info) const override;
    std::vector<std::string> getApplicationList(card::IChannel &) const override { return {}; }
    boost::shared_ptr<IDifferentialIdentity> createDid(const std::string &name, const std::string &protocol,
                                                       const std::vector<qv::Buffer> &markers, const std::string &text,
                                                       const qv::Buffer &data, card::IChannel &channel) const override;
    // Initialises the applet with the SO PIN `second` and the name `first`
    // (`text` is not used), then has the node manager rebuild the
    // applications below the applet node. Both the applet node and the
    // observer are taken first: when either is gone, code 20 before the
    // applet is touched; an applet under a slot node, code 20 as well.
    void init(card::IChannel &channel, const qv::Buffer &first, const qv::Buffer &second,
              const std::string &text) override;
    void reset(card::IChannel &channel, const qv::Buffer &data) override;

    // Nothing is read from the card.
    std::vector<boost::shared_ptr<IDataSet>> readDataSets(card::IChannel &) const override { return {}; }
    std::vector<boost::shared_ptr<IDifferentialIdentity>> readDids(card::IChannel &, const std::string &) const override
    {
        return {};
    }
    void createContainerName(card::IChannel &, const std::string &, const char *) override {}
    void adjustContainerName(card::IChannel &, const std::string &, const std::string &) override {}
    void deleteContainerName(card::IChannel &, const std::string &) override {}
    void onCacheCleared() override {}

private:
    boost::shared_ptr<management::node::AppletNode> appletNode() const;

    boost::weak_ptr<management::ICardStateObserver> m_observer;
    boost::weak_ptr<management::node::AppletNode> m_applet;
    // Empty, never filled.
    std::vector<app::AccessControlRule> m_rules;
};

} // namespace application
} // namespace iso24727

#endif
