/*
 * Carries commands to one card and uses a two-state machine to decide when logins kept by
 * authenticators may be put back on it. The public class forwards to the implementation, whose
 * post method turns calls into events; the current state answers by calling back into doReselect,
 * doRestore or doBackup. Failures caught in that work wait in m_pendingException until the event
 * is processed and are then rethrown, so the state survives them. Restoring walks a tree of
 * security conditions, in which an AuthId part asks the authenticator of that name to restore its
 * login. The machine starts unauthenticated, and selectChannel has to come first before an AuthId
 * part can hold.
 */
#include "iso24727/management/connection/CardApplicationChannel.h"

#include <algorithm>

#include <boost/mpl/list.hpp>
#include <boost/statechart/custom_reaction.hpp>
#include <boost/statechart/event.hpp>
#include <boost/statechart/simple_state.hpp>
#include <boost/throw_exception.hpp>

#include "card/CardException.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/Iso24727Types.h"
#include "iso24727/acl/IAccessControlled.h"
#include "iso24727/application/AbstractDifferentialIdentity.h"
#include "iso24727/application/ICardApplication.h"
#include "iso24727/management/connection/CardApplicationChannelImpl.h"
#include "qv/Log.h"

namespace sc = boost::statechart;

namespace iso24727
{
namespace management
{
namespace connection
{
namespace detail
{

namespace event
{
namespace chsm
{

struct SelectChannel : sc::event<SelectChannel> {
};

// The application must not be null, because the reactions dereference it; the public
// reselectApplication refuses null before it posts.
struct ReselectApplication : sc::event<ReselectApplication> {
    explicit ReselectApplication(const boost::shared_ptr<application::ICardApplication> &application_)
        : application(application_)
    {
    }
    boost::shared_ptr<application::ICardApplication> application;
};

struct VerifyAuthentication : sc::event<VerifyAuthentication> {
};

struct BackupAuthentication : sc::event<BackupAuthentication> {
};

// The condition may be null, which doRestore takes as satisfied.
struct RestoreAuthentication : sc::event<RestoreAuthentication> {
    explicit RestoreAuthentication(const app::SecurityConditionPtr &condition_) : condition(condition_) {}
    app::SecurityConditionPtr condition;
};

} // namespace chsm
} // namespace event

// Declared ahead because BaseChannel names its initial state, and that state names its transition
// target, before either is defined.
struct BaseChannelNotAuthenticated;
struct BaseChannelAuthenticated;

// Has no reactions of its own, so an event that the active inner state does not list is ignored.
// That is how VerifyAuthentication does nothing while the channel is unauthenticated.
struct BaseChannel : sc::simple_state<BaseChannel, CardApplicationChannelImpl, BaseChannelNotAuthenticated> {
};

// The state after construction, after a reset and after a restart. Reselecting works as in the
// other state, but restoring passes false, so AuthId parts fail here whatever the authenticators
// say.
struct BaseChannelNotAuthenticated : sc::simple_state<BaseChannelNotAuthenticated, BaseChannel> {
    using reactions = boost::mpl::list<sc::custom_reaction<event::chsm::SelectChannel>,
                                       sc::custom_reaction<event::chsm::ReselectApplication>,
                                       sc::custom_reaction<event::chsm::RestoreAuthentication>,
                                       sc::custom_reaction<event::chsm::BackupAuthentication>>;

    // Moves on without asking whether an authenticator is logged in; a later VerifyAuthentication
    // moves back if none is.
    sc::result react(const event::chsm::SelectChannel &) { return transit<BaseChannelAuthenticated>(); }
    sc::result react(const event::chsm::ReselectApplication &reselect)
    {
        outermost_context().doReselect(*reselect.application);
        return discard_event();
    }
    sc::result react(const event::chsm::RestoreAuthentication &restore)
    {
        outermost_context().doRestore(restore.condition, false);
        return discard_event();
    }
    // Nothing is on the card to take off, but no authenticator may listen
    // between operations: it would catch PINs that other clients verify.
    sc::result react(const event::chsm::BackupAuthentication &)
    {
        outermost_context().doBackup(false);
        return discard_event();
    }
};

// Here AuthId parts may restore logins, and a backup also takes them off the card. Leaving the
// state resets the listed authenticators, so a transition out of it is never just a change of
// label.
struct BaseChannelAuthenticated : sc::simple_state<BaseChannelAuthenticated, BaseChannel> {
    using reactions = boost::mpl::list<
        sc::custom_reaction<event::chsm::SelectChannel>, sc::custom_reaction<event::chsm::ReselectApplication>,
        sc::custom_reaction<event::chsm::RestoreAuthentication>, sc::custom_reaction<event::chsm::BackupAuthentication>,
        sc::custom_reaction<event::chsm::VerifyAuthentication>>;

