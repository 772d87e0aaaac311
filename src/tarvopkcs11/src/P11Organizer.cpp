#include "P11Organizer.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include <boost/tokenizer.hpp>

#include "Configuration.h"
#include "HandleGenerator.h"
#include "IsoAppRepresentation.h"
#include "IsoHWSlotRepresentation.h"
#include "IsoPallixAppRepresentation.h"
#include "P11Exception.h"
#include "P11Session.h"
#include "P11Slot.h"
#include "P11Token.h"
#include "hubclient/iso24727.h"
#include "qv/Log.h"

namespace pkcs11
{

namespace
{

// The path element of the card-management application.
const char *const MANAGEMENT_APPLICATION = "E82881C11702";

// Time-outs of CardApplicationNotify in milliseconds: one quiet second ends
// the start-up enumeration. Afterwards a wait without news ends after five
// seconds and the thread waits again: the withdrawal that wakes it at the
// module's end is a call of its own, which can fail (a connection to a busy
// service not made within the client's wait, a service that no longer
// answers), and the end must not wait for an event that may never come.
constexpr unsigned int STARTUP_TIMEOUT_MS = 1000;
constexpr unsigned int LISTEN_TIMEOUT_MS = 5000;
// While an application's token waits to be read (its card kept by another
// program), the wait ends each second and the token is read again every
// two: it comes within seconds of the card's release, and a card kept for
// long costs a second's look every two.
constexpr unsigned int UNREAD_TIMEOUT_MS = 1000;
constexpr boost::chrono::milliseconds UNREAD_ROUND_PAUSE(2000);

// Pauses between tries to reach a new card service: short at first, as
// the client library starts one at once, then longer for one that does
// not come, or that fails soon after each start.
constexpr boost::chrono::milliseconds FIRST_RETRY_PAUSE(50);
constexpr boost::chrono::milliseconds LONGEST_RETRY_PAUSE(2000);
// The least time from the begin of one notification wait to the next while
// the service answers late: a stopped service's late answer can come at
// once (its listener's backlog full, and no wait for the service
// configured), and the thread must not ask again at once. Half a second is
// what a late wait takes anyway with the client library's wait of a
// missing configuration file, so that and longer waits see no change; a
// service that runs on is followed within it.
constexpr boost::chrono::milliseconds LATE_ROUND_PACE(500);
// A service that stayed up this long after the module registered was
// healthy: its loss is tried again at once. Any shorter life keeps the
// pauses growing, so that no service is restarted more often than once
// per longest pause, however soon it fails.
constexpr boost::chrono::milliseconds HEALTHY_SERVICE_TIME = LONGEST_RETRY_PAUSE;

// Runs work of the event thread; a failure of it is logged and dropped.
template <class Work> void dropFailures(qv::Log &log, const Work &work)
{
    try {
        work();
    } catch (const P11Exception &e) {
        log.trace("unhandled internal error: " + std::to_string(e.getReturnValue()));
    } catch (const boost::thread_interrupted &) {
        throw;
    } catch (const std::exception &e) {
        log.trace(std::string("unhandled internal error: ") + e.what());
    }
}

std::vector<std::string> elementsOf(const std::string &path)
{
    std::vector<std::string> elements;
    boost::char_separator<char> separator("\\");
    boost::tokenizer<boost::char_separator<char>> tokens(path, separator);
    for (const std::string &element : tokens)
        elements.push_back(element);
    return elements;
}

bool hasManagementElement(const std::string &path)
{
    for (const std::string &element : elementsOf(path)) {
        if (element == MANAGEMENT_APPLICATION)
            return true;
    }
    return false;
}

template <class T> class ClientBlock
{
public:
    ClientBlock() = default;
    ClientBlock(const ClientBlock &) = delete;
    ClientBlock &operator=(const ClientBlock &) = delete;
    ~ClientBlock() { iso24727Free(block_); }
    T **out() { return &block_; }
    T *get() const { return block_; }

private:
    T *block_ = nullptr;
};

class Connection
{
public:
    Connection() = default;
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;
    ~Connection()
    {
        if (handle_ != 0)
            CardApplicationDisconnect(handle_);
    }
    unsigned long *out() { return &handle_; }
    unsigned long get() const { return handle_; }

private:
    unsigned long handle_ = 0;
};

} // namespace

// Wakes the constructor when the start-up enumeration is over, whichever
// way it ends.
class P11Organizer::StartupNotifier
{
public:
    explicit StartupNotifier(P11Organizer &organizer) : organizer_(organizer) {}
    StartupNotifier(const StartupNotifier &) = delete;
    StartupNotifier &operator=(const StartupNotifier &) = delete;
    ~StartupNotifier()
    {
        std::lock_guard<std::mutex> guard(organizer_.startupMutex_);
        organizer_.startupDone_ = true;
        organizer_.startupCondition_.notify_all();
    }

private:
    P11Organizer &organizer_;
};

// --- Lifetime -----------------------------------------------------------------

P11Organizer::StartsByInitializeOnly::StartsByInitializeOnly()
{
    ReconnectStartsService(false);
}

P11Organizer::StartsByInitializeOnly::~StartsByInitializeOnly()
{
    ReconnectStartsService(true);
}

P11Organizer::P11Organizer()
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    // A configuration that cannot be loaded fails the token calls, not
    // C_Initialize: behind the p11-kit proxy a module whose C_Initialize
    // fails takes the other modules of the process with it, and the slots
    // show the user where the failure is. The load reports the file.
    try {
        configuration_ = Configuration::instance();
    } catch (const P11Exception &e) {
        if (e.getReturnValue() != CKR_FUNCTION_FAILED)
            throw;
        log.error("the configuration cannot be loaded: the tokens answer CKR_FUNCTION_FAILED");
    }
    const iso24727ReturnCode initialised = Initialize();
    if (initialised != API_OK && initialised != API_ALREADY_INITIALIZED)
        P11_THROW(CKR_FUNCTION_FAILED);
    if (CardApplicationNotifyRegister(nullptr, &notificationHandle_) != API_OK)
        P11_THROW(CKR_FUNCTION_FAILED);

