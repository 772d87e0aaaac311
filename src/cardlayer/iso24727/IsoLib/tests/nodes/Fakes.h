#ifndef ISOLIB_TESTS_NODES_FAKES_H
#define ISOLIB_TESTS_NODES_FAKES_H

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/throw_exception.hpp>

#include "../channel/ScriptedConnection.h"
#include "card/IApplet.h"
#include "card/ICard.h"
#include "iso24727/application/ICardApplication.h"
#include "iso24727/management/APDUChannel.h"
#include "iso24727/management/node/AppletNode.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/SlotNode.h"
#include "isotest/StubCardApplication.h"

namespace nodestest
{

inline qv::Buffer bytes(const std::string &hex)
{
    return qv::Buffer::fromHex(hex);
}

// A terminal with a chosen name, properties and card state; each connect
// gives a new scripted connection, or the reader error when no card is in.
class NodeTerminal : public channeltest::NamedTerminal
{
public:
    explicit NodeTerminal(std::string name = "localhost\\Reader A", std::map<std::string, std::string> properties = {})
        : NamedTerminal(std::move(name), std::move(properties))
    {
    }
    unsigned int getSlotCount() override { return 2; }
    bool isCardPresent(unsigned int) override { return cardPresent; }
    std::vector<unsigned int> getSlots(bool) override { return {1, 2}; }
    boost::shared_ptr<ifd::IConnectionChannel> connect(unsigned int slot, bool exclusive, bool direct) override
    {
        ++connects;
        lastArguments = {slot, exclusive, direct};
        if (!cardPresent)
            BOOST_THROW_EXCEPTION(ifd::IFDException("no card in the slot"));
        auto connection = boost::make_shared<channeltest::ScriptedConnection>();
        ++open;
        // Counts the connections still alive, to find leaks.
        return boost::shared_ptr<ifd::IConnectionChannel>(connection.get(),
                                                          [connection, this](ifd::IConnectionChannel *) { --open; });
    }

    std::atomic<bool> cardPresent{true};
    std::atomic<int> connects{0};
    std::atomic<int> open{0};
    struct Arguments {
        unsigned int slot;
        bool exclusive;
        bool direct;
    } lastArguments{0, true, true};
};

// The look-up table of card objects, answering nothing.
template <typename Base> class NoInterfaces : public Base
{
public:
    bool hasInterface(const std::string &) const override { return false; }
    boost::shared_ptr<card::IBaseInterface> getInterface(const std::string &) override { return nullptr; }
    boost::shared_ptr<const card::IBaseInterface> getInterface(const std::string &) const override { return nullptr; }
    const std::vector<std::string> &getInterfaceNames() const override { return m_names; }

private:
    std::vector<std::string> m_names;
};

// The card's basic channel: commands pass unchanged to the transport;
// secure messaging only counted.
class PassCardChannel : public card::ICardChannel
{
public:
    explicit PassCardChannel(const boost::shared_ptr<card::IChannel> &channel) : m_channel(channel) {}
    card::IChannel &setMode(int mode) override
    {
        m_channel->setMode(mode);
        return *this;
    }
    card::Response operator<<(const card::Apdu &apdu) const override { return *m_channel << apdu; }
    std::uint16_t getMaxResponseLength(std::uint16_t wanted) const override
    {
        return m_channel->getMaxResponseLength(wanted);
    }
    std::uint16_t getMaxCommandLength(std::uint16_t wanted) const override
    {
        return m_channel->getMaxCommandLength(wanted);
    }
    std::string getProtocol() const override { return "card channel"; }
    std::uint8_t getLogicalChannel() const override { return 0; }
    int getMode() const override { return m_channel->getMode(); }
    const std::string getProperty(const std::string &key) const override { return m_channel->getProperty(key); }
    const std::map<std::string, std::string> &getProperties() const override { return m_channel->getProperties(); }
    void close() override {}
    void noOperation() override {}
    void startSM(boost::shared_ptr<card::crypto::IAuthentication> authentication) override
    {
        ++starts;
        engine = authentication;
    }
    void stopSM() override
    {
        ++stops;
        engine.reset();
    }

