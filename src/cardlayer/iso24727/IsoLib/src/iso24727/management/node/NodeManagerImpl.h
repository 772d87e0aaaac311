#ifndef ISO24727_MANAGEMENT_NODE_NODEMANAGERIMPL_H
#define ISO24727_MANAGEMENT_NODE_NODEMANAGERIMPL_H

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/exception/exception.hpp>

#include "app/IApplication.h"
#include "card/IApplet.h"
#include "card/ICard.h"
#include "ifd/IFDContext.h"
#include "iso24727/event/EventBus.h"
#include "iso24727/management/ICardStateObserver.h"
#include "iso24727/management/node/AppletNode.h"
#include "iso24727/management/node/ApplicationNode.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/INodeRepository.h"
#include "iso24727/management/node/SlotNode.h"
#include "iso24727/management/plugin/IPluginRepository.h"

namespace iso24727
{
namespace management
{
namespace node
{
class NodeManager;

namespace detail
{

// The node manager's worker: holds the tree and the plug-ins, listens to the
// reader layer, detects cards and their content and takes the card-state
// reports. One lock guards the tree's slots and the detection requests; the
// card work of each slot runs on a thread of that slot without the lock, so
// that a card that waits (another program's transaction, a late answer) keeps
// neither the reader events nor the queries waiting. A card that cannot be
// reached for a cause that can clear (held by another program, reset, a
// transient reader error) is tried again while it stays in; one lost mid-way
// or refused for a cause not known, a few times more, then at the next reader
// event or query. Card-state reports run on the caller's thread without the
// lock.
class QV_VISIBLE NodeManagerImpl : public INodeRepository,
                                   public ifd::event::ITerminalRegistryListener,
                                   public ifd::event::ITerminalEventListener,
                                   public ICardStateObserver,
                                   public boost::enable_shared_from_this<NodeManagerImpl>
{
public:
    NodeManagerImpl(NodeManager &owner, const boost::shared_ptr<event::EventBus> &eventBus,
                    std::unique_ptr<plugin::IPluginRepository> repository);
    ~NodeManagerImpl() override;

    // Depth-first pre-order: roots in order, each node before its children.
    std::vector<boost::shared_ptr<INode>> find(const NodeSpecification &specification) override;

    void terminalArrived(const boost::shared_ptr<ifd::ITerminal> &terminal) override;
    void terminalGone(const boost::shared_ptr<ifd::ITerminal> &terminal) override;
    void slotStateChanged(const ifd::event::SlotEvent &event) override;

    void cardContentChanged(card::IChannel &channel, const boost::shared_ptr<INode> &node) override;
    void nodeRemoved(card::IChannel &channel, const boost::shared_ptr<INode> &node) override;
    void applicationChanged(card::IChannel &channel, const boost::shared_ptr<INode> &node) override;
    void cardEmptied(card::IChannel &channel, const boost::shared_ptr<INode> &node) override;
    void applicationsAdded(card::IChannel &channel, const boost::shared_ptr<INode> &node) override;

    // Creates (and announces) the slot nodes of the reader layer's terminals
    // when there are none and detects cards in slots that have no card node.
    void synchronizeTerminals();
    // From now on the reader layer's calls change nothing.
    void shutdown();
    // The owner is going: later changes are announced to nobody.
    void detachOwner();

    // For tests: called at the points of a slot's round that may run out of
    // memory after the card work ("addChild", "takeContent", "retryLater",
    // "log") and before a slot's thread starts ("thread"); what it throws
    // stands for what would be thrown there.
    using FaultHook = std::function<void(const char *point)>;
    void setFaultHook(FaultHook hook);

private:
    using SlotPtr = boost::shared_ptr<SlotNode>;
    using PluginList = std::vector<boost::shared_ptr<::plugin::IPlugin>>;

    // What a slot's thread is asked to do with the card.
    enum class Need { none, card, content };
    // How one attempt at the card ended: done (nothing to try again), busy
    // (the card could not be reached for a cause that can clear) or lost
    // (the card went away from the connection mid-way, or the reader refused
    // it for a cause not known).
    enum class Outcome { done, busy, lost };
    struct Attempt {
        Outcome outcome = Outcome::done;
        // The card node built by a card detection, not yet in the tree.
        boost::shared_ptr<CardNode> card;
    };
    // The detection state of one slot node and the thread that does its card
    // work; everything but the thread's own locals is guarded by m_lock.
    struct SlotWork {
        explicit SlotWork(const SlotPtr &node) : slot(node) {}
        const SlotPtr slot;
        Need need = Need::none;
        // Moves on with every reader event that makes earlier work stale.
        std::uint64_t generation = 0;
        bool busy = false;
        bool stop = false;
        // Whether the slot node was announced: a card found before that is
        // carried by the slot's own event.
        bool announced = false;
        // Attempts in a row that met a busy card, and detections lost mid-way.
        unsigned busyCount = 0;
        unsigned lostCount = 0;
        // What was given up (a card lost in every round, a round cut short):
        // the next reader event or query asks for it again.
        Need givenUp = Need::none;
        std::chrono::steady_clock::time_point due;
        // How long queries and arrivals have waited for this slot since its
        // work was last done: a card that keeps its work going (another
        // program's transaction, a late answer) costs them a second in all,
        // not a second each.
        std::chrono::steady_clock::duration waited{};
        std::thread thread;
    };
    using WorkPtr = std::shared_ptr<SlotWork>;

    std::vector<boost::shared_ptr<INode>> findNodes(const NodeSpecification &specification) const;
    std::vector<SlotPtr> createSlotNodes(const boost::shared_ptr<ifd::ITerminal> &terminal);
    WorkPtr workOf(const SlotPtr &slot);
    void request(const WorkPtr &work, Need need);
    void settle(std::unique_lock<std::mutex> &lock, const std::vector<WorkPtr> &works);
    std::vector<WorkPtr> stopWork(const std::vector<SlotPtr> &slots);
    static void joinWork(const std::vector<WorkPtr> &works);
    void runWork(const WorkPtr &work);
    // One round of a slot's work: what it throws ends that round only.
    void runRound(std::unique_lock<std::mutex> &lock, const WorkPtr &work, Need need);
    void runNeed(std::unique_lock<std::mutex> &lock, const WorkPtr &work, Need need);
    // Under the lock, for a round cut short by an exception; throws nothing.
    void abandonRound(const WorkPtr &work, Need need, std::uint64_t generation);
    void retryLater(const WorkPtr &work, Need need, Outcome outcome);
    // Where a refusal came from: the connection to the card (the step that
    // powers it up), or a transaction on a connection already open.
    enum class Step { connect, transaction };
    static Outcome lostOrBusy(const boost::exception &e, Step step);
    // again: an attempt after one that met a busy card.
    Attempt onCardInserted(const SlotPtr &slot, bool again);
    Outcome onCardReset(const SlotPtr &slot, const boost::shared_ptr<CardNode> &cardNode);
    void onCardRemoved(const SlotPtr &slot);

    boost::shared_ptr<CardNode> detectCard(const SlotPtr &slot, const boost::shared_ptr<APDUChannel> &channel,
                                           const PluginList &plugins);
    void detectCardContent(const boost::shared_ptr<CardNode> &cardNode, const boost::shared_ptr<APDUChannel> &channel);
    std::vector<boost::shared_ptr<AppletNode>> detectApplets(const boost::shared_ptr<CardNode> &cardNode,
                                                             card::IChannel &channel, const PluginList &plugins) const;
    boost::shared_ptr<AppletNode> createAppletNode(const boost::shared_ptr<CardNode> &cardNode,
                                                   const boost::shared_ptr<card::IApplet> &applet,
                                                   const boost::shared_ptr<::plugin::IPlugin> &plugin) const;
    std::vector<boost::shared_ptr<ApplicationNode>> detectApplications(const boost::shared_ptr<card::ICard> &card,
                                                                       const boost::shared_ptr<card::IApplet> &applet,
                                                                       card::IChannel &channel,
                                                                       const boost::shared_ptr<INode> &parent,
                                                                       const PluginList &plugins) const;
    boost::shared_ptr<ApplicationNode>
    createApplicationNode(const boost::shared_ptr<INode> &parent,
                          const boost::shared_ptr<application::ICardApplication> &application,
                          const boost::shared_ptr<::plugin::IPlugin> &plugin) const;

    PluginList plugins(const char *type) const;
    boost::shared_ptr<ICardStateObserver> self() const;
    void announce(std::int32_t kind, const boost::shared_ptr<INode> &node) const;
    void fault(const char *point) const;

    // Declared in the reverse of the order in which they go: the roots
    // first, then the event bus, then the plug-ins.
    std::unique_ptr<plugin::IPluginRepository> m_repository;
    mutable std::recursive_mutex m_ownerLock;
    NodeManager *m_owner;
    boost::shared_ptr<event::EventBus> m_eventBus;
    std::vector<SlotPtr> m_roots;
    bool m_closing = false;
    mutable std::mutex m_lock;
    // One entry per slot node in m_roots; a slot's thread starts with its
    // first request.
    std::vector<WorkPtr> m_work;
    std::condition_variable m_workChanged;
    mutable std::mutex m_hookLock;
    FaultHook m_faultHook;
};

} // namespace detail
} // namespace node
} // namespace management
} // namespace iso24727

#endif
