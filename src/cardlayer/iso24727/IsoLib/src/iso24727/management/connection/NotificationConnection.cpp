#include "iso24727/management/connection/NotificationConnection.h"

#include <chrono>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/exceptions.hpp>

#include "iso24727/management/node/AppletNode.h"
#include "iso24727/management/node/ApplicationNode.h"
#include "iso24727/management/node/CardNode.h"
#include "iso24727/management/node/SlotNode.h"

namespace iso24727
{
namespace management
{
namespace connection
{

namespace
{

// The codes of a node of each kind, added and removed; none for a node of
// another class.
bool nodeCodes(const node::INode &node, NotifyEvent &added, NotifyEvent &removed)
{
    if (dynamic_cast<const node::SlotNode *>(&node)) {
        added = NOTIFY_SLOT_ADDED;
        removed = NOTIFY_SLOT_REMOVED;
    } else if (dynamic_cast<const node::CardNode *>(&node) || dynamic_cast<const node::AppletNode *>(&node)) {
        added = NOTIFY_CARD_ADDED;
        removed = NOTIFY_CARD_REMOVED;
    } else if (dynamic_cast<const node::ApplicationNode *>(&node)) {
        added = NOTIFY_APPLICATION_ADDED;
        removed = NOTIFY_APPLICATION_REMOVED;
    } else {
        return false;
    }
    return true;
}

} // namespace

NotificationConnection::NotificationConnection(const std::string &path) : m_path(path) {}

NotificationConnection::~NotificationConnection() = default;

void NotificationConnection::pushEvent(const boost::shared_ptr<INotificationConnectionEvent> &event)
{
    try {
        // Unbounded: the offer is never refused.
        m_queue.offer(event);
    } catch (const boost::thread_interrupted &) {
        // The raising thread is asked to stop; the event is lost for this
        // connection only.
    }
}

void NotificationConnection::interrupt()
{
    m_queue.interrupt();
}

bool NotificationConnection::getNextEvent(unsigned int timeout, NotificationEntry &entry)
{
    std::lock_guard<std::mutex> turn(m_turn);
    // Everything queued so far becomes notifications, oldest first, before
    // anything is handed out.
    while (m_queue.size() != 0) {
        boost::shared_ptr<INotificationConnectionEvent> event;
        try {
            event = m_queue.poll();
        } catch (const qv::EmptyQueueException &) {
            break;
        }
        processEvent(event);
    }
    if (m_pending.empty())
        waitForEntry(timeout);
    entry = m_pending.front();
    m_pending.pop_front();
    return !m_pending.empty();
}

void NotificationConnection::waitForEntry(unsigned int timeout)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout);
    // An event that yields no notification does not end the wait: the rest
    // of the time-out, or for ever with 0, is waited for the next one.
    while (m_pending.empty()) {
        boost::shared_ptr<INotificationConnectionEvent> event;
        try {
            if (timeout == 0) {
                event = m_queue.take();
            } else {
                const long long left =
                    std::chrono::duration_cast<std::chrono::microseconds>(deadline - Clock::now()).count();
                if (left <= 0) {
                    m_pending.push_back(NotificationEntry{NOTIFY_TIME_OUT, std::string()});
                    return;
                }
                event = m_queue.poll(boost::posix_time::microseconds(left));
            }
        } catch (const boost::thread_interrupted &) {
            // Closed or dropped; the queue stays interrupted, so every later
            // wait ends here too.
            m_pending.push_back(NotificationEntry{NOTIFY_INTERRUPTED, std::string()});
            return;
        } catch (const qv::EmptyQueueException &) {
            m_pending.push_back(NotificationEntry{NOTIFY_TIME_OUT, std::string()});
            return;
        }
        processEvent(event);
    }
}

void NotificationConnection::processEvent(const boost::shared_ptr<INotificationConnectionEvent> &event)
{
    if (const auto *modification = dynamic_cast<const event::ApplicationObjectModificationEvent *>(event.get())) {
        switch (modification->objectType) {
        case 0:
            m_pending.push_back(NotificationEntry{NOTIFY_DID_CHANGED, modification->path});
            break;
        case 1:
        case 2:
            m_pending.push_back(NotificationEntry{NOTIFY_DSI_CHANGED, modification->path});
            break;
        case 3:
            // Of the application itself only a clear is reported.
            if (modification->modification == 3)
                m_pending.push_back(NotificationEntry{NOTIFY_APPLICATION_CLEARED, modification->path});
            break;
        default:
            break;
        }
    } else if (const auto *nodeEvent = dynamic_cast<const event::NodeManagerEvent *>(event.get())) {
        addNodeEntries(nodeEvent->node, nodeEvent->kind);
    }
}

void NotificationConnection::addNodeEntries(const boost::shared_ptr<node::INode> &node, std::int32_t kind)
{
    if (!node)
        return;
    // Removed subtrees are reported children first, the last child first;
    // added ones parent first, children in order.
    if (kind == event::NodeManagerEvent::removed) {
        const std::vector<boost::shared_ptr<node::INode>> children = node->getChildren();
        for (auto child = children.rbegin(); child != children.rend(); ++child)
            addNodeEntries(*child, kind);
    }
    NotifyEvent added = NOTIFY_TIME_OUT;
    NotifyEvent removed = NOTIFY_TIME_OUT;
    if (nodeCodes(*node, added, removed))
        m_pending.push_back(
            NotificationEntry{kind == event::NodeManagerEvent::added ? added : removed, node->getPath()});
    if (kind == event::NodeManagerEvent::added) {
        for (const auto &child : node->getChildren())
            addNodeEntries(child, kind);
    }
}

} // namespace connection
} // namespace management
} // namespace iso24727
