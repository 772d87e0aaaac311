#ifndef ISO24727_MANAGEMENT_NODE_SLOTNODE_H
#define ISO24727_MANAGEMENT_NODE_SLOTNODE_H

#include <cstdint>
#include <mutex>

#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "ifd/ITerminal.h"
#include "iso24727/management/APDUChannel.h"
#include "iso24727/management/node/AbstractNode.h"
#include "iso24727/management/node/NodeSpecification.h"

namespace iso24727
{
namespace management
{
namespace node
{

// One slot of a card terminal: the root of its subtree and the keeper of the
// slot's shared APDU channel.
class QV_VISIBLE SlotNode : public AbstractNode
{
public:
    SlotNode(const boost::shared_ptr<ifd::ITerminal> &terminal, unsigned int slot);
    ~SlotNode() override;

    // Drops the cached channel once the slot has no child left.
    void removeChild(const boost::shared_ptr<INode> &child) override;
    // The slot's reader information; the channel is not used.
    std::unique_ptr<IObjectCapabilities> getObjectCapabilities(card::IChannel *channel) override;

    const boost::shared_ptr<ifd::ITerminal> &getTerminal() const { return m_terminal; }
    unsigned int getSlotNumber() const { return m_slot; }

    // Shared: the slot's one channel while anyone uses it, connected anew
    // when nobody does. The slot itself keeps no connection: a card that
    // nobody here uses is free for other programs, also for one that wants
    // it exclusively. Not shared: a new connection that is nobody else's. A
    // failure to connect is a card::ChannelException and nothing is kept.
    boost::shared_ptr<APDUChannel> getAPDUChannel(bool shared) const;
    void releaseAPDUChannel();

protected:
    std::string getPathElement() const override;

private:
    boost::shared_ptr<APDUChannel> connect() const;

    const boost::shared_ptr<ifd::ITerminal> m_terminal;
    const unsigned int m_slot;
    // Guards the cached channel and the count of its drops. The connection is
    // made outside it (pcscd may hold it back for as long as another program
    // keeps the card in a transaction), so that the drop on removal never
    // waits for it; simultaneous first requests still open one connection,
    // in turns under m_connectLock, and a connection made across a drop is
    // not cached.
    mutable std::mutex m_channelLock;
    mutable boost::weak_ptr<APDUChannel> m_channel;
    mutable std::uint64_t m_drops = 0;
    mutable std::mutex m_connectLock;
};

// The slot node of one terminal object (by identity) and slot number.
class QV_VISIBLE FindSlotNode : public NodeSpecification
{
public:
    FindSlotNode(const boost::shared_ptr<ifd::ITerminal> &terminal, std::uint32_t slot);
    bool matches(const boost::shared_ptr<INode> &node) const override;

private:
    const boost::shared_ptr<ifd::ITerminal> m_terminal;
    const std::uint32_t m_slot;
};

// The slot nodes of one terminal object, or every slot node when the
// terminal is empty.
class QV_VISIBLE FindTerminalNodes : public NodeSpecification
{
public:
    explicit FindTerminalNodes(const boost::shared_ptr<ifd::ITerminal> &terminal);
    bool matches(const boost::shared_ptr<INode> &node) const override;

private:
    const boost::shared_ptr<ifd::ITerminal> m_terminal;
};

} // namespace node
} // namespace management
} // namespace iso24727

#endif
