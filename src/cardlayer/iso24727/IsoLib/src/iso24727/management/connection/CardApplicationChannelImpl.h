#ifndef ISO24727_MANAGEMENT_CONNECTION_CARDAPPLICATIONCHANNELIMPL_H
#define ISO24727_MANAGEMENT_CONNECTION_CARDAPPLICATIONCHANNELIMPL_H

#include <exception>
#include <memory>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <boost/statechart/null_exception_translator.hpp>
#include <boost/statechart/state_machine.hpp>
#include <mutex>

#include "app/AccessControl.h"
#include "card/ICard.h"
#include "card/ICardChannel.h"
#include "iso24727/management/APDUChannel.h"
#include "iso24727/management/connection/IChannelAuthenticator.h"

namespace iso24727
{
namespace acl
{
class IAccessControlled;
}
namespace application
{
class ICardApplication;
}

namespace management
{
namespace connection
{
namespace detail
{

struct BaseChannel;

// The channel's card channel, its authenticators and the state machine that
// reselects the application and restores and backs up the authentications
// around every operation. The machine takes no lock: its callers hold the
// slot's card transaction. The list has a lock of its own, never held while
// an authenticator or the card is called.
class QV_VISIBLE CardApplicationChannelImpl
    : public app::ISecurityConditionVisitor,
      public boost::statechart::state_machine<CardApplicationChannelImpl, BaseChannel,
                                              std::allocator<boost::statechart::none>,
                                              boost::statechart::null_exception_translator>
{
public:
    enum class State { stopped, notAuthenticated, authenticated };

    using Authenticators = std::vector<boost::shared_ptr<IChannelAuthenticator>>;

    // Opens the basic card channel inside a card transaction and starts the
    // machine.
    CardApplicationChannelImpl(const boost::shared_ptr<card::ICard> &card,
                               const boost::shared_ptr<APDUChannel> &apduChannel);
    ~CardApplicationChannelImpl() override;
    CardApplicationChannelImpl(const CardApplicationChannelImpl &) = delete;
    CardApplicationChannelImpl &operator=(const CardApplicationChannelImpl &) = delete;

    void selectChannel();
    void reselectApplication(const boost::shared_ptr<application::ICardApplication> &application);
    void restoreAuthentication(const acl::IAccessControlled &target, int actionCode);
    // The condition itself; null passes.
    void restoreAuthentication(const app::SecurityConditionPtr &condition);
    void backupAuthentication();
    void verifyAuthentication();
    bool addAuthenticator(const boost::shared_ptr<IChannelAuthenticator> &authenticator);
    bool removeAuthenticator(const boost::shared_ptr<IChannelAuthenticator> &authenticator);
    // A second close does nothing.
    void close();
    void reset();
    void reconnect();
    // The card transaction of an operation: on a channel that holds no
    // login, a look (APDUChannel::beginLook).
    void beginTransaction();

    // card::ChannelException once the channel is closed.
    const boost::shared_ptr<card::ICardChannel> &getCardChannel() const;
    const boost::shared_ptr<APDUChannel> &getAPDUChannel() const;
    const boost::shared_ptr<card::ICard> &getCard() const { return m_card; }
    bool isClosed() const { return m_closed; }
    State state() const;
    Authenticators snapshot() const;

    // The visitor of the security conditions.
    void visitAndSecurityCondition(const app::AndSecurityCondition &condition) override;
    void visitOrSecurityCondition(const app::OrSecurityCondition &condition) override;
    void visitNotSecurityCondition(const app::NotSecurityCondition &condition) override;
    void visitAuthIdSecurityCondition(const app::AuthIdSecurityCondition &condition) override;
    void visitAlwaysSecurityCondition(const app::AlwaysSecurityCondition &condition) override;
    void visitNeverSecurityCondition(const app::NeverSecurityCondition &condition) override;

    // The reactions' work, called by the states.
    void doReselect(const application::ICardApplication &application);
    void doRestore(const app::SecurityConditionPtr &condition, bool authenticatedState);
    void doBackup(bool authenticatedState);
    bool anyAuthenticated() const;
    void resetAuthenticators() noexcept;

private:
    template <class Event> void post(const Event &event);
    void visit(const app::SecurityConditionPtr &condition);
    void restartMachine();

    bool m_conditionSatisfied = false;
    // Whether the condition being visited is checked in the authenticated
    // state (only there may an AuthId restore a PIN).
    bool m_restoreAllowed = false;
    boost::shared_ptr<card::ICard> m_card;
    boost::shared_ptr<APDUChannel> m_apduChannel;
    boost::shared_ptr<card::ICardChannel> m_cardChannel;
    Authenticators m_authenticators;
    mutable std::mutex m_authenticatorsMutex;
    std::exception_ptr m_pendingException;
    bool m_closed = false;
    // Counted among the APDU channel's users (once constructed).
    bool m_counted = false;
};

} // namespace detail
} // namespace connection
} // namespace management
} // namespace iso24727

#endif
