/*
 * Carries out card-management operations for one client's connection, each implemented one as a
 * lambda handed to runFrame. runFrame pins the node, opens the transaction through
 * TransactionGuard, reselects if asked and calls the lambda, which sets up further guards in
 * nested scopes. Clean-up follows from the order of destruction: secure messaging stops first,
 * then the authentication is dropped, and the transaction ends last. Node and observer are held
 * weakly: a lost node fails the operation with API_COMMUNICATION_FAILURE, while a lost observer
 * only drops the tree notifications.
 */
#include "iso24727/management/connection/CardApplicationConnection.h"

#include <cstring>

#include <boost/exception/diagnostic_information.hpp>

#include "card/CardException.h"
#include "card/IApplet.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/acl/ActionCodes.h"
#include "iso24727/event/Deliver.h"
#include "iso24727/event/FrameworkEvents.h"
#include "iso24727/management/APDUChannel.h"
#include "iso24727/management/node/AppletNode.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/FindAncestorNode.h"

namespace iso24727
{
namespace management
{
namespace connection
{

namespace
{
// Takes the operation's name from the caller, because __PRETTY_FUNCTION__ inside a lambda would
// name the lambda instead.
[[noreturn]] void raiseCode(int code, const char *function, int line)
{
    raiseFrameworkException(FrameworkException(code), function, __FILE__, line);
}

// 48 is '0' and 55 is 'A' minus 10, so '7' gives 7 and 'F' (70) gives 15. Other characters are not
// rejected: 'a' (97) gives 42, which no longer fits in four bits.
int hexValue(signed char c)
{
    return (c >= '0' && c <= '9') ? c - 48 : c - 55;
}

// Action codes of the card-management operations on the application.
enum : int {
    actionInit = 7,
    actionClear = 8,
    actionList = 13,
    actionDeleteApplet = 48,
    actionDeleteMF = 49,
    actionLoadApplet = 50
};
} // namespace

std::string hexEncodeName(const std::string &name)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(name.size() * 2);
    for (const char c : name) {
        // Where char is signed, a byte such as 0xE4 is negative and its shifted value would index
        // before the table. As unsigned it gives 14 and 4, hence "E4".
        const auto byte = static_cast<unsigned char>(c);
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0F]);
    }
    return text;
}

std::string hexDecodeName(const std::string &text)
{
    // Counts only up to the first NUL, even if the string object is longer. Halving drops an odd
    // last character: "41425" has length 5, so two bytes are decoded and the result is "AB".
    const std::size_t length = std::strlen(text.c_str());
    std::string name(length / 2, '\0');
    for (std::size_t i = 0; i < name.size(); ++i) {
        const int high = hexValue(static_cast<signed char>(text[2 * i]));
        const int low = hexValue(static_cast<signed char>(text[2 * i + 1]));
        // Unsigned arithmetic: the values of other characters may be negative.
        name[i] = static_cast<char>(((static_cast<unsigned>(high) << 4) | static_cast<unsigned>(low)) & 0xFFu);
    }
    return name;
}

// With maxBeginAttempts at 3 there are at most three begins and two reconnections; the third
// channel error leaves the constructor. The destructor does not run in that case, so
// endTransaction is called only for a begin that succeeded.
TransactionGuard::TransactionGuard(const boost::shared_ptr<ICardApplicationChannel> &channel,
                                   const boost::shared_ptr<application::ICardApplication> &application)
    : m_channel(channel), m_application(application)
{
    // A reset card answers the first begin with a channel error: forget what
    // was read from it, reconnect and begin again. A reader that keeps
    // failing ends the operation instead of holding the worker forever.
    for (int attempt = 1;; ++attempt) {
        try {
            m_channel->beginTransaction();
            return;
        } catch (const card::ChannelException &e) {
            // A card another program keeps is not had by reconnecting.
            if (attempt >= maxBeginAttempts || APDUChannel::heldElsewhere(e))
                throw;
        }
        // Cleared before the reconnection, so the cached data is gone even if reconnect throws. An
        // exception from either call leaves the constructor at once, without another attempt.
        m_application->clearCache();
        m_channel->reconnect();
    }
}

TransactionGuard::~TransactionGuard()
{
    // A destructor is noexcept by default, so an exception escaping here would end the program.
    try {
        m_channel->endTransaction();
    } catch (...) {
        // The operation's own result or exception stands.
    }
}

