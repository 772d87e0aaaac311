#ifndef CARD_ABSTRACTCARDCHANNEL_H
#define CARD_ABSTRACTCARDCHANNEL_H

#include <cstdint>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include "card/ICardChannel.h"
#include "card/T0T1Channel.h"
#include "card/crypto/IAuthentication.h"
#include "qv/Visibility.h"

namespace card
{

// Base of the channels a card opens. On the way out a command gets the
// channel number, then the secure-messaging wrap, then the T=0 handling;
// on the way back the T=0 handling collects the answer before it is
// unwrapped. The card families add close and noOperation.
class QV_VISIBLE AbstractCardChannel : public ICardChannel
{
public:
    // Sends nothing.
    AbstractCardChannel(std::uint8_t channelNumber, boost::shared_ptr<IChannel> channel);
    ~AbstractCardChannel() override;
    AbstractCardChannel(const AbstractCardChannel &) = delete;
    AbstractCardChannel &operator=(const AbstractCardChannel &) = delete;

    IChannel &setMode(int mode) override;
    // In control mode the command passes unchanged: no number, no wrap.
    Response operator<<(const Apdu &apdu) const override;
    // The wanted length less the engine's overhead.
    std::uint16_t getMaxResponseLength(std::uint16_t wanted) const override;
    std::uint16_t getMaxCommandLength(std::uint16_t wanted) const override;
    std::string getProtocol() const override;
    std::uint8_t getLogicalChannel() const override;
    int getMode() const override;
    const std::string getProperty(const std::string &key) const override;
    const std::map<std::string, std::string> &getProperties() const override;

    // The engine is installed before its handshake runs, so the handshake's
    // own commands travel wrapped; a failed handshake leaves it installed.
    void startSM(boost::shared_ptr<crypto::IAuthentication> authentication) override;
    void stopSM() override;

    // ORs the channel number into the class byte.
    virtual Apdu &applyChannelNumber(Apdu &apdu) const;
    // Through the engine when one is installed, else an unchanged copy.
    virtual Apdu wrap(const Apdu &apdu) const;
    virtual Response unwrap(const Response &response) const;

protected:
    std::uint8_t channelNumber;
    boost::shared_ptr<T0T1Channel> inner;
    boost::shared_ptr<crypto::IAuthentication> engine;
};

} // namespace card

#endif
