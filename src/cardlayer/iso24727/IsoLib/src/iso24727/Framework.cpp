/*
 * Keeps one process-wide framework and answers the clients' service calls through it. A client
 * process must first register with allocateRessources; the service calls that take a process id
 * then check that registration, look up nodes by path in the node repository and pass connection
 * work to one of two managers. Node events travel from the node manager over the event bus to both
 * managers, and the end of a client is announced on the same bus. m_lock guards the client table
 * alone and is not held while nodes, managers or cards are at work.
 */
#include "iso24727/Framework.h"

#include <atomic>
#include <cstdlib>
#include <limits>

#include <sys/syscall.h>
#include <unistd.h>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>
#include <boost/thread/thread.hpp>

#include "card/CardException.h"
#include "card/ICard.h"
#include "ifd/IFDContext.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/event/Deliver.h"
#include "iso24727/event/EventBus.h"
#include "iso24727/management/APDUChannel.h"
#include "iso24727/management/connection/CardApplicationConnectionManager.h"
#include "iso24727/management/connection/HandlePool.h"
#include "iso24727/management/connection/NotificationConnectionManager.h"
#include "iso24727/management/node/ApplicationNode.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/FindAncestorNode.h"
#include "iso24727/management/node/INodeRepository.h"
#include "iso24727/management/node/NodeSpecification.h"
#include "iso24727/management/node/SlotNode.h"

