#include "iso24727/management/node/NodeManager.h"

#include <algorithm>

#include <boost/exception/get_error_info.hpp>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>

#include "app/IApplicationPlugin.h"
#include "card/CardException.h"
#include "card/IAppletPlugin.h"
#include "card/ICardPlugin.h"
#include "ifd/IFDException.h"
#include "ifd/WaitLimit.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/application/CardApplication.h"
#include "iso24727/application/PallixCardApplication.h"
#include "iso24727/application/UninitializedApplication.h"
#include "iso24727/cards/UnknownCard.h"
#include "iso24727/event/Deliver.h"
#include "iso24727/management/node/NodeManagerImpl.h"
#include "iso24727/management/plugin/PluginRepository.h"
#include "qv/Log.h"

namespace iso24727
{
namespace management
{
namespace node
{

NodeManager::NodeManager(const boost::shared_ptr<event::EventBus> &eventBus)
    : NodeManager(eventBus,
                  [] { return std::unique_ptr<plugin::IPluginRepository>(plugin::PluginRepository::create()); })
{
}

NodeManager::NodeManager(const boost::shared_ptr<event::EventBus> &eventBus, const RepositoryFactory &repositoryFactory)
{
    // The impl is shared before it registers, so it can hand itself out.
    m_impl = boost::make_shared<detail::NodeManagerImpl>(*this, eventBus, repositoryFactory());
    ifd::IFDContext::getInstance()->addTerminalRegistryListener(m_impl, true);
}

NodeManager::~NodeManager()
{
    try {
        ifd::IFDContext::getInstance()->removeTerminalRegistryListener(m_impl);
    } catch (...) {
        // Without a reader layer there is nothing to detach from.
    }
    m_impl->shutdown();
    m_impl->detachOwner();
}

INodeRepository *NodeManager::getRepository()
{
    try {
        m_impl->synchronizeTerminals();
    } catch (...) {
        // A query answers from the tree as it is.
    }
    return m_impl.get();
}

boost::shared_ptr<ICardStateObserver> NodeManager::getCardStateObserver() const
{
    return m_impl;
}

namespace detail
{
namespace
{

// Ends the card transaction when the work leaves; a failing end is ignored.
class TransactionEnd
{
public:
    explicit TransactionEnd(APDUChannel &channel) : m_channel(channel) {}
    ~TransactionEnd()
    {
        try {
            m_channel.endTransaction();
        } catch (...) {
        }
    }
    TransactionEnd(const TransactionEnd &) = delete;
    TransactionEnd &operator=(const TransactionEnd &) = delete;

private:
    APDUChannel &m_channel;
};

// How long a query or a reader's arrival waits for card work under way before
// it answers with the tree as it is.
const int kSettleMs = 1000;
// Pauses between attempts at a card that could not be reached: the first is
// short, each next one twice as long, up to a second.
const int kFirstRetryMs = 100;
const int kLongestRetryMs = 1000;
// Detections in a row that may lose the card mid-way before the next reader
// event or query.
const unsigned kMaxLost = 5;
// How long a slot's card work waits for another program that keeps the card
// (its transaction, pcscd holding our connection back) before it gives the
// card back and tries again later.
const int kOwnWorkWaitMs = 1000;

bool isManagementNode(const boost::shared_ptr<INode> &node)
{
    auto application = boost::dynamic_pointer_cast<ApplicationNode>(node);
    return application &&
           dynamic_cast<const application::PallixCardApplication *>(application->getApplication().get()) != nullptr;
}

// Takes a card node's content off it (the applets and applications, not its
// management application) and gives it back, in order.
std::vector<boost::shared_ptr<INode>> takeContent(const boost::shared_ptr<CardNode> &cardNode)
{
    std::vector<boost::shared_ptr<INode>> taken;
    for (const auto &child : cardNode->getChildren()) {
        if (!isManagementNode(child))
            taken.push_back(child);
    }
    for (const auto &child : taken)
        cardNode->removeChild(child);
    return taken;
}

void visit(const boost::shared_ptr<INode> &node, const NodeSpecification &specification,
           std::vector<boost::shared_ptr<INode>> &found)
{
    if (specification.matches(node))
        found.push_back(node);
    for (const auto &child : node->getChildren())
        visit(child, specification, found);
}

template <class Node> boost::shared_ptr<Node> nodeOfKind(const boost::shared_ptr<INode> &node)
{
    auto typed = boost::dynamic_pointer_cast<Node>(node);
    // A report about a node of another kind changes nothing.
    if (!typed)
        ISO24727_RAISE(FrameworkException(2));
    return typed;
}

} // namespace

NodeManagerImpl::NodeManagerImpl(NodeManager &owner, const boost::shared_ptr<event::EventBus> &eventBus,
                                 std::unique_ptr<plugin::IPluginRepository> repository)
    : m_repository(std::move(repository)), m_owner(&owner), m_eventBus(eventBus)
{
}

NodeManagerImpl::Outcome NodeManagerImpl::lostOrBusy(const boost::exception &e, Step step)
{
    // A refusal that can clear while the card stays is waited out; a card
    // that is mute, that the reader cannot talk to or that is gone (its next
    // insertion is an event of its own) is not tried again. An attempt without
    // a code lost the card mid-way; one with a code not known here counts the
    // same, so that it is not repeated for as long as the card stays in.
    const long *code = boost::get_error_info<ifd::tag_errno>(e);
    if (!code)
        return Outcome::lost;
    switch (static_cast<unsigned long>(*code) & 0xFFFFFFFFul) {
    case 0x8010000Aul: // timeout
    case 0x8010000Bul: // sharing violation
    case 0x80100010ul: // reader or card not ready
    case 0x80100013ul: // communication error
    case 0x80100017ul: // reader unavailable
    case 0x8010002Ful: // communication data lost
    case 0x80100068ul: // card reset
        return Outcome::busy;
    case 0x80100067ul: // unpowered card
        // pcscd answers a connect so when its own power-up of the card failed
        // (a card that is mute; one powered down by another program is
        // powered up by the connect). On an open connection the card was
        // powered down since, as by a reset: a new connection powers it.
        return step == Step::connect ? Outcome::done : Outcome::busy;
    case 0x8010000Cul: // no card
    case 0x8010000Ful: // protocol mismatch
    case 0x8010001Cul: // card not supported
    case 0x80100065ul: // unsupported card
    case 0x80100066ul: // unresponsive card
    case 0x80100069ul: // card removed
        return Outcome::done;
    default:
        return Outcome::lost;
    }
}

NodeManagerImpl::~NodeManagerImpl()
{
    std::vector<WorkPtr> works;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (const auto &work : m_work)
            work->stop = true;
        works.swap(m_work);
        m_workChanged.notify_all();
    }
    // A slot's thread that dropped the last reference cannot wait for itself.
    for (const auto &work : works) {
        if (work->thread.joinable() && work->thread.get_id() == std::this_thread::get_id())
            work->thread.detach();
    }
    joinWork(works);
}

std::vector<boost::shared_ptr<INode>> NodeManagerImpl::find(const NodeSpecification &specification)
{
    std::lock_guard<std::mutex> guard(m_lock);
    return findNodes(specification);
}

std::vector<boost::shared_ptr<INode>> NodeManagerImpl::findNodes(const NodeSpecification &specification) const
{
    std::vector<boost::shared_ptr<INode>> found;
    for (const auto &root : m_roots)
        visit(root, specification, found);
    return found;
}

void NodeManagerImpl::terminalArrived(const boost::shared_ptr<ifd::ITerminal> &terminal)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    log.addParamIn("terminal", terminal->getName());
    // Registered before the lock is taken: the terminal's own lock may be
    // held by a slot thread that waits for ours.
    terminal->addTerminalEventListener(boost::shared_ptr<ifd::event::ITerminalEventListener>(shared_from_this()),
                                       false);
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_closing || !findNodes(FindTerminalNodes(terminal)).empty())
        return;
    const std::vector<SlotPtr> created = createSlotNodes(terminal);
    std::vector<WorkPtr> works;
    for (const auto &slot : created) {
        works.push_back(workOf(slot));
        request(works.back(), Need::card);
    }
    // The slot nodes' events carry the cards found meanwhile; a card that
    // takes longer is announced on its own when it is ready.
    settle(lock, works);
    for (const auto &work : works) {
        if (work->stop)
            continue;
        work->announced = true;
        announce(event::NodeManagerEvent::added, work->slot);
    }
}

void NodeManagerImpl::terminalGone(const boost::shared_ptr<ifd::ITerminal> &terminal)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    log.addParamIn("terminal", terminal->getName());
    std::vector<WorkPtr> stopped;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (m_closing)
            return;
        terminal->removeTerminalEventListener(
            boost::shared_ptr<ifd::event::ITerminalEventListener>(shared_from_this()));
        const FindTerminalNodes ofTerminal(terminal);
        const auto removed = findNodes(ofTerminal);
        std::vector<SlotPtr> slots;
        for (const auto &node : removed)
            slots.push_back(boost::static_pointer_cast<SlotNode>(node));
        stopped = stopWork(slots);
        m_roots.erase(std::remove_if(m_roots.begin(), m_roots.end(),
                                     [&](const SlotPtr &slot) { return ofTerminal.matches(slot); }),
                      m_roots.end());
        for (const auto &node : removed)
            announce(event::NodeManagerEvent::removed, node);
    }
    // Their card work on a reader that went ends soon; waited for outside the
    // lock, which it takes to finish.
    joinWork(stopped);
}

