// The DID operations of the card-application connection: list, create,
// describe, update, delete, authenticate and deauthenticate.
#include <chrono>
#include <typeinfo>

#include "card/CardException.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/acl/ActionCodes.h"
#include "iso24727/application/protocol/GenericCryptography.h"
#include "iso24727/application/protocol/PinCompare.h"
#include "iso24727/event/Deliver.h"
#include "iso24727/event/FrameworkEvents.h"
#include "iso24727/management/connection/CardApplicationConnection.h"
#include "qv/Log.h"

namespace iso24727
{
namespace management
{
namespace connection
{

namespace
{
const char *const pinProtocol = "1.0.24727.3.0.0.7";

enum : int { didCreated = 0, didDeleted = 1, didChanged = 2 };
const int didObjectType = 0;

// The access a DIDUpdate asks for: a PIN DID's depends on what the call does
// to the PIN (set, change or flags only), every other DID's is one code.
int updateAction(bool pinDid, std::size_t markers)
{
    if (!pinDid)
        return acl::DIDUpdate;
    if (markers == 0)
        return acl::DIDUpdate;
    return markers == 1 ? acl::DIDUpdateMarker : acl::DIDUpdateMarkers;
}

// PKCS#15 keeps PIN and key identifiers apart, so names are unique only
// within a kind: PIN DIDs, and every other DID.
bool isPinDid(const application::IDifferentialIdentity &did)
{
    return did.matchesProtocol(pinProtocol);
}

// Undoes an update that will not reach the card, so that no later write
// carries out what a failed or refused caller staged.
void discardPendingUpdate(application::IDifferentialIdentity &did)
{
    try {
        if (auto *const keyPair = dynamic_cast<application::protocol::GenericCryptography *>(&did))
            keyPair->discardUpdate();
        else if (auto *const pin = dynamic_cast<application::protocol::PinCompare *>(&did))
            pin->discardUpdate();
    } catch (...) {
        // The operation's own exception stands.
    }
}
} // namespace

boost::shared_ptr<application::IDifferentialIdentity>
CardApplicationConnection::findDidByName(const application::ICardApplication &application, const std::string &hexName,
                                         const std::string &protocol, const char *function, bool pinFirst) const
{
    const std::size_t at = hexName.find('@');
    const std::string name = hexDecodeName(hexName.substr(0, at));
    const std::string wanted = at == std::string::npos ? protocol : hexName.substr(at + 1);
    boost::shared_ptr<application::IDifferentialIdentity> otherKind;
    if (protocol.empty() || wanted == protocol) {
        for (const auto &did : application.getDids(*m_channel, wanted)) {
            if (!did || did->getName() != name)
                continue;
            if (isPinDid(*did) == pinFirst)
                return did;
            if (!otherKind)
                otherKind = did;
        }
    }
    if (otherKind)
        return otherKind;
    raiseFrameworkException(FrameworkException(API_NAMED_ENTITY_NOT_FOUND), function, __FILE__, __LINE__);
}

void CardApplicationConnection::notifyDidModified(const node::ApplicationNode &node,
                                                  application::ICardApplication &application, int modification,
                                                  const std::string &didName)
{
    event::deliver(application,
                   event::ApplicationObjectModificationEvent(modification, didObjectType, node.getPath(), didName));
}

std::vector<std::string> CardApplicationConnection::getDIDList(const std::string &protocol) const
{
    std::vector<std::string> names;
    runFrame(__PRETTY_FUNCTION__, true, [&](const auto &, const auto &application) {
        const AuthenticationGuard authentication(m_channel);
        m_channel->restoreAuthentication(*application, acl::DIDList);
        // The filter is a protocol identifier, not a name: it is not decoded.
        for (const auto &did : application->getDids(*m_channel, protocol))
            names.push_back(hexEncodeName(did->getName()));
    });
    return names;
}

void CardApplicationConnection::createDID(const std::string &name, const std::string &protocol,
                                          const std::vector<qv::Buffer> &markers, const std::string &text,
                                          const qv::Buffer &data)
{
    const char *const function = __PRETTY_FUNCTION__;
    // "@" and a protocol pick a DID that exists; as a new name they would
    // decode to bytes nobody meant.
    if (name.find('@') != std::string::npos)
        raiseFrameworkException(FrameworkException(API_INCORRECT_PARAMETER)
                                    << tag_cause("a DID name to create carries no protocol"),
                                function, __FILE__, __LINE__);
    runFrame(function, true, [&](const auto &node, const auto &application) {
        const std::string decoded = hexDecodeName(name);
        const bool pinKind = protocol == pinProtocol;
        for (const auto &did : application->getDids(*m_channel, std::string()))
            if (did && did->getName() == decoded && isPinDid(*did) == pinKind)
                raiseFrameworkException(FrameworkException(API_NAME_EXISTS), function, __FILE__, __LINE__);
        // Until writeDid the new DID lives only here: a refused check drops it.
        const boost::shared_ptr<application::IDifferentialIdentity> created =
            application->createDid(decoded, protocol, markers, text, data, *m_channel);
        if (!created)
            raiseFrameworkException(FrameworkException(API_INTERNAL_ERROR) << tag_cause("the application made no DID"),
                                    function, __FILE__, __LINE__);
        {
            const AuthenticationGuard authentication(m_channel);
            m_channel->restoreAuthentication(*created, acl::DIDCreate);
            application->writeDid(*m_channel, created);
        }
        notifyDidModified(*node, *application, didCreated, created->getName());
    });
}

void CardApplicationConnection::getDIDContents(const std::string &didName, std::string &protocol, qv::Buffer &marker,
                                               std::string &secondProtocol, qv::Buffer &secondBuffer)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    log.addParamIn("didName", hexDecodeName(didName));
    const char *const function = __PRETTY_FUNCTION__;
    // A PIN's description carries the card's retry counter, which every
    // new client asks for: a reading that began after this call came (while
    // it waited for the card behind other clients) answers it as well as
    // one of its own would, so that calls at once share a reading.
    const auto asked = std::chrono::steady_clock::now();
    // Describing needs no access: nothing is restored and no guard armed.
    runFrame(function, false, [&](const auto &, const auto &application) {
        const auto did = findDidByName(*application, didName, std::string(), function);
        const auto *const shared =
            isPinDid(*did) ? dynamic_cast<const application::AbstractDifferentialIdentity *>(did.get()) : nullptr;
        if (shared) {
            if (auto described = shared->describedSince(asked)) {
                protocol = std::move(described->protocol);
                marker = std::move(described->marker);
                secondProtocol = std::move(described->secondProtocol);
                secondBuffer = std::move(described->secondBuffer);
                return;
            }
        }
        m_channel->reselectApplication(application);
        const auto begun = std::chrono::steady_clock::now();
        did->describe(*m_channel, protocol, marker, secondProtocol, secondBuffer);
        if (shared)
            shared->keepDescription({begun, protocol, marker, secondProtocol, secondBuffer});
    });
}

void CardApplicationConnection::updateDID(const std::string &name, const std::vector<qv::Buffer> &markers,
                                          const qv::Buffer &qualifier)
{
    const char *const function = __PRETTY_FUNCTION__;
    // Two markers change a PIN: the application may want its hook and the
    // channel its authenticated state first.
    const bool pinChange = markers.size() == 2;
    runFrame(function, !pinChange, [&](const auto &node, const auto &application) {
        if (pinChange) {
            application->interceptionHook1(interceptionContext());
            m_channel->selectChannel();
            m_channel->reselectApplication(application);
        }
        // A PIN change or PIN attributes mean the PIN of a shared name.
        const auto did = findDidByName(*application, name, std::string(), function, pinChange || !qualifier.empty());
        const bool pinDid = isPinDid(*did);
        const int action = updateAction(pinDid, markers.size());
        // A PIN DID is checked before it stages anything, so a refused caller
        // leaves no PIN value behind for a later write to set. Any other DID
        // is checked after update (its rule may depend on what update
        // stages). Whatever was staged is undone when the call fails before
        // the DID's own write ran (a write drops it itself).
        if (!pinDid)
            did->update(*m_channel, markers, qualifier);
        try {
            const AuthenticationGuard authentication(m_channel);
            m_channel->restoreAuthentication(*did, action);
            if (pinDid)
                did->update(*m_channel, markers, qualifier);
            try {
                application->writeDid(*m_channel, did);
            } catch (const card::ChannelException &) {
                throw;
            } catch (...) {
                // The PIN's retry counter may have changed on the card.
                if (pinChange)
                    notifyDidModified(*node, *application, didChanged, did->getName());
                throw;
            }
        } catch (...) {
            discardPendingUpdate(*did);
            throw;
        }
        notifyDidModified(*node, *application, didChanged, did->getName());
    });
}

void CardApplicationConnection::deleteDID(const std::string &name)
{
    const char *const function = __PRETTY_FUNCTION__;
    runFrame(function, true, [&](const auto &node, const auto &application) {
        const auto did = findDidByName(*application, name, std::string(), function);
        {
            const AuthenticationGuard authentication(m_channel);
            m_channel->restoreAuthentication(*did, acl::DIDDelete);
            application->deleteDid(*m_channel, did);
        }
        notifyDidModified(*node, *application, didDeleted, did->getName());
    });
}

bool CardApplicationConnection::authenticate(const std::string &name, const qv::Buffer &authenticationData,
                                             qv::Buffer &response)
{
    const char *const function = __PRETTY_FUNCTION__;
    bool verdict = false;
    runFrame(function, false, [&](const auto &node, const auto &application) {
        application->interceptionHook1(interceptionContext());
        m_channel->selectChannel();
        m_channel->reselectApplication(application);
        const auto did = findDidByName(*application, name, pinProtocol, function);
        {
            const AuthenticationGuard authentication(m_channel);
            m_channel->restoreAuthentication(*did, acl::DIDAuthenticate);
            verdict = did->authenticate(*m_channel, authenticationData, response);
        }
        // A refused PIN changed its retry counter.
        if (!verdict)
            notifyDidModified(*node, *application, didChanged, did->getName());
    });
    return verdict;
}

void CardApplicationConnection::deauthenticate(const std::string &name)
{
    const char *const function = __PRETTY_FUNCTION__;
    runFrame(function, true, [&](const auto &, const auto &application) {
        const auto did = findDidByName(*application, name, pinProtocol, function);
        const AuthenticationGuard authentication(m_channel);
        m_channel->restoreAuthentication(*did, acl::DIDDeAuthenticate);
        did->deauthenticate(*m_channel);
    });
}

} // namespace connection
} // namespace management
} // namespace iso24727
