// Card, applet and application plug-ins for the node manager's tests. Each
// reads its "plugin.conf" (lines "key=value") at every call, so a test can
// change what it answers while it stays loaded:
//   card:        atr=<hex> (recognised ATR; any when absent),
//                answer=<card name>|none|card-error|channel-error, java=1,
//                algorithms=<name>,... , extra=throw (extra information fails)
//   applet:      applets=<aid hex>:<1 initialised|0>,... (each found by
//                SELECT), initialized=<aid hex>,... (initialised later),
//                empty=1, twice=1, throw=card|channel
//   application: card=<aid hex>,... ; applet.<applet aid hex>=<aid hex>,...
//                (each selected), empty=1, throw=card|channel, delay=<ms>
// Every discovery call is noted in the journal under DETECTION_PLUGIN_NAME.
#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include "app/IApplicationPlugin.h"
#include "card/BaseInterface.h"
#include "card/CardException.h"
#include "card/IAppletPlugin.h"
#include "card/ICardPlugin.h"
#include "card/InitSpec.h"
#include "card/Response.h"
#include "card/service/IAppletManagementService.h"
#include "card/service/ICardManagementService.h"
#include "plugin/Info.h"
#include "qvtest/Journal.h"

#define KIND_CARD 1
#define KIND_APPLET 2
#define KIND_APPLICATION 3

namespace
{

using Settings = std::map<std::string, std::string>;

void note(const std::string &what)
{
    qvtest::journal(std::string(DETECTION_PLUGIN_NAME) + " " + what);
}

Settings read(const std::string &path)
{
    Settings settings;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        const auto equals = line.find('=');
        if (equals != std::string::npos)
            settings[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return settings;
}

std::string value(const Settings &settings, const std::string &key)
{
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
}

[[maybe_unused]] std::vector<std::string> list(const std::string &text)
{
    std::vector<std::string> items;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ','))
        if (!item.empty())
            items.push_back(item);
    return items;
}

[[maybe_unused]] void maybeThrow(const Settings &settings)
{
    const std::string kind = value(settings, "throw");
    if (kind == "card")
        BOOST_THROW_EXCEPTION(card::CardException() << card::tag_error_text("test plug-in refuses"));
    if (kind == "channel")
        BOOST_THROW_EXCEPTION(card::ChannelException() << card::tag_cause("test plug-in lost the card"));
}

// SELECT by AID; true on 9000.
bool selectAid(const card::IChannel &channel, const qv::Buffer &aid)
{
    const card::Response response = channel << card::Apdu(0x00, 0xA4, 0x04, 0x00, aid);
    return response.getSW() == 0x9000;
}

class PassThroughChannel : public card::ICardChannel
{
public:
    explicit PassThroughChannel(const boost::shared_ptr<card::IChannel> &channel) : m_channel(channel) {}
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
    std::string getProtocol() const override { return m_channel->getProtocol(); }
    std::uint8_t getLogicalChannel() const override { return m_channel->getLogicalChannel(); }
    int getMode() const override { return m_channel->getMode(); }
    const std::string getProperty(const std::string &key) const override { return m_channel->getProperty(key); }
    const std::map<std::string, std::string> &getProperties() const override { return m_channel->getProperties(); }
    void close() override {}
    void noOperation() override {}
    void startSM(boost::shared_ptr<card::crypto::IAuthentication>) override {}
    void stopSM() override {}

private:
    boost::shared_ptr<card::IChannel> m_channel;
};