void NodeManagerImpl::slotStateChanged(const ifd::event::SlotEvent &event)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_closing)
        return;
    const auto found = findNodes(FindSlotNode(event.terminal, event.slot));
    if (found.size() != 1)
        return;
    const auto slot = boost::static_pointer_cast<SlotNode>(found.front());
    const auto work = workOf(slot);
    switch (event.state) {
    case ifd::event::SlotEvent::Inserted:
        if (slot->getChildren().empty()) {
            work->busyCount = work->lostCount = 0;
            request(work, Need::card);
        }
        break;
    case ifd::event::SlotEvent::Reset: {
        const auto children = slot->getChildren();
        const auto cardNode =
            children.empty() ? boost::shared_ptr<CardNode>() : boost::dynamic_pointer_cast<CardNode>(children.front());
        if (!cardNode) {
            // A card that was not detected yet is there all the same.
            if (children.empty())
                request(work, Need::card);
            break;
        }
        // Content detection still under way is stale now.
        ++work->generation;
        for (const auto &child : takeContent(cardNode))
            announce(event::NodeManagerEvent::removed, child);
        work->busyCount = work->lostCount = 0;
        request(work, Need::content);
        break;
    }
    case ifd::event::SlotEvent::Removed:
        // Whatever is under way or planned for the card that went is stale.
        ++work->generation;
        work->need = Need::none;
        work->givenUp = Need::none;
        work->busyCount = work->lostCount = 0;
        // The next card is waited for anew.
        work->waited = {};
        onCardRemoved(slot);
        break;
    default:
        break;
    }
}