    std::unique_lock<std::mutex> startup(startupMutex_);
    try {
        eventThread_ = boost::thread([this] { processIsoEvents(); });
    } catch (...) {
        CardApplicationNotifyUnregister(notificationHandle_);
        P11_THROW(CKR_FUNCTION_FAILED);
    }
    startupCondition_.wait(startup, [this] { return startupDone_; });
    startup.unlock();
    if (!started_.load()) {
        // The thread has ended or is ending; it goes before the members do.
        stopping_ = true;
        eventThread_.interrupt();
        CardApplicationNotifyUnregister(notificationHandle_);
        eventThread_.join();
        P11_THROW(CKR_FUNCTION_FAILED);
    }
}

P11Organizer::~P11Organizer()
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    stopping_ = true;
    eventThread_.interrupt();
    // Wakes the event thread's wait with code 7; a service that is gone
    // fails here and has already ended the wait. A registration the thread
    // makes after this read meets the interruption request first.
    CardApplicationNotifyUnregister(registration());
    try {
        eventThread_.join();
    } catch (...) {
        // The destructor's own thread being interrupted: nothing to do.
    }
    Terminate();
    interruptSlotEvents();
    std::vector<std::shared_ptr<P11Slot>> slots;
    {
        std::lock_guard<ShardedSharedMutex> guard(mutex_);
        slots.swap(slotList_);
    }
    slots.clear();
    HandleGenerator::destroy();
    Configuration::destroyInstance();
}

// --- Look-ups and the slot-event queue ---------------------------------------------

void P11Organizer::requireConfiguration() const
{
    if (!configuration_)
        P11_THROW(CKR_FUNCTION_FAILED);
}

std::vector<CK_SLOT_ID> P11Organizer::getSlotList(bool tokenPresent) const
{
    std::shared_lock<ShardedSharedMutex> guard(mutex_);
    std::vector<CK_SLOT_ID> ids;
    for (const auto &slot : slotList_) {
        if (!tokenPresent || slot->hasToken())
            ids.push_back(slot->getSlotId());
    }
    return ids;
}

