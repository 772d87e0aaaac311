#ifndef PCSCPLUG_PCSCTERMINALIMPL_H
#define PCSCPLUG_PCSCTERMINALIMPL_H

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include <PCSC/winscard.h>

#include "ReaderData.h"
#include "ifd/plugin/IPollable.h"
#include "ifd/plugin/ITerminal.h"

namespace ifd
{
namespace plugin
{
namespace pcsc
{

// One reader with one slot. pcsc-lite keeps a context locked for the whole
// of each call, and a second call on a context whose call waits holds the
// process-wide lock of pcsc-lite's client meanwhile, which stalls every
// PC/SC call of the process. pcscd holds a connection back while another
// program has the card in a transaction, for as long as that lasts. So the
// cancellable state wait and the plain state queries have a context each,
// every connection has one of its own, and a connection is asked for on a
// thread of its own: the caller waits for it a bounded time only.
class PcscTerminalImpl final : public ITerminal, public IPollable
{
public:
    explicit PcscTerminalImpl(const std::string &name);
    ~PcscTerminalImpl() override;
    PcscTerminalImpl(const PcscTerminalImpl &) = delete;
    PcscTerminalImpl &operator=(const PcscTerminalImpl &) = delete;

    void cancel() override;
    IConnectionChannel *openChannel(unsigned slot, bool exclusive, bool direct) override;
    const std::string &getProperty(IConnectionChannel *channel, const std::string &key) override;
    const std::map<std::string, std::string> &getProperties(IConnectionChannel *channel) const override;
    unsigned getSlotCount() override;
    unsigned long getState(unsigned slot, unsigned long currentState, bool cancellable) const override;
    bool allowsConcurrentChannels() override;

    // How long a caller waits for a connection that pcscd holds back, and
    // for a reading of the reader's attributes without a channel, before it
    // goes on without them.
    static constexpr unsigned kConnectWaitMs = 1000;
    static constexpr unsigned kPropertyWaitMs = 200;

    // The reader's attributes: shared with a reading that may outlast the
    // caller that started it, and the terminal.
    struct PropertyStore {
        // Properties only grow and stored values never change, so references
        // to them stay valid. The mutex guards the maps and serialises the
        // reads of the reader's attributes.
        std::mutex mutex;
        std::map<std::string, std::string> properties;
        // Keys of attributes the reader does not have: not asked for again.
        std::set<std::string> lacking;
        detail::FeatureMap features;
        // A reading on a connection of its own is under way.
        bool reading = false;
        std::condition_variable readingDone;

        // Fills the absent attribute keys; called with the mutex held.
        void readReaderAttributes(SCARDHANDLE card);
        // Stores a key unless it is there already; with the mutex held.
        void store(const std::string &key, const std::string &value);
    };

    // Connections that their callers gave up waiting for, still held back by
    // pcscd; while one is, a new connection is refused at once.
    static unsigned abandonedConnects(const std::string &name);
    // Whether a reading of the reader's attributes is under way, for tests.
    bool readingAttributes() const;

private:
    // Waits in slices of kWaitSlice ms until the state differs from current.
    unsigned long innerGetState(unsigned long current, SCARDCONTEXT context) const;

    static constexpr DWORD kWaitSlice = 2000;

    std::string name_;
    SCARDCONTEXT waitContext_ = 0;
    SCARDCONTEXT stateContext_ = 0;
    mutable std::atomic<int> cancelPending_{0};
    const std::shared_ptr<PropertyStore> store_;
    const std::string emptyText_;
};

} // namespace pcsc
} // namespace plugin
} // namespace ifd

#endif
