#ifndef ISO24727_CARDS_UNKNOWNCARD_H
#define ISO24727_CARDS_UNKNOWNCARD_H

#include <boost/enable_shared_from_this.hpp>

#include "card/BaseInterface.h"
#include "card/ICard.h"
#include "card/ICardChannel.h"

namespace iso24727
{
namespace cards
{

// The card object of a card that no card plug-in recognised: it knows its
// ATR, offers "Card" only, reads nothing from the card and passes commands
// through on the basic channel. Must be owned by a shared pointer before
// its interfaces are looked up.
class QV_VISIBLE UnknownCard : public card::BaseInterface,
                               public card::ICard,
                               public boost::enable_shared_from_this<UnknownCard>
{
public:
    explicit UnknownCard(const qv::Buffer &atr);
    ~UnknownCard() override;

    boost::shared_ptr<card::IBaseInterface> getSelf() override;
    boost::shared_ptr<const card::IBaseInterface> getSelf() const override;

    // A new pass-through channel over the given one for the basic channel;
    // a logical channel is refused (OperationNotSupportedException).
    boost::shared_ptr<card::ICardChannel> openChannel(boost::shared_ptr<card::IChannel> channel,
                                                      ChannelType type) override;
    // Sends nothing.
    void selectApplication(card::IChannel &channel, const std::string &aid) const override;
    const qv::Buffer &getATR() const override { return m_atr; }
    const std::string getOperatingSystem() const override { return m_unknown; }
    const std::string getName() const override { return m_name; }
    const std::string getLifeCycle() const override { return m_unknown; }
    const std::string getSerialNumber() const override { return m_unknown; }
    const std::string getChipBatchId() const override { return m_empty; }
    const std::string getProtocol() const override { return m_unknown; }
    const std::string getManufacturer() const override { return m_empty; }
    const std::string getChipFabricator() const override { return m_unknown; }
    bool isJavaCard() const override { return false; }
    bool getCardFlag1() const override { return false; }
    bool getCardFlag2() const override { return false; }
    const std::vector<std::string> &getAlgorithms() const override { return m_algorithms; }
    const PinLengthRange &getPinLengthRange() const override { return m_pinRange; }
    const ExtraInfo &getExtraInfo(card::IChannel &) const override { return m_extraInfo; }

private:
    qv::Buffer m_atr;
    const std::string m_name{"Unknown Card"};
    const std::string m_unknown{"unknown"};
    const std::string m_empty;
    std::vector<std::string> m_algorithms;
    PinLengthRange m_pinRange;
    ExtraInfo m_extraInfo;
};

// The basic channel of an unknown card: commands and answers pass unchanged
// to and from the channel it was opened on; no logical channels and no
// secure messaging.
class QV_VISIBLE UnknownCardChannel : public card::ICardChannel
{
public:
    explicit UnknownCardChannel(const boost::shared_ptr<card::IChannel> &channel);
    ~UnknownCardChannel() override;

    card::IChannel &setMode(int mode) override;
    card::Response operator<<(const card::Apdu &apdu) const override;
    std::uint16_t getMaxResponseLength(std::uint16_t wanted) const override;
    std::uint16_t getMaxCommandLength(std::uint16_t wanted) const override;
    std::string getProtocol() const override;
    // Always the basic channel, 0.
    std::uint8_t getLogicalChannel() const override { return 0; }
    int getMode() const override;
    const std::string getProperty(const std::string &key) const override;
    const std::map<std::string, std::string> &getProperties() const override;
    // The basic channel is never closed by its user.
    void close() override {}
    void noOperation() override {}
    // OperationNotSupportedException; the channel stays usable in plain.
    void startSM(boost::shared_ptr<card::crypto::IAuthentication> authentication) override;
    void stopSM() override {}

private:
    boost::shared_ptr<card::IChannel> m_channel;
};

} // namespace cards
} // namespace iso24727

#endif