std::shared_ptr<P11Slot> P11Organizer::getSlot(CK_SLOT_ID slotId) const
{
    std::shared_lock<ShardedSharedMutex> guard(mutex_);
    for (const auto &slot : slotList_) {
        if (slot->getSlotId() == slotId)
            return slot;
    }
    P11_THROW(CKR_SLOT_ID_INVALID);
}

std::shared_ptr<P11Session> P11Organizer::getSession(CK_SESSION_HANDLE handle) const
{
    std::shared_lock<ShardedSharedMutex> guard(mutex_);
    for (const auto &slot : slotList_) {
        if (std::shared_ptr<P11Token> token = slot->getToken()) {
            if (std::shared_ptr<P11Session> session = token->getSession(handle))
                return session;
        }
    }
    P11_THROW(CKR_SESSION_HANDLE_INVALID);
}

CK_SLOT_ID P11Organizer::waitForSlotEvents(bool block)
{
    if (!block) {
        try {
            return slotEvents_.poll();
        } catch (const qv::EmptyQueueException &) {
            P11_THROW(CKR_NO_EVENT);
        }
    }
    try {
        return slotEvents_.take();
    } catch (const boost::thread_interrupted &) {
        if (!slotEventsInterrupted_.load() && eventSourceLost_.load())
            P11_THROW(CKR_FUNCTION_FAILED);
        P11_THROW(CKR_CRYPTOKI_NOT_INITIALIZED);
    }
}

void P11Organizer::interruptSlotEvents()
{
    slotEventsInterrupted_ = true;
    slotEvents_.interrupt();
}

void P11Organizer::queueSlotEvent(CK_SLOT_ID slotId)
{
    if (started_.load())
        slotEvents_.offer(slotId);
}

void P11Organizer::addSlot(const std::shared_ptr<P11Slot> &slot)
{
    {
        std::lock_guard<ShardedSharedMutex> guard(mutex_);
        if (std::find(slotList_.begin(), slotList_.end(), slot) == slotList_.end())
            slotList_.push_back(slot);
    }
    queueSlotEvent(slot->getSlotId());
}

// --- The event thread -------------------------------------------------------------

void P11Organizer::processIsoEvents()
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    auto notifier = std::make_unique<StartupNotifier>(*this);
    try {
        // The client library keeps one connection per thread.
        const iso24727ReturnCode initialised = Initialize();
        if (initialised == API_OK || initialised == API_ALREADY_INITIALIZED) {
            for (;;) {
                boost::this_thread::interruption_point();
                char *received = nullptr;
                NotifyEvent code = NOTIFY_TIME_OUT;
                const bool listening = started_.load() && !resuming_;
                const unsigned int timeout = !listening                ? STARTUP_TIMEOUT_MS
                                             : hasUnreadApplications() ? UNREAD_TIMEOUT_MS
                                                                       : LISTEN_TIMEOUT_MS;
                const boost::chrono::steady_clock::time_point began = boost::chrono::steady_clock::now();
                const iso24727ReturnCode rc = CardApplicationNotify(registration(), timeout, &received, &code);
                const bool late = rc == API_COMMUNICATION_FAILURE && iso24727ServiceLate();
                if (rc != API_OK && rc != API_MORE_EVENTS) {
                    iso24727Free(received);
                    if (stopping_.load())
                        break;
                    // A service that answers late (stopped for a while, or
                    // busy) is not a lost one: its tokens keep their sessions
                    // and logins, and the thread waits again (on a new
                    // connection) until it answers, or until it has left the
                    // thread without an answer as long as any card call may
                    // wait, when the client library no longer calls it late.
                    // C_Initialize does not wait that long: during the
                    // start-up enumeration it is a loss.
                    if (late && started_.load()) {
                        log.trace("card service late");
                        boost::this_thread::sleep_until(began + LATE_ROUND_PACE);
                        continue;
                    }
                    // The service has gone (or answers for a new one that
                    // does not know the registration): the module follows
                    // the next one, also during the start-up enumeration,
                    // which then starts over with it; when that fails, the
                    // constructor reports it.
                    log.trace("card service lost: " + std::to_string(rc));
                    handleServiceLoss();
                    if (!registerAgain())
                        break;
                    continue;
                }
                const std::string path = received ? received : "";
                iso24727Free(received);
                if (code == NOTIFY_INTERRUPTED)
                    break;
                // Dropping the event keeps the module listening.
                dropFailures(log, [&] { dispatch(code, path, notifier); });
                if (stopping_.load())
                    break;
                if (started_.load() && !resuming_)
                    readUnreadApplications();
            }
        }
    } catch (const boost::thread_interrupted &) {
        log.trace("thread interrupted.");
    }
    notifier.reset();
    if (started_.load() && !stopping_.load()) {
        // The thread ended unasked: blocked waiters must not wait for ever.
        eventSourceLost_ = true;
        slotEvents_.interrupt();
    }
}

