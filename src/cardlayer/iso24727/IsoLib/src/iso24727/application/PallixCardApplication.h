#ifndef ISO24727_APPLICATION_PALLIXCARDAPPLICATION_H
#define ISO24727_APPLICATION_PALLIXCARDAPPLICATION_H

#include <boost/weak_ptr.hpp>

#include "card/ICard.h"
#include "iso24727/application/AbstractCardApplication.h"
#include "iso24727/management/ICardStateObserver.h"

namespace iso24727
{
namespace management
{
namespace node
{
class CardNode;
}
} // namespace management

namespace application
{

// The maker's card-management application of every recognised card: card
// initialisation, master-file deletion, applet loading and deletion over a
// secure channel, and the list of the card's other applications. It reaches
// the card only through the card services, looked up by name at each call.
// No lock: the members never change after construction and the weak
// references are locked anew by each call. Without its card node every card
// operation fails with code 20.
class QV_VISIBLE PallixCardApplication : public AbstractCardApplication
{
public:
    PallixCardApplication(const boost::shared_ptr<management::ICardStateObserver> &observer,
                          const boost::shared_ptr<management::node::CardNode> &card);
    ~PallixCardApplication() override;

    std::vector<std::string> getSupportedAlgorithms() const override;
    // "GP SM" with the configured static key, as the three static keys and
    // as a master key, closed when the operation ends.
    void onLoadApplet(app::IInterceptionContext &context) const override;
    void onDeleteApplet(app::IInterceptionContext &context) const override;
    // "HALCYTE SM" with the configured keys and terminal identifier.
    void onDeleteMF(app::IInterceptionContext &context) const override;
    void interceptionHook1(app::IInterceptionContext &) const override {}
    void interceptionHook2(app::IInterceptionContext &) const override {}
    void interceptionHook3(app::IInterceptionContext &) const override {}
    // A new record at every call.
    boost::shared_ptr<ICardApplicationInfo> getInfo(card::IChannel &channel) const override;
    void updateInfo(card::IChannel &channel, const boost::shared_ptr<ICardApplicationInfo> &info) const override;
    // The paths of the card's other applications, those below applets at
    // their applet's place; nothing is sent.
    std::vector<std::string> getApplicationList(card::IChannel &channel) const override;
    boost::shared_ptr<IDifferentialIdentity> createDid(const std::string &name, const std::string &protocol,
                                                       const std::vector<qv::Buffer> &markers, const std::string &text,
                                                       const qv::Buffer &data, card::IChannel &channel) const override;
    // Personalises the card with the name and SO PIN given; the profile is
    // not used.
    void init(card::IChannel &channel, const qv::Buffer &name, const qv::Buffer &authData,
              const std::string &profile) override;
    void reset(card::IChannel &channel, const qv::Buffer &data) override;
    // AIDs are hexadecimal text; the key file name is not used.
    void loadApplet(card::IChannel &channel, const std::string &capFileName, const std::string &keyFileName,
                    const std::string &securityDomainAid, const std::string &classAid,
                    const std::vector<std::string> &aidList) override;
    void deleteApplet(card::IChannel &channel, const std::string &appletAid, const std::string &keyFileName,
                      const std::string &packageAid) override;
    void deleteMF(card::IChannel &channel) override;
    // The card manager on a Java card, the master file on others.
    void reselect(card::IChannel &channel) const override;

    const std::vector<app::AccessControlRule> &getRules() const override { return m_rules; }
    std::vector<int> getAllowedActions(const app::AccessControlRule &rule) const override;
    boost::shared_ptr<app::ISecurityCondition> getSecurityCondition(int action) const override;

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
    boost::shared_ptr<management::node::CardNode> cardNode() const;

    boost::weak_ptr<management::ICardStateObserver> m_observer;
    boost::weak_ptr<management::node::CardNode> m_card;
    std::vector<app::AccessControlRule> m_rules;
};

} // namespace application
} // namespace iso24727

#endif
