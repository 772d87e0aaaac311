/*
 * Opens card connections for one terminal slot and picks slot nodes out of the tree. A shared
 * request looks for a live channel, queues for the right to connect, looks again and only then
 * connects; an unshared one goes straight to the reader. Dropping the cached channel advances a
 * counter, by which a connection still in the making learns that it is stale.
 */
#include "iso24727/management/node/SlotNode.h"

#include <boost/exception/diagnostic_information.hpp>
#include <boost/exception/get_error_info.hpp>
#include <boost/throw_exception.hpp>

#include "card/CardException.h"
#include "ifd/IFDException.h"
#include "iso24727/SlotCapabilities.h"

namespace iso24727
{
namespace management
{
namespace node
{

SlotNode::SlotNode(const boost::shared_ptr<ifd::ITerminal> &terminal, unsigned int slot)
    : AbstractNode(1, boost::shared_ptr<INode>()), m_terminal(terminal), m_slot(slot)
{
}

SlotNode::~SlotNode() = default;

void SlotNode::removeChild(const boost::shared_ptr<INode> &child)
{
    // The child has to go first, since the leaf test below decides whether the channel is dropped.
    AbstractNode::removeChild(child);
    if (isLeaf())
        releaseAPDUChannel();
}

std::unique_ptr<IObjectCapabilities> SlotNode::getObjectCapabilities(card::IChannel *)
{
    return std::unique_ptr<IObjectCapabilities>(new SlotCapabilities(m_terminal, m_slot));
}

boost::shared_ptr<APDUChannel> SlotNode::getAPDUChannel(bool shared) const
{
    if (!shared)
        return connect();
    {
        std::lock_guard<std::mutex> guard(m_channelLock);
        // Locking the weak pointer tests and takes ownership in one step, so the channel cannot
        // vanish before it is returned.
        if (auto live = m_channel.lock())
            return live;
    }
    // Taken before m_channelLock, never while holding it. Of two first requests, the second waits
    // here and then finds the channel of the first.
    std::lock_guard<std::mutex> connecting(m_connectLock);
    std::uint64_t drops;
    {
        std::lock_guard<std::mutex> guard(m_channelLock);
        // Made by the request before this one.
        if (auto live = m_channel.lock())
            return live;
        drops = m_drops;
    }
    auto made = connect();
    // If the count was 4 before connecting and a release made it 5, the new channel is returned
    // but not cached.
    std::lock_guard<std::mutex> guard(m_channelLock);
    // A drop while the connection was made (the card went) leaves it to this
    // caller alone.
    if (m_drops == drops && m_channel.expired())
        m_channel = made;
    return made;
}

void SlotNode::releaseAPDUChannel()
{
    std::lock_guard<std::mutex> guard(m_channelLock);
    // Its users keep it; the next one to come connects anew.
    m_channel.reset();
    // Counts even when nothing was cached, because a connection may be under way that the reset
    // cannot reach.
    ++m_drops;
}

std::string SlotNode::getPathElement() const
{
    // Slot 0 of a terminal named R gives \\R\0.
    return "\\\\" + m_terminal->getName() + "\\" + std::to_string(m_slot);
}

boost::shared_ptr<APDUChannel> SlotNode::connect() const
{
    boost::shared_ptr<ifd::IConnectionChannel> connection;
    try {
        connection = m_terminal->connect(m_slot, false, false);
    } catch (const ifd::IFDException &e) {
        // The reader's code travels along: it tells a card that is held
        // elsewhere for now from one that cannot be used.
        card::ChannelException failure;
        failure << card::tag_cause(boost::diagnostic_information(e));
        // The pointer is null when the reader's exception carries no code; the failure then goes
        // out without one.
        if (const long *code = boost::get_error_info<ifd::tag_errno>(e))
            failure << ifd::tag_errno(*code);
        BOOST_THROW_EXCEPTION(failure);
    }
    return boost::shared_ptr<APDUChannel>(new APDUChannel(connection));
}

FindSlotNode::FindSlotNode(const boost::shared_ptr<ifd::ITerminal> &terminal, std::uint32_t slot)
    : m_terminal(terminal), m_slot(slot)
{
}

bool FindSlotNode::matches(const boost::shared_ptr<INode> &node) const
{
    auto slot = boost::dynamic_pointer_cast<SlotNode>(node);
    // The cast gives null for nodes of other kinds, which therefore never match.
    return slot && slot->getTerminal() == m_terminal && slot->getSlotNumber() == m_slot;
}

FindTerminalNodes::FindTerminalNodes(const boost::shared_ptr<ifd::ITerminal> &terminal) : m_terminal(terminal) {}

bool FindTerminalNodes::matches(const boost::shared_ptr<INode> &node) const
{
    auto slot = boost::dynamic_pointer_cast<SlotNode>(node);
    return slot && (!m_terminal || slot->getTerminal() == m_terminal);
}

} // namespace node
} // namespace management
} // namespace iso24727