unsigned long P11Organizer::registration() const
{
    std::lock_guard<std::mutex> guard(registrationMutex_);
    return notificationHandle_;
}

void P11Organizer::handleServiceLoss()
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    std::vector<std::shared_ptr<P11Slot>> readers;
    std::vector<std::shared_ptr<P11Slot>> further;
    {
        std::lock_guard<ShardedSharedMutex> guard(mutex_);
        std::set<std::string> seen;
        for (const auto &slot : slotList_)
            (seen.insert(slot->getHardwarePath()).second ? readers : further).push_back(slot);
        slotList_ = readers;
    }
    forgetUnread("");
    // Outside the list's lock: an entry call may hold a slot's lock while
    // it looks a session up. The further slots' tokens are dropped as well:
    // a token that ended with its connection would disconnect it, and that
    // call would start a service outside the pause.
    std::vector<std::shared_ptr<P11Token>> dropped;
    for (const auto &slot : readers) {
        dropped.push_back(slot->dropCard());
        queueSlotEvent(slot->getSlotId());
    }
    for (const auto &slot : further) {
        dropped.push_back(slot->dropCard());
        queueSlotEvent(slot->getSlotId());
    }
    further.clear();
    dropped.clear();
}

bool P11Organizer::registerAgain()
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    if (boost::chrono::steady_clock::now() - registeredAt_ >= HEALTHY_SERVICE_TIME)
        retryPause_ = boost::chrono::milliseconds(0);
    for (;;) {
        boost::this_thread::interruption_point();
        if (stopping_.load())
            return false;
        // C_Initialize waits for the start-up enumeration: there the tries
        // end once the pause has grown to its longest.
        if (!started_.load() && retryPause_ >= LONGEST_RETRY_PAUSE)
            return false;
        if (retryPause_.count() != 0) {
            boost::this_thread::sleep_for(retryPause_);
            if (stopping_.load())
                return false;
        }
        retryPause_ = retryPause_.count() == 0 ? FIRST_RETRY_PAUSE : std::min(retryPause_ * 2, LONGEST_RETRY_PAUSE);
        // Initialize starts the service when none runs.
        const iso24727ReturnCode initialised = Initialize();
        unsigned long handle = 0;
        if ((initialised == API_OK || initialised == API_ALREADY_INITIALIZED) &&
            CardApplicationNotifyRegister(nullptr, &handle) == API_OK) {
            {
                std::lock_guard<std::mutex> guard(registrationMutex_);
                notificationHandle_ = handle;
            }
            registeredAt_ = boost::chrono::steady_clock::now();
            resuming_ = true;
            reportedReaders_.clear();
            return true;
        }
        // During the start-up enumeration a service that cannot be reached
        // fails C_Initialize, as it does before the enumeration.
        if (!started_.load())
            return false;
    }
}