namespace iso24727
{

using management::connection::CardApplicationConnectionManager;
using management::connection::HandlePool;
using management::connection::NotificationConnectionManager;
using management::node::ApplicationNode;
using management::node::CardNode;
using management::node::FilterNodeSpecification;
using management::node::FindTerminalNodes;
using management::node::INode;
using management::node::LeafNodeSpecification;
using management::node::NodeManager;
using management::node::PathNodeSpecification;
using management::node::SlotNode;

namespace
{

// Never destroyed: the exit hook may run after static destructors.
struct Single {
    boost::shared_ptr<Framework> instance; // read unlocked, with atomic loads
    std::mutex mutex;                      // serialises creation and destruction
    // Stays true after destroyInstance: an exit hook cannot be taken back, and the one registered
    // also serves a framework built later.
    bool hookRegistered = false;
    // True from a completed creation until the first destroyInstance after it, so one creation is
    // torn down at most once.
    std::atomic<bool> armed{false};
    // Separate from mutex because createInstance reads the hooks while mutex is held, and a
    // std::mutex cannot be locked twice by one thread.
    std::mutex hooksLock;
    Framework::TestHooks hooks;
};

Single &single()
{
    static Single *s = new Single;
    return *s;
}

// Returns a copy, so a hook is called without the lock and may itself set new hooks.
Framework::TestHooks hooks()
{
    std::lock_guard<std::mutex> guard(single().hooksLock);
    return single().hooks;
}

void exitHook()
{
    Framework::destroyInstance();
}

// Callers test this before narrowing an id. Without it 4294967297 would be cut to 1 and taken for
// client 1.
bool fits(unsigned long value)
{
    return value <= std::numeric_limits<std::uint32_t>::max();
}

std::uint32_t serverThreadId()
{
    // The kernel's thread id, which no two live threads share. It identifies the serving thread
    // here, not the client's thread.
    return static_cast<std::uint32_t>(::syscall(SYS_gettid));
}

// Ends the transaction however the capability collection leaves; a failure
// to end it must not hide the collection's own result or error. The
// collection is a look at the card: it waits for another program's hold
// only briefly.
class TransactionGuard
{
public:
    // If beginLook throws, the guard was never constructed and its destructor does not run, so
    // endTransaction is called only for a look that began.
    explicit TransactionGuard(const boost::shared_ptr<management::APDUChannel> &channel) : m_channel(channel)
    {
        m_channel->beginLook(0);
    }
    ~TransactionGuard()
    {
        // The destructor may run while another exception is unwinding; a second one leaving it
        // would end the process.
        try {
            m_channel->endTransaction();
        } catch (...) {
        }
    }
    TransactionGuard(const TransactionGuard &) = delete;
    TransactionGuard &operator=(const TransactionGuard &) = delete;

private:
    boost::shared_ptr<management::APDUChannel> m_channel;
};

} // namespace

void Framework::setTestHooks(const TestHooks &newHooks)
{
    std::lock_guard<std::mutex> guard(single().hooksLock);
    single().hooks = newHooks;
}

boost::shared_ptr<Framework> Framework::getInstance(bool create)
{
    Single &s = single();
    boost::shared_ptr<Framework> copy = boost::atomic_load(&s.instance);
    // The first load avoids the mutex once an instance exists. The second, under the mutex, finds
    // an instance that another thread built while this one waited, so two are never built side by
    // side. With create false the result may be null.
    if (!copy && create) {
        std::lock_guard<std::mutex> guard(s.mutex);
        copy = boost::atomic_load(&s.instance);
        if (!copy)
            copy = createInstance();
    }
    return copy;
}

// Runs under the single instance's mutex.
boost::shared_ptr<Framework> Framework::createInstance()
{
    Single &s = single();
    // The constructor is private, so make_shared cannot be used and the object is built here,
    // inside a member.
    boost::shared_ptr<Framework> created(new Framework, [](Framework *framework) { delete framework; });
    boost::atomic_store(&s.instance, created);
    if (!s.hookRegistered) {
        // Exit functions run in reverse order of registration. Registering after the constructor
        // has brought up the reader layer makes this hook run ahead of one that layer registered
        // meanwhile.
        const auto registerExit = hooks().registerExit;
        const int failed = registerExit ? registerExit(exitHook) : std::atexit(exitHook);
        if (failed != 0) {
            // Takes the stored instance back and drops the local reference before raising.
            // hookRegistered is still false, so the next getInstance(true) builds and registers
            // anew.
            boost::atomic_store(&s.instance, boost::shared_ptr<Framework>());
            created.reset();
            ISO24727_RAISE(FrameworkException(API_FATAL_ERROR)
                           << tag_cause("the framework's exit hook could not be registered"));
        }
        s.hookRegistered = true;
    }
    // Set last, so a creation that failed leaves nothing for destroyInstance to do.
    s.armed = true;
    return created;
}

void Framework::destroyInstance()
{
    Single &s = single();
    // The exchange lets one caller through per creation. Later calls, or a call before the first
    // creation, return without touching the mutex.
    if (!s.armed.exchange(false))
        return;
    std::lock_guard<std::mutex> guard(s.mutex);
    // Emptying the stored pointer makes getInstance(false) return null from here on. A service
    // call that still holds a copy keeps the object alive, and the destructor then runs when that
    // copy goes.
    boost::shared_ptr<Framework> doomed = boost::atomic_exchange(&s.instance, boost::shared_ptr<Framework>());
    // When no service call holds a copy, the framework goes here, before a
    // new one could be built.
    doomed.reset();
}

Framework::Framework()
{
    try {
        // The reader layer comes up first (configuration, providers, their
        // threads); the node manager then finds its terminals.
        ifd::IFDContext::getInstance();
        m_eventBus = boost::make_shared<event::EventBus>();
        m_handlePool = boost::make_shared<HandlePool>();
        // A hook changed later has no effect on a framework already built, since the factory is
        // read once here.
        const auto factory = hooks().repositoryFactory;
        m_nodeManager = factory ? boost::make_shared<NodeManager>(m_eventBus, factory)
                                : boost::make_shared<NodeManager>(m_eventBus);
        // Connects the node manager to the bus; the observers added to the bus below get node
        // events by this way.
        m_nodeManager->addObserver(m_eventBus);
        // Node events reach the notification manager before the
        // card-application manager; one pool keeps their handles apart.
        m_notificationManager = boost::make_shared<NotificationConnectionManager>(m_handlePool);
        m_eventBus->addObserver(m_notificationManager);
        m_applicationManager = boost::make_shared<CardApplicationConnectionManager>(m_handlePool);
        m_eventBus->addObserver(m_applicationManager);
        if (const auto observer = hooks().busObserver)
            m_eventBus->addObserver(observer);
    } catch (...) {
        // No destructor runs for an object whose constructor throws, so the reader layer is
        // released here explicitly.
        dropParts();
        throw;
    }
}

Framework::~Framework()
{
    dropParts();
}

void Framework::dropParts()
{
    // Goes against the order of construction: the managers first, then the nodes, then the pool,
    // and the reader layer last because the nodes stand on its terminals. The event bus is not
    // reset here; its member outlives this call and goes with the object.
    m_notificationManager.reset();
    m_applicationManager.reset();
    m_nodeManager.reset();
    m_handlePool.reset();
    ifd::IFDContext::releaseInstance();
}

void Framework::requireRegistered(unsigned long processId) const
{
    // The lock is free again when this returns, so the calls that follow can take their time
    // without blocking other clients.
    if (!isRegistered(processId))
        ISO24727_RAISE(FrameworkException(API_NOT_INITIALIZED));
}

bool Framework::isRegistered(unsigned long processId) const
{
    if (!fits(processId))
        return false;
    std::lock_guard<std::mutex> guard(m_lock);
    return m_clients.count(static_cast<std::uint32_t>(processId)) != 0;
}

unsigned long Framework::getClientCount()
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_clients.size();
}