std::vector<NodeManagerImpl::SlotPtr>
NodeManagerImpl::createSlotNodes(const boost::shared_ptr<ifd::ITerminal> &terminal)
{
    std::vector<SlotPtr> created;
    for (unsigned int slot = 1; slot <= terminal->getSlotCount(); ++slot) {
        auto node = boost::make_shared<SlotNode>(terminal, slot);
        m_roots.push_back(node);
        m_work.push_back(std::make_shared<SlotWork>(node));
        created.push_back(node);
    }
    return created;
}

NodeManagerImpl::WorkPtr NodeManagerImpl::workOf(const SlotPtr &slot)
{
    for (const auto &work : m_work) {
        if (work->slot == slot)
            return work;
    }
    // Every slot node gets its entry when it is made.
    m_work.push_back(std::make_shared<SlotWork>(slot));
    return m_work.back();
}

void NodeManagerImpl::request(const WorkPtr &work, Need need)
{
    if (work->stop)
        return;
    // Content detection is asked for a card node that is there; a card
    // detection asked meanwhile changes nothing.
    if (work->need != Need::content || need == Need::content)
        work->need = need;
    work->givenUp = Need::none;
    work->due = std::chrono::steady_clock::now();
    if (!work->thread.joinable() && !m_closing) {
        try {
            fault("thread");
            work->thread = std::thread([this, work] { runWork(work); });
        } catch (const std::exception &e) {
            // At the system's limit of threads, say: the need stays, and the
            // slot's next request starts the thread.
            try {
                qv::Log(typeid(*this), __PRETTY_FUNCTION__).error(std::string("No thread for the slot: ") + e.what());
            } catch (...) {
            }
        }
    }
    m_workChanged.notify_all();
}

void NodeManagerImpl::settle(std::unique_lock<std::mutex> &lock, const std::vector<WorkPtr> &works)
{
    // Long enough for a card that answers at once; a card that waits for
    // another program or answers late joins the tree when it is ready, and
    // once it has cost a second of waiting nobody waits for it again until
    // its work is done.
    using Clock = std::chrono::steady_clock;
    const auto settleTime = std::chrono::milliseconds(kSettleMs);
    const auto deadline = Clock::now() + settleTime;
    std::vector<WorkPtr> waiting;
    for (;;) {
        const auto now = Clock::now();
        waiting.clear();
        auto until = deadline;
        for (const auto &work : works) {
            if (work->stop || !work->thread.joinable() || work->waited >= settleTime)
                continue;
            if (work->busy || (work->need != Need::none && work->due <= now)) {
                waiting.push_back(work);
                until = std::min(until, now + (settleTime - work->waited));
            }
        }
        if (waiting.empty() || now >= deadline)
            return;
        m_workChanged.wait_until(lock, until);
        const auto waited = Clock::now() - now;
        for (const auto &work : waiting)
            work->waited += waited;
    }
}

