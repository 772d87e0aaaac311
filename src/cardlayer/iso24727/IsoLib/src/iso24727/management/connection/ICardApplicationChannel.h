#ifndef ISO24727_MANAGEMENT_CONNECTION_ICARDAPPLICATIONCHANNEL_H
#define ISO24727_MANAGEMENT_CONNECTION_ICARDAPPLICATIONCHANNEL_H

#include <boost/shared_ptr.hpp>

#include "card/ICardChannel.h"
#include "qv/Visibility.h"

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

class IChannelAuthenticator;

// The channel through which every card access of a card-application
// connection runs; one channel may serve several connections of a client.
// To the card applications and their objects it is a card channel; the
// connection drives its selection and authentication state around every
// operation, inside the slot's card transaction.
class QV_VISIBLE ICardApplicationChannel : public card::ICardChannel
{
public:
    ~ICardApplicationChannel() override = default;

    // Puts back the authentications that the target's condition for the
    // action names; FrameworkException 15 when it stays unsatisfied.
    virtual void restoreAuthentication(const acl::IAccessControlled &target, int actionCode) = 0;
    // Takes the channel's authentications off the card.
    virtual void backupAuthentication() = 0;
    // False for null and when the list holds an authenticator of that DID.
    virtual bool addAuthenticator(const boost::shared_ptr<IChannelAuthenticator> &authenticator) = 0;
    virtual bool removeAuthenticator(const boost::shared_ptr<IChannelAuthenticator> &authenticator) = 0;
    virtual void reselectApplication(const boost::shared_ptr<application::ICardApplication> &application) = 0;
    // Leaves the authenticated state when no authenticator holds a PIN.
    virtual void verifyAuthentication() = 0;
    // Enters the authenticated state (before a DID authentication).
    virtual void selectChannel() = 0;
    virtual void beginTransaction() = 0;
    virtual void endTransaction() = 0;
    // After a card reset: a new card channel, no authenticators.
    virtual void reconnect() = 0;
    // Empties the authenticator list, stops secure messaging, restarts the
    // state machine.
    virtual void reset() = 0;
    // Starts secure messaging with the parameters an interception hook
    // stored, if any.
    virtual void startSecureMessaging() = 0;

protected:
    ICardApplicationChannel() = default;
    ICardApplicationChannel(const ICardApplicationChannel &) = default;
    ICardApplicationChannel &operator=(const ICardApplicationChannel &) = default;
};

} // namespace connection
} // namespace management
} // namespace iso24727

#endif