AuthenticationGuard::~AuthenticationGuard()
{
    try {
        m_channel->backupAuthentication();
        m_channel->verifyAuthentication();
    } catch (...) {
        // The operation's own result or exception stands.
    }
}

// Both conditions must hold. Secure messaging that is active without a request to close it stays
// up after the operation, and the channel keeps it.
SecureMessagingGuard::~SecureMessagingGuard()
{
    try {
        if (m_context.isSecureMessagingActive() && m_context.isCloseSecureMessaging())
            m_channel->stopSM();
    } catch (...) {
        // The operation's own result or exception stands.
    }
}

// The observer may be null: the weak pointer then never locks, and the notify methods return
// without doing anything.
CardApplicationConnection::CardApplicationConnection(const boost::shared_ptr<ICardApplicationChannel> &channel,
                                                     const boost::shared_ptr<const node::ApplicationNode> &node,
                                                     const boost::shared_ptr<ICardStateObserver> &observer)
    : m_channel(channel), m_node(node), m_observer(observer)
{
}

CardApplicationConnection::~CardApplicationConnection() = default;

boost::shared_ptr<application::ICardApplication> CardApplicationConnection::getApplication() const
{
    const boost::shared_ptr<const node::ApplicationNode> node = m_node.lock();
    if (!node)
        ISO24727_RAISE(FrameworkException(API_COMMUNICATION_FAILURE));
    return node->getApplication();
}

// The locked node pointer keeps the node alive for the whole frame, even if it leaves the tree
// meanwhile. Only card::ChannelException is translated; exceptions of other types, such as those a
// work lambda raises through raiseCode, pass through to the caller.
void CardApplicationConnection::runFrame(const char *function, bool reselect, const Work &work) const
{
    const boost::shared_ptr<const node::ApplicationNode> node = m_node.lock();
    if (!node)
        raiseCode(API_COMMUNICATION_FAILURE, function, __LINE__);
    const boost::shared_ptr<application::ICardApplication> application = node->getApplication();
    try {
        // Begun before the reselection, so that the selection and the work share one transaction.
        // As a local of the try block it is destroyed before the handler runs, so the transaction
        // has already ended when the translated exception is raised.
        const TransactionGuard transaction(m_channel, application);
        if (reselect)
            m_channel->reselectApplication(application);
        work(node, application);
    } catch (const card::ChannelException &e) {
        raiseFrameworkException(FrameworkException(API_COMMUNICATION_FAILURE)
                                    << tag_cause(boost::diagnostic_information(e)),
                                function, __FILE__, __LINE__);
    }
}

// A cross-cast from the channel interface, which yields null if the concrete channel does not
// implement the interception side. The reference points into m_channel and must not outlive it.
app::IInterceptionContext &CardApplicationConnection::interceptionContext() const
{
    auto *const context = dynamic_cast<app::IInterceptionContext *>(m_channel.get());
    if (context == nullptr)
        ISO24727_RAISE(FrameworkException(API_INTERNAL_ERROR) << tag_cause("channel without interception context"));
    return *context;
}

// The order matters: authentication is restored for the action, the hook sees the context before
// secure messaging starts, and only then is the applet loaded. deleteApplet and deleteMF follow
// the same sequence.
void CardApplicationConnection::loadApplet(const std::string &capFileName, const std::string &keyFileName,
                                           const std::string &securityDomainAid, const std::string &classAid,
                                           const std::vector<std::string> &aidList)
{
    runFrame(__PRETTY_FUNCTION__, true, [&](const auto &node, const auto &application) {
        // Created before restoreAuthentication, so that a restore failing halfway is still cleaned
        // up.
        const AuthenticationGuard authentication(m_channel);
        m_channel->restoreAuthentication(*application, actionLoadApplet);
        app::IInterceptionContext &context = interceptionContext();
        application->onLoadApplet(context);
        {
            // The inner block ends secure messaging before the observer is called, as the observer
            // receives the same channel. The guard exists before startSecureMessaging, so a failed
            // start is covered too.
            const SecureMessagingGuard secureMessaging(m_channel, context);
            m_channel->startSecureMessaging();
            application->loadApplet(*m_channel, capFileName, keyFileName, securityDomainAid, classAid, aidList);
        }
        // One call per entry of aidList: two AIDs give two calls, an empty list gives none. A
        // failed load throws earlier and notifies nobody.
        notifyCardContentChanged(*node, aidList.size());
    });
}