// The card offers the two management services so that its card-management
// application can select the card's root; they send nothing.
class TestCard : public card::BaseInterface,
                 public card::ICard,
                 public card::service::ICardManagementService,
                 public card::service::IAppletManagementService,
                 public boost::enable_shared_from_this<TestCard>
{
public:
    TestCard(const std::string &name, const qv::Buffer &atr, bool java, std::vector<std::string> algorithms = {},
             bool extraThrows = false)
        : m_name(name), m_atr(atr), m_java(java), m_algorithms(std::move(algorithms)), m_extraThrows(extraThrows)
    {
        registerInterface("Card");
        registerInterface("CardManagementService");
        registerInterface("AppletManagementService");
    }
    bool isInitialized() override { return true; }
    void initialize(card::IChannel &, const card::InitSpec &) override {}
    void selectMF(card::IChannel &) override {}
    void deleteMF(card::IChannel &) override {}
    qv::Buffer loadPackage(card::IChannel &, const qv::Buffer &, const qv::Buffer &) override { return {}; }
    void deletePackage(card::IChannel &, const qv::Buffer &) override {}
    qv::Buffer installApplet(card::IChannel &, const qv::Buffer &, const qv::Buffer &, const qv::Buffer &,
                             const qv::Buffer &, bool) override
    {
        return {};
    }
    void deleteApplet(card::IChannel &, const qv::Buffer &) override {}
    void selectCardManager(card::IChannel &) override {}
    boost::shared_ptr<card::IBaseInterface> getSelf() override { return shared_from_this(); }
    boost::shared_ptr<const card::IBaseInterface> getSelf() const override { return shared_from_this(); }
    boost::shared_ptr<card::ICardChannel> openChannel(boost::shared_ptr<card::IChannel> channel, ChannelType) override
    {
        return boost::make_shared<PassThroughChannel>(channel);
    }
    void selectApplication(card::IChannel &channel, const std::string &aid) const override
    {
        if (!selectAid(channel, qv::Buffer(aid.data(), aid.size())))
            BOOST_THROW_EXCEPTION(card::CardException());
    }
    const qv::Buffer &getATR() const override { return m_atr; }
    const std::string getOperatingSystem() const override { return {}; }
    const std::string getName() const override { return m_name; }
    const std::string getLifeCycle() const override { return {}; }
    const std::string getSerialNumber() const override { return {}; }
    const std::string getChipBatchId() const override { return {}; }
    const std::string getProtocol() const override { return {}; }
    const std::string getManufacturer() const override { return {}; }
    const std::string getChipFabricator() const override { return {}; }
    bool isJavaCard() const override { return m_java; }
    bool getCardFlag1() const override { return false; }
    bool getCardFlag2() const override { return false; }
    const std::vector<std::string> &getAlgorithms() const override { return m_algorithms; }
    const PinLengthRange &getPinLengthRange() const override { return m_range; }
    const ExtraInfo &getExtraInfo(card::IChannel &) const override
    {
        if (m_extraThrows)
            BOOST_THROW_EXCEPTION(card::CardException() << card::tag_error_text("test card has no extra information"));
        return m_extra;
    }

private:
    std::string m_name;
    qv::Buffer m_atr;
    bool m_java;
    std::vector<std::string> m_algorithms;
    bool m_extraThrows;
    PinLengthRange m_range;
    ExtraInfo m_extra;
};

class TestApplet : public card::BaseInterface, public card::IApplet, public boost::enable_shared_from_this<TestApplet>
{
public:
    TestApplet(const qv::Buffer &aid, bool initialized, const std::string &conf)
        : m_aid(aid), m_initialized(initialized), m_conf(conf)
    {
        registerInterface("Applet");
    }
    boost::shared_ptr<card::IBaseInterface> getSelf() override { return shared_from_this(); }
    boost::shared_ptr<const card::IBaseInterface> getSelf() const override { return shared_from_this(); }
    const qv::Buffer &getAID() const override { return m_aid; }
    const qv::Buffer &getInfoData() const override { return m_info; }
    const std::string &getName() const override { return m_name; }
    const std::string &getFamily() const override { return m_name; }
    const std::string &getVersion() const override { return m_name; }
    const std::string &getManufacturer() const override { return m_name; }
    bool isFlagSet() const override { return false; }
    const std::vector<std::string> &getAlgorithms() const override { return m_algorithms; }
    const PinLengthLimits &getPinLengthLimits() const override { return m_limits; }
    // Also initialised once the configuration lists it under "initialized".
    bool isInitialized() const override
    {
        const auto listed = list(value(read(m_conf), "initialized"));
        return m_initialized || std::find(listed.begin(), listed.end(), m_aid.toHex()) != listed.end();
    }
    void initialize(const card::IChannel &, const card::InitSpec &) override { m_initialized = true; }
    void select(const card::IChannel &channel) override { selectAid(channel, m_aid); }

private:
    qv::Buffer m_aid;
    bool m_initialized;
    std::string m_conf;
    qv::Buffer m_info;
    std::string m_name = "Test Applet";
    std::vector<std::string> m_algorithms;
    PinLengthLimits m_limits{};
};

class TestApplication : public app::IApplication
{
public:
    explicit TestApplication(const std::string &aid) : m_aid(aid) {}
    const std::vector<app::AccessControlRule> &getAccessControlRules() const override { return m_rules; }
    void clearCache() override {}
    const std::string &getAID() const override { return m_aid; }
    void select(const card::IChannel &channel) const override
    {
        selectAid(channel, qv::Buffer(m_aid.data(), m_aid.size()));
    }
    void wipe(const card::IChannel &) override {}
    void interceptionHook1(app::IInterceptionContext &) const override {}
    void interceptionHook2(app::IInterceptionContext &) const override {}
    void interceptionHook3(app::IInterceptionContext &) const override {}
    std::vector<std::string> getSupportedAlgorithms(int) const override { return {}; }
    boost::shared_ptr<app::crypto::IMessageDigest> getMessageDigest(const std::string &) const override { return {}; }
    boost::shared_ptr<app::crypto::ISignature> getSignature(const std::string &) const override { return {}; }
    boost::shared_ptr<app::crypto::ICipher> getCipher(const std::string &) const override { return {}; }
    boost::shared_ptr<app::crypto::IRandom> getRandom() const override { return {}; }
    boost::shared_ptr<app::crypto::IKeyPairGenerator> getKeyPairGenerator(const std::string &) const override
    {
        return {};
    }

private:
    std::string m_aid;
    std::vector<app::AccessControlRule> m_rules;
};

