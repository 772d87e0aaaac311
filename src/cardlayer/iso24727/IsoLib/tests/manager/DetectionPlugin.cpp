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
//                (each selected), empty=1, throw=card|channel, delay=<ms>;
//                rules=<rules> (the application's access rules);
//                signatures=<oid>,... and ciphers=<oid>,... (the
//                algorithms it reports of each kind, as given);
//                pins=<id hex>:<reference hex>:<max tries>[:so],... (PIN
//                objects over ISO 7816-4 VERIFY, CHANGE REFERENCE DATA and
//                RESET RETRY COUNTER, values padded with FF to 8 bytes);
//                pinrules.<id hex>=<rules> (a PIN object's access rules);
//                keys=<id hex>:<key reference hex>[:<public key id hex>],...
//                (RSA key pairs, PluginKeys.h; the public key under another
//                identifier when given), keyrules.<id hex>=<rules>;
//                objects=<directory EF hex> turns on data objects,
//                certificates and the information object on the card
//                (PluginObjects.h); a card without that EF in the
//                application's DF gets the ones below when the application
//                is found:
//                data=<EF hex>,... (data objects in order, each value in
//                its EF) with data.<EF>.label=<text> or .labelhex=<hex>,
//                .flags=<hex>, .value=<hex> or .file=<path>, .pin=<PIN
//                reference hex> (guards the value's EF), .rules=<rules>,
//                .appname=<text>, .oid=<dotted>;
//                cert=<EF hex>,... (X.509 certificates) with the same
//                keys and .id=<hex>, .authority=1, .usage=<key-usage word
//                hex>, .eku=<oid>;<oid>... (present, even empty: the list
//                is known);
//                info.version=<n> (makes the information object) with
//                info.label=<text> (the application's name),
//                .applabel, .serial, .manufacturer, .issuer, .holder,
//                .language (texts), .flags=<token flags hex>,
//                .algorithms=<oid>;..., .rules=<rules>
//   <rules>:     <access bits hex>:<condition>;... with the condition
//                always, never or the hex identifier of a PIN that must be
//                verified (object rules also take <id>|<id>: any of them)
// Every discovery call is noted in the journal under DETECTION_PLUGIN_NAME.
#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/make_shared.hpp>

#include "app/IApplicationPlugin.h"
#include "app/object/ICardObjectRepository.h"
#include "app/object/IPin.h"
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

#include "PluginKeys.h"
#include "PluginObjects.h"

// Values for DETECTION_PLUGIN_KIND, which the build has to define along with
// DETECTION_PLUGIN_NAME. One source thus yields three different plug-ins.
#define KIND_CARD 1
#define KIND_APPLET 2
#define KIND_APPLICATION 3

