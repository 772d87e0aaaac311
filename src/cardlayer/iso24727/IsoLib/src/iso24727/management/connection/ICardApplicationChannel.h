#ifndef ISO24727_MANAGEMENT_CONNECTION_ICARDAPPLICATIONCHANNEL_H
#define ISO24727_MANAGEMENT_CONNECTION_ICARDAPPLICATIONCHANNEL_H

#include "qv/Visibility.h"

namespace iso24727
{
namespace management
{
namespace connection
{

// The channel through which every card access of a card-application
// connection runs; one channel may serve several connections of a client.
class QV_VISIBLE ICardApplicationChannel
{
public:
    virtual ~ICardApplicationChannel() = default;

protected:
    ICardApplicationChannel() = default;
    ICardApplicationChannel(const ICardApplicationChannel &) = default;
    ICardApplicationChannel &operator=(const ICardApplicationChannel &) = default;
};

} // namespace connection
} // namespace management
} // namespace iso24727

#endif