std::vector<NodeManagerImpl::WorkPtr> NodeManagerImpl::stopWork(const std::vector<SlotPtr> &slots)
{
    std::vector<WorkPtr> stopped;
    for (auto it = m_work.begin(); it != m_work.end();) {
        if (std::find(slots.begin(), slots.end(), (*it)->slot) == slots.end()) {
            ++it;
            continue;
        }
        (*it)->stop = true;
        (*it)->need = Need::none;
        ++(*it)->generation;
        stopped.push_back(*it);
        it = m_work.erase(it);
    }
    m_workChanged.notify_all();
    return stopped;
}

void NodeManagerImpl::joinWork(const std::vector<WorkPtr> &works)
{
    for (const auto &work : works) {
        if (work->thread.joinable())
            work->thread.join();
    }
}

void NodeManagerImpl::runWork(const WorkPtr &work)
{
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        if (work->stop)
            return;
        if (work->need == Need::none) {
            m_workChanged.wait(lock);
            continue;
        }
        if (std::chrono::steady_clock::now() < work->due) {
            m_workChanged.wait_until(lock, work->due);
            continue;
        }
        const Need need = work->need;
        work->need = Need::none;
        runRound(lock, work, need);
        // Done, neither to be tried again nor given up: the next work on this
        // card is waited for anew.
        if (work->need == Need::none && work->givenUp == Need::none)
            work->waited = {};
        m_workChanged.notify_all();
    }
}

void NodeManagerImpl::runRound(std::unique_lock<std::mutex> &lock, const WorkPtr &work, Need need)
{
    const std::uint64_t generation = work->generation;
    try {
        runNeed(lock, work, need);
    } catch (...) {
        // Memory running out in the tree, an observer, the retry or the log:
        // this round ends here, and the slot's later ones run as usual.
        if (!lock.owns_lock())
            lock.lock();
        abandonRound(work, need, generation);
    }
}

void NodeManagerImpl::abandonRound(const WorkPtr &work, Need need, std::uint64_t generation)
{
    work->busy = false;
    try {
        qv::Log(typeid(*this), __PRETTY_FUNCTION__).error(boost::current_exception_diagnostic_information());
    } catch (...) {
    }
    try {
        const auto slot = work->slot;
        const auto children = slot->getChildren();
        const auto cardNode =
            children.empty() ? boost::shared_ptr<CardNode>() : boost::dynamic_pointer_cast<CardNode>(children.front());
        bool undone = false;
        if (need == Need::card && children.empty()) {
            // No card node joined: the connection is opened afresh next time.
            slot->releaseAPDUChannel();
            undone = true;
        } else if (need == Need::content && cardNode) {
            // A content round that throws has announced none of its content,
            // which goes without a word.
            takeContent(cardNode);
            undone = true;
        }
        // The next reader event or query asks again, unless one asked already.
        if (undone && generation == work->generation && !work->stop && work->need == Need::none)
            work->givenUp = need;
    } catch (...) {
    }
}

