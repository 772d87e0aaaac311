#ifndef CARD_ICARDCHANNEL_H
#define CARD_ICARDCHANNEL_H

#include <boost/shared_ptr.hpp>

#include "card/IChannel.h"
#include "card/crypto/IAuthentication.h"
#include "qv/Visibility.h"

namespace card
{

// A channel opened by a card, on which secure messaging can run.
class QV_VISIBLE ICardChannel : public IChannel
{
public:
    // Closes the logical channel on the card; nothing on the basic channel.
    virtual void close() = 0;
    // Has no effect in any channel of the system.
    virtual void noOperation() = 0;
    // Installs the engine and runs its handshake on this channel; commands
    // are wrapped and answers unwrapped from then on.
    virtual void startSM(boost::shared_ptr<crypto::IAuthentication> authentication) = 0;
    // Later commands travel in plain.
    virtual void stopSM() = 0;
};

} // namespace card

#endif