void P11Organizer::dropUnreportedReaders()
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    std::vector<std::shared_ptr<P11Slot>> gone;
    {
        std::lock_guard<ShardedSharedMutex> guard(mutex_);
        for (auto it = slotList_.begin(); it != slotList_.end();) {
            if (reportedReaders_.count((*it)->getHardwarePath()) == 0) {
                gone.push_back(*it);
                it = slotList_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (const auto &slot : gone)
        queueSlotEvent(slot->getSlotId());
}

void P11Organizer::dispatch(int code, const std::string &path, std::unique_ptr<StartupNotifier> &notifier)
{
    if (resuming_ && (code == NOTIFY_SLOT_ADDED || code == NOTIFY_CARD_ADDED || code == NOTIFY_APPLICATION_ADDED))
        reportedReaders_.insert(getHardwarePath(path));
    switch (code) {
    case NOTIFY_TIME_OUT:
        if (resuming_) {
            resuming_ = false;
            dropUnreportedReaders();
        }
        started_ = true;
        notifier.reset();
        break;
    case NOTIFY_SLOT_ADDED:
        handleSlotArrivalEvent(path);
        break;
    case NOTIFY_SLOT_REMOVED:
        handleSlotRemovalEvent(path);
        break;
    case NOTIFY_CARD_ADDED:
        handleCardArrivalEvent(path);
        break;
    case NOTIFY_CARD_REMOVED:
        handleCardRemovalEvent(path);
        break;
    case NOTIFY_APPLICATION_ADDED:
        handleApplicationArrivalEvent(path);
        break;
    case NOTIFY_APPLICATION_REMOVED:
        handleApplicationRemovalEvent(path);
        break;
    case 8:
        handleApplicationClearEvent(path);
        handleApplicationModificationEvent(path);
        break;
    case 9:
    case 10:
        handleApplicationModificationEvent(path);
        break;
    default:
        break;
    }
}

// --- The notification handlers ---------------------------------------------------

std::string P11Organizer::getHardwarePath(const std::string &path)
{
    const std::vector<std::string> elements = elementsOf(path);
    std::string hardwarePath;
    for (std::size_t i = 0; i < elements.size() && i < 3; ++i)
        hardwarePath += (i == 0 ? "\\\\" : "\\") + elements[i];
    return hardwarePath;
}

std::shared_ptr<P11Slot> P11Organizer::findSlotByHardwarePath(const std::string &hardwarePath) const
{
    std::shared_lock<ShardedSharedMutex> guard(mutex_);
    for (const auto &slot : slotList_) {
        if (slot->getHardwarePath() == hardwarePath)
            return slot;
    }
    return nullptr;
}

bool P11Organizer::isRepresented(const std::string &path) const
{
    std::shared_lock<ShardedSharedMutex> guard(mutex_);
    for (const auto &slot : slotList_) {
        if (slot->getPath() == path)
            return true;
    }
    return false;
}

// An application is accepted when a configured AID text occurs in its own
// name, the path's last element; the reader's name or the ATR never count.
bool P11Organizer::isAccepted(const std::string &path) const
{
    const std::vector<std::string> elements = elementsOf(path);
    if (elements.empty() || !configuration_)
        return false;
    const std::string &name = elements.back();
    for (const std::string &aid : configuration_->getAidList()) {
        if (!aid.empty() && name.find(aid) != std::string::npos)
            return true;
    }
    return false;
}

std::shared_ptr<P11Slot> P11Organizer::handleSlotArrivalEvent(const std::string &path)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    // A reader slot already listed keeps its one slot.
    if (std::shared_ptr<P11Slot> existing = findSlotByHardwarePath(path))
        return existing;
    auto slot = std::make_shared<P11Slot>(std::make_shared<IsoHWSlotRepresentation>(path));
    {
        std::lock_guard<ShardedSharedMutex> guard(mutex_);
        slotList_.push_back(slot);
    }
    queueSlotEvent(slot->getSlotId());
    return slot;
}

void P11Organizer::handleSlotRemovalEvent(const std::string &path)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    std::shared_ptr<P11Slot> removed;
    {
        std::lock_guard<ShardedSharedMutex> guard(mutex_);
        for (auto it = slotList_.begin(); it != slotList_.end(); ++it) {
            if ((*it)->getHardwarePath() == path) {
                removed = *it;
                slotList_.erase(it);
                break;
            }
        }
    }
    forgetUnread(path);
    if (!removed) {
        log.trace("it != slotList_.end() && \"handleSlotRemovalEvent : Object for path not available\"");
        return;
    }
    queueSlotEvent(removed->getSlotId());
}

