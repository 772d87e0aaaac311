#ifndef ISO24727_EVENT_FRAMEWORKEVENTS_H
#define ISO24727_EVENT_FRAMEWORKEVENTS_H

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include "qv-boost/Observer"

namespace iso24727
{
namespace management
{
namespace node
{
class INode;
} // namespace node
} // namespace management

namespace event
{

// A change to an object of a card application.
class ApplicationObjectModificationEvent
{
public:
    ApplicationObjectModificationEvent(std::int32_t modification_, std::int32_t objectType_, const std::string &path_,
                                       const std::string &objectName_)
        : modification(modification_), objectType(objectType_), path(path_), objectName(objectName_)
    {
    }
    virtual ~ApplicationObjectModificationEvent() = default;
    ApplicationObjectModificationEvent(const ApplicationObjectModificationEvent &) = default;
    ApplicationObjectModificationEvent &operator=(const ApplicationObjectModificationEvent &) = default;

    // 0 created, 1 deleted, 2 changed, 3 cleared.
    std::int32_t modification;
    // 0 DID, 2 DSI, 3 the card application itself.
    std::int32_t objectType;
    // The card application path of the application node.
    std::string path;
    // The DID name; the data set name, "\" and the DSI name; empty for a clear.
    std::string objectName;
};

// A node attached to the tree or detached from it, with its subtree.
class NodeManagerEvent
{
public:
    enum Kind : std::int32_t { added = 0, removed = 1 };

    NodeManagerEvent(std::int32_t kind_, const boost::shared_ptr<management::node::INode> &node_)
        : kind(kind_), node(node_)
    {
    }
    virtual ~NodeManagerEvent() = default;
    NodeManagerEvent(const NodeManagerEvent &) = default;
    NodeManagerEvent &operator=(const NodeManagerEvent &) = default;

    std::int32_t kind;
    boost::shared_ptr<management::node::INode> node;
};

// Drops every connection of one client.
class ClientApplicationTerminationEvent
{
public:
    explicit ClientApplicationTerminationEvent(std::uint32_t client_) : client(client_) {}

    std::uint32_t client;
};

// The events of the framework's observers, in this order.
using FrameworkEvents = boost::observer::event_list<ApplicationObjectModificationEvent, NodeManagerEvent,
                                                    ClientApplicationTerminationEvent>;
using FrameworkEvent = FrameworkEvents::variant_type;

} // namespace event
} // namespace iso24727

#endif