#if DETECTION_PLUGIN_KIND == KIND_CARD
#define DETECTION_PLUGIN_BASE card::ICardPlugin
#elif DETECTION_PLUGIN_KIND == KIND_APPLET
#define DETECTION_PLUGIN_BASE card::IAppletPlugin
#else
#define DETECTION_PLUGIN_BASE app::IApplicationPlugin
#endif

class DetectionPlugin final : public DETECTION_PLUGIN_BASE
{
public:
    void initialize(plugin::IContext &context) override { m_conf = context.getValue("plugin.conf").value_or(""); }
    void start() override {}
    void stop() override {}
    void finalize() override {}

#if DETECTION_PLUGIN_KIND == KIND_CARD
    boost::shared_ptr<card::ICard> createCard(card::IChannel &, const qv::Buffer &atr) override
    {
        const Settings settings = read(m_conf);
        note("createCard " + atr.toHex());
        const std::string wanted = value(settings, "atr");
        if (!wanted.empty() && wanted != atr.toHex())
            return {};
        const std::string answer = value(settings, "answer");
        if (answer.empty() || answer == "none")
            return {};
        if (answer == "card-error")
            BOOST_THROW_EXCEPTION(card::CardException() << card::tag_error_text("test card plug-in refuses"));
        if (answer == "channel-error")
            BOOST_THROW_EXCEPTION(card::ChannelException() << card::tag_cause("test card plug-in lost the card"));
        return boost::make_shared<TestCard>(answer, atr, value(settings, "java") == "1",
                                            list(value(settings, "algorithms")), value(settings, "extra") == "throw");
    }
#elif DETECTION_PLUGIN_KIND == KIND_APPLET
    std::vector<boost::shared_ptr<card::IApplet>> getApplets(const card::IChannel &channel,
                                                             const boost::shared_ptr<card::ICard> &) const override
    {
        const Settings settings = read(m_conf);
        note("getApplets");
        maybeThrow(settings);
        std::vector<boost::shared_ptr<card::IApplet>> applets;
        const int rounds = value(settings, "twice") == "1" ? 2 : 1;
        for (int round = 0; round < rounds; ++round) {
            for (const std::string &entry : list(value(settings, "applets"))) {
                const qv::Buffer aid = qv::Buffer::fromHex(entry.substr(0, entry.find(':')));
                const card::Response answer = channel << card::Apdu(0x00, 0xA4, 0x04, 0x00, aid);
                if (answer.getSW() != 0x9000)
                    continue;
                // A card that tells answers 00 for an applet not initialised.
                const qv::Buffer told = answer.getData();
                const bool initialized = (entry.size() < 2 || entry.substr(entry.size() - 2) != ":0") &&
                                         (told.size() == 0 || told.data()[0] != 0);
                applets.push_back(boost::make_shared<TestApplet>(aid, initialized, m_conf));
                if (value(settings, "empty") == "1")
                    applets.push_back({});
            }
        }
        return applets;
    }
#else
    std::vector<boost::shared_ptr<app::IApplication>>
    getApplications(const boost::shared_ptr<const card::ICard> &, const boost::shared_ptr<const card::IApplet> &applet,
                    const card::IChannel &channel) const override
    {
        const std::string appletAid = applet ? applet->getAID().toHex() : std::string();
        note("getApplications applet " + appletAid);
        return applications(channel, "applet." + appletAid);
    }
    std::vector<boost::shared_ptr<app::IApplication>> getApplications(const boost::shared_ptr<const card::ICard> &,
                                                                      const card::IChannel &channel) const override
    {
        note("getApplications card");
        return applications(channel, "card");
    }

private:
    std::vector<boost::shared_ptr<app::IApplication>> applications(const card::IChannel &channel,
                                                                   const std::string &key) const
    {
        const Settings settings = read(m_conf);
        // A slow card.
        if (!value(settings, "delay").empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(value(settings, "delay"))));
        maybeThrow(settings);
        std::vector<boost::shared_ptr<app::IApplication>> result;
        for (const std::string &hex : list(value(settings, key))) {
            const qv::Buffer aid = qv::Buffer::fromHex(hex);
            if (!selectAid(channel, aid))
                continue;
            if (value(settings, "empty") == "1")
                result.push_back({});
            result.push_back(boost::make_shared<TestApplication>(
                std::string(reinterpret_cast<const char *>(aid.data()), aid.size())));
        }
        return result;
    }
#endif

private:
    std::string m_conf;
};

plugin::IPlugin *createPlugin()
{
    return new DetectionPlugin();
}

void destroyPlugin(plugin::IPlugin *object)
{
    delete object;
}

} // namespace

extern "C" __attribute__((visibility("default"))) void QueryPlugin(plugin::Info *info)
{
    info->major = 0;
    info->minor = 0;
    info->create = createPlugin;
    info->destroy = destroyPlugin;
}
