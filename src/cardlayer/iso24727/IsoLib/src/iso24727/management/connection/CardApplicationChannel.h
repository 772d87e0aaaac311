#ifndef ISO24727_MANAGEMENT_CONNECTION_CARDAPPLICATIONCHANNEL_H
#define ISO24727_MANAGEMENT_CONNECTION_CARDAPPLICATIONCHANNEL_H

#include <atomic>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "app/IInterceptionContext.h"
#include "card/ICard.h"
#include "iso24727/management/APDUChannel.h"
#include "iso24727/management/connection/ICardApplicationChannel.h"

namespace iso24727
{
namespace management
{
namespace connection
{

namespace detail
{
class CardApplicationChannelImpl;
}

// The channel to one card over its slot's APDU channel. Card commands go
// through the basic channel that the card opened; the interception hooks of
// the card applications use it to ask for secure messaging. Takes no lock of
// its own: callers hold the slot's card transaction around every operation.
class QV_VISIBLE CardApplicationChannel : public ICardApplicationChannel, public app::IInterceptionContext
{
public:
    CardApplicationChannel(const boost::shared_ptr<card::ICard> &card,
                           const boost::shared_ptr<APDUChannel> &apduChannel);
    ~CardApplicationChannel() override;
    CardApplicationChannel(const CardApplicationChannel &) = delete;
    CardApplicationChannel &operator=(const CardApplicationChannel &) = delete;

    // card::IChannel, on the current card channel; once closed every one
    // throws card::ChannelException.
    card::IChannel &setMode(int mode) override;
    card::Response operator<<(const card::Apdu &apdu) const override;
    std::uint16_t getMaxResponseLength(std::uint16_t wanted) const override;
    std::uint16_t getMaxCommandLength(std::uint16_t wanted) const override;
    // The slot's transport protocol.
    std::string getProtocol() const override;
    std::uint8_t getLogicalChannel() const override;
    int getMode() const override;
    const std::string getProperty(const std::string &key) const override;
    const std::map<std::string, std::string> &getProperties() const override;

    // card::ICardChannel
    void close() override;
    void noOperation() override {}
    void startSM(boost::shared_ptr<card::crypto::IAuthentication> authentication) override;
    void stopSM() override;

    // ICardApplicationChannel
    void restoreAuthentication(const acl::IAccessControlled &target, int actionCode) override;
    void backupAuthentication() override;
    bool addAuthenticator(const boost::shared_ptr<IChannelAuthenticator> &authenticator) override;
    bool removeAuthenticator(const boost::shared_ptr<IChannelAuthenticator> &authenticator) override;
    void reselectApplication(const boost::shared_ptr<application::ICardApplication> &application) override;
    void verifyAuthentication() override;
    void selectChannel() override;
    void beginTransaction() override;
    void endTransaction() override;
    void reconnect() override;
    void reset() override;
    void startSecureMessaging() override;

    // app::IInterceptionContext
    void setSecureMessagingParams(const boost::shared_ptr<app::ISecureMessagingParams> &params) override;
    void setCloseSecureMessaging(bool close) override { m_closeSecureMessaging = close; }
    bool isCloseSecureMessaging() const override { return m_closeSecureMessaging; }
    void setAuxiliaryFlag(bool flag) override { m_auxiliaryFlag = flag; }
    bool isSecureMessagingActive() const override { return m_secureMessagingActive; }

    bool getAuxiliaryFlag() const { return m_auxiliaryFlag; }
    const boost::shared_ptr<card::ICard> &getCard() const;
    // The slot's APDU channel (empty once closed).
    boost::shared_ptr<APDUChannel> getAPDUChannel() const;
    detail::CardApplicationChannelImpl &implementation() const { return *m_impl; }

private:
    std::atomic<bool> m_closeSecureMessaging{false};
    std::atomic<bool> m_auxiliaryFlag{true};
    std::atomic<bool> m_secureMessagingActive{false};
    boost::shared_ptr<app::ISecureMessagingParams> m_secureMessagingParams;
    std::unique_ptr<detail::CardApplicationChannelImpl> m_impl;
};

} // namespace connection
} // namespace management
} // namespace iso24727

#endif
