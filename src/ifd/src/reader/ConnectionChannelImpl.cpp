#include "reader/ConnectionChannelImpl.h"

#include <boost/exception/get_error_info.hpp>
#include <boost/throw_exception.hpp>

#include <PCSC/pcsclite.h>

#include "ifd/IFDException.h"
#include "ifd/WaitLimit.h"
#include "reader/TerminalImpl.h"

namespace ifd
{
namespace detail
{

namespace
{

// The least a limit that counts only other programs leaves the card's
// calls once this process's own line for the card took the rest: enough to
// ask the card twice.
constexpr unsigned kLeastLeftMs = 200;

// The provider bounds its own waits for other programs by the calling
// thread's limit; a look at a card that another look found held lately asks
// it once.
void passLimit(ifd::plugin::IConnectionChannel &channel, bool heldLately = false)
{
    const auto limit = ifd::waitLimit().count();
    if (limit <= 0) {
        channel.limitWaits(0, true);
        return;
    }
    if (!ifd::countsOtherProgramsOnly()) {
        channel.limitWaits(static_cast<unsigned>(limit), true);
        return;
    }
    if (heldLately) {
        channel.limitWaits(1, ifd::mayEndConnection());
        return;
    }
    const auto left = static_cast<unsigned>(ifd::waitLeft().count());
    channel.limitWaits(left > kLeastLeftMs ? left : kLeastLeftMs, ifd::mayEndConnection());
}

} // namespace

ConnectionChannelImpl::ConnectionChannelImpl(ifd::plugin::IConnectionChannel *channel,
                                             const TerminalFactoryContainer::DestroyFunction &destroy)
    : m_channel(channel), m_destroy(destroy)
{
}

ConnectionChannelImpl::~ConnectionChannelImpl()
{
    // A transaction left open would keep the card and every other thread's
    // use of this terminal blocked for good: end it here.
    if (m_depth > 0) {
        try {
            boost::lock_guard<boost::mutex> guard(m_mutex);
            m_channel->endTransaction();
        } catch (...) {
        }
        if (m_terminal)
            m_terminal->releaseTransactions(static_cast<unsigned>(m_depth));
        m_depth = 0;
    }
    try {
        boost::lock_guard<boost::mutex> guard(m_mutex);
        m_channel->close(LeaveCard);
    } catch (...) {
    }
    m_destroy(m_channel);
    m_channel = nullptr;
    m_destroy.clear();
    m_terminal.reset();
}

bool ConnectionChannelImpl::setTerminal(const boost::shared_ptr<TerminalImpl> &terminal)
{
    if (m_terminal == terminal)
        return false;
    m_terminal = terminal;
    if (!m_terminal)
        return true;
    m_terminal->addChannel(shared_from_this());
    return true;
}

void ConnectionChannelImpl::close(DispositionAction disposition)
{
    boost::lock_guard<boost::mutex> guard(m_mutex);
    m_channel->close(disposition);
}

void ConnectionChannelImpl::reconnect(DispositionAction disposition, bool exclusive)
{
    boost::lock_guard<boost::mutex> guard(m_mutex);
    passLimit(*m_channel);
    m_channel->reconnect(disposition, exclusive);
}

void ConnectionChannelImpl::signalReset()
{
    if (m_terminal)
        m_terminal->signalCardReset(getSlotNumber());
}

void ConnectionChannelImpl::beginTransaction()
{
    m_terminal->lockTransactionsInLimit("beginTransaction");
    ++m_depth;
    try {
        if (m_depth <= 1) {
            const bool look = ifd::countsOtherProgramsOnly();
            passLimit(*m_channel, look && m_terminal->lookGaveUpLately());
            struct AtCard {
                TerminalImpl &terminal;
                explicit AtCard(TerminalImpl &t) : terminal(t) { terminal.beginAtCard(true); }
                ~AtCard() { terminal.beginAtCard(false); }
            } atCard(*m_terminal);
            try {
                m_channel->beginTransaction();
            } catch (const IFDException &e) {
                const long *code = boost::get_error_info<tag_errno>(e);
                if (look && code && (static_cast<unsigned long>(*code) & 0xFFFFFFFFul) == SCARD_E_SHARING_VIOLATION)
                    m_terminal->lookEnded(true);
                throw;
            }
            if (look)
                m_terminal->lookEnded(false);
        }
    } catch (const ifd::plugin::CardResetException &) {
        --m_depth;
        signalReset();
        m_terminal->unlockTransactions();
        throw;
    } catch (...) {
        --m_depth;
        m_terminal->unlockTransactions();
        throw;
    }
}

void ConnectionChannelImpl::endTransaction()
{
    m_terminal->lockTransactions();
    --m_depth;
    if (m_depth < 0) {
        m_depth = 0;
        m_terminal->unlockTransactions();
        BOOST_THROW_EXCEPTION(IFDException()
                              << tag_function("endTransaction() without beginTransaction()!!!") << tag_errno(-1));
    }
    try {
        if (m_depth == 0)
            m_channel->endTransaction();
    } catch (const ifd::plugin::CardResetException &) {
        signalReset();
        m_terminal->unlockTransactions();
        m_terminal->unlockTransactions();
        throw;
    } catch (...) {
        m_terminal->unlockTransactions();
        m_terminal->unlockTransactions();
        throw;
    }
    m_terminal->unlockTransactions();
    m_terminal->unlockTransactions();
}

const qv::ATR &ConnectionChannelImpl::getATR()
{
    return m_channel->getATR();
}

std::string ConnectionChannelImpl::getProtocol()
{
    return m_channel->getProtocol();
}

unsigned ConnectionChannelImpl::getSlotNumber()
{
    return m_channel->getSlotNumber();
}

std::vector<ConnectionChannelImpl::ResultEntry>
ConnectionChannelImpl::transmit(const std::vector<CommandEntry> &commands)
{
    try {
        boost::lock_guard<boost::mutex> guard(m_mutex);
        passLimit(*m_channel);
        return m_channel->transmit(commands);
    } catch (const ifd::plugin::CardResetException &) {
        // The notice waits until the channel lock is given back.
        signalReset();
        throw;
    }
}

boost::shared_ptr<qv::ResponseAPDU> ConnectionChannelImpl::transmit(const qv::CommandAPDU &command, bool control)
{
    try {
        boost::lock_guard<boost::mutex> guard(m_mutex);
        passLimit(*m_channel);
        return m_channel->transmit(command, control);
    } catch (const ifd::plugin::CardResetException &) {
        signalReset();
        throw;
    }
}

boost::shared_ptr<ifd::ITerminal> ConnectionChannelImpl::getTerminal()
{
    return m_terminal;
}

} // namespace detail
} // namespace ifd
