#ifndef IFD_PLUGIN_ICONNECTIONCHANNEL_H
#define IFD_PLUGIN_ICONNECTIONCHANNEL_H

#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "ifd/DispositionAction.h"
#include "ifd/plugin/PluginBaseObject.h"
#include "qv/ATR.h"
#include "qv/CommandAPDU.h"
#include "qv/ResponseAPDU.h"
#include "qv/Visibility.h"

namespace ifd
{
namespace plugin
{

// One open connection to the card in a reader slot.
class QV_VISIBLE IConnectionChannel : public PluginBaseObject
{
public:
    // A command and its control flag (true: a message to the reader).
    typedef std::pair<qv::CommandAPDU, bool> CommandEntry;
    // The command's response and a second response that providers may leave empty.
    typedef std::pair<boost::shared_ptr<qv::ResponseAPDU>, boost::shared_ptr<qv::ResponseAPDU>> ResultEntry;

    ~IConnectionChannel() override = default;
    virtual void close(DispositionAction disposition) = 0;
    virtual void reconnect(DispositionAction disposition, bool exclusive) = 0;
    virtual void beginTransaction() = 0;
    virtual void endTransaction() = 0;
    virtual const qv::ATR &getATR() = 0;
    // "T=0", "T=1" or "RAW".
    virtual std::string getProtocol() = 0;
    virtual unsigned getSlotNumber() = 0;
    virtual std::vector<ResultEntry> transmit(const std::vector<CommandEntry> &commands) = 0;
    virtual boost::shared_ptr<qv::ResponseAPDU> transmit(const qv::CommandAPDU &command, bool control) = 0;
    // How long the calling thread's calls from now on wait for another
    // program that keeps the card (its transaction) before the channel lets
    // the card go and fails with a sharing violation; zero, the start: as
    // long as that program likes. Without mayEnd (others use the connection
    // too) the channel keeps the connection: it asks before a call whether
    // the card is free, and a call made then waits as it must. A channel
    // that cannot bound such waits ignores it.
    virtual void limitWaits(unsigned milliseconds, bool mayEnd)
    {
        (void)milliseconds;
        (void)mayEnd;
    }
};

} // namespace plugin
} // namespace ifd

#endif
