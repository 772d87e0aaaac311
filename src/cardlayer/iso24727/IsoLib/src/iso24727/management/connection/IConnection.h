#ifndef ISO24727_MANAGEMENT_CONNECTION_ICONNECTION_H
#define ISO24727_MANAGEMENT_CONNECTION_ICONNECTION_H

namespace iso24727
{
namespace management
{
namespace connection
{

// A connection held by a connection manager under a handle.
class IConnection
{
public:
    virtual ~IConnection() = 0;

protected:
    IConnection() = default;
    IConnection(const IConnection &) = default;
    IConnection &operator=(const IConnection &) = default;
};

inline IConnection::~IConnection() = default;

} // namespace connection
} // namespace management
} // namespace iso24727

#endif