void Framework::allocateRessources(unsigned long processId, unsigned long threadId)
{
    // Ids are 32-bit on the wire; a wider one cannot name a client.
    if (!fits(processId) || !fits(threadId))
        ISO24727_RAISE(FrameworkException(API_INCORRECT_PARAMETER));
    // Carried out of the locked block so that the error is raised after the lock is released.
    bool known;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        const auto key = static_cast<std::uint32_t>(processId);
        // Must be read before the next lines, because operator[] creates the entry for a new
        // process.
        known = m_clients.count(key) != 0;
        auto &threads = m_clients[key];
        const ClientThread record{static_cast<std::uint32_t>(threadId), serverThreadId()};
        bool present = false;
        // The same pair of client and server thread is stored once. releaseCurrentThread counts
        // the records left, so a duplicate would keep the process registered too long.
        for (const auto &existing : threads)
            present = present || existing == record;
        if (!present)
            threads.push_back(record);
    }
    // The error does not undo the new record. If process 10 registers from thread 1 and then from
    // thread 2, the second call raises, yet both threads are recorded and both must go before the
    // process is released by releaseCurrentThread.
    if (known)
        ISO24727_RAISE(FrameworkException(API_ALREADY_INITIALIZED));
}

void Framework::innerReleaseRessources(unsigned long processId)
{
    std::lock_guard<std::mutex> guard(m_lock);
    // An id wider than 32 bits is treated like an unknown one. Finding and erasing under one lock
    // means that of two simultaneous releases one succeeds and the other raises.
    const auto found = fits(processId) ? m_clients.find(static_cast<std::uint32_t>(processId)) : m_clients.end();
    if (found == m_clients.end())
        ISO24727_RAISE(FrameworkException(API_NOT_INITIALIZED));
    m_clients.erase(found);
}

// A process that has left can no longer close what it opened (every call
// of it answers 3): its connections go with it. Raised without the
// framework lock, since the managers close channels and wake waiters.
void Framework::announceTermination(unsigned long processId)
{
    // The narrowing loses nothing: both callers run innerReleaseRessources first, which refuses
    // wider ids.
    event::deliver(*m_eventBus, event::FrameworkEvent(
                                    event::ClientApplicationTerminationEvent(static_cast<std::uint32_t>(processId))));
}

void Framework::releaseRessources(unsigned long processId)
{
    // Unregistering comes first, so the client's new calls are already refused when the managers
    // hear of its end. If it raises, nothing is announced.
    innerReleaseRessources(processId);
    announceTermination(processId);
}

