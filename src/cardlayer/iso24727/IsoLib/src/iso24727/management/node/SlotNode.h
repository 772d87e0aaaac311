#ifndef ISO24727_MANAGEMENT_NODE_SLOTNODE_H
#define ISO24727_MANAGEMENT_NODE_SLOTNODE_H

#include <mutex>

#include <boost/shared_ptr.hpp>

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

// One slot of a card terminal: the root of its subtree and the owner of the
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

    // Shared: the slot's one cached channel, connected on first use. Not
    // shared: a new connection that the slot does not keep. A failure to
    // connect is a card::ChannelException and nothing is cached.
    boost::shared_ptr<APDUChannel> getAPDUChannel(bool shared) const;
    void releaseAPDUChannel();

protected:
    std::string getPathElement() const override;

private:
    boost::shared_ptr<APDUChannel> connect() const;

    const boost::shared_ptr<ifd::ITerminal> m_terminal;
    const unsigned int m_slot;
    // Guards the cached channel, so that simultaneous first requests open one
    // connection and a request cannot race the drop on removal.
    mutable std::mutex m_channelLock;
    mutable boost::shared_ptr<APDUChannel> m_channel;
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