    std::atomic<int> starts{0};
    std::atomic<int> stops{0};
    boost::shared_ptr<card::crypto::IAuthentication> engine;

private:
    boost::shared_ptr<card::IChannel> m_channel;
};

class FakeCard : public NoInterfaces<card::ICard>
{
public:
    // A pass-through basic channel over the given transport.
    boost::shared_ptr<card::ICardChannel> openChannel(boost::shared_ptr<card::IChannel> channel, ChannelType) override
    {
        ++opened;
        if (openFailure)
            openFailure();
        lastChannel = boost::make_shared<PassCardChannel>(channel);
        return lastChannel;
    }
    std::atomic<int> opened{0};
    std::function<void()> openFailure;
    boost::shared_ptr<PassCardChannel> lastChannel;
    void selectApplication(card::IChannel &, const std::string &) const override {}
    const qv::Buffer &getATR() const override { return atr; }
    const std::string getOperatingSystem() const override { return "os"; }
    const std::string getName() const override { return name; }
    const std::string getLifeCycle() const override { return lifeCycle; }
    const std::string getSerialNumber() const override { return serial; }
    const std::string getChipBatchId() const override { return ""; }
    const std::string getProtocol() const override { return protocol; }
    const std::string getManufacturer() const override { return ""; }
    const std::string getChipFabricator() const override { return ""; }
    bool isJavaCard() const override { return javaCard; }
    bool getCardFlag1() const override { return flag1; }
    bool getCardFlag2() const override { return flag2; }
    const std::vector<std::string> &getAlgorithms() const override { return algorithms; }
    const PinLengthRange &getPinLengthRange() const override { return pinRange; }
    const ExtraInfo &getExtraInfo(card::IChannel &channel) const override
    {
        ++extraInfoCalls;
        extraInfoChannel = &channel;
        return extra;
    }

    qv::Buffer atr = bytes("3B00");
    std::string name = "Fake Card";
    std::string lifeCycle = "OPERATIONAL";
    std::string serial = "0011223344";
    std::string protocol = "T=1";
    bool javaCard = false;
    bool flag1 = false;
    bool flag2 = false;
    std::vector<std::string> algorithms{"card-algorithm"};
    PinLengthRange pinRange{4, 8};
    ExtraInfo extra{7, -1};
    mutable int extraInfoCalls = 0;
    mutable card::IChannel *extraInfoChannel = nullptr;
};

class FakeApplet : public NoInterfaces<card::IApplet>
{
public:
    explicit FakeApplet(const std::string &aidHex = "A000000001") : aid(bytes(aidHex)) {}
    const qv::Buffer &getAID() const override { return aid; }
    const qv::Buffer &getInfoData() const override { return info; }
    const std::string &getName() const override { return name; }
    const std::string &getFamily() const override { return family; }
    const std::string &getVersion() const override { return version; }
    const std::string &getManufacturer() const override { return manufacturer; }
    bool isFlagSet() const override { return false; }
    const std::vector<std::string> &getAlgorithms() const override { return algorithms; }
    const PinLengthLimits &getPinLengthLimits() const override { return limits; }
    bool isInitialized() const override { return false; }
    void initialize(card::IChannel &, const card::InitSpec &) override {}
    void select(card::IChannel &) override { ++selects; }

