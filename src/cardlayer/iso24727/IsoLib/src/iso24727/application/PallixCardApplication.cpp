/*
 * Does the management work of a whole card through the services that the card offers by name. An
 * operation that touches the card first locks the weak card node, then looks up its service, and
 * throws a FrameworkException when either is not there. The onLoadApplet, onDeleteApplet and
 * onDeleteMF hooks only fill an interception context with keys and authentication specs;
 * loadApplet, deleteApplet and deleteMF work on the channel they are given and set up no secure
 * messaging themselves. The access rules are fixed at construction and tied to action codes by one
 * static table.
 */
#include "iso24727/application/PallixCardApplication.h"

#include <string.h>

#include <boost/make_shared.hpp>

#include "app/IInterceptionContext.h"
#include "card/CardException.h"
#include "card/InitSpec.h"
#include "card/crypto/spec/GPAuthenticationSpec.h"
#include "card/crypto/spec/SymMutualAuthenticationSpec.h"
#include "card/service/IAppletManagementService.h"
#include "card/service/ICardManagementService.h"
#include "card/service/ICryptographyService.h"
#include "card/service/KeyRef.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/application/CardManagementSettings.h"
#include "iso24727/management/node/AppletNode.h"
#include "iso24727/management/node/ApplicationNode.h"
#include "iso24727/management/node/CardNode.h"