void NodeManagerImpl::runNeed(std::unique_lock<std::mutex> &lock, const WorkPtr &work, Need need)
{
    const auto slot = work->slot;
    const auto children = slot->getChildren();
    const auto cardNode =
        children.empty() ? boost::shared_ptr<CardNode>() : boost::dynamic_pointer_cast<CardNode>(children.front());
    // A card found meanwhile (or gone) leaves nothing to do.
    if ((need == Need::card && !children.empty()) || (need == Need::content && !cardNode))
        return;
    const std::uint64_t generation = work->generation;
    const bool again = work->busyCount > 0;
    work->busy = true;
    lock.unlock();
    Attempt attempt;
    try {
        // The service's own work never waits for another program at the card,
        // nor keeps it from the card: past the limit it lets the card go, and
        // tries again later.
        const ifd::WaitLimitScope limit{std::chrono::milliseconds(kOwnWorkWaitMs)};
        if (need == Need::card)
            attempt = onCardInserted(slot, again);
        else
            attempt.outcome = onCardReset(slot, cardNode);
    } catch (...) {
        // Outside the plug-in contract: the card stays as far as it is known.
        fault("log");
        qv::Log(typeid(*this), __PRETTY_FUNCTION__).error(boost::current_exception_diagnostic_information());
    }
    lock.lock();
    work->busy = false;
    const bool current = generation == work->generation && !work->stop;
    if (need == Need::card) {
        if (current && attempt.card && slot->getChildren().empty()) {
            fault("addChild");
            slot->addChild(attempt.card);
            work->busyCount = work->lostCount = 0;
            if (work->announced)
                announce(event::NodeManagerEvent::added, attempt.card);
        } else if (slot->getChildren().empty()) {
            // Not kept: the slot's connection is opened afresh next time.
            slot->releaseAPDUChannel();
        }
    } else {
        const auto attached = slot->getChildren();
        const bool kept = current && !attached.empty() && attached.front() == cardNode;
        if (kept && attempt.outcome == Outcome::done) {
            work->busyCount = work->lostCount = 0;
            for (const auto &child : cardNode->getChildren()) {
                // The content is the tree's: an observer that fails on one
                // addition misses that one only.
                try {
                    announce(event::NodeManagerEvent::added, child);
                } catch (...) {
                }
            }
        } else {
            // Content found by a detection that was lost or overtaken was
            // never announced: it goes without a word.
            fault("takeContent");
            takeContent(cardNode);
        }
    }
    if (current && attempt.outcome != Outcome::done)
        retryLater(work, need, attempt.outcome);
}

void NodeManagerImpl::retryLater(const WorkPtr &work, Need need, Outcome outcome)
{
    fault("retryLater");
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    log.addParamIn("slotNode", work->slot->getPath());
    // A card that keeps getting lost mid-way is not worn out with detections;
    // the next reader event or query tries again.
    if (outcome == Outcome::lost && ++work->lostCount > kMaxLost) {
        log.warn("Card lost in every detection, not tried again until the next event");
        work->givenUp = need;
        return;
    }
    // Another program's hold is waited out at a pace that grows to a second.
    const unsigned step = std::min(work->busyCount++, 4u);
    const auto pause =
        std::min(std::chrono::milliseconds(kFirstRetryMs << step), std::chrono::milliseconds(kLongestRetryMs));
    work->need = need;
    work->due = std::chrono::steady_clock::now() + pause;
    m_workChanged.notify_all();
}

NodeManagerImpl::Attempt NodeManagerImpl::onCardInserted(const SlotPtr &slot, bool again)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    log.addParamIn("slotNode", slot->getPath());
    Attempt attempt;
    if (!slot->getTerminal()->isCardPresent(slot->getSlotNumber()))
        return attempt;
    boost::shared_ptr<APDUChannel> channel;
    try {
        channel = slot->getAPDUChannel(true);
    } catch (const card::ChannelException &e) {
        // A card held elsewhere for long is one error, not one a second.
        if (again)
            log.info("Connect to slot failed again");
        else
            log.error("Connect to slot failed");
        attempt.outcome = lostOrBusy(e, Step::connect);
        return attempt;
    }
    try {
        channel->beginTransaction();
        TransactionEnd end(*channel);
        attempt.card = detectCard(slot, channel, plugins("card"));
        try {
            if (attempt.card->getCard()->getName() != "Unknown Card")
                detectCardContent(attempt.card, channel);
        } catch (const card::ChannelException &) {
            throw;
        } catch (...) {
            // The card node stays (a new detection needs the card pulled),
            // so clients hear of it as far as it was built.
            log.error(boost::current_exception_diagnostic_information());
        }
    } catch (const card::ChannelException &e) {
        log.info(boost::diagnostic_information(e));
        attempt.card.reset();
        attempt.outcome = lostOrBusy(e, Step::transaction);
    }
    return attempt;
}

NodeManagerImpl::Outcome NodeManagerImpl::onCardReset(const SlotPtr &slot, const boost::shared_ptr<CardNode> &cardNode)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    log.addParamIn("slotNode", slot->getPath());
    boost::shared_ptr<APDUChannel> channel;
    try {
        channel = slot->getAPDUChannel(true);
        channel->reconnect();
    } catch (const card::ChannelException &e) {
        log.error("Reconnect to slot failed");
        // A connection given up for another program's hold is gone: the
        // next attempt, and the next user, connect anew.
        slot->releaseAPDUChannel();
        return lostOrBusy(e, Step::connect);
    } catch (const ifd::IFDException &e) {
        log.error("Reconnect to slot failed");
        slot->releaseAPDUChannel();
        return lostOrBusy(e, Step::connect);
    }
    try {
        channel->beginTransaction();
        TransactionEnd end(*channel);
        try {
            // An unknown card has no content, after a reset as on insertion.
            if (cardNode->getCard()->getName() != "Unknown Card")
                detectCardContent(cardNode, channel);
        } catch (const card::ChannelException &) {
            throw;
        } catch (...) {
            log.error(boost::current_exception_diagnostic_information());
        }
    } catch (const card::ChannelException &e) {
        log.info(boost::diagnostic_information(e));
        slot->releaseAPDUChannel();
        return lostOrBusy(e, Step::transaction);
    }
    return Outcome::done;
}