    // Runs on every way out: transition, stop, restart, and the stop that an
    // escaping exception causes.
    ~BaseChannelAuthenticated() { outermost_context().resetAuthenticators(); }

    // Discarded rather than answered by a transition to the same state: that would destroy and
    // rebuild the state, and its destructor would reset the logins.
    sc::result react(const event::chsm::SelectChannel &) { return discard_event(); }
    sc::result react(const event::chsm::ReselectApplication &reselect)
    {
        outermost_context().doReselect(*reselect.application);
        return discard_event();
    }
    sc::result react(const event::chsm::RestoreAuthentication &restore)
    {
        outermost_context().doRestore(restore.condition, true);
        return discard_event();
    }
    sc::result react(const event::chsm::BackupAuthentication &)
    {
        outermost_context().doBackup(true);
        return discard_event();
    }
    sc::result react(const event::chsm::VerifyAuthentication &)
    {
        // With no login left the state has no purpose. The transition runs the destructor above,
        // which also resets authenticators that already report no login.
        if (!outermost_context().anyAuthenticated())
            return transit<BaseChannelNotAuthenticated>();
        return discard_event();
    }
};

namespace
{

// Bounds the constructor's retries when the reader keeps failing the begin
// while every reconnection succeeds.
constexpr int transactionAttempts = 3;

// Also used for null constructor arguments, so callers see the same card::ChannelException for a
// channel that never opened and for one that was closed.
[[noreturn]] void raiseClosed()
{
    BOOST_THROW_EXCEPTION(card::ChannelException() << card::tag_error_text("the channel is closed"));
}

// Ends a transaction that this object began; its failure changes nothing
// for the caller.
void endQuietly(APDUChannel &channel) noexcept
{
    try {
        channel.endTransaction();
    } catch (...) {
    }
}

} // namespace

// Leaves the object either fully open, with the machine in the unauthenticated state and the card
// transaction ended again, or throws with no user counted on the APDU channel.
CardApplicationChannelImpl::CardApplicationChannelImpl(const boost::shared_ptr<card::ICard> &card,
                                                       const boost::shared_ptr<APDUChannel> &apduChannel)
    : m_card(card), m_apduChannel(apduChannel)
{
    if (!m_card || !m_apduChannel)
        raiseClosed();
    // With three attempts there are at most two reconnections: begin, reconnect, begin, reconnect,
    // begin, and the third failure is thrown. An exception from reconnect itself lies outside the
    // try and ends the loop at once.
    for (int attempt = 1;; ++attempt) {
        try {
            beginTransaction();
            break;
        } catch (const card::ChannelException &e) {
            // A card another program keeps is not had by reconnecting.
            if (attempt == transactionAttempts || APDUChannel::heldElsewhere(e))
                throw;
        }
        m_apduChannel->reconnect();
    }
    // From here on the transaction is open, and the destructor does not run for an object whose
    // constructor throws, so the handler has to end it.
    try {
        m_cardChannel = m_card->openChannel(m_apduChannel, card::ICard::BASIC_CHANNEL);
        if (!m_cardChannel)
            BOOST_THROW_EXCEPTION(card::ChannelException() << card::tag_error_text("the card opened no channel"));
        initiate();
    } catch (...) {
        endQuietly(*m_apduChannel);
        throw;
    }
    endQuietly(*m_apduChannel);
    // Counted last: if an earlier step throws, no destructor runs that would take the user off
    // again. m_counted tells close whether there is a count to give back.
    m_apduChannel->addUser();
    m_counted = true;
}

// The look is told how many of the counted users are this channel itself: 0 while the constructor
// runs, 1 afterwards.
void CardApplicationChannelImpl::beginTransaction()
{
    if (m_closed)
        raiseClosed();
    // A logged-in channel waits for another program as PC/SC programs do:
    // letting the card go would cost the login.
    if (anyAuthenticated())
        m_apduChannel->beginTransaction();
    else
        m_apduChannel->beginLook(m_counted ? 1 : 0);
}

CardApplicationChannelImpl::~CardApplicationChannelImpl()
{
    // close rethrows a failure to stop secure messaging. It is dropped here, since an exception
    // that leaves a destructor ends the program.
    try {
        close();
    } catch (...) {
    }
    // The states reach into this object while they go.
    terminate();
}

// Feeds one event to the machine and reports its failure to the caller. A failure recorded by
// doReselect or doRestore is thrown only after process_event has returned, so an authenticated
// channel stays authenticated after a failed reselection. An exception that escapes process_event
// instead stops the machine, and the next post starts it afresh.
template <class Event> void CardApplicationChannelImpl::post(const Event &event)
{
    if (m_closed)
        raiseClosed();
    // A machine that an escaping exception stopped starts again from the
    // unauthenticated state: a stopped machine would let every check pass.
    if (terminated())
        initiate();
    // An old failure can still be here: doRestore may record a refusal and startListening may then
    // throw straight out of process_event. Uncleared, it would be blamed on this event.
    m_pendingException = nullptr;
    process_event(event);
    if (m_pendingException) {
        std::exception_ptr pending = std::move(m_pendingException);
        m_pendingException = nullptr;
        std::rethrow_exception(pending);
    }
}

// Has no effect on an authenticated channel. On an unauthenticated one it must precede
// restoreAuthentication if the condition names a login.
void CardApplicationChannelImpl::selectChannel()
{
    post(event::chsm::SelectChannel());
}

void CardApplicationChannelImpl::reselectApplication(
    const boost::shared_ptr<application::ICardApplication> &application)
{
    if (!application)
        ISO24727_RAISE(FrameworkException(API_INCORRECT_PARAMETER));
    post(event::chsm::ReselectApplication(application));
}

void CardApplicationChannelImpl::restoreAuthentication(const acl::IAccessControlled &target, int actionCode)
{
    // Checked before the target is asked, so a closed channel fails the same way whatever the
    // target's condition is.
    if (m_closed)
        raiseClosed();
    restoreAuthentication(target.getSecurityCondition(actionCode));
}

void CardApplicationChannelImpl::restoreAuthentication(const app::SecurityConditionPtr &condition)
{
    post(event::chsm::RestoreAuthentication(condition));
}

void CardApplicationChannelImpl::backupAuthentication()
{
    post(event::chsm::BackupAuthentication());
}

void CardApplicationChannelImpl::verifyAuthentication()
{
    post(event::chsm::VerifyAuthentication());
}

// Returns false for null and for a second authenticator of a DID already listed; the first one
// then stays in place.
bool CardApplicationChannelImpl::addAuthenticator(const boost::shared_ptr<IChannelAuthenticator> &authenticator)
{
    if (!authenticator)
        return false;
    const auto did = authenticator->getDID();
    std::lock_guard<std::mutex> guard(m_authenticatorsMutex);
    // One authenticator per DID object; getDID only reads a weak reference.
    for (const auto &entry : m_authenticators) {
        if (entry->getDID() == did)
            return false;
    }
    m_authenticators.push_back(authenticator);
    return true;
}

// Matches the very object, not its DID as addAuthenticator does: another authenticator for the
// same DID is not removed and gives false. The removed one is only taken off the list, not reset.
bool CardApplicationChannelImpl::removeAuthenticator(const boost::shared_ptr<IChannelAuthenticator> &authenticator)
{
    if (!authenticator)
        return false;
    std::lock_guard<std::mutex> guard(m_authenticatorsMutex);
    const auto found = std::find(m_authenticators.begin(), m_authenticators.end(), authenticator);
    if (found == m_authenticators.end())
        return false;
    m_authenticators.erase(found);
    return true;
}

void CardApplicationChannelImpl::close()
{
    if (m_closed)
        return;
    // Set before any work, so that calls made while closing are refused, and so that a close that
    // throws below is not repeated by the destructor.
    m_closed = true;
    std::exception_ptr failure;
    try {
        m_cardChannel->stopSM();
    } catch (...) {
        // Kept and thrown at the end: the machine, the user count and the references have to be
        // given up even if the card no longer answers.
        failure = std::current_exception();
    }
    // Must come before the list is emptied, because leaving the authenticated state resets the
    // authenticators it finds there.
    terminate();
    m_cardChannel.reset();
    if (m_counted && m_apduChannel)
        m_apduChannel->removeUser();
    m_counted = false;
    m_apduChannel.reset();
    // Swapped out under the lock and released after it, so that no authenticator's destructor runs
    // while the mutex is held.
    Authenticators dropped;
    {
        std::lock_guard<std::mutex> guard(m_authenticatorsMutex);
        dropped.swap(m_authenticators);
    }
    dropped.clear();
    if (failure)
        std::rethrow_exception(failure);
}

void CardApplicationChannelImpl::restartMachine()
{
    terminate();
    initiate();
}

// Drops the authenticators and puts the machine back to unauthenticated while keeping the card
// channel open. Callers have to add their authenticators again before a login can be restored.
void CardApplicationChannelImpl::reset()
{
    if (m_closed)
        raiseClosed();
    Authenticators dropped;
    {
        std::lock_guard<std::mutex> guard(m_authenticatorsMutex);
        dropped.swap(m_authenticators);
    }
    dropped.clear();
    std::exception_ptr failure;
    try {
        m_cardChannel->stopSM();
    } catch (...) {
        failure = std::current_exception();
    }
    // Restarted also when stopping secure messaging failed: the state must
    // not outlive the authenticators.
    restartMachine();
    if (failure)
        std::rethrow_exception(failure);
}

// Replaces the card channel after reconnecting the slot. If no new channel can be opened the old
// one stays in place; if the reset fails the new one stays, and the failure is thrown.
void CardApplicationChannelImpl::reconnect()
{
    if (m_closed)
        raiseClosed();
    m_apduChannel->reconnect();
    // The authenticators are dropped only in the reset below, so a login they still report makes
    // this begin wait for other programs.
    beginTransaction();
    try {
        boost::shared_ptr<card::ICardChannel> fresh = m_card->openChannel(m_apduChannel, card::ICard::BASIC_CHANNEL);
        if (!fresh)
            BOOST_THROW_EXCEPTION(card::ChannelException() << card::tag_error_text("the card opened no channel"));
        // Stored before the reset, so that secure messaging is stopped on the new card channel and
        // not on the one being replaced.
        m_cardChannel = fresh;
        reset();
    } catch (...) {
        endQuietly(*m_apduChannel);
        throw;
    }
    endQuietly(*m_apduChannel);
}

// The reference is to the member itself: reconnect puts another channel behind it and close
// empties it. Fetch it anew for each use, or copy the pointer.
const boost::shared_ptr<card::ICardChannel> &CardApplicationChannelImpl::getCardChannel() const
{
    if (m_closed)
        raiseClosed();
    return m_cardChannel;
}

const boost::shared_ptr<APDUChannel> &CardApplicationChannelImpl::getAPDUChannel() const
{
    if (m_closed)
        raiseClosed();
    return m_apduChannel;
}

CardApplicationChannelImpl::State CardApplicationChannelImpl::state() const
{
    // Asked first, because a stopped machine has no active state and would otherwise be reported
    // as unauthenticated.
    if (terminated())
        return State::stopped;
    if (state_downcast<const BaseChannelAuthenticated *>())
        return State::authenticated;
    return State::notAuthenticated;
}

// A copy lets callers go through the authenticators without the lock, and its shared pointers keep
// them alive if one is removed meanwhile.
CardApplicationChannelImpl::Authenticators CardApplicationChannelImpl::snapshot() const
{
    std::lock_guard<std::mutex> guard(m_authenticatorsMutex);
    return m_authenticators;
}

void CardApplicationChannelImpl::doReselect(const application::ICardApplication &application)
{
    try {
        application.reselect(*m_cardChannel);
    } catch (...) {
        // Recorded instead of thrown, since an exception leaving a reaction would stop the machine
        // and so reset the logins.
        m_pendingException = std::current_exception();
    }
}

// Evaluates the condition by visiting it with this object and leaves the verdict in
// m_conditionSatisfied. The authenticators start listening even after a refusal, which post throws
// only once this has returned, so doBackup is needed after a refused restore too.
void CardApplicationChannelImpl::doRestore(const app::SecurityConditionPtr &condition, bool authenticatedState)
{
    m_conditionSatisfied = false;
    m_restoreAllowed = authenticatedState;
    if (!condition)
        m_conditionSatisfied = true;
    else
        condition->accept(*this);
    if (!m_conditionSatisfied) {
        // Raised and caught on the spot to get an exception pointer that post can rethrow.
        try {
            ISO24727_RAISE(FrameworkException(API_SECURITY_CONDITION_NOT_SATISFIED));
        } catch (...) {
            m_pendingException = std::current_exception();
        }
    }
    for (const auto &authenticator : snapshot())
        authenticator->startListening();
    // The visit methods are public; with the permission withdrawn, an AuthId part visited outside
    // a restore cannot put a login on the card.
    m_conditionSatisfied = false;
    m_restoreAllowed = false;
}

void CardApplicationChannelImpl::doBackup(bool authenticatedState)
{
    Authenticators listed = snapshot();
    // First all stop listening, so that the deauthentications below are not
    // taken for this channel's own.
    for (const auto &authenticator : listed)
        authenticator->stopListening();
    if (!authenticatedState)
        return;
    // Logins are taken off newest first: creation times 10, 30 and 20 are handled as 30, 20, 10.
    // Each time is read once, so the order cannot shift during the sort, and equal times keep the
    // order of adding.
    std::vector<std::pair<std::int64_t, boost::shared_ptr<IChannelAuthenticator>>> ordered;
    ordered.reserve(listed.size());
    for (const auto &authenticator : listed)
        ordered.emplace_back(authenticator->getCreationTime(), authenticator);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const auto &left, const auto &right) { return left.first > right.first; });
    // A failure here is not recorded but escapes, skipping the remaining authenticators. That
    // stops the machine, and leaving the authenticated state resets all those listed.
    for (const auto &entry : ordered)
        entry.second->backupAuthenticationState(*m_cardChannel);
}

// False for an empty list, so a new channel begins its transactions as looks and
// VerifyAuthentication sends it back to unauthenticated.
bool CardApplicationChannelImpl::anyAuthenticated() const
{
    for (const auto &authenticator : snapshot()) {
        if (authenticator->isAuthenticated())
            return true;
    }
    return false;
}

// Called from a state's destructor, possibly while an exception is already on its way, so nothing
// may leave it. One authenticator that fails does not keep the others from being reset.
void CardApplicationChannelImpl::resetAuthenticators() noexcept
{
    Authenticators listed;
    try {
        listed = snapshot();
    } catch (...) {
        return;
    }
    for (const auto &authenticator : listed) {
        try {
            authenticator->reset();
        } catch (...) {
        }
    }
}

// Used for the parts inside a condition. A null part denies, whereas a null condition as a whole
// passes in doRestore.
void CardApplicationChannelImpl::visit(const app::SecurityConditionPtr &condition)
{
    // A missing node grants nothing.
    if (!condition) {
        m_conditionSatisfied = false;
        return;
    }
    condition->accept(*this);
}

// Stops at the first part that fails, so logins named after it are not restored. With the parts
// Always, Never, AuthId the visit ends at Never and the authenticator is not asked.
void CardApplicationChannelImpl::visitAndSecurityCondition(const app::AndSecurityCondition &condition)
{
    // No empty list grants access.
    m_conditionSatisfied = false;
    for (const auto &part : condition.conditions) {
        visit(part);
        if (!m_conditionSatisfied)
            return;
    }
}

// Stops at the first part that holds, so no further login is put on the card than needed. An empty
// list leaves the verdict at false.
void CardApplicationChannelImpl::visitOrSecurityCondition(const app::OrSecurityCondition &condition)
{
    m_conditionSatisfied = false;
    for (const auto &part : condition.conditions) {
        visit(part);
        if (m_conditionSatisfied)
            return;
    }
}

void CardApplicationChannelImpl::visitNotSecurityCondition(const app::NotSecurityCondition &condition)
{
    // Denied here because visit would set false for the null part and the inversion below would
    // turn that into a grant.
    if (!condition.condition) {
        m_conditionSatisfied = false;
        return;
    }
    visit(condition.condition);
    m_conditionSatisfied = !m_conditionSatisfied;
}

// Holds only if an authenticator of that DID name is listed, the channel is in the authenticated
// state, the authenticator reports a login, and restoring it on the card succeeds. The first match
// in order of adding decides; later ones of the same name are not tried.
void CardApplicationChannelImpl::visitAuthIdSecurityCondition(const app::AuthIdSecurityCondition &condition)
{
    const std::string name = application::didNameFromBuffer(condition.getAuthId());
    boost::shared_ptr<IChannelAuthenticator> named;
    for (const auto &authenticator : snapshot()) {
        if (authenticator->getDIDName() == name) {
            named = authenticator;
            break;
        }
    }
    m_conditionSatisfied = false;
    if (!named || !m_restoreAllowed || !named->isAuthenticated())
        return;
    try {
        m_conditionSatisfied = named->restoreAuthenticationState(*m_cardChannel);
    } catch (...) {
        // Only this part of the condition fails; an Or may still hold.
        m_conditionSatisfied = false;
    }
}

void CardApplicationChannelImpl::visitAlwaysSecurityCondition(const app::AlwaysSecurityCondition &)
{
    m_conditionSatisfied = true;
}

void CardApplicationChannelImpl::visitNeverSecurityCondition(const app::NeverSecurityCondition &)
{
    m_conditionSatisfied = false;
}

} // namespace detail

CardApplicationChannel::CardApplicationChannel(const boost::shared_ptr<card::ICard> &card,
                                               const boost::shared_ptr<APDUChannel> &apduChannel)
    : m_impl(new detail::CardApplicationChannelImpl(card, apduChannel))
{
}

CardApplicationChannel::~CardApplicationChannel()
{
    // Destroying the implementation closes the card channel, so this happens while the rest of the
    // object still exists.
    m_impl.reset();
    m_secureMessagingParams.reset();
}

card::IChannel &CardApplicationChannel::setMode(int mode)
{
    m_impl->getCardChannel()->setMode(mode);
    // Returns this object and not the card channel, so that a chained command still passes through
    // this class.
    return *this;
}

card::Response CardApplicationChannel::operator<<(const card::Apdu &apdu) const
{
    // The card channel is looked up for each command, because reconnect may have replaced it since
    // the last one.
    return *m_impl->getCardChannel() << apdu;
}

std::uint16_t CardApplicationChannel::getMaxResponseLength(std::uint16_t wanted) const
{
    return m_impl->getCardChannel()->getMaxResponseLength(wanted);
}

std::uint16_t CardApplicationChannel::getMaxCommandLength(std::uint16_t wanted) const
{
    return m_impl->getCardChannel()->getMaxCommandLength(wanted);
}

std::string CardApplicationChannel::getProtocol() const
{
    return m_impl->getAPDUChannel()->getProtocol();
}

std::uint8_t CardApplicationChannel::getLogicalChannel() const
{
    return m_impl->getCardChannel()->getLogicalChannel();
}

int CardApplicationChannel::getMode() const
{
    return m_impl->getCardChannel()->getMode();
}

const std::string CardApplicationChannel::getProperty(const std::string &key) const
{
    return m_impl->getCardChannel()->getProperty(key);
}

const std::map<std::string, std::string> &CardApplicationChannel::getProperties() const
{
    // The map is passed on by reference from the current card channel, which reconnect and close
    // let go of; copy what has to last longer.
    return m_impl->getCardChannel()->getProperties();
}

void CardApplicationChannel::close()
{
    m_impl->close();
}

void CardApplicationChannel::startSM(boost::shared_ptr<card::crypto::IAuthentication> authentication)
{
    m_impl->getCardChannel()->startSM(authentication);
}

void CardApplicationChannel::stopSM()
{
    m_impl->getCardChannel()->stopSM();
    // Cleared only after the card channel has stopped; if that throws, the flag keeps its value.
    m_secureMessagingActive = false;
}

void CardApplicationChannel::restoreAuthentication(const acl::IAccessControlled &target, int actionCode)
{
    m_impl->restoreAuthentication(target, actionCode);
}

void CardApplicationChannel::backupAuthentication()
{
    m_impl->backupAuthentication();
}

bool CardApplicationChannel::addAuthenticator(const boost::shared_ptr<IChannelAuthenticator> &authenticator)
{
    return m_impl->addAuthenticator(authenticator);
}

bool CardApplicationChannel::removeAuthenticator(const boost::shared_ptr<IChannelAuthenticator> &authenticator)
{
    return m_impl->removeAuthenticator(authenticator);
}

void CardApplicationChannel::reselectApplication(const boost::shared_ptr<application::ICardApplication> &application)
{
    m_impl->reselectApplication(application);
}

void CardApplicationChannel::verifyAuthentication()
{
    m_impl->verifyAuthentication();
}

void CardApplicationChannel::selectChannel()
{
    m_impl->selectChannel();
}

void CardApplicationChannel::beginTransaction()
{
    m_impl->beginTransaction();
}

// Ends the transaction the same way whether beginTransaction chose a look or a waiting begin.
void CardApplicationChannel::endTransaction()
{
    m_impl->getAPDUChannel()->endTransaction();
}

void CardApplicationChannel::reconnect()
{
    m_impl->reconnect();
}

void CardApplicationChannel::reset()
{
    m_impl->reset();
}

// Tries the authentication records in order and keeps the first that works: if the first of three
// is null and the second starts, the third is not tried. Without parameters it does nothing. If no
// record works, or there are none, it logs an error and returns normally.
void CardApplicationChannel::startSecureMessaging()
{
    // A copy of the pointer, so that the parameters and the record list taken from them stay alive
    // even if the member is replaced during the loop.
    const boost::shared_ptr<app::ISecureMessagingParams> params = m_secureMessagingParams;
    if (!params)
        return;
    const auto &specs = params->getAuthenticationSpecs();
    const boost::shared_ptr<card::service::ICryptographyService> service = params->getCryptographyService();
    for (const auto &spec : specs) {
        // A record that fails is skipped; the next one may fit the card.
        try {
            if (!service || !spec)
                continue;
            // Each record gets its own engine, so a failed init leaves nothing behind for the next
            // one.
            boost::shared_ptr<card::crypto::IAuthentication> engine =
                service->getAuthentication(params->getSchemeName());
            if (!engine)
                continue;
            engine->init(*spec);
            startSM(engine);
            m_secureMessagingActive = true;
            return;
        } catch (...) {
        }
    }
    // The operation goes on in plain; the card's own rules decide.
    qv::Log log;
    log.error("secure messaging " + params->getSchemeName() + " could not be started");
}

// Null turns later calls of startSecureMessaging into no-ops; secure messaging that is already
// running is not touched.
void CardApplicationChannel::setSecureMessagingParams(const boost::shared_ptr<app::ISecureMessagingParams> &params)
{
    m_secureMessagingParams = params;
}

// Still answers after close, which gives up the channels but keeps the card.
const boost::shared_ptr<card::ICard> &CardApplicationChannel::getCard() const
{
    return m_impl->getCard();
}

// Unlike the implementation's getter this does not throw on a closed channel, and it returns its
// own reference, which a later close does not empty.
boost::shared_ptr<APDUChannel> CardApplicationChannel::getAPDUChannel() const
{
    return m_impl->isClosed() ? nullptr : m_impl->getAPDUChannel();
}

} // namespace connection
} // namespace management
} // namespace iso24727
