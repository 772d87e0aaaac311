#ifndef ISO24727_MANAGEMENT_CONNECTION_ICHANNELAUTHENTICATOR_H
#define ISO24727_MANAGEMENT_CONNECTION_ICHANNELAUTHENTICATOR_H

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "iso24727/application/IDifferentialIdentity.h"

namespace card
{
class IChannel;
}

namespace iso24727
{
namespace management
{
namespace connection
{

// Follows the authentication of one PIN DID on one channel and keeps its
// PIN enciphered between operations.
class QV_VISIBLE IChannelAuthenticator
{
public:
    virtual ~IChannelAuthenticator() = default;
    // Takes the authentication off the card.
    virtual void backupAuthenticationState(card::IChannel &channel) = 0;
    // Puts the authentication back on the card. False when it is not there
    // afterwards: the card refused the cached PIN, or the DID is gone.
    virtual bool restoreAuthenticationState(card::IChannel &channel) = 0;
    virtual bool isAuthenticated() = 0;
    // Restarts in the not-authenticated state.
    virtual void reset() = 0;
    // Empty when the DID no longer exists.
    virtual boost::shared_ptr<application::IDifferentialIdentity> getDID() = 0;
    virtual const std::string &getDIDName() = 0;
    // Seconds since 1970-01-01 UTC; orders backups only.
    virtual std::int64_t getCreationTime() = 0;
    virtual void startListening() = 0;
    virtual void stopListening() = 0;
};

} // namespace connection
} // namespace management
} // namespace iso24727

#endif
