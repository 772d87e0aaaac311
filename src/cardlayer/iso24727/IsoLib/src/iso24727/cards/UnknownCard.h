#ifndef ISO24727_CARDS_UNKNOWNCARD_H
#define ISO24727_CARDS_UNKNOWNCARD_H

#include <boost/enable_shared_from_this.hpp>

#include "card/BaseInterface.h"
#include "card/ICard.h"

namespace iso24727
{
namespace cards
{

// The card object of a card that no card plug-in recognised: it knows its
// ATR, offers "Card" only and passes commands through on the basic channel.
// Must be owned by a shared pointer before its interfaces are looked up.
class QV_VISIBLE UnknownCard : public card::BaseInterface,
                               public card::ICard,
                               public boost::enable_shared_from_this<UnknownCard>
{
public:
    explicit UnknownCard(const qv::Buffer &atr);
    ~UnknownCard() override;

    boost::shared_ptr<card::IBaseInterface> getSelf() override;
    boost::shared_ptr<const card::IBaseInterface> getSelf() const override;

    // The given channel itself for the basic channel; none for a logical one.
    boost::shared_ptr<card::ICardChannel> openChannel(boost::shared_ptr<card::IChannel> channel,
                                                      ChannelType type) override;
    void selectApplication(card::IChannel &channel, const std::string &aid) const override;
    const qv::Buffer &getATR() const override { return m_atr; }
    const std::string getOperatingSystem() const override { return {}; }
    const std::string getName() const override { return "Unknown Card"; }
    const std::string getLifeCycle() const override { return {}; }
    const std::string getSerialNumber() const override { return {}; }
    const std::string getChipBatchId() const override { return {}; }
    const std::string getProtocol() const override { return {}; }
    const std::string getManufacturer() const override { return {}; }
    const std::string getChipFabricator() const override { return {}; }
    bool isJavaCard() const override { return false; }
    bool getCardFlag1() const override { return false; }
    bool getCardFlag2() const override { return false; }
    const std::vector<std::string> &getAlgorithms() const override { return m_algorithms; }
    const PinLengthRange &getPinLengthRange() const override { return m_pinRange; }
    const ExtraInfo &getExtraInfo(card::IChannel &) const override { return m_extraInfo; }

private:
    qv::Buffer m_atr;
    std::vector<std::string> m_algorithms;
    PinLengthRange m_pinRange;
    ExtraInfo m_extraInfo;
};

} // namespace cards
} // namespace iso24727

#endif
