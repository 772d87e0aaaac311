#ifndef PCSCPLUG_PCSCTERMINALIMPL_H
#define PCSCPLUG_PCSCTERMINALIMPL_H

#include <atomic>
#include <map>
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
// of each call, and pcscd holds a connection back while another program has
// the card in a transaction: the cancellable state wait, the plain state
// queries and the connections each have a context of their own, so that
// neither a long wait nor a connection held back keeps a state query waiting.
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

private:
    // Waits in slices of kWaitSlice ms until the state differs from current.
    unsigned long innerGetState(unsigned long current, SCARDCONTEXT context) const;
    // Fills the absent attribute keys; called with propertyMutex_ held.
    void readReaderAttributes(SCARDHANDLE card) const;
    // Stores a key unless it is there already; called with propertyMutex_ held.
    void store(const std::string &key, const std::string &value) const;

    static constexpr DWORD kWaitSlice = 2000;

    std::string name_;
    SCARDCONTEXT connectionContext_ = 0;
    SCARDCONTEXT waitContext_ = 0;
    SCARDCONTEXT stateContext_ = 0;
    mutable std::atomic<int> cancelPending_{0};
    // Properties only grow and stored values never change, so references to
    // them stay valid. The mutex guards the maps and serialises the reads of
    // the reader's attributes.
    mutable std::mutex propertyMutex_;
    mutable std::map<std::string, std::string> properties_;
    // Keys of attributes the reader does not have: not asked for again.
    mutable std::set<std::string> lacking_;
    mutable detail::FeatureMap features_;
    const std::string emptyText_;
};

} // namespace pcsc
} // namespace plugin
} // namespace ifd

#endif