namespace
{

using Settings = std::map<std::string, std::string>;

// The name prefix tells the entries of several plug-ins in one journal apart.
void note(const std::string &what)
{
    qvtest::journal(std::string(DETECTION_PLUGIN_NAME) + " " + what);
}

// Splits each line at its first equals sign, so values may contain further ones. Nothing is
// trimmed, lines without an equals sign are skipped, and the last of several equal keys wins. A
// file that cannot be opened gives empty settings instead of an error.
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

// A missing key and a key with an empty value look the same to callers: both give an empty string.
std::string value(const Settings &settings, const std::string &key)
{
    auto it = settings.find(key);
    return it == settings.end() ? std::string() : it->second;
}

// Empty items vanish, so "a,,b" gives a and b, and an empty text gives an empty list.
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

// Lets a test choose between a card that refuses and a card that is gone, which callers see as two
// exception types. Any other value, or none, does nothing. The card kind never calls this, hence
// the attribute.
[[maybe_unused]] void maybeThrow(const Settings &settings)
{
    const std::string kind = value(settings, "throw");
    if (kind == "card")
        BOOST_THROW_EXCEPTION(card::CardException() << card::tag_error_text("test plug-in refuses"));
    if (kind == "channel")
        BOOST_THROW_EXCEPTION(card::ChannelException() << card::tag_cause("test plug-in lost the card"));
}

// SELECT by AID; true on 9000.
bool selectAid(card::IChannel &channel, const qv::Buffer &aid)
{
    // Anything but 9000 counts as not found, warnings and 61xx included.
    const card::Response response = channel << card::Apdu(0x00, 0xA4, 0x04, 0x00, aid);
    return response.getSW() == 0x9000;
}

// Wraps the caller's channel and hands commands and queries on to it. The shared pointer keeps the
// wrapped channel alive as long as the wrapper is.
class PassThroughChannel : public card::ICardChannel
{
public:
    explicit PassThroughChannel(const boost::shared_ptr<card::IChannel> &channel) : m_channel(channel) {}
    card::IChannel &setMode(int mode) override
    {
        m_channel->setMode(mode);
        // Returns the wrapper and not the inner channel, so chained calls keep going through it.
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
    // Closing the wrapper leaves the wrapped channel open, which its owner goes on using.
    void close() override {}
    void noOperation() override {}
    // Secure messaging is accepted but not started; commands keep going out as they are.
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
    // The name is the "answer" setting and the ATR the one the card was found with. Both are fixed
    // for the object's life, unlike the plug-in's answers.
    TestCard(const std::string &name, const qv::Buffer &atr, bool java, std::vector<std::string> algorithms = {},
             bool extraThrows = false)
        : m_name(name), m_atr(atr), m_java(java), m_algorithms(std::move(algorithms)), m_extraThrows(extraThrows)
    {
        // One name for each of the three card interfaces the class implements.
        registerInterface("Card");
        registerInterface("CardManagementService");
        registerInterface("AppletManagementService");
    }
    // The card passes as initialised from the start, so initialize has nothing to do.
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
    // shared_from_this needs the object to be owned by a shared pointer already, so create cards
    // with make_shared as createCard does.
    boost::shared_ptr<card::IBaseInterface> getSelf() override { return shared_from_this(); }
    boost::shared_ptr<const card::IBaseInterface> getSelf() const override { return shared_from_this(); }
    // The requested channel type is ignored. Whatever is asked for, the caller gets a wrapper
    // around the channel it passed in, and no command is sent to the card.
    boost::shared_ptr<card::ICardChannel> openChannel(boost::shared_ptr<card::IChannel> channel, ChannelType) override
    {
        return boost::make_shared<PassThroughChannel>(channel);
    }
    void selectApplication(card::IChannel &channel, const std::string &aid) const override
    {
        // The AID arrives as raw bytes in a string, not as hex. A refused SELECT becomes a
        // CardException without the status word.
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
        // Fails on each call, not just the first, when the configuration says extra=throw.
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

// An applet found by SELECT. It keeps the path of the configuration, not its contents, so a test
// can turn it into an initialised applet while callers still hold the object.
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
    // Family, version and manufacturer all repeat the name.
    const std::string &getFamily() const override { return m_name; }
    const std::string &getVersion() const override { return m_name; }
    const std::string &getManufacturer() const override { return m_name; }
    bool isFlagSet() const override { return false; }
    const std::vector<std::string> &getAlgorithms() const override { return m_algorithms; }
    const PinLengthLimits &getPinLengthLimits() const override { return m_limits; }
    // Also initialised once the configuration lists it under "initialized".
    bool isInitialized() const override
    {
        // The file is read again on each call. AIDs are compared as text, so the list must spell
        // them as toHex does. Being listed can add the initialised state but never takes it away
        // from an applet that has it already.
        const auto listed = list(value(read(m_conf), "initialized"));
        return m_initialized || std::find(listed.begin(), listed.end(), m_aid.toHex()) != listed.end();
    }
    // Changes this object alone and sends nothing. A later getApplets makes new applets, whose
    // state comes from the configuration and the card's answer again.
    void initialize(card::IChannel &, const card::InitSpec &) override { m_initialized = true; }
    void select(card::IChannel &channel) override { selectAid(channel, m_aid); }

private:
    qv::Buffer m_aid;
    bool m_initialized;
    std::string m_conf;
    qv::Buffer m_info;
    std::string m_name = "Test Applet";
    std::vector<std::string> m_algorithms;
    PinLengthLimits m_limits{};
};

// Splits "03:always;04:45" into two rules: access bits 03 with no condition to meet, and access
// bits 04 guarded by the PIN with identifier 45. An item without a colon is skipped, while access
// bits that do not start as a hex number make stoul throw. An empty text gives no rules.
[[maybe_unused]] std::vector<app::AccessControlRule> parseRules(const std::string &text)
{
    std::vector<app::AccessControlRule> rules;
    std::istringstream in(text);
    std::string item;
    while (std::getline(in, item, ';')) {
        const auto colon = item.find(':');
        if (colon == std::string::npos)
            continue;
        const auto bits =
            static_cast<app::AccessControlRule::AccessMode>(std::stoul(item.substr(0, colon), nullptr, 16));
        // Everything after the first colon is one condition. Words other than "always" and "never"
        // are taken as a hex identifier as a whole; alternatives joined by a bar are not split
        // here.
        const std::string condition = item.substr(colon + 1);
        app::SecurityConditionPtr made;
        if (condition == "always")
            made = boost::make_shared<app::AlwaysSecurityCondition>();
        else if (condition == "never")
            made = boost::make_shared<app::NeverSecurityCondition>();
        else
            made = boost::make_shared<app::AuthIdSecurityCondition>(qv::Buffer::fromHex(condition));
        rules.emplace_back(bits, made);
    }
    return rules;
}

// A PIN of the simulator's kind: the value padded with FF to eight bytes.
class TestPin : public app::object::IPin
{
public:
    // The officer flag comes from the fourth field of a "pins" entry and marks the PIN as a
    // security officer's. Rules are moved in, as the caller has no further use for them.
    TestPin(const qv::Buffer &id, unsigned char reference, std::int16_t maxTries, bool officer,
            std::vector<app::AccessControlRule> rules)
        : m_id(id), m_pinReference(reference), m_maxTries(maxTries), m_rules(std::move(rules))
    {
        m_flags = static_cast<unsigned short>(INITIALIZED | NEEDS_PADDING | (officer ? SO_PIN : 0));
    }

    const std::vector<app::AccessControlRule> &getAccessControlRules() const override { return m_rules; }
    void setLabel(const std::string &label) override { m_label = label; }
    const boost::optional<std::string> &getLabel() const override { return m_label; }
    void setFlags(const unsigned char &flags) override { m_objectFlags = flags; }
    const boost::optional<unsigned char> &getFlags() const override { return m_objectFlags; }
    const qv::Buffer &getId() const override { return m_id; }
    void setId(const qv::Buffer &id) override { m_id = id; }

    void authenticate(card::IChannel &channel, const qv::Buffer &pin) const override
    {
        // VERIFY with the reference in P2. The data is the full stored length: PIN 1234 goes out
        // as 31 32 33 34 FF FF FF FF.
        check(channel << card::Apdu(0x00, 0x20, 0x00, *m_pinReference, padded(pin)));
    }
    // In ISO 7816-4, VERIFY with P1 FF and no data resets the verification state of the reference.
    void deauthenticate(card::IChannel &channel) const override { check(channel << bare(0x20, 0xFF)); }
    void unblock(card::IChannel &channel, const qv::Buffer &value) const override
    {
        // P1 02 means that the data holds just the new PIN. No resetting code is sent, so the card
        // has to permit the reset by its own security state.
        check(channel << card::Apdu(0x00, 0x2C, 0x02, *m_pinReference, padded(value)));
    }
    void change(card::IChannel &channel, const qv::Buffer &first, const qv::Buffer &second) const override
    {
        // The current PIN and the new one travel in one field without a separator. Padding each to
        // the stored length puts the new value at a fixed place, here bytes 8 to 15 of 16. Both
        // are padded before anything is sent, so a value that is too long never reaches the card.
        qv::Buffer both = padded(first);
        both.append(padded(second));
        check(channel << card::Apdu(0x00, 0x24, 0x00, *m_pinReference, both));
    }
    // VERIFY without data: the tries left.
    PinInfo getPinInfo(card::IChannel &channel) const override
    {
        const card::Response answer = channel << bare(0x20, 0x00);
        PinInfo info;
        info.second = m_maxTries;
        // 9000 means the PIN is verified already and the card names no count, so the maximum is
        // reported. 63C2 gives 2 tries left and 6983, a blocked PIN, gives 0. Any other status
        // says nothing about tries and is raised with its status word.
        const std::uint16_t sw = answer.getSW();
        if (sw == 0x9000)
            info.first = m_maxTries;
        else if ((sw & 0xFFF0) == 0x63C0)
            info.first = static_cast<std::int16_t>(sw & 0x0F);
        else if (sw == 0x6983)
            info.first = 0;
        else
            BOOST_THROW_EXCEPTION(card::CardException() << card::tag_status_code(sw));
        return info;
    }
    const unsigned short &getPinFlags() const override { return m_flags; }
    void setPinFlags(const unsigned short &flags) override { m_flags = flags; }
    const int &getPinType() const override { return m_type; }
    void setPinType(int type) override { m_type = type; }
    const boost::optional<unsigned short> &getMaxLength() const override { return m_maxLength; }
    void setMaxLength(unsigned short length) override { m_maxLength = length; }
    unsigned short getMinLength() const override { return m_minLength; }
    void setMinLength(unsigned short length) override { m_minLength = length; }
    unsigned short getStoredLength() const override { return m_storedLength; }
    void setStoredLength(unsigned short length) override { m_storedLength = length; }
    const boost::optional<unsigned char> &getPinReference() const override { return m_pinReference; }
    void setPinReference(unsigned char reference) override { m_pinReference = reference; }
    const boost::optional<qv::Buffer> &getPadChar() const override { return m_padChar; }
    void setPadChar(const qv::Buffer &padChar) override { m_padChar = padChar; }
    const boost::optional<qv::Buffer> &getPath() const override { return m_path; }
    const boost::optional<unsigned short> &getPathIndex() const override { return m_pathIndex; }
    const boost::optional<unsigned short> &getPathLength() const override { return m_pathLength; }

private:
    // A command without data or Le on this PIN's reference.
    card::Apdu bare(std::uint8_t ins, std::uint8_t p1) const
    {
        // The reference is dereferenced without a check, which holds because the constructor fills
        // it and the setter can only replace it.
        return card::Apdu(std::uint8_t{0x00}, ins, p1, *m_pinReference);
    }
    // Brings a PIN to the stored length with FF bytes; a value that has this length already gets
    // none. The fill byte is fixed here, so setPadChar changes what getPadChar reports but not
    // what is sent, while setStoredLength does take effect.
    qv::Buffer padded(const qv::Buffer &value) const
    {
        // Must come before the resize, which would otherwise cut a long PIN short and send a
        // different one.
        if (value.size() > m_storedLength)
            BOOST_THROW_EXCEPTION(card::CardException() << card::tag_error_text("PIN longer than its stored length"));
        qv::Buffer result(value);
        result.resize(m_storedLength, 0xFF);
        return result;
    }
    // Turns a status word into the exception that callers tell apart, and keeps the status word
    // attached to each.
    static void check(const card::Response &answer)
    {
        const std::uint16_t sw = answer.getSW();
        if (sw == 0x9000)
            return;
        // The low digit of 63Cx is the number of tries left, so 63C1 raises a
        // VerificationException with 1.
        if ((sw & 0xFFF0) == 0x63C0)
            BOOST_THROW_EXCEPTION(card::VerificationException(static_cast<std::int16_t>(sw & 0x0F))
                                  << card::tag_status_code(sw));
        // A blocked PIN is a failed verification as well, with -1 in place of a count.
        if (sw == 0x6983)
            BOOST_THROW_EXCEPTION(card::VerificationException(-1) << card::tag_status_code(sw));
        // Security status not satisfied: the command was refused for lack of rights, not for a
        // wrong PIN.
        if (sw == 0x6982)
            BOOST_THROW_EXCEPTION(card::AccessViolationException() << card::tag_status_code(sw));
        BOOST_THROW_EXCEPTION(card::CardException() << card::tag_status_code(sw));
    }

    qv::Buffer m_id;
    boost::optional<unsigned char> m_pinReference;
    // From the configuration, not the card; it has to match the card's real limit for getPinInfo
    // to report a verified PIN correctly.
    std::int16_t m_maxTries;
    std::vector<app::AccessControlRule> m_rules;
    boost::optional<std::string> m_label;
    // Flags of the object in general, set by setFlags; the PIN's own flags are kept apart in
    // m_flags.
    boost::optional<unsigned char> m_objectFlags;
    unsigned short m_flags = 0;
    int m_type = 1;
    // Maximum and minimum length are reported to callers but not enforced here. Just
    // m_storedLength limits what is sent.
    boost::optional<unsigned short> m_maxLength{8};
    unsigned short m_minLength = 4;
    unsigned short m_storedLength = 8;
    boost::optional<qv::Buffer> m_padChar{qv::Buffer::fromHex("FF")};
    // The path and its index and length have no setter here and stay unset.
    boost::optional<qv::Buffer> m_path;
    boost::optional<unsigned short> m_pathIndex;
    boost::optional<unsigned short> m_pathLength;
};

// Generation on the card makes both keys part of the application's keys.
class ListingGenerator : public testkeys::KeyPairGenerator
{
public:
    // The callback runs once for each generated key. It must stay callable as long as the
    // generator lives.
    explicit ListingGenerator(std::function<void(const app::object::ICardObject &)> adopt) : m_adopt(std::move(adopt))
    {
    }
    void generate(card::IChannel &channel, const boost::shared_ptr<app::object::IPrivateKey> &privateKey,
                  const boost::shared_ptr<app::object::IPublicKey> &publicKey) const override
    {
        // Listing comes after the generation, so if that throws, neither key joins the
        // application's lists.
        KeyPairGenerator::generate(channel, privateKey, publicKey);
        m_adopt(*privateKey);
        m_adopt(*publicKey);
    }

private:
    std::function<void(const app::object::ICardObject &)> m_adopt;
};

// One found application, which is its own object repository and object factory. PINs, key pairs
// and algorithm lists are set up from the configuration, while data objects, certificates and the
// information object are left to m_objects. A key made by the factory waits in m_created until it
// is written or generated, and then moves to the listed keys.
class TestApplication : public app::IApplication,
                        public app::object::ICardObjectRepository,
                        public app::object::ICardObjectFactory
{
public:
    // The settings are evaluated once, here. A later change of the configuration reaches
    // applications made by the next discovery, not this one.
    TestApplication(const std::string &aid, const Settings &settings)
        : m_aid(aid), m_rules(parseRules(value(settings, "rules"))), m_objects(settings),
          m_signatures(list(value(settings, "signatures"))), m_ciphers(list(value(settings, "ciphers")))
    {
        // An entry "45:81:3:so" makes a security officer PIN with identifier 45, reference hex 81
        // and three tries, with its rules taken from "pinrules.45". Identifier and reference are
        // hex but the tries are decimal. Entries with fewer than three fields are skipped.
        for (const std::string &entry : list(value(settings, "pins"))) {
            std::vector<std::string> fields;
            std::istringstream in(entry);
            std::string field;
            while (std::getline(in, field, ':'))
                fields.push_back(field);
            if (fields.size() < 3)
                continue;
            auto pin = boost::make_shared<TestPin>(
                qv::Buffer::fromHex(fields[0]), static_cast<unsigned char>(std::stoul(fields[1], nullptr, 16)),
                static_cast<std::int16_t>(std::stoi(fields[2])), fields.size() > 3 && fields[3] == "so",
                parseRules(value(settings, "pinrules." + fields[0])));
            m_pins.push_back(pin);
        }
        // Done after the loop, when the list of PINs is complete.
        m_objects.usePins(m_pins);
        // keys=<id hex>:<key reference hex>[:<public id hex>],... : RSA pairs
        // on the card, with their rules under "keyrules.<id hex>".
        for (const std::string &entry : list(value(settings, "keys"))) {
            // For "46:82:47" the private key gets identifier 46 and the public key 47, or 46 as
            // well when the third field is missing. Both share reference hex 82 and the rules
            // under "keyrules.46".
            const auto fields = testobjects::split(entry, ':');
            if (fields.size() < 2)
                continue;
            const auto reference = static_cast<unsigned char>(std::stoul(fields[1], nullptr, 16));
            const auto rules = parseRules(value(settings, "keyrules." + fields[0]));
            auto privateKey = boost::make_shared<testkeys::PrivateKey>(reference, rules);
            auto publicKey = boost::make_shared<testkeys::PublicKey>(reference, rules);
            privateKey->id = qv::Buffer::fromHex(fields[0]);
            publicKey->id = qv::Buffer::fromHex(fields.size() > 2 ? fields[2] : fields[0]);
            m_privateKeys.push_back(privateKey);
            m_publicKeys.push_back(publicKey);
            // Keeps new keys clear of configured ones: after reference hex 82 the next is at least
            // 83, while a configured 05 leaves the start value in place. The suffix makes the sum
            // unsigned for std::max.
            m_nextReference = std::max<unsigned>(m_nextReference, reference + 1u);
        }
    }
    const std::vector<app::AccessControlRule> &getAccessControlRules() const override { return m_rules; }
    // Forgets the objects read from the card.
    void clearCache() override { m_objects.forget(); }
    const std::string &getAID() const override { return m_aid; }
    void select(card::IChannel &channel) const override { selectAid(channel, qv::Buffer(m_aid.data(), m_aid.size())); }
    // Every object but the PINs and the information object goes; keys
    // only leave the lists.
    void wipe(card::IChannel &channel) override
    {
        // The store goes first, so if the card refuses, the key lists are still intact.
        // m_nextReference is not reset: the keys remain on the card, and a restarted counter would
        // give their references to new keys.
        m_objects.wipe(channel);
        m_privateKeys.clear();
        m_publicKeys.clear();
        m_created.clear();
    }
    // A card without the objects' directory gets the configured objects.
    void personalise(card::IChannel &channel) const { m_objects.personalise(channel); }
    void interceptionHook1(app::IInterceptionContext &) const override {}
    void interceptionHook2(app::IInterceptionContext &) const override {}
    void interceptionHook3(app::IInterceptionContext &) const override {}
    std::vector<std::string> getSupportedAlgorithms(int kind) const override
    {
        // Reports the configured lists as they stand, without comparing them to what getSignature
        // and getCipher accept. A test can therefore announce an algorithm that has no
        // implementation. Other kinds give an empty list.
        if (kind == SIGNATURE_ALGORITHMS)
            return m_signatures;
        return kind == CIPHER_ALGORITHMS ? m_ciphers : std::vector<std::string>();
    }
    // No digest is offered for any algorithm, so callers get a null pointer.
    boost::shared_ptr<app::crypto::IMessageDigest> getMessageDigest(const std::string &) const override { return {}; }
    boost::shared_ptr<app::crypto::ISignature> getSignature(const std::string &oid) const override
    {
        // Hash-based signatures are looked up first, then the raw one by its own identifier. An
        // identifier that matches neither gives null, not an exception.
        const testkeys::Hash *hash = testkeys::hashOf(oid);
        if (hash == nullptr && oid == testkeys::rawSignature().oid)
            hash = &testkeys::rawSignature();
        return hash ? boost::make_shared<testkeys::Signature>(*hash) : nullptr;
    }
    boost::shared_ptr<app::crypto::ICipher> getCipher(const std::string &oid) const override
    {
        // This is the object identifier of rsaEncryption, the one cipher there is; others give
        // null. getKeyPairGenerator uses the same test.
        return oid == "1.2.840.113549.1.1.1" ? boost::make_shared<testkeys::Cipher>() : nullptr;
    }
    boost::shared_ptr<app::crypto::IRandom> getRandom() const override
    {
        return boost::make_shared<testkeys::Random>();
    }
    boost::shared_ptr<app::crypto::IKeyPairGenerator> getKeyPairGenerator(const std::string &oid) const override
    {
        if (oid != "1.2.840.113549.1.1.1")
            return nullptr;
        // The callback holds a plain pointer to this application, so the generator must not be
        // used after the application is gone.
        return boost::make_shared<ListingGenerator>([this](const app::object::ICardObject &key) { adopt(key); });
    }

    // The PIN objects live in the plug-in: reading and writing them touches
    // no card file.
    // Key objects read their public values from the card and write theirs
    // to it; a written key joins the application's keys. The card cannot
    // delete keys: a deleted key only leaves the lists.
    void readCardObject(card::IChannel &channel, app::object::ICardObject &object) const override
    {
        // The store is asked first; an object it does not take is handled as a key. Writing and
        // deleting follow the same order.
        if (!m_objects.read(channel, object))
            testkeys::readKey(channel, object);
    }
    void writeCardObject(card::IChannel &channel, const app::object::ICardObject &object) const override
    {
        if (m_objects.write(channel, object))
            return;
        // Adopting comes after the write, so a key the card refused stays unlisted. For a key that
        // is listed already adopt does nothing, so writing it twice does not list it twice.
        testkeys::writeKey(channel, object);
        adopt(object);
    }
    void deleteCardObject(card::IChannel &channel, const app::object::ICardObject &object) const override
    {
        if (m_objects.remove(channel, object))
            return;
        // Keys are matched by address, not by identifier, so the caller must pass the very object
        // it got from the lists. The two totals show afterwards whether one was removed.
        const auto before = m_privateKeys.size() + m_publicKeys.size();
        m_privateKeys.erase(std::remove_if(m_privateKeys.begin(), m_privateKeys.end(),
                                           [&](const auto &key) { return key.get() == &object; }),
                            m_privateKeys.end());
        m_publicKeys.erase(std::remove_if(m_publicKeys.begin(), m_publicKeys.end(),
                                          [&](const auto &key) { return key.get() == &object; }),
                           m_publicKeys.end());
        // Nothing was removed, so the object is a PIN or a key that was never listed, and the
        // caller is told.
        if (before == m_privateKeys.size() + m_publicKeys.size())
            BOOST_THROW_EXCEPTION(card::CardException() << card::tag_error_text("test objects cannot be deleted"));
    }
    boost::shared_ptr<app::object::IPublicKey>
    createPublicKey(app::object::IPublicKey::PublicKeyType,
                    const std::vector<app::AccessControlRule> &rules) const override
    {
        // Each call takes a new reference, so a public and a private key created separately do not
        // share one.
        auto key = boost::make_shared<testkeys::PublicKey>(nextReference(), rules);
        // Keeps a share of the key, so that adopt can find it by address later and list the same
        // object the caller holds.
        m_created.push_back(key);
        return key;
    }
    boost::shared_ptr<app::object::IPrivateKey>
    createPrivateKey(app::object::IPrivateKey::PrivateKeyType,
                     const std::vector<app::AccessControlRule> &rules) const override
    {
        auto key = boost::make_shared<testkeys::PrivateKey>(nextReference(), rules);
        m_created.push_back(key);
        return key;
    }
    // Null unless the configuration turns on the card's data objects; the same goes for
    // createDataObject.
    boost::shared_ptr<app::object::ICertificate>
    createCertificate(app::object::ICertificate::CertificateType,
                      const std::vector<app::AccessControlRule> &rules) const override
    {
        return m_objects.enabled() ? m_objects.createCertificate(rules) : nullptr;
    }
    // Secret keys are not supported: none can be made, and getSecretKeys gives an empty list.
    boost::shared_ptr<app::object::ISecretKey>
    createSecretKey(app::object::ISecretKey::SecretKeyType, const std::vector<app::AccessControlRule> &) const override
    {
        return nullptr;
    }
    boost::shared_ptr<app::object::IDataObject>
    createDataObject(app::object::IDataObject::DataObjectType,
                     const std::vector<app::AccessControlRule> &rules) const override
    {
        return m_objects.enabled() ? m_objects.createDataObject(rules) : nullptr;
    }
    boost::shared_ptr<app::object::IApplicationInfo> getApplicationInfo(card::IChannel &channel) const override
    {
        return m_objects.info(channel);
    }
    // The vector is a copy but the PINs in it are shared, so a change made through a setter shows
    // in later calls too. The key getters work likewise.
    std::vector<boost::shared_ptr<app::object::IPin>> getPins(card::IChannel &) const override { return m_pins; }
    std::vector<boost::shared_ptr<app::object::ICertificate>> getCertificates(card::IChannel &channel) const override
    {
        return m_objects.certificates(channel);
    }
    std::vector<boost::shared_ptr<app::object::IDataObject>> getDataObjects(card::IChannel &channel) const override
    {
        return m_objects.dataObjects(channel);
    }
    std::vector<boost::shared_ptr<app::object::IPrivateKey>> getPrivateKeys(card::IChannel &) const override
    {
        return m_privateKeys;
    }
    std::vector<boost::shared_ptr<app::object::IPublicKey>> getPublicKeys(card::IChannel &) const override
    {
        return m_publicKeys;
    }
    std::vector<boost::shared_ptr<app::object::ISecretKey>> getSecretKeys(card::IChannel &) const override
    {
        return {};
    }

private:
    // A key this application made joins its keys once it is on the card.
    void adopt(const app::object::ICardObject &object) const
    {
        // Looks the object up by address among the keys made here. Keys from the configuration are
        // never in m_created and pass through without effect.
        for (const auto &key : m_created)
            if (key.get() == &object) {
                // m_created holds both sorts of key under their common base, so the casts decide
                // which list the key joins.
                if (auto privateKey = boost::dynamic_pointer_cast<app::object::IPrivateKey>(key))
                    m_privateKeys.push_back(privateKey);
                if (auto publicKey = boost::dynamic_pointer_cast<app::object::IPublicKey>(key))
                    m_publicKeys.push_back(publicKey);
            }
        // Removal waits until the loop is over, as erasing inside it would invalidate the
        // iteration.
        m_created.erase(
            std::remove_if(m_created.begin(), m_created.end(), [&](const auto &key) { return key.get() == &object; }),
            m_created.end());
    }

    // Raw AID bytes, not hex; select sends them as they are.
    std::string m_aid;
    std::vector<app::AccessControlRule> m_rules;
    std::vector<boost::shared_ptr<app::object::IPin>> m_pins;
    testobjects::Store m_objects;
    std::vector<std::string> m_signatures, m_ciphers;

    // A new reference for each key object made, after the configured ones.
    unsigned char nextReference() const { return static_cast<unsigned char>(m_nextReference++); }
    // Mutable because the repository and factory methods that change these lists are const in
    // their interfaces.
    mutable std::vector<boost::shared_ptr<app::object::IPrivateKey>> m_privateKeys;
    mutable std::vector<boost::shared_ptr<app::object::IPublicKey>> m_publicKeys;
    // Keys made by the factory and not yet on the card. They are not reported by getPrivateKeys or
    // getPublicKeys.
    mutable std::vector<boost::shared_ptr<app::object::IKey>> m_created;
    // New keys start at hex 10 unless a configured key has that reference or a higher one.
    mutable unsigned m_nextReference = 0x10;
};

#if DETECTION_PLUGIN_KIND == KIND_CARD
// The chosen base decides which discovery methods the class below has to provide. Every kind other
// than card and applet ends up as an application plug-in.
#define DETECTION_PLUGIN_BASE card::ICardPlugin
#elif DETECTION_PLUGIN_KIND == KIND_APPLET
#define DETECTION_PLUGIN_BASE card::IAppletPlugin
#else
#define DETECTION_PLUGIN_BASE app::IApplicationPlugin
#endif

// Holds nothing but the path of its configuration. Discovery reads the file anew each time, so
// answers follow the file and not earlier calls.
class DetectionPlugin final : public DETECTION_PLUGIN_BASE
{
public:
    // Has to run before any discovery call. If the context has no such value the path is empty,
    // read finds no file, and the plug-in reports nothing.
    void initialize(plugin::IContext &context) override { m_conf = context.getValue("plugin.conf").value_or(""); }
    void start() override {}
    void stop() override {}
    void finalize() override {}

#if DETECTION_PLUGIN_KIND == KIND_CARD
    boost::shared_ptr<card::ICard> createCard(card::IChannel &, const qv::Buffer &atr) override
    {
        const Settings settings = read(m_conf);
        // Noted before any decision, so the journal also shows calls that end in a refusal or an
        // exception.
        note("createCard " + atr.toHex());
        const std::string wanted = value(settings, "atr");
        // The ATR is compared as text and must be spelled as toHex writes it. A card that does not
        // match is declined before the error answers below are looked at, so those hit the
        // matching card alone.
        if (!wanted.empty() && wanted != atr.toHex())
            return {};
        const std::string answer = value(settings, "answer");
        // A null pointer declines the card; a missing answer does the same as "none".
        if (answer.empty() || answer == "none")
            return {};
        if (answer == "card-error")
            BOOST_THROW_EXCEPTION(card::CardException() << card::tag_error_text("test card plug-in refuses"));
        if (answer == "channel-error")
            BOOST_THROW_EXCEPTION(card::ChannelException() << card::tag_cause("test card plug-in lost the card"));
        // Any other answer is taken as the name of the card.
        return boost::make_shared<TestCard>(answer, atr, value(settings, "java") == "1",
                                            list(value(settings, "algorithms")), value(settings, "extra") == "throw");
    }
#elif DETECTION_PLUGIN_KIND == KIND_APPLET
    std::vector<boost::shared_ptr<card::IApplet>> getApplets(card::IChannel &channel,
                                                             const boost::shared_ptr<card::ICard> &) const override
    {
        const Settings settings = read(m_conf);
        note("getApplets");
        // Comes after the note and before the first SELECT, so a configured failure is journalled
        // but sends nothing to the card.
        maybeThrow(settings);
        std::vector<boost::shared_ptr<card::IApplet>> applets;
        // With twice=1 the whole list is walked again, which repeats the SELECT commands and
        // returns each applet as two separate objects.
        const int rounds = value(settings, "twice") == "1" ? 2 : 1;
        for (int round = 0; round < rounds; ++round) {
            for (const std::string &entry : list(value(settings, "applets"))) {
                // Without a colon find gives npos and the whole entry is the AID.
                const qv::Buffer aid = qv::Buffer::fromHex(entry.substr(0, entry.find(':')));
                const card::Response answer = channel << card::Apdu(0x00, 0xA4, 0x04, 0x00, aid);
                // An applet the card does not have is left out without an error.
                if (answer.getSW() != 0x9000)
                    continue;
                // A card that tells answers 00 for an applet not initialised.
                const qv::Buffer told = answer.getData();
                // Both sources must agree: the entry must not end in ":0", and the SELECT response
                // must be empty or start with a nonzero byte. An entry ending in ":1" whose
                // response starts with 00 is therefore not initialised.
                const bool initialized = (entry.size() < 2 || entry.substr(entry.size() - 2) != ":0") &&
                                         (told.size() == 0 || told.data()[0] != 0);
                applets.push_back(boost::make_shared<TestApplet>(aid, initialized, m_conf));
                // Adds a null pointer after each applet, to show how the caller copes with one.
                if (value(settings, "empty") == "1")
                    applets.push_back({});
            }
        }
        return applets;
    }
#else
    std::vector<boost::shared_ptr<app::IApplication>> getApplications(const boost::shared_ptr<const card::ICard> &,
                                                                      const boost::shared_ptr<card::IApplet> &applet,
                                                                      card::IChannel &channel) const override
    {
        // The applet's AID is part of the settings key: for an applet A000000001 the list stands
        // under "applet.A000000001". Without an applet the key is just "applet.".
        const std::string appletAid = applet ? applet->getAID().toHex() : std::string();
        note("getApplications applet " + appletAid);
        return applications(channel, "applet." + appletAid);
    }
    std::vector<boost::shared_ptr<app::IApplication>> getApplications(const boost::shared_ptr<const card::ICard> &,
                                                                      card::IChannel &channel) const override
    {
        note("getApplications card");
        return applications(channel, "card");
    }

private:
    // Common part of both getApplications forms; the key names the setting that lists the AIDs.
    // The result keeps the order of that list.
    std::vector<boost::shared_ptr<app::IApplication>> applications(card::IChannel &channel,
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
            // Only applications the card confirms are returned. Each SELECT changes the card's
            // current application, so the last one that succeeded stays selected afterwards.
            if (!selectAid(channel, aid))
                continue;
            // Here the null pointer goes before each application, so it is the first thing the
            // caller meets.
            if (value(settings, "empty") == "1")
                result.push_back({});
            auto application = boost::make_shared<TestApplication>(
                std::string(reinterpret_cast<const char *>(aid.data()), aid.size()), settings);
            // Follows directly on the SELECT above, while the new application is still the current
            // one on the card.
            application->personalise(channel);
            result.push_back(application);
        }
        return result;
    }
#endif

private:
    std::string m_conf;
};

// The caller owns the plug-in and gives it back through destroyPlugin, so that new and delete both
// happen in this library.
plugin::IPlugin *createPlugin()
{
    return new DetectionPlugin();
}

void destroyPlugin(plugin::IPlugin *object)
{
    // Deletes through the interface, which relies on a virtual destructor there. A null pointer
    // does nothing.
    delete object;
}

} // namespace

// The library's entry point. C linkage keeps the name unmangled and the default visibility exports
// it, so a loader can find it by name. The functions above have internal linkage and are reached
// through the two pointers stored here. `info` must not be null.
extern "C" __attribute__((visibility("default"))) void QueryPlugin(plugin::Info *info)
{
    info->major = 0;
    info->minor = 0;
    info->create = createPlugin;
    info->destroy = destroyPlugin;
}