void NodeManagerImpl::onCardRemoved(const SlotPtr &slot)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    log.addParamIn("slotNode", slot->getPath());
    struct Release {
        const SlotPtr &slot;
        ~Release()
        {
            try {
                slot->releaseAPDUChannel();
            } catch (...) {
            }
        }
    } release{slot};
    const auto children = slot->getChildren();
    if (children.empty())
        return;
    slot->removeChild(children.front());
    announce(event::NodeManagerEvent::removed, children.front());
}

void NodeManagerImpl::synchronizeTerminals()
{
    std::vector<boost::shared_ptr<ifd::ITerminal>> terminals;
    std::vector<SlotPtr> created;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (findNodes(FindTerminalNodes({})).empty()) {
            terminals = ifd::IFDContext::getInstance()->getTerminals();
            for (const auto &terminal : terminals) {
                const std::vector<SlotPtr> made = createSlotNodes(terminal);
                created.insert(created.end(), made.begin(), made.end());
            }
        }
    }
    // Outside the lock, as on arrival: a slot thread may hold the terminal's
    // lock while it waits for ours.
    for (const auto &terminal : terminals)
        terminal->addTerminalEventListener(boost::shared_ptr<ifd::event::ITerminalEventListener>(shared_from_this()),
                                           false);
    std::unique_lock<std::mutex> lock(m_lock);
    // Every slot without a card node is looked at again, a detection given up
    // is asked for once more and a card waiting for its next attempt is tried
    // now; the answer waits a moment for them.
    std::vector<WorkPtr> works;
    for (const auto &node : findNodes(FindTerminalNodes({}))) {
        const auto slot = boost::static_pointer_cast<SlotNode>(node);
        const auto work = workOf(slot);
        works.push_back(work);
        if (work->need != Need::none)
            request(work, work->need);
        else if (work->givenUp != Need::none)
            request(work, work->givenUp);
        else if (slot->getChildren().empty())
            request(work, Need::card);
    }
    if (m_closing) {
        // Without the slots' threads the query detects on its own thread.
        for (const auto &work : works) {
            const Need need = work->need;
            work->need = Need::none;
            if (need != Need::none && !work->stop)
                runRound(lock, work, need);
        }
    } else {
        settle(lock, works);
    }
    // The reader layer lists a terminal before it announces it; a slot node
    // made here is announced here, as on arrival (its event carries its
    // card), since the arrival finds the node known and tells nobody. One
    // whose terminal went meanwhile is not.
    for (const auto &work : works) {
        if (work->announced || work->stop || std::find(created.begin(), created.end(), work->slot) == created.end())
            continue;
        work->announced = true;
        announce(event::NodeManagerEvent::added, work->slot);
    }
}

void NodeManagerImpl::shutdown()
{
    std::vector<WorkPtr> stopped;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_closing = true;
        const boost::shared_ptr<ifd::event::ITerminalEventListener> listener(shared_from_this());
        for (const auto &slot : m_roots) {
            try {
                slot->getTerminal()->removeTerminalEventListener(listener);
            } catch (...) {
            }
        }
        // The slots' threads end; their entries stay for the queries, which
        // now detect on their own thread.
        for (const auto &work : m_work) {
            work->stop = true;
            ++work->generation;
            stopped.push_back(work);
        }
        m_workChanged.notify_all();
    }
    joinWork(stopped);
    std::lock_guard<std::mutex> guard(m_lock);
    for (const auto &work : m_work)
        work->stop = false;
}

void NodeManagerImpl::detachOwner()
{
    std::lock_guard<std::recursive_mutex> guard(m_ownerLock);
    m_owner = nullptr;
}

