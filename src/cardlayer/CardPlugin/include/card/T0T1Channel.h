#ifndef CARD_T0T1CHANNEL_H
#define CARD_T0T1CHANNEL_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include "card/IChannel.h"
#include "qv/Visibility.h"

namespace card
{

// Hides the T=0 transport rules from the layers above: repeats a command
// whose Le the card refused (6Cxx) and fetches the rest of an answer with
// GET RESPONSE (61xx, 9Fxx). Every other status word reaches the caller.
class QV_VISIBLE T0T1Channel : public IChannel
{
public:
    // A card that never stops announcing more data would hold the reader for
    // ever; the chain ends with CardException after this many GET RESPONSE
    // commands or once the collected answer grows beyond maxCollectedBytes.
    static constexpr unsigned maxGetResponses = 1024;
    static constexpr std::size_t maxCollectedBytes = 65536;

    // Keeps the channel alive.
    explicit T0T1Channel(boost::shared_ptr<IChannel> channel);
    // The caller keeps the channel alive for as long as this one lives.
    explicit T0T1Channel(IChannel &channel);

    IChannel &setMode(int mode) override;
    Response operator<<(const Apdu &apdu) const override;
    std::uint16_t getMaxResponseLength(std::uint16_t wanted) const override;
    std::uint16_t getMaxCommandLength(std::uint16_t wanted) const override;
    std::string getProtocol() const override;
    std::uint8_t getLogicalChannel() const override;
    int getMode() const override;
    const std::string getProperty(const std::string &key) const override;
    const std::map<std::string, std::string> &getProperties() const override;

    // The shared channel when there is one, else the plain one.
    IChannel &getInner() const;

private:
    boost::shared_ptr<IChannel> sharedInner;
    IChannel *plainInner;
};

} // namespace card

#endif