void CardApplicationConnection::deleteApplet(const std::string &cardApplicationName, const std::string &keyFileName,
                                             const std::string &packageAid)
{
    runFrame(__PRETTY_FUNCTION__, true, [&](const auto &node, const auto &application) {
        const AuthenticationGuard authentication(m_channel);
        m_channel->restoreAuthentication(*application, actionDeleteApplet);
        app::IInterceptionContext &context = interceptionContext();
        application->onDeleteApplet(context);
        {
            const SecureMessagingGuard secureMessaging(m_channel, context);
            m_channel->startSecureMessaging();
            application->deleteApplet(*m_channel, cardApplicationName, keyFileName, packageAid);
        }
        // Reached only if the deletion returned normally, so a failed one leaves the tree as it
        // was. The same text that named the application for deletion is read here as a hexadecimal
        // AID.
        notifyAppletRemoved(*node, cardApplicationName);
    });
}

void CardApplicationConnection::deleteMF()
{
    runFrame(__PRETTY_FUNCTION__, true, [&](const auto &node, const auto &application) {
        const AuthenticationGuard authentication(m_channel);
        m_channel->restoreAuthentication(*application, actionDeleteMF);
        app::IInterceptionContext &context = interceptionContext();
        application->onDeleteMF(context);
        {
            const SecureMessagingGuard secureMessaging(m_channel, context);
            m_channel->startSecureMessaging();
            application->deleteMF(*m_channel);
        }
        notifyCardEmptied(*node);
    });
}

// Needs the restored authentication like the applet operations, but calls no interception hook,
// starts no secure messaging and notifies no observer.
void CardApplicationConnection::initApplication(const qv::Buffer &cardApplicationName,
                                                const qv::Buffer &didAuthenticationData, const std::string &profileName)
{
    runFrame(__PRETTY_FUNCTION__, true, [&](const auto &, const auto &application) {
        const AuthenticationGuard authentication(m_channel);
        m_channel->restoreAuthentication(*application, actionInit);
        application->init(*m_channel, cardApplicationName, didAuthenticationData, profileName);
    });
}

void CardApplicationConnection::clearApplication(const qv::Buffer &data)
{
    // Carried out of the frame because the node is pinned only while it runs: the path is copied
    // and the application kept by shared pointer for the event. If the frame throws, no event is
    // sent.
    boost::shared_ptr<application::ICardApplication> cleared;
    std::string path;
    runFrame(__PRETTY_FUNCTION__, true, [&](const auto &node, const auto &application) {
        const AuthenticationGuard authentication(m_channel);
        m_channel->restoreAuthentication(*application, actionClear);
        application->reset(*m_channel, data);
        cleared = application;
        path = node->getPath();
    });
    // Observers hear of it once the card is free again.
    if (cleared)
        event::deliver(*cleared, event::ApplicationObjectModificationEvent(3, 3, path, std::string()));
}

// Passes false for reselect, so the list is read without selecting this application first. The
// access check for actionList still applies.
std::vector<std::string> CardApplicationConnection::getApplicationList() const
{
    std::vector<std::string> names;
    runFrame(__PRETTY_FUNCTION__, false, [&](const auto &, const auto &application) {
        const AuthenticationGuard authentication(m_channel);
        m_channel->restoreAuthentication(*application, actionList);
        names = application->getApplicationList(*m_channel);
    });
    return names;
}

// This operation and the ones after it up to modifyACL raise API_NOT_IMPLEMENTED without entering
// a frame. Neither node nor card is touched, so the answer is the same even when the node is gone.
void CardApplicationConnection::createApplication(const std::string &, const qv::Buffer &)
{
    ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED));
}

void CardApplicationConnection::deleteApplication(const std::string &)
{
    ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED));
}

std::vector<std::string> CardApplicationConnection::getApplicationServiceList() const
{
    ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED));
}

void CardApplicationConnection::createApplicationService(const std::string &)
{
    ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED));
}

void CardApplicationConnection::loadApplicationService(const std::string &, const qv::Buffer &)
{
    ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED));
}

void CardApplicationConnection::deleteApplicationService(const std::string &)
{
    ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED));
}

qv::Buffer CardApplicationConnection::describeApplicationService(const std::string &)
{
    ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED));
}

qv::Buffer CardApplicationConnection::hash(const std::string &, const qv::Buffer &)
{
    ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED));
}

bool CardApplicationConnection::verifyCertificate(const std::string &, const qv::Buffer &)
{
    ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED));
}