void NodeManagerImpl::cardContentChanged(card::IChannel &channel, const boost::shared_ptr<INode> &node)
{
    const auto cardNode = nodeOfKind<CardNode>(node);
    for (const auto &applet : detectApplets(cardNode, channel, plugins("applet"))) {
        detectApplications(cardNode->getCard(), applet->getApplet(), channel, applet, plugins("application"));
        announce(event::NodeManagerEvent::added, applet);
    }
}

void NodeManagerImpl::nodeRemoved(card::IChannel &, const boost::shared_ptr<INode> &node)
{
    const auto parent = node ? node->getParent() : boost::shared_ptr<INode>();
    if (!parent)
        return;
    // Detached already: nothing left to tell.
    const auto siblings = parent->getChildren();
    if (std::find(siblings.begin(), siblings.end(), node) == siblings.end())
        return;
    parent->removeChild(node);
    announce(event::NodeManagerEvent::removed, node);
}

void NodeManagerImpl::applicationChanged(card::IChannel &channel, const boost::shared_ptr<INode> &node)
{
    const auto appletNode = nodeOfKind<AppletNode>(node);
    const auto cardNode = nodeOfKind<CardNode>(appletNode->getParent());
    for (const auto &child : appletNode->getChildren()) {
        appletNode->removeChild(child);
        announce(event::NodeManagerEvent::removed, child);
    }
    for (const auto &application :
         detectApplications(cardNode->getCard(), appletNode->getApplet(), channel, appletNode, plugins("application")))
        announce(event::NodeManagerEvent::added, application);
}

void NodeManagerImpl::cardEmptied(card::IChannel &, const boost::shared_ptr<INode> &node)
{
    for (const auto &child : takeContent(nodeOfKind<CardNode>(node)))
        announce(event::NodeManagerEvent::removed, child);
}

void NodeManagerImpl::applicationsAdded(card::IChannel &channel, const boost::shared_ptr<INode> &node)
{
    const auto cardNode = nodeOfKind<CardNode>(node);
    for (const auto &application :
         detectApplications(cardNode->getCard(), {}, channel, cardNode, plugins("application")))
        announce(event::NodeManagerEvent::added, application);
}

boost::shared_ptr<CardNode> NodeManagerImpl::detectCard(const SlotPtr &slot,
                                                        const boost::shared_ptr<APDUChannel> &channel,
                                                        const PluginList &cardPlugins)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    log.addParamIn("slotNode", slot->getPath());
    boost::shared_ptr<card::ICard> card;
    boost::shared_ptr<card::ICard> fallback;
    boost::shared_ptr<::plugin::IPlugin> current;
    for (const auto &plugin : cardPlugins) {
        current = plugin;
        auto *cardPlugin = dynamic_cast<card::ICardPlugin *>(plugin.get());
        if (!cardPlugin)
            continue;
        boost::shared_ptr<card::ICard> made;
        {
            // The copy wipes itself when it goes, also on an exception.
            qv::Buffer atr = channel->getATR();
            made = cardPlugin->createCard(*channel, atr);
        }
        if (!made)
            continue;
        if (made->getName().find("Unknown") == std::string::npos) {
            card = made;
            break;
        }
        fallback = made;
    }
    if (!card)
        card = fallback;
    // The card node joins the slot when its detection is complete.
    if (card) {
        log.info("Identified card: " + card->getName());
        auto cardNode = boost::make_shared<CardNode>(slot, card, current);
        auto management = boost::make_shared<application::PallixCardApplication>(self(), cardNode);
        createApplicationNode(cardNode, management, current);
        return cardNode;
    }
    log.warn("Card not recognized!");
    boost::shared_ptr<card::ICard> unknown;
    {
        qv::Buffer atr = channel->getATR();
        unknown = boost::make_shared<cards::UnknownCard>(atr);
    }
    return boost::make_shared<CardNode>(slot, unknown, boost::shared_ptr<::plugin::IPlugin>());
}

void NodeManagerImpl::detectCardContent(const boost::shared_ptr<CardNode> &cardNode,
                                        const boost::shared_ptr<APDUChannel> &channel)
{
    const auto &card = cardNode->getCard();
    const auto cardChannel = card->openChannel(channel, card::ICard::BASIC_CHANNEL);
    // A card that opens no channel of its own is talked to directly.
    card::IChannel &basic = cardChannel ? static_cast<card::IChannel &>(*cardChannel) : *channel;
    if (card->isJavaCard()) {
        for (const auto &applet : detectApplets(cardNode, basic, plugins("applet")))
            detectApplications(card, applet->getApplet(), basic, applet, plugins("application"));
    } else {
        detectApplications(card, {}, basic, cardNode, plugins("application"));
    }
}