void Framework::releaseCurrentThread()
{
    const std::uint32_t self = serverThreadId();
    bool found = false;
    std::uint32_t processId = 0;
    std::size_t remaining = 0;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        // Looks through all clients because the thread knows its own id but not its process. The
        // first matching record is removed and the search ends, which also keeps the erased
        // iterator from being used again.
        for (auto &client : m_clients) {
            auto &threads = client.second;
            for (auto it = threads.begin(); it != threads.end(); ++it) {
                if (it->serverThreadId == self) {
                    found = true;
                    processId = client.first;
                    threads.erase(it);
                    remaining = threads.size();
                    break;
                }
            }
            if (found)
                break;
        }
    }
    // A thread without a record changes nothing (not even a process whose
    // key happens to be 0).
    if (!found || remaining != 0)
        return;
    // Another thread may have released the process since the lock was let go; the error this
    // raises is dropped, as are failures of the announcement.
    try {
        innerReleaseRessources(processId);
        announceTermination(processId);
    } catch (...) {
    }
}

std::vector<std::string> Framework::getCardApplicationPaths(unsigned long processId,
                                                            const std::vector<std::string> &filters) const
{
    std::vector<std::string> result;
    // At most four queries, each empty one followed by a pause. With the default of 500 ms an
    // empty answer to a filtered query takes about two seconds; an unfiltered query returns after
    // the first pass even when empty.
    for (int pass = 0;; ++pass) {
        // Checked again on every pass: a client released during the pause gets the error, not a
        // late result.
        requireRegistered(processId);
        auto *repository = m_nodeManager->getRepository();
        const auto nodes = filters.empty() ? repository->find(LeafNodeSpecification())
                                           : repository->find(FilterNodeSpecification(filters));
        for (const auto &node : nodes)
            result.push_back(node->getPath());
        if (!result.empty() || filters.empty())
            return result;
        // A card may still be being detected. The framework lock is free
        // meanwhile, and the pause is an interruption point.
        const auto pause = hooks().pathPause;
        boost::this_thread::sleep_for(boost::chrono::milliseconds(pause.count()));
        if (pass >= 3)
            return result;
    }
}

unsigned long Framework::openNotificationConnection(unsigned long processId, const std::string path)
{
    requireRegistered(processId);
    // The slot nodes, each reported with its subtree when the client reads
    // it: every node once, parents first.
    const auto slots = m_nodeManager->getRepository()->find(FindTerminalNodes(boost::shared_ptr<ifd::ITerminal>()));
    // Copies the pointers into a vector of const nodes, the type createConnection is given.
    std::vector<boost::shared_ptr<const INode>> nodes(slots.begin(), slots.end());
    return m_notificationManager->createConnection(processId, path, nodes);
}

void Framework::closeNotificationConnection(unsigned long processId, unsigned long handle)
{
    requireRegistered(processId);
    m_notificationManager->closeConnection(processId, handle);
}

boost::shared_ptr<INotificationConnection> Framework::getNotificationConnection(unsigned long processId,
                                                                                unsigned long handle)
{
    requireRegistered(processId);
    // The cast gives null both for a missing connection and for one of another type, so both end
    // in the same error.
    auto connection =
        boost::dynamic_pointer_cast<INotificationConnection>(m_notificationManager->getConnection(processId, handle));
    if (!connection)
        ISO24727_RAISE(FrameworkException(API_INCORRECT_PARAMETER));
    return connection;
}