void P11Organizer::handleCardArrivalEvent(const std::string &path)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    const std::string hardwarePath = getHardwarePath(path);
    std::shared_ptr<P11Slot> slot = findSlotByHardwarePath(hardwarePath);
    if (!slot)
        slot = handleSlotArrivalEvent(hardwarePath);
    // An applet of a card whose token is built already detects nothing new.
    if (!slot->hasToken())
        slot->setDetecting(true);
    queueSlotEvent(slot->getSlotId());
}

void P11Organizer::handleCardRemovalEvent(const std::string &path)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    forgetUnread(getHardwarePath(path));
    const std::shared_ptr<P11Slot> slot = findSlotByHardwarePath(getHardwarePath(path));
    if (slot && started_.load()) {
        slot->setDetecting(false);
        queueSlotEvent(slot->getSlotId());
    }
}

void P11Organizer::handleApplicationArrivalEvent(const std::string &path)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    // An application a listed slot stands for already changes nothing: the
    // service reports the listed applications again.
    if (isRepresented(path))
        return;
    const std::string hardwarePath = getHardwarePath(path);
    std::shared_ptr<P11Slot> slot = findSlotByHardwarePath(hardwarePath);
    if (!slot)
        slot = handleSlotArrivalEvent(hardwarePath);
    const std::string leafPath = slot->getPath();

    if (hasManagementElement(leafPath)) {
        // An application listed by the management application.
        log.trace("we already have an pallix app representation");
        if (!isAccepted(path))
            return;
        auto leaf = std::make_shared<IsoAppRepresentation>(path);
        log.trace(leafPath);
        log.trace("1 upgradeToRepresentation " + path);
        try {
            if (slot->updateToken(leaf)) {
                log.trace("analyse application contents");
                addSlot(slot);
                return;
            }
            std::shared_ptr<P11Slot> sibling = slot->createSiblingSlot();
            log.trace("2 upgradeToRepresentation " + path);
            if (sibling->updateToken(leaf))
                addSlot(sibling);
        } catch (const P11Exception &) {
            keepUnread(path, false);
        }
        return;
    }

    if (hasManagementElement(path)) {
        // The management application: a token on it, then the applications
        // it lists. The slot ID is queued in every case, so a waiting
        // application hears that the detection is over.
        log.trace("got an event about pallix app arrival");
        // The slot's calls wait until the listed applications are handled:
        // meanwhile the token stands on the management application, without
        // the card's objects and PINs, and a search or login begun on it
        // would answer for the wrong application.
        std::lock_guard<std::recursive_mutex> detection(slot->getMutex());
        const auto failed = [&] {
            slot->setDetecting(false);
            queueSlotEvent(slot->getSlotId());
        };
        try {
            if (!slot->updateToken(std::make_shared<IsoPallixAppRepresentation>(path))) {
                failed();
                return;
            }
        } catch (const P11Exception &) {
            keepUnread(path, false);
            failed();
            return;
        }
        if (!listApplications(path)) {
            keepUnread(path, true);
            failed();
            return;
        }
        queueSlotEvent(slot->getSlotId());
        return;
    }

    // An application that did not come through the management application.
    if (slot->getHardwarePath() == leafPath)
        return;
    log.trace("hw path != full path");
    if (leafPath == path || !isAccepted(path))
        return;
    auto leaf = std::make_shared<IsoAppRepresentation>(path);
    std::shared_ptr<P11Slot> sibling = slot->createSiblingSlot();
    try {
        if (sibling->updateToken(leaf))
            addSlot(sibling);
    } catch (const P11Exception &) {
        keepUnread(path, false);
    }
}

bool P11Organizer::listApplications(const std::string &path)
{
    std::string connectPath = path;
    Connection connection;
    if (CardApplicationConnect(&connectPath[0], false, connection.out()) != API_OK)
        return false;
    ClientBlock<tagOctetString> list;
    if (CardApplicationList(connection.get(), list.out()) != API_OK)
        return false;
    for (const tagOctetString *entry = list.get(); entry && entry->data; ++entry) {
        const char *text = reinterpret_cast<const char *>(entry->data);
        const std::size_t length = strnlen(text, entry->length);
        handleApplicationArrivalEvent(std::string(text, length));
    }
    return true;
}