void CardApplicationConnection::modifyACL(int, const std::string &, const std::string &, const std::string &,
                                          const qv::Buffer &)
{
    ISO24727_RAISE(FrameworkException(API_NOT_IMPLEMENTED));
}

// Finds the object that targetType and targetName denote and returns its access list. No
// authentication is restored, so reading the list depends on no access check here. An unknown type
// gives API_INCORRECT_PARAMETER, a target not found API_NAMED_ENTITY_NOT_FOUND.
qv::Buffer CardApplicationConnection::getACL(int targetType, const std::string &targetName)
{
    qv::Buffer result;
    const char *const function = __PRETTY_FUNCTION__;
    runFrame(function, true, [&](const auto &, const auto &application) {
        boost::shared_ptr<const acl::IAccessControlled> target;
        // A DID name stays encoded, because findDidByName decodes it itself and a "@" suffix would
        // not survive decoding. For the other types, "4142" becomes "AB".
        const std::string name = targetType == 2 ? std::string() : hexDecodeName(targetName);
        switch (targetType) {
        case 0: {
            // An empty name means the currently selected data set.
            const std::string &wanted = name.empty() ? m_selectedDataSetName : name;
            for (const auto &dataSet : application->getDataSets(*m_channel))
                if (dataSet->getName() == wanted) {
                    target = dataSet;
                    break;
                }
            break;
        }
        case 1:
            for (const auto &dataSet : application->getDataSets(*m_channel))
                if (dataSet->getName() == m_selectedDataSetName) {
                    // Here the name denotes a DSI inside the selected data set. A missing data set
                    // and a null result both leave target null and end in the same not-found error
                    // below.
                    target = dataSet->getDSIAccessControlled(name);
                    break;
                }
            break;
        case 2:
            // A name a PIN and a key share is the key's, as for every
            // operation but the PIN's own; "@" and a protocol pick the DID.
            target = findDidByName(*application, targetName, std::string(), function);
            break;
        case 3:
            target = application;
            break;
        default:
            raiseCode(API_INCORRECT_PARAMETER, function, __LINE__);
        }
        if (!target)
            raiseCode(API_NAMED_ENTITY_NOT_FOUND, function, __LINE__);
        result = target->aclList();
    });
    return result;
}

// The search starts at the parent and climbs to the card node. If there is no card above, or the
// observer is gone, the notification is skipped silently, since the work on the card is already
// done.
void CardApplicationConnection::notifyCardContentChanged(const node::ApplicationNode &node, std::size_t times) const
{
    const auto card = node::findAncestorNode<node::CardNode>(node.getParent());
    const boost::shared_ptr<ICardStateObserver> observer = m_observer.lock();
    if (!card || !observer)
        return;
    for (std::size_t i = 0; i < times; ++i)
        observer->cardContentChanged(*m_channel, card);
}

void CardApplicationConnection::notifyAppletRemoved(const node::ApplicationNode &node, const std::string &aidText) const
{
    const auto card = node::findAncestorNode<node::CardNode>(node.getParent());
    const boost::shared_ptr<ICardStateObserver> observer = m_observer.lock();
    if (!card || !observer)
        return;
    // The buffer wipes the converted AID when it goes.
    const qv::Buffer aid = qv::Buffer::fromHex(aidText);
    // Compares AIDs by value and skips children that are no applet node or have no applet. Without
    // a match nothing is reported; if several match, the last one is. nodeRemoved comes after the
    // loop, so it cannot disturb the iteration.
    boost::shared_ptr<node::INode> match;
    for (const auto &child : card->getChildren()) {
        const auto appletNode = boost::dynamic_pointer_cast<node::AppletNode>(child);
        if (appletNode && appletNode->getApplet() && appletNode->getApplet()->getAID() == aid)
            match = child;
    }
    if (match)
        observer->nodeRemoved(*m_channel, match);
}

// Reports the card node once instead of each child, leaving it to the observer to deal with what
// was below it.
void CardApplicationConnection::notifyCardEmptied(const node::ApplicationNode &node) const
{
    const auto card = node::findAncestorNode<node::CardNode>(node.getParent());
    const boost::shared_ptr<ICardStateObserver> observer = m_observer.lock();
    if (!card || !observer)
        return;
    observer->cardEmptied(*m_channel, card);
}

} // namespace connection
} // namespace management
} // namespace iso24727