// The bool is unnamed and has no effect here. The first node with the path is used, and its type
// decides: no node raises API_NAMED_ENTITY_NOT_FOUND, a node that is no application
// API_INCORRECT_PARAMETER.
unsigned long Framework::openApplicationConnection(unsigned long processId, const std::string path, bool,
                                                   ConnectionShareability shareability)
{
    requireRegistered(processId);
    try {
        const auto nodes = m_nodeManager->getRepository()->find(PathNodeSpecification(path));
        if (nodes.empty())
            ISO24727_RAISE(FrameworkException(API_NAMED_ENTITY_NOT_FOUND));
        const auto application = boost::dynamic_pointer_cast<const ApplicationNode>(nodes.front());
        if (!application)
            ISO24727_RAISE(FrameworkException(API_INCORRECT_PARAMETER));
        return m_applicationManager->createConnection(processId, m_nodeManager->getCardStateObserver(), application,
                                                      shareability);
    } catch (const card::ChannelException &e) {
        ISO24727_RAISE(FrameworkException(API_INCORRECT_PARAMETER) << tag_cause(boost::diagnostic_information(e)));
    }
}

void Framework::closeApplicationConnection(unsigned long processId, unsigned long handle)
{
    requireRegistered(processId);
    m_applicationManager->closeConnection(processId, handle);
}

boost::shared_ptr<ICardApplicationConnection> Framework::getApplicationConnection(unsigned long processId,
                                                                                  unsigned long handle) const
{
    requireRegistered(processId);
    auto connection =
        boost::dynamic_pointer_cast<ICardApplicationConnection>(m_applicationManager->getConnection(processId, handle));
    // An unknown handle raises API_COMMUNICATION_FAILURE here, while the notification counterpart
    // raises API_INCORRECT_PARAMETER; callers see different codes.
    if (!connection)
        ISO24727_RAISE(FrameworkException(API_COMMUNICATION_FAILURE));
    return connection;
}

std::vector<std::string> Framework::getSupportedAlgorithms(unsigned long processId, const std::string path) const
{
    requireRegistered(processId);
    const auto nodes = m_nodeManager->getRepository()->find(PathNodeSpecification(path));
    if (nodes.empty())
        ISO24727_RAISE(FrameworkException(API_NAMED_ENTITY_NOT_FOUND));
    // Any kind of node may answer, so there is no cast; with several nodes of one path the first
    // is asked.
    return nodes.front()->getSupportedAlgorithms();
}

std::unique_ptr<IObjectCapabilities> Framework::getObjectCapabilities(unsigned long processId,
                                                                      const std::string path) const
{
    requireRegistered(processId);
    const auto nodes = m_nodeManager->getRepository()->find(PathNodeSpecification(path));
    if (nodes.empty())
        ISO24727_RAISE(FrameworkException(API_NAMED_ENTITY_NOT_FOUND));
    // A card's path is also its applets' path: the card node answers for
    // it. Two readers of one name: the first.
    boost::shared_ptr<INode> chosen = nodes.front();
    // An application node in front is kept. Otherwise the first card node among the matches is
    // taken, and if there is none the front node stays.
    if (nodes.size() > 1 && !boost::dynamic_pointer_cast<ApplicationNode>(chosen)) {
        for (const auto &node : nodes) {
            if (boost::dynamic_pointer_cast<CardNode>(node)) {
                chosen = node;
                break;
            }
        }
    }
    // A node without a parent, or without both a slot and a card found for it, is described
    // without a channel and so without a transaction.
    if (!chosen->getParent())
        return chosen->getObjectCapabilities(nullptr);
    const auto slot = management::node::findAncestorNode<SlotNode>(chosen);
    const auto card = management::node::findAncestorNode<CardNode>(chosen);
    if (!slot || !card)
        return chosen->getObjectCapabilities(nullptr);
    const auto channel = slot->getAPDUChannel(true);
    // Begins before the card channel is opened and is declared before it. Locals are destroyed in
    // reverse order, so the card channel goes while the transaction still holds, and the
    // transaction ends last.
    TransactionGuard transaction(channel);
    const auto cardChannel = card->getCard()->openChannel(channel, card::ICard::BASIC_CHANNEL);
    // A card that opens no channel of its own is read over the slot's.
    return chosen->getObjectCapabilities(cardChannel ? static_cast<card::IChannel *>(cardChannel.get())
                                                     : static_cast<card::IChannel *>(channel.get()));
}

} // namespace iso24727