namespace iso24727
{
namespace application
{
namespace
{

using card::crypto::spec::GPAuthenticationSpec;
using card::crypto::spec::IAuthenticationSpec;
using card::crypto::spec::SymMutualAuthenticationSpec;

// Names by which service() asks the card for an interface. Each must be used with its matching
// service type, or the cast there fails.
const char kCardManagement[] = "CardManagementService";
const char kAppletManagement[] = "AppletManagementService";
const char kCryptography[] = "CryptographyService";

// The byte E8 and the contents octets of the object identifier 1.0.24727.2.
const char kName[] = {'\xE8', '\x28', '\x81', '\xC1', '\x17', '\x02'};

// Access bits of the rules and the action codes each of them grants, in the
// order in which they are tested and listed.
struct ActionGroup {
    // A bit position in accessMode, not a mask: 3 is tested as 1u << 3, which is 8.
    unsigned bit;
    std::vector<int> actions;
};
const std::vector<ActionGroup> &actionGroups()
{
    // Built once at the first call, which C++11 makes thread-safe, and shared by reference
    // afterwards. Bit 3 stands before bit 2, so the table and not the bit value decides the order
    // of listed actions. No action code occurs twice, so a search by action has at most one match.
    static const std::vector<ActionGroup> groups{
        {0, {13, 16, 22, 24, 38, 20}}, {1, {17, 18, 14, 23}}, {3, {25, 15, 19}}, {2, {21, 33}}};
    return groups;
}

// The noreturn mark lets functions with a result, such as createDid, end in this call without a
// return statement.
[[noreturn]] void fail(int code)
{
    ISO24727_RAISE(FrameworkException(code));
}

// The card's service of that name; a card that does not offer it fails
// with code 20.
template <class Service> boost::shared_ptr<Service> service(card::ICard &card, const char *name)
{
    if (!card.hasInterface(name))
        fail(API_INTERNAL_ERROR);
    // The cast gives null for an interface of another type; that fails like a service not offered,
    // so callers never receive a null pointer.
    auto found = boost::dynamic_pointer_cast<Service>(card.getInterface(name));
    if (!found)
        fail(API_INTERNAL_ERROR);
    return found;
}

class PallixCardApplicationInfo : public ICardApplicationInfo
{
public:
    boost::optional<std::int32_t> getVersion() const override { return boost::none; }
    boost::optional<std::string> getSerialNumber() const override { return boost::none; }
    boost::optional<std::string> getManufacturer() const override { return std::string("Tarvo"); }
    boost::optional<std::uint8_t> getFlags() const override { return boost::none; }
    boost::optional<std::vector<std::string>> getAlgorithms() const override { return boost::none; }
    boost::optional<std::string> getIssuerId() const override { return boost::none; }
    boost::optional<std::string> getHolderId() const override { return boost::none; }
    boost::optional<std::string> getPreferredLanguage() const override { return boost::none; }
    boost::optional<std::string> getName() const override { return std::string("Pallix Application"); }
    boost::optional<std::string> getLabel() const override { return std::string("Tarvo Pallix Application"); }
    void setSerialNumber(const std::string &) override {}
    void setManufacturer(const std::string &) override {}
    void setFlags(std::uint8_t) override {}
    void setIssuerId(const std::string &) override {}
    void setHolderId(const std::string &) override {}
    void setPreferredLanguage(const std::string &) override {}
    void setName(const std::string &) override {}
};

// What the connection starts secure messaging from.
class SecureMessagingParams : public app::ISecureMessagingParams
{
public:
    // Scheme and specs are moved into the members. Their getters return references that are valid
    // only while this object lives, so a user must hold a shared pointer to it.
    SecureMessagingParams(const boost::shared_ptr<card::service::ICryptographyService> &service, std::string scheme,
                          std::vector<boost::shared_ptr<IAuthenticationSpec>> specs)
        : m_service(service), m_scheme(std::move(scheme)), m_specs(std::move(specs))
    {
    }
    const std::string &getSchemeName() const override { return m_scheme; }
    const std::vector<boost::shared_ptr<IAuthenticationSpec>> &getAuthenticationSpecs() const override
    {
        return m_specs;
    }
    boost::shared_ptr<card::service::ICryptographyService> getCryptographyService() const override { return m_service; }

private:
    boost::shared_ptr<card::service::ICryptographyService> m_service;
    std::string m_scheme;
    std::vector<boost::shared_ptr<IAuthenticationSpec>> m_specs;
};

// Last step of both secure messaging set-ups. It runs after all keys are read and all specs are
// built, so an earlier failure leaves the context untouched.
void arm(app::IInterceptionContext &context, const boost::shared_ptr<card::service::ICryptographyService> &service,
         const char *scheme, std::vector<boost::shared_ptr<IAuthenticationSpec>> specs)
{
    context.setSecureMessagingParams(boost::make_shared<SecureMessagingParams>(service, scheme, std::move(specs)));
    context.setCloseSecureMessaging(true);
}

void gpSecureMessaging(card::ICard &card, app::IInterceptionContext &context)
{
    // Looked up before the key is read, so a card without this service fails with no key in
    // memory.
    const auto crypto = service<card::service::ICryptographyService>(card, kCryptography);
    // Wiped when it goes, also on an exception.
    const qv::Buffer key = detail::readCardManagementKey(detail::kGPStaticKey);
    std::vector<boost::shared_ptr<IAuthenticationSpec>> specs;
    // The order of the two specs is the order in which getAuthenticationSpecs hands them out:
    // three static keys first, the single master key second.
    specs.push_back(boost::make_shared<GPAuthenticationSpec>(0, GPAuthenticationSpec::C_MAC, key, key, key));
    specs.push_back(boost::make_shared<GPAuthenticationSpec>(0, GPAuthenticationSpec::C_MAC, key));
    arm(context, crypto, "GP SM", std::move(specs));
}

// The bytes of the hexadecimal text, an odd last digit getting a 0 before
// it.
qv::Buffer aid(const std::string &text)
{
    // For example, "A001" gives the bytes A0 01, and so does "A01".
    return qv::Buffer::fromHex(text);
}

} // namespace

// Node and observer are kept as weak references: the card node reaches its applications through
// its children, and a strong reference back could keep both alive for good. kName has no
// terminating zero, so its length is passed along; sizeof gives 6.
PallixCardApplication::PallixCardApplication(const boost::shared_ptr<management::ICardStateObserver> &observer,
                                             const boost::shared_ptr<management::node::CardNode> &card)
    : AbstractCardApplication(std::string(kName, sizeof kName)), m_observer(observer), m_card(card)
{
    m_rules.emplace_back(app::AccessControlRule::READ | app::AccessControlRule::UPDATE |
                             app::AccessControlRule::EXECUTE,
                         boost::make_shared<app::AlwaysSecurityCondition>());
    m_rules.emplace_back(app::AccessControlRule::DELETE, boost::make_shared<app::NeverSecurityCondition>());
}

PallixCardApplication::~PallixCardApplication() = default;

// Turns the weak reference into a strong one and never returns null. Callers keep the result in a
// local variable, because the node could otherwise go away in the middle of an operation that uses
// its card.
boost::shared_ptr<management::node::CardNode> PallixCardApplication::cardNode() const
{
    auto node = m_card.lock();
    if (!node)
        fail(API_INTERNAL_ERROR);
    return node;
}

std::vector<std::string> PallixCardApplication::getSupportedAlgorithms() const
{
    return {};
}

void PallixCardApplication::onLoadApplet(app::IInterceptionContext &context) const
{
    const auto node = cardNode();
    gpSecureMessaging(*node->getCard(), context);
}

void PallixCardApplication::onDeleteApplet(app::IInterceptionContext &context) const
{
    const auto node = cardNode();
    gpSecureMessaging(*node->getCard(), context);
}

// Offers two ways to authenticate, first with separate encryption and MAC keys, then with a master
// key, both for the same key reference, terminal identifier and card serial number. The refusal
// for Java cards comes from deleteMF, not from here.
void PallixCardApplication::onDeleteMF(app::IInterceptionContext &context) const
{
    const auto node = cardNode();
    card::ICard &card = *node->getCard();
    const auto crypto = service<card::service::ICryptographyService>(card, kCryptography);
    card::service::KeyRef keyRef;
    keyRef.keyNumber = 1;
    keyRef.keySize = 0;
    keyRef.global = 1;
    const qv::Buffer encKey = detail::readCardManagementKey(detail::kHalcyteEncKey);
    const qv::Buffer macKey = detail::readCardManagementKey(detail::kHalcyteMacKey);
    const qv::Buffer masterKey = detail::readCardManagementKey(detail::kHalcyteMasterKey);
    const qv::Buffer terminal = detail::readCardManagementKey(detail::kHalcyteTerminalId);
    // Built from pointer and length, so a zero byte inside the identifier does not cut it short.
    std::string terminalId(reinterpret_cast<const char *>(terminal.data()), terminal.size());
    std::vector<boost::shared_ptr<IAuthenticationSpec>> specs;
    // A std::string does not clear its memory when destroyed, so the identifier is wiped by hand
    // on both ways out. The handler rethrows, so the caller still gets the first exception.
    try {
        specs.push_back(boost::make_shared<SymMutualAuthenticationSpec>(encKey, macKey, keyRef, terminalId,
                                                                        card.getSerialNumber()));
        specs.push_back(
            boost::make_shared<SymMutualAuthenticationSpec>(masterKey, keyRef, terminalId, card.getSerialNumber()));
    } catch (...) {
        explicit_bzero(&terminalId[0], terminalId.size());
        throw;
    }
    // A plain memset could be dropped by the compiler, as the string is not read again;
    // explicit_bzero is not.
    explicit_bzero(&terminalId[0], terminalId.size());
    arm(context, crypto, "HALCYTE SM", std::move(specs));
}

boost::shared_ptr<ICardApplicationInfo> PallixCardApplication::getInfo(card::IChannel &) const
{
    return boost::make_shared<PallixCardApplicationInfo>();
}

// The record from getInfo is fixed, so a change is refused instead of being silently dropped.
void PallixCardApplication::updateInfo(card::IChannel &, const boost::shared_ptr<ICardApplicationInfo> &) const
{
    fail(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION);
}

std::vector<std::string> PallixCardApplication::getApplicationList(card::IChannel &) const
{
    const auto node = cardNode();
    std::vector<std::string> paths;
    for (const auto &child : node->getChildren()) {
        if (auto application = boost::dynamic_pointer_cast<management::node::ApplicationNode>(child)) {
            // Leaves out this application by object identity, not by name.
            if (application->getApplication().get() != static_cast<const ICardApplication *>(this))
                paths.push_back(application->getPath());
        } else if (auto applet = boost::dynamic_pointer_cast<management::node::AppletNode>(child)) {
            // Goes one level below the applet; an applet without children adds nothing. If the
            // card node holds this application, an applet with X and Y, and an application Z, the
            // result is the paths of X, Y and Z.
            for (const auto &below : applet->getChildren())
                paths.push_back(below->getPath());
        }
    }
    return paths;
}

boost::shared_ptr<IDifferentialIdentity> PallixCardApplication::createDid(const std::string &, const std::string &,
                                                                          const std::vector<qv::Buffer> &,
                                                                          const std::string &, const qv::Buffer &,
                                                                          card::IChannel &) const
{
    fail(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION);
}

void PallixCardApplication::init(card::IChannel &channel, const qv::Buffer &name, const qv::Buffer &authData,
                                 const std::string &)
{
    const auto node = cardNode();
    // Held from the start, so that a personalised card is always reported.
    const auto observer = m_observer.lock();
    if (!observer)
        fail(API_INTERNAL_ERROR);
    const auto &card = node->getCard();
    const auto management = service<card::service::ICardManagementService>(*card, kCardManagement);
    // InitSpec takes the authentication data first and the name second, the reverse of this
    // method's parameters. Both are qv::Buffer, so the compiler would not notice a swap.
    card::InitSpec spec(authData, name, 4, 8, 3, card->getSerialNumber());
    management->initialize(channel, spec);
    // Cleared before the observer runs, so the secrets do not stay in memory during its work.
    spec.wipe();
    // Reached only when initialize did not throw.
    observer->applicationsAdded(channel, node);
}

void PallixCardApplication::reset(card::IChannel &, const qv::Buffer &)
{
    fail(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION);
}

void PallixCardApplication::loadApplet(card::IChannel &channel, const std::string &capFileName, const std::string &,
                                       const std::string &securityDomainAid, const std::string &classAid,
                                       const std::vector<std::string> &aidList)
{
    const auto node = cardNode();
    const auto applets = service<card::service::IAppletManagementService>(*node->getCard(), kAppletManagement);
    // Holds the characters of the argument itself; no file is opened here. The same buffer goes to
    // the load and to every installation.
    const qv::Buffer capFile(capFileName.data(), capFileName.size());
    try {
        applets->loadPackage(channel, capFile, aid(securityDomainAid));
    } catch (const card::CardException &) {
        // A package already on the card, for one: the installation goes on.
    }
    const qv::Buffer classBytes = aid(classAid);
    // Installs in list order. An exception ends the loop and the instances installed before it are
    // not undone; an empty list leaves just the load attempt.
    for (const auto &instance : aidList)
        applets->installApplet(channel, capFile, classBytes, aid(instance), qv::Buffer(), false);
}

void PallixCardApplication::deleteApplet(card::IChannel &channel, const std::string &appletAid, const std::string &,
                                         const std::string &packageAid)
{
    const auto node = cardNode();
    const auto applets = service<card::service::IAppletManagementService>(*node->getCard(), kAppletManagement);
    // The applet goes first, because a card normally refuses to delete a package that still has
    // instances. A failure here is not caught, and the package is then left alone.
    applets->deleteApplet(channel, aid(appletAid));
    try {
        applets->deletePackage(channel, aid(packageAid));
    } catch (const card::CardException &) {
        // The applet is gone; a package that stays is no failure.
    }
}

void PallixCardApplication::deleteMF(card::IChannel &channel)
{
    const auto node = cardNode();
    const auto &card = node->getCard();
    // Tested before the service lookup, so a Java card gets this refusal and not the internal
    // error of an absent service.
    if (card->isJavaCard())
        fail(API_INAPPROPRIATE_PROTOCOL_FOR_ACTION);
    service<card::service::ICardManagementService>(*card, kCardManagement)->deleteMF(channel);
}

void PallixCardApplication::reselect(card::IChannel &channel) const
{
    const auto node = cardNode();
    const auto &card = node->getCard();
    // Only the service for this kind of card is looked up, so the other one may be absent.
    if (card->isJavaCard())
        service<card::service::IAppletManagementService>(*card, kAppletManagement)->selectCardManager(channel);
    else
        service<card::service::ICardManagementService>(*card, kCardManagement)->selectMF(channel);
}

// Joins the groups of all bits set in the rule, in table order. An accessMode of 5 has bits 0 and
// 2 set and gives 13, 16, 22, 24, 38, 20, 21, 33; a mode with none of the four bits gives an empty
// list.
std::vector<int> PallixCardApplication::getAllowedActions(const app::AccessControlRule &rule) const
{
    std::vector<int> actions;
    for (const auto &group : actionGroups())
        if (rule.accessMode & (1u << group.bit))
            actions.insert(actions.end(), group.actions.begin(), group.actions.end());
    return actions;
}

// Goes the other way, from action to bit to rule: action 33 is in the group of bit 2, so m_rules
// is searched for bit 2. An action in no group, such as 12, gives an empty pointer, which the
// caller must test for.
boost::shared_ptr<app::ISecurityCondition> PallixCardApplication::getSecurityCondition(int action) const
{
    for (const auto &group : actionGroups())
        for (int code : group.actions)
            if (code == action)
                return firstConditionWithBit(m_rules, group.bit);
    return {};
}

} // namespace application
} // namespace iso24727
