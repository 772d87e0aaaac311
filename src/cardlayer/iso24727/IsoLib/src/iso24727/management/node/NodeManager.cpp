#include "iso24727/management/node/NodeManager.h"

#include <algorithm>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>

#include "app/IApplicationPlugin.h"
#include "card/CardException.h"
#include "card/IAppletPlugin.h"
#include "card/ICardPlugin.h"
#include "iso24727/FrameworkException.h"
#include "iso24727/application/CardApplication.h"
#include "iso24727/application/PallixCardApplication.h"
#include "iso24727/application/UninitializedApplication.h"
#include "iso24727/cards/UnknownCard.h"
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

bool isManagementNode(const boost::shared_ptr<INode> &node)
{
    auto application = boost::dynamic_pointer_cast<ApplicationNode>(node);
    return application &&
           dynamic_cast<const application::PallixCardApplication *>(application->getApplication().get()) != nullptr;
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

NodeManagerImpl::~NodeManagerImpl() = default;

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
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_closing || !findNodes(FindTerminalNodes(terminal)).empty())
        return;
    const std::vector<SlotPtr> created = createSlotNodes(terminal);
    // The slot nodes' events carry their cards along; a failing detection
    // does not keep the other slots from being announced.
    std::exception_ptr failure;
    for (const auto &slot : created) {
        try {
            checkSlot(slot, false);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    for (const auto &slot : created)
        announce(event::NodeManagerEvent::added, slot);
    if (failure)
        std::rethrow_exception(failure);
}

void NodeManagerImpl::terminalGone(const boost::shared_ptr<ifd::ITerminal> &terminal)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    log.addParamIn("terminal", terminal->getName());
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_closing)
        return;
    terminal->removeTerminalEventListener(boost::shared_ptr<ifd::event::ITerminalEventListener>(shared_from_this()));
    const FindTerminalNodes ofTerminal(terminal);
    const auto removed = findNodes(ofTerminal);
    m_roots.erase(
        std::remove_if(m_roots.begin(), m_roots.end(), [&](const SlotPtr &slot) { return ofTerminal.matches(slot); }),
        m_roots.end());
    for (const auto &node : removed)
        announce(event::NodeManagerEvent::removed, node);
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
    switch (event.state) {
    case ifd::event::SlotEvent::Inserted:
        checkSlot(slot, true);
        break;
    case ifd::event::SlotEvent::Reset:
        onCardReset(slot);
        break;
    case ifd::event::SlotEvent::Removed:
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
        created.push_back(node);
    }
    return created;
}

void NodeManagerImpl::checkSlot(const SlotPtr &slot, bool announceCard)
{
    if (!slot->getChildren().empty())
        return;
    if (slot->getTerminal()->isCardPresent(slot->getSlotNumber()))
        onCardInserted(slot, announceCard);
}

void NodeManagerImpl::onCardInserted(const SlotPtr &slot, bool announceCard)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    log.addParamIn("slotNode", slot->getPath());
    boost::shared_ptr<APDUChannel> channel;
    try {
        channel = slot->getAPDUChannel(true);
    } catch (const card::ChannelException &) {
        log.error("Connect to slot failed");
        return;
    }
    try {
        channel->beginTransaction();
        TransactionEnd end(*channel);
        try {
            const auto cardNode = detectCard(slot, channel, plugins("card"));
            if (cardNode->getCard()->getName() != "Unknown Card")
                detectCardContent(cardNode, channel);
        } catch (const card::ChannelException &) {
            throw;
        } catch (...) {
            // The card node stays (a new detection needs the card pulled),
            // so clients hear of it as far as it was built.
            log.error(boost::current_exception_diagnostic_information());
            if (announceCard) {
                for (const auto &child : slot->getChildren())
                    announce(event::NodeManagerEvent::added, child);
            }
            throw;
        }
        if (announceCard) {
            for (const auto &child : slot->getChildren())
                announce(event::NodeManagerEvent::added, child);
        }
    } catch (const card::ChannelException &e) {
        log.info(boost::diagnostic_information(e));
        for (const auto &child : slot->getChildren())
            slot->removeChild(child);
    }
}

void NodeManagerImpl::onCardReset(const SlotPtr &slot)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    log.addParamIn("slotNode", slot->getPath());
    const auto children = slot->getChildren();
    if (children.empty())
        return;
    const auto cardNode = boost::dynamic_pointer_cast<CardNode>(children.front());
    if (!cardNode)
        return;
    std::vector<boost::shared_ptr<INode>> collected;
    for (const auto &child : cardNode->getChildren()) {
        if (!isManagementNode(child))
            collected.push_back(child);
    }
    for (const auto &child : collected)
        cardNode->removeChild(child);
    for (const auto &child : collected)
        announce(event::NodeManagerEvent::removed, child);
    try {
        const auto channel = slot->getAPDUChannel(true);
        channel->reconnect();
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
            for (const auto &child : cardNode->getChildren())
                announce(event::NodeManagerEvent::added, child);
            throw;
        }
        for (const auto &child : cardNode->getChildren())
            announce(event::NodeManagerEvent::added, child);
    } catch (const card::ChannelException &e) {
        log.info(boost::diagnostic_information(e));
    }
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
    std::lock_guard<std::mutex> guard(m_lock);
    // The reader layer lists a terminal before it announces it; a slot node
    // made here is announced here, as on arrival (its event carries its
    // card), since the arrival finds the node known and tells nobody. One
    // whose terminal went meanwhile is not.
    std::vector<SlotPtr> fresh;
    std::exception_ptr failure;
    for (const auto &node : findNodes(FindTerminalNodes({}))) {
        const auto slot = boost::static_pointer_cast<SlotNode>(node);
        const bool made = std::find(created.begin(), created.end(), slot) != created.end();
        if (made)
            fresh.push_back(slot);
        try {
            checkSlot(slot, !made);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
    }
    for (const auto &slot : fresh)
        announce(event::NodeManagerEvent::added, slot);
    if (failure)
        std::rethrow_exception(failure);
}

void NodeManagerImpl::shutdown()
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
    const auto cardNode = nodeOfKind<CardNode>(node);
    std::vector<boost::shared_ptr<INode>> collected;
    for (const auto &child : cardNode->getChildren()) {
        if (!isManagementNode(child))
            collected.push_back(child);
    }
    for (const auto &child : collected)
        cardNode->removeChild(child);
    for (const auto &child : collected)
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
    if (card) {
        log.info("Identified card: " + card->getName());
        auto cardNode = boost::make_shared<CardNode>(slot, card, current);
        slot->addChild(cardNode);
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
    auto cardNode = boost::make_shared<CardNode>(slot, unknown, boost::shared_ptr<::plugin::IPlugin>());
    slot->addChild(cardNode);
    return cardNode;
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
        m_owner->notify(event::NodeManagerEvent(kind, node));
}

} // namespace detail
} // namespace node
} // namespace management
} // namespace iso24727
