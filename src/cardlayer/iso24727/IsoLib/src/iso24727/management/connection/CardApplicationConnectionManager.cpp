/*
 * Opens connections from clients to card applications and detaches them when the application's
 * node is removed from the tree. To open one, it walks up from the application node to its card
 * and slot, gets a channel from the repository, wraps it in a connection and registers that for a
 * handle. Removal runs the other way: a node event leads down to the application leaves, and each
 * application is then matched against the connections of every client.
 */
#include "iso24727/management/connection/CardApplicationConnectionManager.h"

#include <new>
#include <vector>

#include <boost/make_shared.hpp>
#include <boost/pointer_cast.hpp>

#include "iso24727/management/connection/CardApplicationConnection.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/FindAncestorNode.h"
#include "iso24727/management/node/SlotNode.h"
#include "qv/Log.h"

namespace iso24727
{
namespace management
{
namespace connection
{

CardApplicationConnectionManager::CardApplicationConnectionManager(const boost::shared_ptr<HandlePool> &handlePool)
    : ConnectionManager(handlePool), m_repository(std::make_unique<CardApplicationChannelRepository>())
{
}

CardApplicationConnectionManager::~CardApplicationConnectionManager()
{
    // The repository goes before the connections: it holds their channels
    // only weakly.
    m_repository.reset();
}

unsigned long CardApplicationConnectionManager::createConnection(
    unsigned long client, const boost::shared_ptr<ICardStateObserver> &observer,
    const boost::shared_ptr<const node::ApplicationNode> &node, ConnectionShareability shareability)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    if (!node)
        ISO24727_RAISE(FrameworkException(API_INCORRECT_PARAMETER));
    // The ancestor search starts from a non-const INode pointer, so the const is cast away here.
    const boost::shared_ptr<node::INode> start = boost::const_pointer_cast<node::ApplicationNode>(node);
    const boost::shared_ptr<node::CardNode> cardNode = node::findAncestorNode<node::CardNode>(start);
    const boost::shared_ptr<node::SlotNode> slotNode = node::findAncestorNode<node::SlotNode>(start);
    // An application node always has both above it while it is in the tree.
    if (!cardNode || !slotNode)
        ISO24727_RAISE(FrameworkException(API_COMMUNICATION_FAILURE));

    // The handle is issued only by the last statement, so an exception here or while the
    // connection is made leaves none behind.
    const boost::shared_ptr<ICardApplicationChannel> channel =
        m_repository->getGetCardApplicationChannel(client, shareability, slotNode, cardNode->getCard());
    boost::shared_ptr<CardApplicationConnection> connection;
    try {
        connection = boost::make_shared<CardApplicationConnection>(channel, node, observer);
    } catch (const std::bad_alloc &) {
        // Callers see running out of memory as a framework error like the others, not as a
        // bad_alloc.
        ISO24727_RAISE(FrameworkException(API_INSUFFICIENT_RESOURCES));
    }
    return addConnection(client, connection, DoNothing());
}

void CardApplicationConnectionManager::handle(const event::NodeManagerEvent &event)
{
    qv::Log log(typeid(*this), __PRETTY_FUNCTION__);
    if (event.kind == event::NodeManagerEvent::removed && event.node)
        dropNodeConnections(event.node);
}

// Only leaves are examined: for a removed node with two application children, the call recurses
// into both and returns without looking at the node itself. A leaf that is no application is
// passed over.
void CardApplicationConnectionManager::dropNodeConnections(const boost::shared_ptr<node::INode> &node)
{
    const std::vector<boost::shared_ptr<node::INode>> children = node->getChildren();
    if (!children.empty()) {
        for (const auto &child : children)
            dropNodeConnections(child);
        return;
    }
    if (const auto application = boost::dynamic_pointer_cast<node::ApplicationNode>(node))
        dropConnections(application->getApplication());
}

void CardApplicationConnectionManager::dropConnections(
    const boost::shared_ptr<application::ICardApplication> &application)
{
    // The loops walk a copy, so detaching cannot invalidate their iterators.
    const ConnectionMap connections = copyConnections();
    for (const auto &client : connections) {
        for (const auto &entry : client.second) {
            // Empty for a handle whose connection is already detached.
            const boost::shared_ptr<IConnection> held = entry.second->getConnection();
            if (!held)
                continue;
            bool detach = false;
            if (const auto connection = boost::dynamic_pointer_cast<CardApplicationConnection>(held)) {
                try {
                    // Compares the objects' identity, not their names.
                    detach = connection->getApplication() == application;
                } catch (const FrameworkException &) {
                    // Its node is gone already: nothing is left to serve.
                    detach = true;
                }
            }
            // Outside the try, so that an exception from detaching is not taken for a node that is
            // gone.
            if (detach)
                detachConnection(entry.second);
        }
    }
}

} // namespace connection
} // namespace management
} // namespace iso24727