std::vector<boost::shared_ptr<AppletNode>> NodeManagerImpl::detectApplets(const boost::shared_ptr<CardNode> &cardNode,
                                                                          card::IChannel &channel,
                                                                          const PluginList &appletPlugins) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    std::vector<boost::shared_ptr<AppletNode>> result;
    for (const auto &plugin : appletPlugins) {
        auto *appletPlugin = dynamic_cast<card::IAppletPlugin *>(plugin.get());
        if (!appletPlugin)
            continue;
        for (const auto &applet : appletPlugin->getApplets(channel, cardNode->getCard())) {
            if (!applet)
                continue;
            if (auto node = createAppletNode(cardNode, applet, plugin))
                result.push_back(node);
        }
    }
    log.info(std::to_string(result.size()) + " applets detected");
    return result;
}

boost::shared_ptr<AppletNode>
NodeManagerImpl::createAppletNode(const boost::shared_ptr<CardNode> &cardNode,
                                  const boost::shared_ptr<card::IApplet> &applet,
                                  const boost::shared_ptr<::plugin::IPlugin> &plugin) const
{
    auto node = boost::make_shared<AppletNode>(cardNode, applet, plugin);
    cardNode->addAppletNode(node);
    // An applet already on the card node is neither returned nor given
    // applications a second time.
    const auto children = cardNode->getChildren();
    if (std::find(children.begin(), children.end(), node) == children.end())
        return {};
    if (!applet->isInitialized()) {
        auto application = boost::make_shared<application::UninitializedApplication>(self(), node);
        createApplicationNode(node, application, plugin);
    }
    return node;
}

std::vector<boost::shared_ptr<ApplicationNode>>
NodeManagerImpl::detectApplications(const boost::shared_ptr<card::ICard> &card,
                                    const boost::shared_ptr<card::IApplet> &applet, card::IChannel &channel,
                                    const boost::shared_ptr<INode> &parent, const PluginList &applicationPlugins) const
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    std::vector<boost::shared_ptr<ApplicationNode>> result;
    for (const auto &plugin : applicationPlugins) {
        auto *applicationPlugin = dynamic_cast<app::IApplicationPlugin *>(plugin.get());
        if (!applicationPlugin)
            continue;
        std::vector<boost::shared_ptr<app::IApplication>> answer;
        if (applet) {
            // An applet that is not initialised has no applications yet.
            if (!applet->isInitialized())
                continue;
            answer = applicationPlugin->getApplications(card, applet, channel);
        } else {
            answer = applicationPlugin->getApplications(card, channel);
        }
        for (const auto &application : answer) {
            if (!application)
                continue;
            auto cardApplication = boost::make_shared<application::CardApplication>(application);
            result.push_back(createApplicationNode(parent, cardApplication, plugin));
            if (m_eventBus)
                cardApplication->addObserver(m_eventBus);
        }
    }
    log.info(std::to_string(result.size()) + " applications detected");
    for (const auto &node : result)
        log.info(node->getPath());
    return result;
}

boost::shared_ptr<ApplicationNode>
NodeManagerImpl::createApplicationNode(const boost::shared_ptr<INode> &parent,
                                       const boost::shared_ptr<application::ICardApplication> &application,
                                       const boost::shared_ptr<::plugin::IPlugin> &plugin) const
{
    auto node = boost::make_shared<ApplicationNode>(parent, application, plugin);
    parent->addChild(node);
    return node;
}

NodeManagerImpl::PluginList NodeManagerImpl::plugins(const char *type) const
{
    return m_repository ? m_repository->getPlugins(type) : PluginList();
}

boost::shared_ptr<ICardStateObserver> NodeManagerImpl::self() const
{
    return boost::const_pointer_cast<NodeManagerImpl>(shared_from_this());
}

void NodeManagerImpl::announce(std::int32_t kind, const boost::shared_ptr<INode> &node) const
{
    std::lock_guard<std::recursive_mutex> guard(m_ownerLock);
    if (m_owner)
        event::deliver(*m_owner, event::NodeManagerEvent(kind, node));
}

void NodeManagerImpl::setFaultHook(FaultHook hook)
{
    std::lock_guard<std::mutex> guard(m_hookLock);
    m_faultHook = std::move(hook);
}

void NodeManagerImpl::fault(const char *point) const
{
    FaultHook hook;
    {
        std::lock_guard<std::mutex> guard(m_hookLock);
        hook = m_faultHook;
    }
    if (hook)
        hook(point);
}

} // namespace detail
} // namespace node
} // namespace management
} // namespace iso24727