void P11Organizer::keepUnread(const std::string &path, bool listOnly)
{
    std::lock_guard<std::mutex> guard(unreadMutex_);
    if (unread_.empty())
        unreadRoundAt_ = boost::chrono::steady_clock::now();
    unread_[path] = listOnly;
}

void P11Organizer::forgetUnread(const std::string &prefix)
{
    std::lock_guard<std::mutex> guard(unreadMutex_);
    for (auto it = unread_.begin(); it != unread_.end();) {
        const std::string &path = it->first;
        const bool under = path.compare(0, prefix.size(), prefix) == 0 &&
                           (path.size() == prefix.size() || prefix.empty() || path[prefix.size()] == '\\');
        it = under ? unread_.erase(it) : std::next(it);
    }
}

bool P11Organizer::hasUnreadApplications() const
{
    std::lock_guard<std::mutex> guard(unreadMutex_);
    return !unread_.empty();
}

void P11Organizer::readUnreadApplications()
{
    std::map<std::string, bool> round;
    {
        std::lock_guard<std::mutex> guard(unreadMutex_);
        const auto now = boost::chrono::steady_clock::now();
        if (unread_.empty() || now - unreadRoundAt_ < UNREAD_ROUND_PAUSE)
            return;
        unreadRoundAt_ = now;
        round.swap(unread_);
    }
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    for (const auto &entry : round) {
        if (stopping_.load())
            return;
        const std::string &path = entry.first;
        log.trace("reading again " + path);
        // A failure is dropped, as an event's is, so that the thread goes on
        // listening.
        dropFailures(log, [&] {
            if (!entry.second) {
                handleApplicationArrivalEvent(path);
                return;
            }
            // The management application's token stands: its list is read.
            const std::shared_ptr<P11Slot> slot = findSlotByHardwarePath(getHardwarePath(path));
            if (!slot)
                return;
            std::lock_guard<std::recursive_mutex> detection(slot->getMutex());
            if (listApplications(path))
                queueSlotEvent(slot->getSlotId());
            else
                keepUnread(path, true);
        });
    }
}

void P11Organizer::handleApplicationRemovalEvent(const std::string &path)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    forgetUnread(path);
    // The slots' own locks are taken outside the list's: an entry call may
    // hold a slot's lock while it looks a session up, and the arrival of a
    // management application holds its slot's lock while it looks slots up.
    std::vector<std::shared_ptr<P11Slot>> matching;
    {
        std::shared_lock<ShardedSharedMutex> guard(mutex_);
        for (const auto &slot : slotList_) {
            if (slot->getPath() == path)
                matching.push_back(slot);
        }
    }
    std::vector<std::shared_ptr<P11Slot>> gone;
    for (const auto &slot : matching) {
        if (slot->removeApplication())
            gone.push_back(slot);
    }
    if (gone.empty())
        return;
    std::lock_guard<ShardedSharedMutex> guard(mutex_);
    slotList_.erase(std::remove_if(slotList_.begin(), slotList_.end(),
                                   [&](const std::shared_ptr<P11Slot> &slot) {
                                       return std::find(gone.begin(), gone.end(), slot) != gone.end();
                                   }),
                    slotList_.end());
}

void P11Organizer::handleApplicationClearEvent(const std::string &path)
{
    const std::string hardwarePath = getHardwarePath(path);
    // The slot's own lock outside the list's (see the removal above).
    if (const std::shared_ptr<P11Slot> slot = findSlotByHardwarePath(hardwarePath))
        slot->removeKeyObjects();
}

void P11Organizer::handleApplicationModificationEvent(const std::string &path)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    // The slots' own locks outside the list's (see the removal above).
    std::vector<std::shared_ptr<P11Slot>> matching;
    {
        std::shared_lock<ShardedSharedMutex> guard(mutex_);
        for (const auto &slot : slotList_) {
            if (slot->getPath() == path)
                matching.push_back(slot);
        }
    }
    for (const auto &slot : matching)
        slot->updateApplication();
}

} // namespace pkcs11
