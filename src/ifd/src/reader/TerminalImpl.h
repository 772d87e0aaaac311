#ifndef IFD_READER_TERMINALIMPL_H
#define IFD_READER_TERMINALIMPL_H

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/enable_shared_from_this.hpp>
#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>
#include <boost/weak_ptr.hpp>

#include "ifd/ITerminal.h"
#include "ifd/detail/TerminalFactoryContainer.h"
#include "ifd/plugin/ITerminal.h"
#include "reader/TransactionLock.h"

namespace ifd
{
namespace detail
{

class ConnectionChannelImpl;

// A terminal event listener and the last state of each slot it was told of
// (or assumed to know). A slot missing from the map counts as removed.
struct ListenerEntry {
    boost::weak_ptr<ifd::event::ITerminalEventListener> listener;
    std::map<unsigned int, int> slotStates;
};

// The host's side of one reader: wraps the provider's terminal, opens
// channels and runs one monitoring thread per slot that turns the
// provider's state words into slot events.
class TerminalImpl : private boost::noncopyable,
                     public ifd::ITerminal,
                     public boost::enable_shared_from_this<TerminalImpl>
{
public:
    // Slot state bits of the provider contract.
    static const unsigned long kChanged = 0x0002;
    static const unsigned long kUnknown = 0x0004;
    static const unsigned long kEmpty = 0x0010;
    static const unsigned long kPresent = 0x0020;
    static const unsigned long kExclusive = 0x0080;
    static const unsigned long kInUse = 0x0100;
    static const unsigned long kMute = 0x0200;
    static const unsigned long kUnpowered = 0x0400;
    static const unsigned long kUnpoweredToo = 0x0800;

    // Takes ownership of the provider's terminal; starts no thread.
    TerminalImpl(ifd::plugin::ITerminal *terminal, const boost::shared_ptr<TerminalFactoryContainer> &container);
    ~TerminalImpl() override;

    bool addTerminalEventListener(const boost::shared_ptr<ifd::event::ITerminalEventListener> &listener,
                                  bool notifyPresent) override;
    bool removeTerminalEventListener(const boost::shared_ptr<ifd::event::ITerminalEventListener> &listener) override;
    const std::string &getName() override;
    void closeChannels() override;
    const std::string &getProperty(const std::string &key) override;
    const std::map<std::string, std::string> &getProperties() override;
    unsigned int getSlotCount() override;
    bool isCardPresent(unsigned int slot) override;
    std::vector<unsigned int> getSlots(bool onlyWithCard) override;
    boost::shared_ptr<ifd::IConnectionChannel> connect(unsigned int slot, bool exclusive, bool direct) override;

    // One thread per slot. interval (seconds) paces providers that cannot
    // wait for a change themselves; resetSleep (ms) follows a card reset.
    void startMonitoring(int interval, int resetSleep);
    // Stops and joins the slot threads; for good.
    void stopMonitoring();

    void lockTransactions();
    // Within the calling thread's wait limit (ifd::waitLimit); otherwise an
    // IFDException with a sharing violation: this process's own transaction
    // on the card stands for another program's here. A limit that counts
    // only other programs waits out this process's own work, but not a
    // transaction's begin ahead of it that waits for another program.
    void lockTransactionsInLimit(const char *function);
    // Marks the span of a transaction's begin at the card, which another
    // program's hold keeps waiting.
    void beginAtCard(bool waiting);
    // A look at the card (a limit that counts only other programs) gave up
    // for another program's hold, or had the card. For kHeldMemoryMs after
    // one gave up, the next looks ask the card once rather than for their
    // whole limit: looks that follow each other wait a second in all, not
    // a second each, for the same hold.
    void lookEnded(bool gaveUp);
    bool lookGaveUpLately() const;
    static constexpr std::int64_t kHeldMemoryMs = 2000;
    void unlockTransactions();
    // Gives back transaction levels of a channel that went away while its
    // transaction was open, whichever thread took them.
    void releaseTransactions(unsigned levels);
    // A channel saw the card reset: wake the slot's thread.
    void signalCardReset(unsigned int slot);
    bool addChannel(const boost::shared_ptr<ConnectionChannelImpl> &channel);
    // Deleter of every channel this terminal hands out.
    void releaseChannel(ConnectionChannelImpl *channel);

    // Whether the provider terminal waits for state changes by itself.
    bool isPollable() const;

    // Pause after a wait that ended without news (cancelled without a reset
    // notice, failed, or a reader that the service no longer knows), so a
    // vanished reader cannot make its slot threads spin.
    static const int kRetryPauseMs = 500;
    // How long startMonitoring waits for the slot threads' first state
    // reads; a provider whose first read blocks must not hold up the pass.
    static constexpr int kFirstReadWaitMs = 2000;

private:
    void monitorSlot(unsigned int slot, int interval, int resetSleep);
    void fireEvent(unsigned int slot, int state);
    boost::shared_ptr<ConnectionChannelImpl> firstChannel();
    bool takeResetFlag(unsigned int slot);
    void noteFirstRead();

    std::vector<boost::weak_ptr<ConnectionChannelImpl>> m_channels;
    std::vector<ListenerEntry> m_listeners;
    std::string m_name;
    ifd::plugin::ITerminal *m_terminal;
    boost::shared_ptr<TerminalFactoryContainer> m_container;
    TerminalFactoryContainer::DestroyFunction m_destroy;
    boost::mutex m_channelMutex;
    boost::mutex m_listenerMutex;
    boost::mutex m_nameMutex;
    TransactionLock m_transactions;
    // Since when the begin of the transaction lock's holder waits at the
    // card (steady clock, nanoseconds); zero when none does.
    std::atomic<std::int64_t> m_beginAtCardSince{0};
    // When a look last gave up (steady clock, nanoseconds); zero once one
    // had the card.
    std::atomic<std::int64_t> m_lookGaveUpAt{0};
    boost::mutex m_threadMutex;
    std::vector<std::unique_ptr<boost::thread>> m_threads;
    bool m_started = false;
    std::atomic<bool> m_running{true};
    boost::mutex m_firstReadMutex;
    boost::condition_variable m_firstReadDone;
    std::size_t m_firstReads = 0;
    std::vector<bool> m_resetFlags;
    boost::mutex m_resetMutex;
};

} // namespace detail
} // namespace ifd

#endif
