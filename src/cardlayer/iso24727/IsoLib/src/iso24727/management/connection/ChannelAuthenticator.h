#ifndef ISO24727_MANAGEMENT_CONNECTION_CHANNELAUTHENTICATOR_H
#define ISO24727_MANAGEMENT_CONNECTION_CHANNELAUTHENTICATOR_H

#include <memory>

#include "iso24727/event/UADEvents.h"
#include "iso24727/management/connection/IChannelAuthenticator.h"
#include "qv-boost/Observer"

namespace iso24727
{
namespace management
{
namespace connection
{

namespace detail
{
class ChannelAuthenticatorImpl;
}

// The authenticator of one PIN DID on one channel: a state machine
// (not authenticated; authenticated with the PIN used on the card or only
// cached) and the PIN cache, enciphered under an AES-256 key of its own.
// Registered with the DID as an observer of its events.
class QV_VISIBLE ChannelAuthenticator : public IChannelAuthenticator,
                                        public boost::observer::Observer<ChannelAuthenticator, event::UADEvents>
{
public:
    explicit ChannelAuthenticator(const boost::shared_ptr<application::IDifferentialIdentity> &did);
    ~ChannelAuthenticator() override;
    ChannelAuthenticator(const ChannelAuthenticator &) = delete;
    ChannelAuthenticator &operator=(const ChannelAuthenticator &) = delete;

    void backupAuthenticationState(card::IChannel &channel) override;
    bool restoreAuthenticationState(card::IChannel &channel) override;
    bool isAuthenticated() override;
    void reset() override;
    boost::shared_ptr<application::IDifferentialIdentity> getDID() override;
    const std::string &getDIDName() override;
    std::int64_t getCreationTime() override;
    void startListening() override { m_listening = true; }
    void stopListening() override { m_listening = false; }

    // The DID's events; every exception is dropped.
    using boost::observer::Observer<ChannelAuthenticator, event::UADEvents>::handle;
    void handle(const event::UADVerificationSucceedEvent &event);
    void handle(const event::UADChangedEvent &event);
    void handle(const event::UADDeauthenticatedEvent &event);

    // The enciphered PIN as held now (for tests of the cache).
    const qv::Buffer &pinCache() const;

private:
    std::unique_ptr<detail::ChannelAuthenticatorImpl> m_impl;
    bool m_listening = false;
};

} // namespace connection
} // namespace management
} // namespace iso24727

#endif