    qv::Buffer aid;
    qv::Buffer info;
    std::string name = "Uninitialized Applet";
    std::string family = "FAMILYTEXT";
    std::string version = "1.2 Build 3.4";
    std::string manufacturer = "Applet Maker";
    std::vector<std::string> algorithms{"applet-algorithm"};
    PinLengthLimits limits{4, 15};
    int selects = 0;
};

class FakeApplicationInfo : public iso24727::application::ICardApplicationInfo
{
public:
    boost::optional<std::int32_t> getVersion() const override { return record("1"), version; }
    boost::optional<std::string> getSerialNumber() const override { return record("2"), serial; }
    boost::optional<std::string> getManufacturer() const override { return record("3"), manufacturer; }
    boost::optional<std::uint8_t> getFlags() const override { return record("4"), flags; }
    boost::optional<std::vector<std::string>> getAlgorithms() const override { return record("5"), boost::none; }
    boost::optional<std::string> getIssuerId() const override { return record("6"), issuer; }
    boost::optional<std::string> getHolderId() const override { return record("7"), holder; }
    boost::optional<std::string> getPreferredLanguage() const override { return record("8"), language; }
    boost::optional<std::string> getName() const override { return record("9"), name; }
    boost::optional<std::string> getLabel() const override { return record("10"), label; }
    void setSerialNumber(const std::string &) override {}
    void setManufacturer(const std::string &) override {}
    void setFlags(std::uint8_t) override {}
    void setIssuerId(const std::string &) override {}
    void setHolderId(const std::string &) override {}
    void setPreferredLanguage(const std::string &) override {}
    void setName(const std::string &) override {}

    boost::optional<std::int32_t> version;
    boost::optional<std::string> serial, manufacturer, issuer, holder, language, name, label;
    boost::optional<std::uint8_t> flags;
    std::vector<std::string> *log = nullptr;

private:
    void record(const char *what) const
    {
        if (log)
            log->push_back(what);
    }
};

class FakeCardApplication : public isotest::StubCardApplication
{
public:
    explicit FakeCardApplication(std::string nameBytes = std::string("\xA0\x01\x0f", 3)) : name(std::move(nameBytes))
    {
        info->log = &reads;
    }
    std::string getName() const override { return reads.push_back("name"), name; }
    std::vector<std::string> getSupportedAlgorithms() const override { return algorithms; }
    boost::shared_ptr<iso24727::application::ICardApplicationInfo> getInfo(card::IChannel &) const override
    {
        reads.push_back("info");
        if (failInfo)
            throw std::runtime_error("info failed");
        return info;
    }
    void reselect(card::IChannel &) const override { reads.push_back("reselect"); }

    std::string name;
    std::vector<std::string> algorithms{"application-algorithm"};
    boost::shared_ptr<FakeApplicationInfo> info = boost::make_shared<FakeApplicationInfo>();
    bool failInfo = false;
    mutable std::vector<std::string> reads;
};

// A card channel over a scripted connection, for the collectors that need one.
inline boost::shared_ptr<iso24727::management::APDUChannel> scriptedChannel()
{
    return boost::make_shared<iso24727::management::APDUChannel>(boost::make_shared<channeltest::ScriptedConnection>());
}

// A slot holding a card holding an applet, each with its node, linked as
// the framework links them.
struct Tree {
    boost::shared_ptr<NodeTerminal> terminal = boost::make_shared<NodeTerminal>();
    boost::shared_ptr<iso24727::management::node::SlotNode> slot =
        boost::make_shared<iso24727::management::node::SlotNode>(terminal, 1);
    boost::shared_ptr<FakeCard> card = boost::make_shared<FakeCard>();
    boost::shared_ptr<iso24727::management::node::CardNode> cardNode =
        boost::make_shared<iso24727::management::node::CardNode>(slot, card, nullptr);
    boost::shared_ptr<FakeApplet> applet = boost::make_shared<FakeApplet>();
    boost::shared_ptr<iso24727::management::node::AppletNode> appletNode =
        boost::make_shared<iso24727::management::node::AppletNode>(cardNode, applet, nullptr);

    Tree()
    {
        slot->addChild(cardNode);
        cardNode->addAppletNode(appletNode);
    }
};

} // namespace nodestest

#endif
